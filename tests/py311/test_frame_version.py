"""The version check at import, for both modules: the compile-time version
it names is that of the headers the module was built with (this
interpreter's), the runtime version that of the interpreter it runs in.

The interpreter's version is made to read differently by preloading a
library that defines the interpreter's exported `Py_Version` before the
interpreter library does, in a fresh process; that needs a C compiler and
an interpreter whose symbols come from its shared library (where the
executable holds them itself, as Debian's do, its own come first: checked
by reading the symbol as an extension module finds it)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from patience import scaled

MODULES = ("corvane.pc.seek_press", "corvane.tools.file_forge")
RUNTIME = (3, 99)
COMPILER = shutil.which("cc") or shutil.which("gcc")

IMPORT = textwrap.dedent("""
    import json, sys, warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("{action}", RuntimeWarning)
        try:
            import {module}
            failed = None
        except BaseException as exc:
            failed = [type(exc).__name__, str(exc)]
    print(json.dumps([failed, [[w.category.__name__, str(w.message)] for w in caught],
                      "{module}" in sys.modules]))
    """)


PROBE = "import ctypes; print(ctypes.c_ulong.in_dll(ctypes.pythonapi, 'Py_Version').value)"


@unittest.skipUnless(COMPILER, "needs a C compiler")
class VersionCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        source = os.path.join(cls.folder, "version.c")
        cls.library = os.path.join(cls.folder, "libversion.so")
        with open(source, "w") as f:
            f.write("const unsigned long Py_Version = 0x%02x%02x00f0UL;\n" % RUNTIME)
        subprocess.run([COMPILER, "-shared", "-fPIC", "-o", cls.library, source], check=True)
        env = dict(os.environ, LD_PRELOAD=":".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                                  cls.library])))
        seen = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                              text=True, check=True).stdout
        if int(seen) >> 16 != RUNTIME[0] << 8 | RUNTIME[1]:
            shutil.rmtree(cls.folder)
            raise unittest.SkipTest("the interpreter's own Py_Version comes first")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def imported(self, module, runtime_faked=True, action="always"):
        env = dict(os.environ)
        if runtime_faked:
            env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), self.library]))
        code = IMPORT.format(module=module, action=action)
        proc = subprocess.run([sys.executable, "-c", code],
                              env=env, capture_output=True, text=True, timeout=scaled(120))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout)

    def text(self, module):
        return ("compile time Python version %d.%d of module '%s' does not match runtime "
                "version %d.%d" % (*sys.version_info[:2], module, *RUNTIME))

    def test_warns_once_naming_the_headers_and_the_runtime(self):
        for module in MODULES:
            with self.subTest(module):
                failed, warned, loaded = self.imported(module)
                self.assertIsNone(failed)
                self.assertEqual(warned, [["RuntimeWarning", self.text(module)]])
                self.assertTrue(loaded)

    def test_as_an_error_the_import_fails_with_it(self):
        for module in MODULES:
            with self.subTest(module):
                failed, _, loaded = self.imported(module, True, "error")
                self.assertEqual(failed, ["RuntimeWarning", self.text(module)])
                self.assertFalse(loaded)

    def test_silent_on_the_interpreter_it_was_built_for(self):
        for module in MODULES:
            with self.subTest(module):
                self.assertEqual(self.imported(module, False), [None, [], True])


if __name__ == "__main__":
    unittest.main()
