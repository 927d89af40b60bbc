"""The built modules need nothing but the interpreter at run time: no C++
runtime, no libgcc_s, no libpython, and the init function is their only
export."""

import glob
import os
import re
import shutil
import subprocess
import unittest

import corvane.pc.seek_press

TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
MODULES = {
    "seek_press": glob.glob(os.path.join(TREE, "corvane", "pc", "seek_press.*.so")),
    "file_forge": glob.glob(os.path.join(TREE, "corvane", "tools", "file_forge.*.so")),
}


@unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
class Binaries(unittest.TestCase):
    def test_needed_libraries_and_exports(self):
        for name, paths in MODULES.items():
            with self.subTest(name):
                self.assertEqual(len(paths), 1, f"one built {name} in {TREE}")
                dynamic = subprocess.run(["readelf", "-d", "-W", paths[0]], capture_output=True,
                                         text=True, check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
                self.assertFalse([lib for lib in needed if re.match(r"lib(stdc\+\+|gcc_s|python)", lib)],
                                 needed)
                symbols = subprocess.run(["readelf", "--dyn-syms", "-W", paths[0]],
                                         capture_output=True, text=True, check=True).stdout
                exported = sorted({line.split()[-1] for line in symbols.splitlines()
                                   if re.search(r"\b(FUNC|OBJECT)\s+GLOBAL\s+DEFAULT\s+\d+\b", line)})
                self.assertEqual(exported, [f"PyInit_{name}"])


if __name__ == "__main__":
    unittest.main()
