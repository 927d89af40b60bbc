"""The programs of test_desktop_toolkits again, under twm: it frames each
window, places it, and moves the keyboard focus with the pointer."""

import unittest

from test_desktop_toolkits import MISSING, ToolkitProgramsTest


@unittest.skipIf(MISSING, MISSING)
class UnderTwmTest(ToolkitProgramsTest):
    WM = True


del ToolkitProgramsTest  # run in its own file

if __name__ == "__main__":
    unittest.main()
