"""Template search scored by OpenCV's normalised correlation (TM_CCOEFF_NORMED).

Imported where cv2 can be imported; otherwise run as a helper process
under an interpreter that can (Debian's python3-opencv is built for
Debian's own python3), speaking a small binary protocol on stdin/stdout:

    request:  "<IIIId" screen width, height, template width, height,
              confidence; then the screen's and the template's RGB bytes
    answer:   "<idII" found (0 or 1), score, x, y

Only the standard library, numpy and cv2: this file must run on its own.
"""

import struct
import sys

REQUEST = struct.Struct("<IIIId")
ANSWER = struct.Struct("<idII")
READY = b"corvane-opencv-match 1\n"
# Scores are single-precision: an exact match scores 0.9999999.
SLACK = 1e-5


def match(screen, template, confidence, workers=None):
    """The best-aligned occurrence of template whose score reaches confidence
    and that comes first in reading order, as (score, x, y); or None.

    screen and template are height x width x 3 uint8 arrays.  The screen is
    cut into bands searched on several threads (matchTemplate itself runs
    on one core here, and lets go of the interpreter lock).
    """
    import concurrent.futures
    import os

    import cv2
    import numpy as np

    sh, sw = screen.shape[:2]
    th, tw = template.shape[:2]
    if th == 0 or tw == 0 or th > sh or tw > sw:
        return None
    rows = sh - th + 1
    workers = max(1, min(workers or os.cpu_count() or 1, rows // max(th, 16) or 1))
    step = -(-rows // workers)

    def band(start):
        part = screen[start:min(sh, start + step + th - 1)]
        return start, cv2.matchTemplate(part, template, cv2.TM_CCOEFF_NORMED)

    if workers == 1:
        scores = band(0)[1]
    else:
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            parts = sorted(pool.map(band, range(0, rows, step)))
        scores = np.vstack([p for _, p in parts])
    # A flat template (or flat screen window) has no defined correlation.
    scores = np.nan_to_num(scores, nan=0.0, posinf=0.0, neginf=0.0)
    hits = np.flatnonzero(scores >= confidence - SLACK)
    if hits.size == 0:
        return None
    y, x = divmod(int(hits[0]), scores.shape[1])
    # The first hit in reading order is the top edge of its peak: report the
    # peak itself, the best alignment near it.
    y0, x0 = y, max(0, x - tw)
    near = scores[y0:y0 + th, x0:x + tw]
    dy, dx = divmod(int(near.argmax()), near.shape[1])
    return float(near[dy, dx]), x0 + dx, y0 + dy


def _read_exact(stream, size):
    chunks, left = [], size
    while left:
        chunk = stream.read(left)
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def serve(stdin, stdout):
    import numpy as np

    stdout.write(READY)
    stdout.flush()
    while True:
        try:
            sw, sh, tw, th, confidence = REQUEST.unpack(_read_exact(stdin, REQUEST.size))
            screen = np.frombuffer(_read_exact(stdin, sw * sh * 3), np.uint8).reshape(sh, sw, 3)
            template = np.frombuffer(_read_exact(stdin, tw * th * 3), np.uint8).reshape(th, tw, 3)
        except EOFError:
            return
        found = match(screen, template, confidence)
        stdout.write(ANSWER.pack(1, *found) if found else ANSWER.pack(0, 0.0, 0, 0))
        stdout.flush()


if __name__ == "__main__":
    serve(sys.stdin.buffer, sys.stdout.buffer)
