"""Starting and stopping a virtual X display (Xvfb) for tests and demos."""

import os
import select
import shutil
import subprocess
import tempfile
import time

# What a live-display test needs beyond the interpreter (and libX11, which
# the X11 desktop loads itself).  tesseract also needs its English data,
# which Debian ships separately.
TOOLS = ("Xvfb", "xdotool", "tesseract")



def end_process(proc, grace=5.0):
    """Terminate proc if it still runs, killing it after grace seconds, and reap it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

def missing_tools():
    """Why a virtual-display session cannot run here, or None when it can."""
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    if absent:
        return "display tools not installed: " + ", ".join(absent) + " (see .ci/packages.txt)"
    from corvane.pc import xlib
    if xlib.why_unavailable():
        return xlib.why_unavailable()
    langs = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True)
    if "eng" not in langs.stdout.split():
        return "tesseract has no English data (Debian package tesseract-ocr-eng)"
    try:
        import tkinter  # noqa: F401
    except ImportError as exc:
        return f"this interpreter has no tkinter: {exc}"
    return None


class VirtualDisplay:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self, width=1280, height=800, depth=24):
        self.size = (width, height, depth)
        self.display = None
        self.proc = None
        self._log = None

    def start(self, timeout=10.0):
        width, height, depth = self.size
        self._log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        # -displayfd lets Xvfb choose a free display itself and tell us its
        # number once it accepts connections: no guessing, no race with
        # another server starting at the same moment.
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x{depth}",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        finally:
            os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError(f"Xvfb did not become ready within {timeout} s: {self._log_text()}")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError(f"Xvfb exited before it was ready: {self._log_text()}")
                number += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()
        return self

    def _log_text(self):
        self._log.seek(0)
        return self._log.read().decode(errors="replace").strip()[-2000:]

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)
            self.proc = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
