"""Seeded random fuzzer of corvane.pc.seek_press, with a plain-Python oracle.

    PYTHONPATH=build/python python3 fuzz/fuzz_seek_press.py --cases 100000 --seed 1
    PYTHONPATH=build/python python3 fuzz/fuzz_seek_press.py --seed 1 --case 123   # one case

Every case calls one member of SeekPress (the constructor or one of the five
methods) with odd arguments, over services whose answers are odd, and drives
the returned coroutine oddly (send, throw, close at each await, a second
await, cancellation on an event loop, dropping it unfinished).  The same case
is then run against `seek_press_oracle`, the methods as plain `async def`, and
everything observable is compared: the call's outcome, each value yielded or
returned, each exception (type and text; our own exception objects by
identity), every call made on a service, the clock, the sleep, the keyboard,
PyAutoGUI and the odd objects' dunders, in order, and the warnings and
unraisable reports.  Cases run in child processes, so a crash is reported
with its seed and case index.
"""

import asyncio
import math
import os
import random
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fuzzlib  # noqa: E402
from fuzzlib import Ctx, build, make_awaitable  # noqa: E402
import seek_press_oracle  # noqa: E402

METHODS = ["__init__", "click_text", "click_near_text", "click_color", "click_image",
           "type_into"]
METHOD_WEIGHTS = [1, 4, 3, 3, 3, 3]


# --------------------------------------------------------------------------
# The case generator: recipes only, no live objects.


