"""Finding a picture on the screen, scored as PyAutoGUI scores it.

With OpenCV, a place matches when its normalised correlation with the
picture (cv2.matchTemplate, TM_CCOEFF_NORMED: 1.0 is exact) reaches the
confidence asked for, so anti-aliasing or a small shift of colour still
matches.  cv2 is imported in this interpreter when it can be; else it is
reached through a helper process of an interpreter that can import it
(Debian's python3-opencv is built for /usr/bin/python3, not for the
agent's own interpreter); else the search is exact, and says so once.
"""

import atexit
import os
import shutil
import subprocess
import threading
import warnings

from corvane.pc import opencv_match

# Interpreters tried for the helper, in order.
HELPER_PYTHONS = ("/usr/bin/python3",)


class OpenCvHelper:
    """A long-lived process that runs opencv_match for us."""

    def __init__(self, python):
        self.python = python
        self._proc = None
        self._lock = threading.Lock()

    def _start(self):
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD")}
        self._proc = subprocess.Popen(
            [self.python, "-I", opencv_match.__file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env)
        line = self._proc.stdout.readline()
        if line != opencv_match.READY:
            # Ended first: one that goes on running would never close stderr.
            self._proc.kill()
            self._proc.wait()
            err = self._proc.stderr.read().decode(errors="replace").strip()
            self._discard()
            raise RuntimeError(f"{self.python} cannot run the OpenCV matcher: {err or line!r}")

    def match(self, screen, template, confidence):
        with self._lock:
            if self._proc is not None and self._proc.poll() is not None:
                self._discard()
            if self._proc is None:
                self._start()
            request = opencv_match.REQUEST.pack(screen.width, screen.height, template.width, template.height,
                                                float(confidence))
            try:
                self._proc.stdin.write(request + bytes(screen.data) + bytes(template.data))
                self._proc.stdin.flush()
                answer = self._proc.stdout.read(opencv_match.ANSWER.size)
            except (BrokenPipeError, OSError):
                answer = b""
            if len(answer) != opencv_match.ANSWER.size:
                err = self._proc.stderr.read().decode(errors="replace").strip() if self._proc.poll() is not None else ""
                self._discard()
                raise RuntimeError(f"the OpenCV matcher ({self.python}) stopped: {err}")
            found, score, x, y = opencv_match.ANSWER.unpack(answer)
            return (score, x, y) if found else None

    def _discard(self):
        """End the process (if it still runs) and close its pipes."""
        proc, self._proc = self._proc, None
        proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            try:
                stream.close()
            except OSError:
                pass  # stdin of a process that is gone

    def close(self):
        with self._lock:
            if self._proc is not None:
                self._proc.stdin.close()
                self._proc.wait()
                self._proc.stdout.close()
                self._proc.stderr.close()
                self._proc = None


_lock = threading.Lock()
_matcher = None      # a callable (screen, template, confidence) -> (score, x, y) | None
_why_exact = None    # why there is none
_warned = False


def _in_process(screen, template, confidence):
    import numpy as np
    s = np.frombuffer(bytes(screen.data), np.uint8).reshape(screen.height, screen.width, 3)
    t = np.frombuffer(bytes(template.data), np.uint8).reshape(template.height, template.width, 3)
    return opencv_match.match(s, t, confidence)


def _choose():
    global _matcher, _why_exact
    try:
        import cv2  # noqa: F401
        import numpy  # noqa: F401
        _matcher = _in_process
        return
    except ImportError:
        pass
    tried = []
    for python in HELPER_PYTHONS:
        if not shutil.which(python):
            tried.append(f"{python} (absent)")
            continue
        probe = subprocess.run([python, "-I", "-c", "import cv2, numpy"], capture_output=True, text=True)
        if probe.returncode == 0:
            helper = OpenCvHelper(python)
            atexit.register(helper.close)
            _matcher = helper.match
            return
        tried.append(f"{python} (cannot import cv2: {probe.stderr.strip().splitlines()[-1:] or '?'})")
    _why_exact = ("OpenCV is not available (Debian package python3-opencv; tried this interpreter, "
                  + ", ".join(tried) + ")")


def why_exact():
    """Why confidence cannot be honoured here, or None when OpenCV is reachable."""
    with _lock:
        if _matcher is None and _why_exact is None:
            _choose()
    return _why_exact


def locate(screen, template, confidence):
    """(x, y, score) of the first place in reading order where template
    matches with at least confidence, at its best alignment; or None.

    Without OpenCV: the first exact occurrence (score 1.0), with a warning
    (once) that confidence is not honoured.  A picture of one flat colour
    has no correlation with anything (OpenCV scores it 1.0 everywhere): it
    is looked for exactly.
    """
    global _warned
    flat = template.data == bytes(template.data[:3]) * (template.width * template.height)
    if flat:
        hits = screen.find(template)
        return (hits[0][0], hits[0][1], 1.0) if hits else None
    if why_exact() is None:
        found = _matcher(screen, template, confidence)
        if found is None:
            return None
        score, x, y = found
        return x, y, score
    if not _warned:
        _warned = True
        warnings.warn(f"{_why_exact}: pictures are matched exactly, whatever the confidence asked for",
                      RuntimeWarning, stacklevel=3)
    hits = screen.find(template)
    return (hits[0][0], hits[0][1], 1.0) if hits else None


def _reset_for_tests(matcher=None, why=None):
    """Forget the choice (and the warning), or impose one."""
    global _matcher, _why_exact, _warned
    with _lock:
        _matcher, _why_exact, _warned = matcher, why, False

