"""Real X programs on a virtual display, for tests and benchmarks: xmessage,
stock Tk dialogs and a Tk text window, none of them written for us.

    with VirtualDisplay(1920, 1080) as screen:
        with Program.xmessage(screen.display, "Save changes?", ["Cancel", "OK"]) as dialog:
            dialog.wait_for_window()
            ...                       # click a button
            dialog.result()           # what the program printed, once it exits

Each program prints its answer on stdout and exits; the Tk ones are small
scripts run by this interpreter (tkinter only), with no window manager
unless the display has one.
"""

import os
import queue
import subprocess
import sys
import threading
import time

from corvane.pc.xlib import XDisplay

from desktop_support.xvfb import end_process
from patience import scaled

MESSAGE_BOX = r'''
import sys
import tkinter as tk
from tkinter import messagebox
root = tk.Tk()
root.withdraw()
print(repr(messagebox.askyesnocancel(sys.argv[1], sys.argv[2])), flush=True)
'''

ASK_STRING = r'''
import sys
import tkinter as tk
from tkinter import simpledialog
root = tk.Tk()
root.withdraw()
print(repr(simpledialog.askstring(sys.argv[1], sys.argv[2], parent=root)), flush=True)
'''

# A text window whose widget has the keyboard focus (so that its insertion
# cursor blinks, as Tk draws it only then); prints the text's insertion
# index after every click.
TEXT_WINDOW = r'''
import sys
import tkinter as tk
root = tk.Tk()
root.geometry(sys.argv[1])
text = tk.Text(root, font=(sys.argv[2], int(sys.argv[3])), wrap="word", borderwidth=0,
               highlightthickness=0)
text.pack(fill="both", expand=True)
text.insert("1.0", sys.stdin.read())
def report(event):
    root.after(10, lambda: print(text.index("insert"), flush=True))
text.bind("<ButtonRelease-1>", report, add="+")
root.after(100, text.focus_force)
root.mainloop()
'''


class Program:
    def __init__(self, display, argv, stdin_text=None):
        self.display = display
        self.argv = argv
        self.stdin_text = stdin_text
        self.proc = None
        self._lines = queue.Queue()
        self._reader = None

    @classmethod
    def xmessage(cls, display, message, buttons):
        return cls(display, ["xmessage", "-center", "-print", "-buttons", ",".join(buttons), message])

    @classmethod
    def message_box(cls, display, title, message):
        return cls(display, [sys.executable, "-c", MESSAGE_BOX, title, message])

    @classmethod
    def ask_string(cls, display, title, prompt):
        return cls(display, [sys.executable, "-c", ASK_STRING, title, prompt])

    @classmethod
    def text_window(cls, display, text, geometry="900x300+40+40", font="DejaVu Sans", size=12):
        return cls(display, [sys.executable, "-c", TEXT_WINDOW, geometry, font, str(size)], stdin_text=text)

    def start(self):
        env = dict(os.environ, DISPLAY=self.display)
        self.proc = subprocess.Popen(self.argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        if self.stdin_text is not None:
            self.proc.stdin.write(self.stdin_text)
        self.proc.stdin.close()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def wait_for_window(self, timeout=20.0, settle=0.5):
        """Wait until a top-level window is on the screen (and drawn), then return its box."""
        timeout = scaled(timeout)
        x = XDisplay(self.display)
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise AssertionError(f"{self.argv[0]} exited early: {self.proc.stderr.read().strip()}")
                tops = x.top_windows()
                if tops:
                    time.sleep(settle)  # mapped is not yet drawn
                    return x.top_windows()[-1]
                time.sleep(0.05)
        finally:
            x.close()
        raise AssertionError(f"{self.argv[0]} showed no window within {timeout} s")

    def read_line(self, timeout=10.0):
        """The next line the program prints (AssertionError if none comes, or it exits)."""
        timeout = scaled(timeout)
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"{self.argv[0]} printed nothing within {timeout} s") from None
        if line is None:
            raise AssertionError(f"{self.argv[0]} exited: {self.proc.stderr.read().strip()}")
        return line

    def result(self, timeout=10.0):
        """What the program printed, once it has exited (AssertionError if it does not)."""
        timeout = scaled(timeout)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.argv[0]} is still running after {timeout} s") from None
        self._reader.join(5)
        lines = []
        while True:
            line = self._lines.get_nowait() if not self._lines.empty() else None
            if line is None:
                return "\n".join(lines)
            lines.append(line)

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)
            if self._reader is not None:
                self._reader.join(5)
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