class Gen(fuzzlib.Gen):
    nested_methods = ("click_near_text", "click_color", "click_text")

    def arg(self, ann):
        valid = self.p(0.93)
        if ann == "str":
            if valid:
                return self.str_value()
            x = self.r.random()
            if x < 0.4:
                return ("sub", self.pick("str", "str_plain"), self.t("ss"), self.str_value(),
                        self.str_sub_beh())
            return self.pick(("lit", None), ("lit", 5), ("lit", b"OK"), ("obj", self.t("o")),
                             ("tuple", [("lit", "OK")]), self.truthy())
        if ann == "int":
            if valid and self.p(0.85):
                return ("lit", self.pick(0, 1, -5, 30, 200, 12, 2 ** 63, -(2 ** 64), 10 ** 25))
            return self.int_like()
        if ann == "float":
            if valid and self.p(0.85):
                return ("lit", self.pick(0.0, 0.5, 1.0, 2.0, 3.5, 5.0, -1.0, 0.8, 1, 3))
            return self.float_like()
        if ann == "bool":
            return self.truthy() if not valid else ("lit", self.pick(True, False))
        return self.anything()  # region and the services

    def str_sub_beh(self):
        beh = {}
        for name in self.r.sample(fuzzlib.SUBCLASS_NAMES[str], self.r.randrange(0, 3)):
            beh[name] = self.action(lambda: self.pick(("lit", True), ("lit", "z"), ("lit", 3)))
        return beh

    def int_like(self):
        x = self.r.random()
        if x < 0.2:
            return ("lit", self.pick(True, False, 12.7, -0.5, 30.9, float("nan"), float("inf"),
                                     -float("inf"), 1e300))
        if x < 0.4:
            base = self.pick("int", "float", "int_plain")
            return ("sub", base, self.t("n"), ("lit", 7 if base != "float" else 2.5),
                    self.sub_num_beh() if base != "int_plain" else None)
        if x < 0.7:
            kind = self.pick(*fuzzlib.NUM_KINDS)
            return ("odd", kind, self.t("n"), self.num_beh(kind))
        return self.pick(("decimal", "7.9"), ("fraction", 7, 2), ("complex", 1, 2),
                         ("lit", "3"), ("lit", None), ("lit", b"1"), ("obj", self.t("o")),
                         ("lit", [1]))

    def float_like(self):
        x = self.r.random()
        if x < 0.2:
            return ("lit", self.pick(float("nan"), float("inf"), -float("inf"), 0, -0.0,
                                     10 ** 400, True, 1e-9, 0.3))
        if x < 0.4:
            base = self.pick("float", "int", "float_plain")
            return ("sub", base, self.t("n"), ("lit", 0.5 if base != "int" else 1),
                    self.sub_num_beh() if base != "float_plain" else None)
        if x < 0.7:
            kind = self.pick(*fuzzlib.NUM_KINDS)
            return ("odd", kind, self.t("n"), self.num_beh(kind))
        return self.pick(("decimal", "0.25"), ("fraction", 1, 4), ("complex", 1, 0),
                         ("lit", "3"), ("lit", None), ("obj", self.t("o")))

    def num_beh(self, kind):
        beh = {}
        for w in kind.split():
            name = "__%s__" % w
            if w == "float":
                beh[name] = self.action(lambda: self.pick(
                    ("lit", 0.5), ("lit", 2.0), ("lit", 1), ("sub", "float_plain", self.t("n"),
                                                             ("lit", 0.25), None),
                    ("lit", float("nan"))))
            else:
                beh[name] = self.action(lambda: self.pick(
                    ("lit", 3), ("lit", 0), ("lit", 10 ** 400), ("lit", 2.5),
                    ("sub", "int_plain", self.t("n"), ("lit", 4), None), ("lit", "x")))
        return beh

    # ------------------------------------------------------------ awaitables
    def find_result(self):
        x = self.r.random()
        if self.calm:
            return ("dict", [(("lit", "found"), ("lit", self.p(0.8))),
                             (("lit", "matches"), ("list", [self.match() for _ in range(
                                 self.r.choice((0, 1, 1, 2)))]))])
        if x < 0.7:
            items = []
            if self.p(0.9):
                items.append((("lit", "found"), self.pick(("lit", True), ("lit", True),
                                                          self.truthy())))
            if self.p(0.9):
                items.append((("lit", "matches"), self.matches()))
            if self.p(0.1):
                items.append((("lit", "extra"), self.anything()))
            self.r.shuffle(items)
            return ("dict", items)
        if x < 0.82:
            inner = ("dict", [(("lit", "found"), ("lit", True)),
                              (("lit", "matches"), self.matches())])
            beh = {}
            for name in self.r.sample(["get", "__getitem__", "__contains__", "__missing__"],
                                      self.r.randrange(1, 3)):
                beh[name] = self.action(lambda: self.pick(self.matches(), ("lit", True),
                                                          self.truthy()))
            return ("sub", "dict", self.t("r"), inner, beh)
        if x < 0.9:
            beh = {"get": self.action(lambda: self.pick(self.matches(), ("lit", True),
                                                         self.truthy())),
                   "__getitem__": self.action(self.matches)}
            return ("odd", self.pick("MapGet", "MapNoGet"), self.t("r"), beh)
        return self.pick(("lit", None), ("lit", 5), ("list", []), ("obj", self.t("r")),
                         ("lit", "found"), ("odict", [(("lit", "found"), ("lit", True)),
                                                      (("lit", "matches"), self.matches())]))

    def matches(self):
        x = self.r.random()
        items = [self.match() for _ in range(self.r.choice((0, 1, 1, 1, 2)))]
        if x < 0.6:
            return ("list", items)
        if x < 0.7:
            return ("tuple", items)
        if x < 0.8:
            return ("sub", self.pick("list", "tuple"), self.t("m"), ("list", items),
                    {"__getitem__": self.action(self.match)} if self.p(0.6) else
                    {"__bool__": self.action(lambda: ("lit", self.pick(True, False)))})
        if x < 0.85:
            return ("odd", "SeqObj", self.t("m"), {"__getitem__": self.action(self.match),
                                                   "__bool__": self.action(
                                                       lambda: ("lit", True))})
        if x < 0.9:
            return ("dict", [(("lit", 0), self.match())])
        return self.pick(("lit", None), ("lit", []), ("lit", "abc"), ("obj", self.t("m")),
                         self.truthy())

    def match(self):
        x = self.r.random()
        if self.calm:
            return ("dict", [(("lit", k), ("lit", self.r.randrange(-5, 300)))
                             for k in ("x", "y", "width", "height") if self.p(0.9)])
        keys = [k for k in ("x", "y", "width", "height") if self.p(0.85)]
        self.r.shuffle(keys)
        items = [(("lit", k), self.number() if self.p(0.4) else
                  ("lit", self.r.randrange(-5, 300))) for k in keys]
        if x < 0.7:
            return ("dict", items)
        if x < 0.8:
            beh = {}
            for name in self.r.sample(["get", "__getitem__", "__missing__"],
                                      self.r.randrange(1, 3)):
                beh[name] = self.action(self.number)
            return ("sub", "dict", self.t("mt"), ("dict", items), beh)
        if x < 0.88:
            return ("odd", self.pick("MapGet", "MapNoGet"), self.t("mt"),
                    {"get": self.action(self.number), "__getitem__": self.action(self.number)})
        if x < 0.92:
            return ("odict", items)
        return self.pick(("lit", None), ("obj", self.t("mt")), ("lit", 5), ("list", []))

    # ------------------------------------------------------------ the world
    def screen(self, method):
        if not self.calm and self.p(0.06):
            return self.pick(("obj", self.t("scr")),
                             ("attrs", self.t("scr"), [("find_text", ("lit", 5)),
                                                       ("find_color", ("lit", None))]))
        return ("screen", self.t("scr"), self.answers(self.find_result),
                self.answers(self.find_result))

    def mouse(self):
        if not self.calm and self.p(0.05):
            return ("obj", self.t("mouse"))
        click_value = lambda: self.pick(("obj", self.t("click")), ("lit", None),  # noqa: E731
                                        self.anything())
        return ("mouse", self.t("mouse"), self.answers(click_value), self.answers(click_value))

    def clock(self):
        start = self.pick(0.0, 1e9, 1700000000.25, 0, 5)
        step = self.pick(0.25, 0.5, 1.0, 1.0, 2.0, 3.0, 0.0)
        odd = {}
        if not self.calm and self.p(0.15):
            for _ in range(self.r.randrange(1, 3)):
                odd[self.r.randrange(6)] = self.pick(("raise", self.exc()),
                                                     ("ret", self.number()),
                                                     ("ret", ("lit", "now")))
        return ("clock", start, step, sorted(odd.items()))

    def sleep(self):
        if not self.calm and self.p(0.04):
            return ("missing",)
        return ("fake", self.answers(lambda: self.pick(("lit", None), ("obj", self.t("slept")))))

    def keyboard(self):
        x = self.r.random()
        if self.calm:
            return ("kb", self.t("kb"), None, self.answers(lambda: ("obj", self.t("typed"))),
                    False)
        if x < 0.8:
            return ("kb", self.t("kb"),
                    self.pick(None, None, None, ("raise", self.exc())),
                    self.answers(lambda: self.pick(("obj", self.t("typed")), ("lit", None))),
                    self.p(0.05))
        if x < 0.9:
            return ("kb_missing_name",)
        return ("kb_none",)

    def pyautogui(self):
        if self.calm:
            return ("pag", [("ret", self.pick(("lit", None), ("attrs", self.t("loc"), [
                (k, ("lit", self.r.randrange(500))) for k in ("left", "top", "width", "height")])))],
                [("ret", ("attrs", self.t("cen"), [("x", ("lit", 3)), ("y", ("lit", 4))]))])
        if self.p(0.1):
            return ("pag_none",)
        loc = lambda: self.pick(  # noqa: E731
            ("lit", None), ("lit", False),
            ("attrs", self.t("loc"), [(k, self.number()) for k in ("left", "top", "width",
                                                                  "height") if self.p(0.9)]),
            ("props", self.t("loc"), {k: self.action(self.number)
                                      for k in ("left", "top", "width", "height")}),
            self.truthy(), ("obj", self.t("loc")))
        cen = lambda: self.pick(  # noqa: E731
            ("attrs", self.t("cen"), [(k, self.number()) for k in ("x", "y") if self.p(0.9)]),
            ("props", self.t("cen"), {k: self.action(self.number) for k in ("x", "y")}),
            ("lit", None))
        call = lambda value: ("raise", self.exc()) if self.p(0.1) else ("ret", value())  # noqa
        return ("pag", [call(loc) for _ in range(2)], [call(cen) for _ in range(2)])

    def instance(self, method):
        sub = None
        if self.p(0.15):
            setattr_raises = self.pick(None, "_mouse", "_screen") if method == "__init__" else None
            override = None
            if method == "type_into" and self.p(0.6):
                override = self.awaitable(lambda: self.pick(
                    ("dict", [(("lit", "success"), self.truthy()),
                              (("lit", "clicked_at"), self.anything())]),
                    ("sub", "dict", self.t("cr"), ("dict", [(("lit", "success"),
                                                             ("lit", False))]), {}),
                    ("odict", [(("lit", "success"), ("lit", False))]),
                    ("odd", "MapGet", self.t("cr"), {"get": self.action(self.truthy)}),
                    ("lit", None), ("obj", self.t("cr"))))
            sub = (setattr_raises, override, self.exc())
        return ("inst", self.mouse(), self.screen(method), sub)

    def self_mode(self):
        x = self.r.random()
        if x < 0.65:
            return "bound"
        if x < 0.75:
            return "unbound"
        if x < 0.82:
            return "self_kw"
        if x < 0.9:
            return "foreign"
        return self.pick("dunder_call", "partial", "get_bound", "method_type", "get_none")

    def call_args(self, method):
        params = seek_press_oracle.PARAMS[method][1:]
        pos, kw = [], []
        positional = True
        for name, ann, default in params:
            required = default is seek_press_oracle.REQUIRED
            if not required and self.p(0.45):
                positional = False
                continue
            value = self.arg(ann)
            if positional and self.p(0.6):
                pos.append(value)
            else:
                positional = False
                kw.append((name, value))
        self.r.shuffle(kw)
        if self.p(0.02):  # past the binder's 32 keywords kept on the stack
            kw.extend(("k%d" % n, ("lit", n)) for n in range(self.r.choice((28, 33, 40, 70))))
            self.r.shuffle(kw)
        if self.p(0.08):
            x = self.r.random()
            if x < 0.2:
                pos.extend(self.anything() for _ in range(len(params) + 1 - len(pos)))
            elif x < 0.4:
                kw.append(("bogus", self.anything()))
            elif x < 0.55 and pos:
                kw.append((params[self.r.randrange(len(pos))][0], self.anything()))
            elif x < 0.7:
                pos, kw = pos[:0], [k for k in kw if k[0] != params[0][0]]
            elif x < 0.8:
                kw.append(((1,), self.anything()))            # a key that is not a str
            else:
                name = self.r.choice([p[0] for p in params])
                kw = [k for k in kw if k[0] != name]
                pos = pos[:[p[0] for p in params].index(name)] if name in \
                    [p[0] for p in params][:len(pos)] else pos
                kw.append(((name,), self.anything()))          # as a str subclass
        return pos, kw

