"""A virtual display with our form window on it, for tests and demos.

    with FormSession() as form:
        form.display          # ":N", also what form.backend acts on
        form.widgets["ok"]    # [x, y, width, height] in screen pixels
        form.wait_for(lambda e: e["event"] == "press")

Everything the session starts (Xvfb, the window's process, a temporary
directory with the picture) is stopped or removed by stop().
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from corvane.pc.pixels import Image
from corvane.pc.x11 import X11Desktop

from desktop_support import form_window
from desktop_support.xvfb import VirtualDisplay, end_process
from patience import scaled

PICTURE_SIZE = (32, 32)


def make_picture():
    """The form's picture: a gradient that occurs nowhere else on the screen.

    Blue never falls below 107, so no pixel of it is near the form's green.
    """
    width, height = PICTURE_SIZE
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes(((x * 8) % 256, (y * 8) % 256, 200 - x * 3))
    return Image(width, height, data)


def inside(point, box):
    x, y = point
    bx, by, bw, bh = box
    return bx <= x < bx + bw and by <= y < by + bh


class FormSession:
    def __init__(self, width=1280, height=800, start_timeout=20.0):
        self.screen_size = (width, height)
        self.start_timeout = start_timeout
        self.display = None
        self.backend = None
        self.widgets = None
        self.events = []
        self.picture_path = None
        self._xvfb = None
        self._window = None
        self._tmp = None
        self._queue = queue.Queue()
        self._reader = None
        self._stderr = None

    def start(self):
        try:
            self._tmp = tempfile.mkdtemp(prefix="corvane-form-")
            self.picture_path = os.path.join(self._tmp, "picture.png")
            make_picture().save_png(self.picture_path)
            self._xvfb = VirtualDisplay(*self.screen_size).start()
            self.display = self._xvfb.display
            self.backend = X11Desktop(self.display)
            env = dict(os.environ, DISPLAY=self.display)
            self._stderr = open(os.path.join(self._tmp, "window.log"), "wb")
            self._window = subprocess.Popen(
                [sys.executable, form_window.__file__, self.picture_path], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
            ready = self.wait_for(lambda e: e["event"] == "ready", self.start_timeout)
            self.widgets = ready["widgets"]
        except BaseException:
            self.stop()
            raise
        return self

    def _read(self):
        for line in self._window.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            self._queue.put(event)
        self._queue.put(None)

    def wait_for(self, predicate, timeout=5.0):
        """The first event not yet seen by wait_for that satisfies predicate.

        Events passed over on the way stay in self.events.  Raises
        AssertionError when none comes within timeout seconds (scaled for
        the machine's load).
        """
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                event = self._queue.get(timeout=max(left, 0))
            except queue.Empty:
                raise AssertionError(f"the form reported nothing of the kind within {timeout} s; "
                                     f"it reported {self.events[-5:]}") from None
            if event is None:
                raise AssertionError(f"the form window exited: {self._window_log()}")
            self.events.append(event)
            if predicate(event):
                return event

    def drain(self, settle=0.3):
        """Collect what the form reports until it is quiet for settle seconds."""
        got = []
        while True:
            try:
                event = self._queue.get(timeout=settle)
            except queue.Empty:
                return got
            if event is None:
                return got
            self.events.append(event)
            got.append(event)

    def centre(self, name):
        x, y, w, h = self.widgets[name]
        return x + w // 2, y + h // 2

    def _window_log(self):
        self._stderr.flush()
        with open(self._stderr.name, "rb") as f:
            return f.read().decode(errors="replace").strip()[-2000:]

    def stop(self):
        if self._window is not None:
            end_process(self._window)
            self._window.stdout.close()
            self._window = None
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        if self._xvfb is not None:
            self._xvfb.stop()
            self._xvfb = None
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
