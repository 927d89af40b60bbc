"""The agent's desktop session on a virtual display, with the compiled SeekPress.

    python3 demo/desktop_session.py [--build BUILD] [--out DIR] [--plain]

Starts Xvfb on a free display, opens the test form window (labels
"Username" and "Password" with entries, an "OK" button, a green square, a
picture), and drives it with corvane.pc.seek_press.SeekPress through the X11
desktop services: each call is printed with its result dictionary, and so is
what the window reported receiving.  A screenshot before and after the
session is saved as PNG in DIR (default BUILD/desktop_session), and the
paths are printed.  Then, on a 1920x1080 display without a window manager,
two real X programs nobody here wrote: xmessage (its buttons in the 6x13
core font) and a stock Tk string dialog that opens under the pointer, and
what each printed after SeekPress clicked and typed.  Everything started
is stopped at the end.

BUILD defaults to build/ beside this script's directory; the compiled module
is loaded from BUILD/python.  --plain runs the plain-Python twin instead,
for when the extension is not built.  Needs the Debian packages of
.ci/packages.txt (Xvfb, xdotool, xmessage, tesseract with English data).
"""

import argparse
import asyncio
import os
import pprint
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: %(default)s)")
    parser.add_argument("--out", help="where to save the screenshots (default: BUILD/desktop_session)")
    parser.add_argument("--plain", action="store_true", help="use the plain-Python SeekPress twin")
    return parser.parse_args()


def main():
    args = parse_args()
    build_python = os.path.join(os.path.abspath(args.build), "python")
    # The compiled module lives only in the build tree, which also holds a
    # copy of the corvane stand-ins; fall back to the source tree for --plain.
    sys.path[:0] = [build_python, os.path.join(REPO, "standins"), os.path.join(REPO, "tests", "support")]
    out_dir = os.path.abspath(args.out or os.path.join(args.build, "desktop_session"))
    os.makedirs(out_dir, exist_ok=True)

    from desktop_support.xvfb import missing_tools
    reason = missing_tools()
    if reason:
        sys.exit(f"cannot run the desktop session: {reason}")

    if args.plain:
        from desktop_support.plain_seek_press import SeekPress
    else:
        try:
            from corvane.pc.seek_press import SeekPress
        except ImportError as exc:
            sys.exit(f"the compiled corvane.pc.seek_press is not importable from {build_python}: {exc}\n"
                     f"build it (cmake -S {REPO} -B {args.build} && cmake --build {args.build}) or pass --plain")

    from corvane.pc import desktop
    from corvane.pc.mouse import MouseController
    from corvane.pc.screen import ScreenReader
    from desktop_support import pyautogui
    from desktop_support.session import FormSession

    sys.modules["pyautogui"] = pyautogui
    module = sys.modules[SeekPress.__module__]
    print(f"SeekPress from {getattr(module, '__file__', module.__name__)}")

    with FormSession() as form:
        desktop.use(form.backend)
        print(f"virtual display {form.display}")
        before = os.path.join(out_dir, "before.png")
        form.backend.screenshot().save_png(before)

        sp = SeekPress(MouseController(), ScreenReader())
        calls = [
            ('click_text("OK")', lambda: sp.click_text("OK")),
            ('type_into("Username", "alice")', lambda: sp.type_into("Username", "alice")),
            ('click_near_text("Password", offset_x=200)', lambda: sp.click_near_text("Password", offset_x=200)),
            ('type_into("Password", "s3cret")', lambda: sp.type_into("Password", "s3cret")),
            ('click_color("#00ff00")', lambda: sp.click_color("#00ff00")),
            ("click_image(<picture>)", lambda: sp.click_image(form.picture_path)),
            ('click_text("Submit", timeout=2.0)', lambda: sp.click_text("Submit", timeout=2.0, retry_interval=0.5)),
        ]
        for text, call in calls:
            started = time.monotonic()
            result = asyncio.run(call())
            took = time.monotonic() - started
            print(f"\nawait sp.{text}   ({took:.2f} s)")
            print(pprint.pformat(result, sort_dicts=False, width=100))
            received = form.drain(0.3)
            fields = [e for e in received if e["event"] == "fields"]
            for event in received:
                if event["event"] == "fields":
                    # One report per keystroke: the last tells what the field holds.
                    if event is fields[-1]:
                        print(f"  window: fields now username={event['username']!r} password={event['password']!r}")
                elif event["event"] == "click":
                    print(f"  window: button {event['button']} pressed on {event['widget']} at ({event['x']}, {event['y']})")
                else:
                    print(f"  window: {event['event']} {event.get('widget', '')}")
            if not received:
                print("  window: received nothing")

        after = os.path.join(out_dir, "after.png")
        form.backend.screenshot().save_png(after)
        desktop.use(None)

    print(f"\nscreenshot before: {before}\nscreenshot after:  {after}")
    real_programs(SeekPress)


def real_programs(SeekPress):
    import subprocess
    from corvane.pc import desktop
    from corvane.pc.mouse import MouseController
    from corvane.pc.screen import ScreenReader
    from corvane.pc.x11 import X11Desktop
    from desktop_support.programs import Program
    from desktop_support.xvfb import VirtualDisplay

    with VirtualDisplay(1920, 1080) as screen:
        backend = desktop.use(X11Desktop(screen.display))
        sp = SeekPress(MouseController(), ScreenReader())
        print(f"\nvirtual display {screen.display}, 1920x1080, no window manager")
        steps = [
            ('xmessage -buttons Cancel,OK "Save changes?"',
             Program.xmessage(screen.display, "Save changes?", ["Cancel", "OK"]),
             [('click_text("OK")', lambda: sp.click_text("OK"))]),
            ('Tk simpledialog.askstring("Login", "User name:"), under the pointer',
             Program.ask_string(screen.display, "Login", "User name:"),
             [('type_into("User name:", "alice", offset_x=0, offset_y=24)',
               lambda: sp.type_into("User name:", "alice", offset_x=0, offset_y=24)),
              ('click_text("OK")', lambda: sp.click_text("OK"))]),
        ]
        subprocess.run(["xdotool", "mousemove", "960", "540"], check=True,
                       env=dict(os.environ, DISPLAY=screen.display))
        for name, program, calls in steps:
            with program:
                print(f"\n{name}: window at {program.wait_for_window()}")
                for text, call in calls:
                    started = time.monotonic()
                    result = asyncio.run(call())
                    print(f"await sp.{text}   ({time.monotonic() - started:.2f} s)")
                    print(pprint.pformat(result, sort_dicts=False, width=100))
                print(f"  the program printed: {program.result()!r}")
        backend.close()
        desktop.use(None)


if __name__ == "__main__":
    main()