def gen_case(seed, index):
    rng = random.Random("seek_press:%d:%d" % (seed, index))
    loop_mode = rng.random() < 0.25
    g = Gen(rng, loop_mode)
    method = rng.choices(METHODS, METHOD_WEIGHTS)[0]
    case = {"method": method, "loop": loop_mode}
    case["instance"] = g.instance(method)
    case["self_mode"] = g.self_mode() if method != "__init__" else "init"
    if method == "__init__":
        case["init_args"] = g.init_args()
    else:
        case["args"] = g.call_args(method)
    case["clock"] = g.clock()
    case["sleep"] = g.sleep()
    case["keyboard"] = g.keyboard()
    case["pyautogui"] = g.pyautogui()
    case["drive"] = g.drive()
    return case


def _init_args(self):
    x = self.r.random()
    m, s = self.anything(), self.anything()
    if x < 0.6:
        return [m, s], []
    if x < 0.8:
        return [], [("screen", s), ("mouse", m)]
    return self.pick(([m], []), ([m, s, s], []), ([m], [("mouse", m)]), ([m, s], [("x", m)]),
                     ([], [("mouse", m)]))


Gen.init_args = _init_args


# --------------------------------------------------------------------------
# Building the world of a case for one implementation.


class FakeTime(types.ModuleType):
    """Stands in for the `time` module that click_text imports at each call."""

    def __init__(self, ctx, rec):
        super().__init__("time")
        _, start, step, odd = rec
        odd = dict(odd)
        calls = [0]

        def fake_time():
            n = calls[0]
            calls[0] += 1
            ctx.note(("time", n))
            ctx.spend()
            if n in odd:
                b = odd[n]
                if b[0] == "raise":
                    raise build(ctx, b[1])
                return build(ctx, b[1])
            return start + n * step

        self.time = fake_time

    def __getattr__(self, name):
        return getattr(_REAL_TIME, name)


