"""How long a test waits for what should come soon: bounds that only turn a
hang into a failure, or that a loaded machine must not run into.

Each bound is written as what an idle machine needs many times over, and is
stretched further by the load per CPU (when above 1) and by
CORVANE_TEST_TIME_SCALE (a factor, default 1; the sanitizer and Valgrind
runs set it, their code being many times slower).
"""

import math
import os


def factor():
    try:
        scale = float(os.environ.get("CORVANE_TEST_TIME_SCALE") or 1)
    except ValueError:
        raise ValueError("CORVANE_TEST_TIME_SCALE must be a number, not "
                         f"{os.environ['CORVANE_TEST_TIME_SCALE']!r}") from None
    try:
        load = os.getloadavg()[0] / (os.cpu_count() or 1)
    except OSError:
        load = 1.0
    return max(scale, 1.0) * max(load, 1.0)


def scaled(seconds):
    """seconds, stretched for this machine now; whole seconds, so that a
    bound quoted in a message reads plainly."""
    return float(math.ceil(seconds * factor()))
