"""The built modules need nothing but the interpreter at run time: its
library (for a shared interpreter build) and the C library, no C++ runtime
and no libgcc_s; the init function is their only export."""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

import corvane.pc.seek_press

TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
MODULES = {
    "seek_press": glob.glob(os.path.join(TREE, "corvane", "pc", "seek_press.*.so")),
    "file_forge": glob.glob(os.path.join(TREE, "corvane", "tools", "file_forge.*.so")),
}
C_LIBRARY = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}
# A sanitizer tree's modules also need the sanitizer runtimes its tests preload.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
if SANITIZED:
    C_LIBRARY |= {"libasan.so.8", "libubsan.so.1"}
# The test-only modules of a debug tree are loaded into a statically
# linked interpreter, which carries its own symbols.
DEBUG_TREE = hasattr(sys, "gettotalrefcount")


def python_library(path):
    """The interpreter library a module built for `path`'s interpreter links."""
    tag = re.search(r"\.cpython-(\d)(\d+)(d?)-", os.path.basename(path))
    return f"libpython{tag[1]}.{tag[2]}{tag[3]}.so.1.0"


@unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
class Binaries(unittest.TestCase):
    def test_needed_libraries_and_exports(self):
        for name, paths in MODULES.items():
            with self.subTest(name):
                self.assertEqual(len(paths), 1, f"one built {name} in {TREE}")
                dynamic = subprocess.run(["readelf", "-d", "-W", paths[0]], capture_output=True,
                                         text=True, check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
                pythons = [lib for lib in needed if lib.startswith("libpython")]
                self.assertEqual(pythons, [] if DEBUG_TREE else [python_library(paths[0])], needed)
                self.assertLessEqual(set(needed) - set(pythons), C_LIBRARY, needed)
                symbols = subprocess.run(["readelf", "--dyn-syms", "-W", paths[0]],
                                         capture_output=True, text=True, check=True).stdout
                exported = sorted({line.split()[-1] for line in symbols.splitlines()
                                   if re.search(r"\b(FUNC|OBJECT)\s+GLOBAL\s+DEFAULT\s+\d+\b", line)})
                self.assertEqual(exported, [f"PyInit_{name}"])


if __name__ == "__main__":
    unittest.main()