_REAL_TIME = sys.modules["time"]


class Screen(fuzzlib.Service):
    def find_text(self, *args, **kwargs):
        return self._call("find_text", args, kwargs)

    def find_color(self, *args, **kwargs):
        return self._call("find_color", args, kwargs)


class Mouse(fuzzlib.Service):
    def click(self, *args, **kwargs):
        return self._call("click", args, kwargs)

    def double_click(self, *args, **kwargs):
        return self._call("double_click", args, kwargs)


class Keyboard(fuzzlib.Service):
    def type_text(self, *args, **kwargs):
        return self._call("type_text", args, kwargs)


def build_service(ctx, rec):
    kind = rec[0]
    if kind == "screen":
        return ctx.tag(Screen(ctx, rec[1], {"find_text": rec[2], "find_color": rec[3]}), rec[1])
    if kind == "mouse":
        return ctx.tag(Mouse(ctx, rec[1], {"click": rec[2], "double_click": rec[3]}), rec[1])
    return build(ctx, rec)


def keyboard_module(ctx, rec):
    kind = rec[0]
    if kind == "kb_none":
        return None
    mod = types.ModuleType("corvane.pc.keyboard")
    if kind == "kb_missing_name":
        return mod
    _, tag, ctor, answers, no_type_text = rec

    def KeyboardController(*args, **kwargs):
        ctx.note(("kb_new", ctx.canon(args), ctx.canon(kwargs)))
        ctx.spend()
        if ctor is not None:
            raise build(ctx, ctor[1])
        n = ctx.count(tag, "new")
        ktag = "%s.%d" % (tag, n)
        if no_type_text:
            return ctx.tag(fuzzlib.Token(ktag), ktag)
        return ctx.tag(Keyboard(ctx, ktag, {"type_text": answers}), ktag)

    mod.KeyboardController = KeyboardController
    return mod


