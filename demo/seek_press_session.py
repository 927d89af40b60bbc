"""A short scripted SeekPress session on the in-memory desktop.

Builds a small login form in memory, then clicks, finds and types through
the compiled corvane.pc.seek_press, printing each call, its result
dictionary, and finally what the desktop received.
"""

import asyncio
import sys
import types

from corvane.pc import desktop
from corvane.pc.mouse import MouseController
from corvane.pc.screen import ScreenReader
from corvane.pc.seek_press import SeekPress


def build_form():
    d = desktop.MemoryDesktop(width=640, height=400)
    d.add_text("Username", 40, 60)
    d.add_field("username", 240, 52, 200, 24)
    d.add_text("Password", 40, 110)
    d.add_field("password", 240, 102, 200, 24)
    d.add_text("OK", 300, 200)
    d.add_rect(500, 300, 30, 30, "#00ff00")
    return d


def stand_in_pyautogui():
    """No PyAutoGUI here: a stand-in that finds the picture at a known place."""
    module = types.ModuleType("pyautogui")
    box = types.SimpleNamespace(left=100, top=300, width=40, height=20)
    module.locateOnScreen = lambda path, confidence=0.8: box if path == "logo.png" else None
    module.center = lambda b: types.SimpleNamespace(x=b.left + b.width // 2, y=b.top + b.height // 2)
    return module


async def session():
    sp = SeekPress(MouseController(), ScreenReader())
    calls = [
        ('click_text("OK")', sp.click_text("OK")),
        ('type_into("Username", "alice")', sp.type_into("Username", "alice")),
        ('click_near_text("Password", offset_x=200)', sp.click_near_text("Password", offset_x=200)),
        ('click_color("#00ff00")', sp.click_color("#00ff00")),
        ('click_image("logo.png")', sp.click_image("logo.png")),
        ('click_text("Cancel", timeout=0.3, retry_interval=0.1)',
         sp.click_text("Cancel", timeout=0.3, retry_interval=0.1)),
    ]
    for text, call in calls:
        print(f"sp.{text}")
        print(f"  -> {await call}")


def main():
    d = desktop.use(build_form())
    sys.modules["pyautogui"] = stand_in_pyautogui()
    asyncio.run(session())
    print("The desktop received:")
    for line in d.transcript():
        print(f"  {line}")
    print(f"  field 'username' now holds {d.value('username')!r}")


if __name__ == "__main__":
    main()
