"""Configure builds for what it finds: on a PATH where python3.X is this
interpreter and the other two versions' names are one that does not run and
one that is another version, it takes this one, skips the others naming each
candidate tried and why it was refused, and configures; an interpreter named
outright that cannot be used fails configure with the reason."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERSIONS = ["3.11", "3.12", "3.13"]
OWN = "%d.%d" % sys.version_info[:2]


@unittest.skipUnless(shutil.which("cmake") and shutil.which("c++"), "cmake or c++ is not installed")
@unittest.skipUnless(OWN in VERSIONS, f"CPython {OWN} is not a version the modules are built for")
@unittest.skipIf(hasattr(sys, "gettotalrefcount"), "the debug interpreter is searched for apart")
class Configure(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-configure-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.own = os.path.realpath(sys.executable)
        others = [v for v in VERSIONS if v != OWN]
        self.broken, self.wrong = others
        os.symlink(self.own, os.path.join(self.bin, f"python{OWN}"))
        self.script(f"python{self.broken}", "echo 'no interpreter here' >&2; exit 3")
        self.script(f"python{self.wrong}", f'exec "{self.own}" "$@"')

    def script(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)

    def configure(self, *args, fresh=True):
        # No pyenv to ask and no ~/.pyenv: only this PATH is searched.
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYENV_ROOT", "PYENV_VERSION", "LD_PRELOAD", "PYTHONPATH")}
        tools = dict.fromkeys(os.path.dirname(shutil.which(tool)) for tool in ("cmake", "c++"))
        env.update(PATH=os.pathsep.join([self.bin, *tools, "/usr/bin", "/bin"]), HOME=self.tmp)
        build = os.path.join(self.tmp, "build")
        if fresh:
            shutil.rmtree(build, ignore_errors=True)
        done = subprocess.run(["cmake", "-S", REPO, "-B", build, *args], capture_output=True,
                              text=True, env=env, timeout=300)
        # CMake folds long messages over lines.
        text = " ".join((done.stdout + done.stderr).split())
        return done.returncode, text

    def status(self, text, prefix):
        match = re.search(rf"-- {prefix}: (.*?) -- ", text + " -- ")
        self.assertIsNotNone(match, text)
        return match[1]

    def prefix(self, version):
        return "PY" + version.replace(".", "")

    def test_builds_what_it_finds_and_says_why_it_skips_the_rest(self):
        rc, text = self.configure()
        self.assertEqual(rc, 0, text)
        # Taken by the name it was found under (sys.executable keeps it).
        self.assertTrue(self.status(text, self.prefix(OWN)).startswith(f"{self.bin}/python{OWN} (CPython {OWN},"),
                        text)
        self.assertEqual(self.status(text, self.prefix(self.broken)),
                         f"skipped: tried {self.bin}/python{self.broken} "
                         "(does not run as Python 3 (3: no interpreter here))")
        self.assertEqual(self.status(text, self.prefix(self.wrong)),
                         f"skipped: tried {self.bin}/python{self.wrong} (is CPython {OWN}, not {self.wrong})")

    def test_a_shim_on_path_is_tried_as_the_interpreter_it_runs(self):
        # PATH's python3.X is a shim that runs pyenv's installation of that
        # name, which is in fact another version: tried once, by PATH's name.
        installed = os.path.join(self.tmp, ".pyenv", "versions", f"{self.wrong}.99", "bin")
        os.makedirs(installed)
        target = os.path.join(installed, f"python{self.wrong}")
        os.symlink(self.own, target)
        os.remove(os.path.join(self.bin, f"python{self.wrong}"))
        self.script(f"python{self.wrong}", f'exec "{target}" "$@"')
        rc, text = self.configure()
        self.assertEqual(rc, 0, text)
        self.assertEqual(self.status(text, self.prefix(self.wrong)),
                         f"skipped: tried {self.bin}/python{self.wrong} (is CPython {OWN}, not {self.wrong})")

    def test_an_interpreter_named_outright_must_be_usable(self):
        cases = [
            (f"-D{self.prefix(self.broken)}_EXECUTABLE=/nowhere/python",
             f"{self.prefix(self.broken)}_EXECUTABLE: /nowhere/python (no such file)"),
            (f"-D{self.prefix(self.wrong)}_EXECUTABLE={self.own}",
             f"{self.prefix(self.wrong)}_EXECUTABLE: {self.own} (is CPython {OWN}, not {self.wrong})"),
            (f"-DCORVANE_PYTHON={self.bin}/python{self.broken}",
             f"CORVANE_PYTHON: {self.bin}/python{self.broken} does not run as Python 3"),
        ]
        for arg, message in cases:
            with self.subTest(arg):
                rc, text = self.configure(arg)
                self.assertNotEqual(rc, 0, text)
                self.assertIn(message, text)

    def test_exactly_the_interpreters_named(self):
        rc, text = self.configure(f"-DCORVANE_PYTHON={self.own}")
        self.assertEqual(rc, 0, text)
        self.assertTrue(self.status(text, self.prefix(OWN)).startswith(f"{self.own} (CPython {OWN},"), text)
        for version in (self.broken, self.wrong):
            self.assertEqual(self.status(text, self.prefix(version)), "skipped: not in CORVANE_PYTHON")
        self.assertIn(f"cmake --install: the modules for {self.own} (CPython {OWN})", text)

    def test_a_named_interpreter_is_used_or_refused_never_passed_over(self):
        prefix = self.prefix(OWN)
        named = f"-D{prefix}_EXECUTABLE={self.own}"
        cases = [
            (f"-DCORVANE_PYTHON_VERSIONS={self.wrong}",
             f"{prefix}_EXECUTABLE={self.own} is not used: CORVANE_PYTHON_VERSIONS ({self.wrong}) "
             f"leaves {OWN} out"),
            (f"-DCORVANE_PYTHON={self.bin}/python{self.wrong}",
             f"{prefix}_EXECUTABLE={self.own} is not used while CORVANE_PYTHON names the interpreters"),
        ]
        for other, message in cases:
            with self.subTest(other):
                rc, text = self.configure(named, other)
                self.assertNotEqual(rc, 0, text)
                self.assertIn(message, text)

    def test_an_empty_value_goes_back_to_the_default(self):
        rc, text = self.configure(f"-DCORVANE_PYTHON_VERSIONS={OWN}")
        self.assertEqual(rc, 0, text)
        self.assertEqual(self.status(text, self.prefix(self.broken)),
                         f"skipped: not in CORVANE_PYTHON_VERSIONS ({OWN})")
        for reset in ("-DCORVANE_PYTHON_VERSIONS=", "-DCORVANE_PYTHON="):
            with self.subTest(reset):
                rc, text = self.configure(reset, fresh=False)
                self.assertEqual(rc, 0, text)
                # Every version is searched for again.
                self.assertTrue(self.status(text, self.prefix(self.broken)).startswith("skipped: tried "),
                                text)
                self.assertTrue(self.status(text, self.prefix(OWN)).startswith(f"{self.bin}/python{OWN} "),
                                text)
                self.configure(f"-DCORVANE_PYTHON={self.own}", fresh=False)


if __name__ == "__main__":
    unittest.main()