def pyautogui_module(ctx, rec):
    if rec[0] == "pag_none":
        return None
    mod = types.ModuleType("pyautogui")
    _, locs, cens = rec
    n = {"locate": 0, "center": 0}

    def answer(name, lst, args, kwargs):
        ctx.note(("pyautogui", name, ctx.canon(args), ctx.canon(kwargs)))
        ctx.spend()
        k = n[name]
        n[name] = k + 1
        b = lst[min(k, len(lst) - 1)]
        if b[0] == "raise":
            raise build(ctx, b[1])
        return build(ctx, b[1])

    mod.locateOnScreen = lambda *a, **k: answer("locate", locs, a, k)
    mod.center = lambda *a, **k: answer("center", cens, a, k)
    return mod


class FakeAsyncio(types.ModuleType):
    def __init__(self, ctx, answers):
        super().__init__("asyncio")
        n = [0]

        def sleep(*args, **kwargs):
            ctx.note(("sleep", ctx.canon(args), ctx.canon(kwargs)))
            ctx.spend()
            k = n[0]
            n[0] += 1
            return make_awaitable(ctx, answers[min(k, len(answers) - 1)])

        self.sleep = sleep


def impl_module(impl):
    if impl == "ours":
        import corvane.pc.seek_press as m
        return m
    return seek_press_oracle


