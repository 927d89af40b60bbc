"""One benchmark case in a loop, for bench/callgrind_counts.py to run under callgrind.

    callgrind_driver.py seek_press|file_forge OPERATION ours|lean|plain|floor N [call|await]

Runs the same setup as the benchmark (services answering at once), then N
iterations of the case's send-driven loop (N property reads for
`parameters`; N constructions, the instances dropped, for `__init__`:
`SeekPress(mouse, screen)`, `FileForgeTool(manager)`); with "call", N calls whose coroutines are closed unstarted
(binding and coroutine creation only); with "await", each call awaited
inside a host coroutine driven by send().  Nothing is printed, so that two runs differ only in N.

"lean" is bench/lean/lean.c, compiled here on first use: click_color,
click_text and `parameters` hand-written in plain C on the public C API,
making every Python-visible call ours makes, in the same order (the other
operations have none).

"floor" is an `async def` that makes only the operation's service calls
(the attribute reads of the services included) with the arguments already
known, and returns a constant: what any implementation pays for the harness,
one coroutine and the services, so the ratio ours/plain cannot go below
floor/plain.
"""

import sys
import time

import common

DONE = {"success": True}


class FloorSeekPress:
    def __init__(self, mouse, screen):
        self._mouse = mouse
        self._screen = screen

    async def click_text(self, target, button="left", double=False, region=None,
                         timeout=5.0, retry_interval=1.0):
        time.time()
        time.time()
        await self._screen.find_text(target, region=region)
        await self._mouse.click(125, 210, button=button)
        return DONE

    async def click_near_text(self, target, offset_x=0, offset_y=0, button="left", region=None):
        await self._screen.find_text(target, region=region)
        await self._mouse.click(125, 240, button=button)
        return DONE

    async def click_color(self, hex_color, tolerance=20, button="left", region=None):
        await self._screen.find_color(hex_color, tolerance=tolerance, region=region, max_results=1)
        await self._mouse.click(40, 7, button=button)
        return DONE

    async def click_image(self, image_path, button="left", confidence=0.8):
        pyautogui.center(pyautogui.locateOnScreen(image_path, confidence=confidence))
        await self._mouse.click(120, 60, button=button)
        return DONE

    async def type_into(self, label_text, value, offset_x=200, offset_y=0, clear_first=True,
                        region=None):
        await self.click_near_text(label_text, offset_x=offset_x, offset_y=offset_y, region=region)
        await Keyboard("fast").type_text(value, clear_first=clear_first)
        return DONE


class FloorFileForge:
    def __init__(self, manager):
        self._manager = manager

    @property
    def parameters(self):
        return DONE

    async def execute(self, **kwargs):
        await self._manager.spawn(TASK)
        return "File: a.py (3 lines total)\n\nx\ny\nz\n"


def main():
    module, operation, version, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if module == "seek_press":
        import bench_seek_press as b
        import corvane.pc.seek_press as ours_module
        import plain_seek_press as plain_module

        lean_module = common.helper_module("lean", "lean/lean.c") if version == "lean" else None
        b.install_fast_services(ours_module, plain_module, *([lean_module] if lean_module else []))
        global Keyboard, pyautogui
        Keyboard = b.Keyboard
        pyautogui = sys.modules["pyautogui"]
        cls = {"ours": ours_module.SeekPress, "plain": plain_module.PlainSeekPress,
               "floor": FloorSeekPress,
               "lean": lean_module and lean_module.SeekPress}[version]
        mouse, screen = b.Mouse(), b.Screen()
        if operation == "__init__":
            expr, template = "cls(mouse, screen)", common.PLAIN_CALL_LOOP
            env = {"cls": cls, "mouse": mouse, "screen": screen}
        else:
            expr, template = dict(b.CASES)[operation], common.SEND_LOOP
            env = {"sp": cls(mouse, screen)}
    else:
        import bench_file_forge as b
        import corvane.tools.file_forge as ours_module
        import plain_file_forge as plain_module
        from corvane.core.subprocess_manager import SubprocessResult

        from corvane.core.subprocess_manager import SubprocessTask

        global TASK
        TASK = SubprocessTask(worker_type="file_edit", command={"action": "read"}, timeout=30.0)
        cls = {"ours": ours_module.FileForgeTool, "plain": plain_module.PlainFileForgeTool,
               "floor": FloorFileForge,
               "lean": version == "lean" and common.helper_module("lean", "lean/lean.c").FileForgeTool}[version]
        manager = b.Manager(SubprocessResult(error=None, output={
            "path": "a.py", "total_lines": 3, "content": "x\ny\nz\n"}))
        env = {"tool": cls(manager)}
        if operation == "parameters":
            expr, template = "tool.parameters", common.PLAIN_CALL_LOOP
        elif operation == "__init__":
            expr, template = "cls(manager)", common.PLAIN_CALL_LOOP
            env = {"cls": cls, "manager": manager}
        else:
            expr, template = b.READ_EXPR, common.SEND_LOOP
    if sys.argv[5:] == ["call"]:
        template = common.CALL_CLOSE_LOOP
    elif sys.argv[5:] == ["await"] and template is common.SEND_LOOP:
        template = common.AWAIT_SEND_LOOP
    loop = common.make_loop(template, expr, list(env))
    loop(200, *env.values())  # warm: caches, free lists, specialised bytecode
    loop(n, *env.values())


if __name__ == "__main__":
    main()
