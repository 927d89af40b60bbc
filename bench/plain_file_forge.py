"""FileForgeTool's ``parameters`` and ``execute`` as ordinary Python: the
baseline of bench/run.py.

The members are those of tests/support/file_forge_twin.py, as they stand:
no call-time checks in front.  The schema is one literal, so CPython builds
it with the same containers the native getter makes (22 dictionaries, 3
lists, the strings taken from the code object's constants).  ``execute``
makes the same calls in the same order; ``SubprocessTask`` and ``json`` are
globals of the twin's module, looked up at each call as the native module
looks them up.
"""

import os
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                             "support"))
import file_forge_twin as steps  # noqa: E402

PlainFileForgeTool = steps.FileForgeTool