NESTED_SCREEN = ("screen", "nscr", [("aw", "na1", ("gen", [(("obj", "ny"), "reraise",
                                                            "propagate")],
                                                   ("ret", ("dict", [
                                                       (("lit", "found"), ("lit", True)),
                                                       (("lit", "matches"), ("list", [
                                                           ("dict", [(("lit", "x"),
                                                                      ("lit", 1))])]))]))))],
                 [("aw", "na2", ("gen", [], ("ret", ("dict", [
                     (("lit", "found"), ("lit", True)),
                     (("lit", "matches"), ("list", [("dict", [(("lit", "x"), ("lit", 4)),
                                                              (("lit", "y"), ("lit", 2))])]))]
                 ))))])
NESTED_MOUSE = ("mouse", "nmouse", [("aw", "na3", ("gen", [(("lit", None), "reraise",
                                                            "propagate")],
                                                   ("ret", ("obj", "nclick"))))],
                [("aw", "na4", ("gen", [], ("ret", ("obj", "ndclick"))))])


def run_build(case, impl, verbose=False):
    """Builds the case for one implementation, runs it, returns its Ctx."""
    ctx = Ctx(impl)
    mod = impl_module(impl)
    ctx.loop = fuzzlib.shared_loop() if case["loop"] else None

    def nested(method):
        sp = mod.SeekPress(build_service(ctx, NESTED_MOUSE), build_service(ctx, NESTED_SCREEN))
        return getattr(sp, method)("N")

    ctx.nested = nested
    saved = {k: sys.modules.get(k, _ABSENT) for k in ("time", "corvane.pc.keyboard",
                                                      "pyautogui")}
    # The oracle's bodies read `asyncio` from the module that holds them.
    globals_of = getattr(mod, "steps", mod)
    saved_asyncio = globals_of.__dict__.get("asyncio", _ABSENT)
    Ctx.current = ctx
    try:
        with fuzzlib.Capture(ctx):
            sys.modules["time"] = FakeTime(ctx, case["clock"])
            sys.modules["corvane.pc.keyboard"] = keyboard_module(ctx, case["keyboard"])
            sys.modules["pyautogui"] = pyautogui_module(ctx, case["pyautogui"])
            if case["sleep"][0] == "missing":
                globals_of.__dict__.pop("asyncio", None)
            else:
                globals_of.asyncio = FakeAsyncio(ctx, case["sleep"][1])
            _run(ctx, mod, case)
            ctx.late_phase = True
            ctx.coro = None
            for w in ctx.extra:
                try:
                    w.close()
                except BaseException as e:
                    ctx.note(("extra_close", ctx.canon_exc(e)))
            ctx.extra = []
            ctx.shared_nested = None
            ctx.keepalive = []
            ctx.tags.clear()  # drops every fuzz object the case kept alive
            ctx.tags = {}
    finally:
        Ctx.current = None
        for k, v in saved.items():
            if v is _ABSENT:
                sys.modules.pop(k, None)
            else:
                sys.modules[k] = v
        if saved_asyncio is _ABSENT:
            globals_of.__dict__.pop("asyncio", None)
        else:
            globals_of.asyncio = saved_asyncio
    return ctx


_ABSENT = object()


def _make_instance(ctx, mod, rec):
    _, mouse_rec, screen_rec, sub = rec
    mouse, screen = build_service(ctx, mouse_rec), build_service(ctx, screen_rec)
    cls = mod.SeekPress
    if sub is not None:
        setattr_raises, override, exc = sub
        ns = {}
        if setattr_raises:
            def __setattr__(self, name, value, _n=setattr_raises):
                ctx.note(("setattr", name))
                if name == _n:
                    raise build(ctx, exc)
                object.__setattr__(self, name, value)
            ns["__setattr__"] = __setattr__
        if override is not None:
            def click_near_text(self, *args, **kwargs):
                ctx.note(("override", ctx.canon(args), ctx.canon(kwargs)))
                return make_awaitable(ctx, override)
            ns["click_near_text"] = click_near_text
        cls = type("SeekPressSub", (cls,), ns)
    return cls, mouse, screen


