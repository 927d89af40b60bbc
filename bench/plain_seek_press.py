"""The five SeekPress methods as ordinary ``async def`` code: the baseline of
bench/run.py.

The methods are those of tests/support/seek_press_twin.py: the same calls,
in the same order, with the same arguments, as corvane.pc.seek_press makes
once its arguments are bound.  What a plain function has no counterpart for
(the str tests and number conversions at the call) is absent, so the
baseline does a little less work than ours.  ``asyncio`` is read from the
twin's module (``steps``, which install_fast_services patches) and
``KeyboardController`` from sys.modules, where and when the native module
looks them up, so that the benchmark can swap in services that answer at
once for both versions alike.
"""

import os
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                             "support"))
import seek_press_twin as steps  # noqa: E402

PlainSeekPress = steps.SeekPress
