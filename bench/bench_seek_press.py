"""seek_press against plain_seek_press, on CPython 3.11 (bench/run.py runs it).

    PYTHONPATH=build/python:bench CORVANE_DESKTOP=memory \\
        python3 bench/bench_seek_press.py [--out results.json] [--quick]

Every service answers at once: the screen reports one match, the mouse and
the keyboard return a fixed value, the pause of type_into and PyAutoGUI's
search return at once.  Both versions get the very same service objects.
"""

import collections
import importlib.machinery
import sys
import types
import warnings

import common

MATCH = {"x": 100, "y": 200, "width": 51, "height": 21}
TEXT_FOUND = {"found": True, "matches": [MATCH]}
COLOR_FOUND = {"found": True, "matches": [{"x": 40, "y": 7}]}
CLICKED = {"clicked": True}
TYPED = {"typed": True}

Box = collections.namedtuple("Box", "left top width height")
Point = collections.namedtuple("Point", "x y")
LOCATION = Box(100, 50, 40, 20)
CENTER = Point(120, 60)

CASES = [
    ("click_text", 'sp.click_text("OK")'),
    ("click_near_text", 'sp.click_near_text("Username", offset_y=30)'),
    ("click_color", 'sp.click_color("#00ff00")'),
    ("click_image", 'sp.click_image("ok.png")'),
    ("type_into", 'sp.type_into("Username", "alice@example.com")'),
]


class Screen:
    async def find_text(self, target, region=None):
        return TEXT_FOUND

    async def find_color(self, hex_color, tolerance=20, region=None, max_results=5):
        return COLOR_FOUND


class Mouse:
    async def click(self, x, y, button="left"):
        return CLICKED

    async def double_click(self, x, y):
        return CLICKED


class Keyboard:
    def __init__(self, mode="normal"):
        self.mode = mode

    async def type_text(self, text, clear_first=False):
        return TYPED


async def sleep(delay, result=None):
    return result


def install_fast_services(*modules):
    """The pause and the two imported-at-call services answer at once too."""
    fake_asyncio = types.SimpleNamespace(sleep=sleep)
    for module in modules:
        # The plain methods read `asyncio` from the module that holds them.
        getattr(module, "steps", module).asyncio = fake_asyncio
    import corvane.pc.keyboard

    corvane.pc.keyboard.KeyboardController = Keyboard
    pyautogui = types.ModuleType("pyautogui")
    # As a module that the import system loaded: without a spec whose
    # _initializing is set, every `import pyautogui` would make and drop an
    # AttributeError (3.11 looks the flag up with a plain getattr).
    pyautogui.__spec__ = importlib.machinery.ModuleSpec("pyautogui", None)
    pyautogui.__spec__._initializing = False
    pyautogui.locateOnScreen = lambda image, confidence=0.999: LOCATION
    pyautogui.center = lambda box: CENTER
    sys.modules["pyautogui"] = pyautogui


def started(c):
    c.send(None)
    return c


def main():
    args = common.driver_arguments()
    rounds = 3 if args.quick else 9

    import corvane.pc.seek_press as ours_module
    import plain_seek_press as plain_module

    install_fast_services(ours_module, plain_module)
    ours = ours_module.SeekPress(Mouse(), Screen())
    plain = plain_module.PlainSeekPress(Mouse(), Screen())
    mouse, screen = common.PendingService("click", "double_click"), common.PendingService(
        "find_text", "find_color")
    ours_pending = ours_module.SeekPress(mouse, screen)
    plain_pending = plain_module.PlainSeekPress(mouse, screen)

    report = {
        "interpreter": sys.version.split()[0],
        "executable": sys.executable,
        "timing": {},
        "memory": {},
    }
    for name, expr in CASES:
        got, expected = common.run_once(expr, {"sp": ours}), common.run_once(expr, {"sp": plain})
        if got != expected or list(got) != list(expected):
            raise SystemExit(f"{name}: ours gave {got!r}, plain {expected!r}")
        print(f"seek_press.{name} ...", file=sys.stderr, flush=True)
        report["timing"][name] = {
            "expr": expr,
            "send": common.compare(common.SEND_LOOP, expr, [ours], [plain], ["sp"], rounds),
            "await": common.compare(common.AWAIT_LOOP, expr, [ours], [plain], ["sp"], rounds),
        }
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            memory = {}
            for state, wrap, ours_sp, plain_sp in (
                ("created", lambda c: c, ours, plain),
                ("suspended", started, ours_pending, plain_pending),
            ):
                code = compile(expr, name, "eval")
                make_ours = lambda: wrap(eval(code, {"sp": ours_sp}))  # noqa: E731
                make_plain = lambda: wrap(eval(code, {"sp": plain_sp}))  # noqa: E731
                memory[state] = common.pending_memory(make_ours, make_plain)
            report["memory"][name] = memory
    report["import"] = common.import_times(
        ["asyncio", "logging", "typing", "corvane.pc.mouse", "corvane.pc.screen"],
        {"ours": "corvane.pc.seek_press", "plain": "plain_seek_press"}, 5 if args.quick else 15)
    common.write_report(report, args.out)


if __name__ == "__main__":
    main()