def _build_args(ctx, pairs):
    out = {}
    for k, v in pairs:
        if isinstance(k, tuple):
            k = (fuzzlib.SUBCLASSES["str_plain"](k[0]) if isinstance(k[0], str) else k[0])
        out[k] = build(ctx, v)
    return out


def _run(ctx, mod, case):
    method = case["method"]
    cls, mouse, screen = _make_instance(ctx, mod, case["instance"])
    if method == "__init__":
        pos, kw = case["init_args"]
        args = [build(ctx, r) for r in pos]
        kwargs = _build_args(ctx, kw)
        try:
            sp = cls(*args, **kwargs)
            ctx.note(("init", "ok", ctx.canon(vars(sp).get("_mouse", "<unset>")),
                      ctx.canon(vars(sp).get("_screen", "<unset>"))))
        except BaseException as e:
            ctx.note(("init", "raise", fuzzlib.canon_call_exc(ctx, e)))
        return
    try:
        sp = cls(mouse, screen)
    except BaseException as e:
        ctx.note(("setup", "raise", ctx.canon_exc(e)))
        return
    pos, kw = case["args"]
    args = [build(ctx, r) for r in pos]
    kwargs = _build_args(ctx, kw)
    mode = case["self_mode"]
    if mode == "foreign":
        self_obj = fuzzlib.Attrs("foreign")
        self_obj._screen, self_obj._mouse = screen, mouse
        ctx.tag(self_obj, "foreign")
    try:
        if mode == "bound":
            c = getattr(sp, method)(*args, **kwargs)
        elif mode == "unbound":
            c = getattr(cls, method)(sp, *args, **kwargs)
        elif mode == "self_kw":
            names = [p[0] for p in seek_press_oracle.PARAMS[method][1:]]
            named = dict(zip(names, args))
            named.update(kwargs)
            c = getattr(cls, method)(*args[len(names):], self=sp, **named)
        elif mode == "foreign":
            c = getattr(cls, method)(self_obj, *args, **kwargs)
        else:
            c = fuzzlib.call_styled(mode, cls, method, sp, args, kwargs)
    except BaseException as e:
        ctx.note(("call", "raise", fuzzlib.canon_call_exc(ctx, e)))
        return
    ctx.note(("call", "coroutine", fuzzlib.tp_name(type(c))))
    del args, kwargs
    ctx.coro = c
    drive = case["drive"]
    if drive[0] == "manual":
        fuzzlib.drive_manual(ctx, c, drive[1], drive[2], drive[3])
    else:
        fuzzlib.drive_loop(ctx, c, drive[1], drive[2], drive[3])
    ctx.coro = None
    ctx.note(("dropping",))
    del c


def returned_kind(v):
    if isinstance(v, tuple) and v and v[0] == "d" and len(v) > 1 and v[1][0] == ("s", "success"):
        return "success" if v[1][1] is True else "failure"
    return "returned"


run_case, show_case = fuzzlib.case_runners(
    gen_case, run_build, fuzzlib.outcome_kinds(("call", "init", "setup"), ("init",), returned_kind),
    "method")


class _HandingOn:
    """Screen and mouse for the threaded cases: every answer is made from
    the call's own arguments, through `answer`."""

    def __init__(self, answer):
        self.answer = answer

    def find_color(self, hex_color, tolerance=20, region=None, max_results=None):
        n = int(hex_color[1:], 16)
        return self.answer({"found": True, "matches": [{"x": n, "y": n % 97}]})

    def click(self, x, y, button="left"):
        return self.answer(("clicked", x, y, button))


def threaded_call(impl, n, answer):
    services = _HandingOn(answer)
    sp = impl_module(impl).SeekPress(services, services)
    return sp.click_color("#%06x" % n, tolerance=n % 50, button="b%d" % n)


run_case = fuzzlib.with_threaded_cases(run_case, threaded_call)


if __name__ == "__main__":
    sys.exit(fuzzlib.main(sys.argv[1:], run_case, show_case, os.path.abspath(__file__)))
