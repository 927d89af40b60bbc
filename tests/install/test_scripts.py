"""The scripts pass -D options on to CMake's configure step and the others
to ctest, and run the sessions over the tree they built, wherever BUILD_DIR
puts it. CMake, ctest and the interpreters are recording stand-ins on PATH
here, so nothing is built: each stand-in writes what it was called with."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from patience import scaled

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

RECORDER = """#!{python}
import json, os, sys
with open({log!r}, "a") as f:
    f.write(json.dumps({{"tool": os.path.basename(sys.argv[0]), "argv": sys.argv[1:],
                         "PYTHONPATH": os.environ.get("PYTHONPATH")}}) + "\\n")
"""


@unittest.skipUnless(shutil.which("bash"), "bash is not installed")
class Scripts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-scripts-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.log = os.path.join(self.tmp, "calls.jsonl")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name in ("cmake", "ctest", "python-a", "python-b"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(RECORDER.format(python=os.path.realpath(sys.executable), log=self.log))
            os.chmod(path, 0o755)
        # A tree as configure leaves it, naming the stand-in interpreters.
        self.build = os.path.join(self.tmp, "tree")
        os.makedirs(self.build)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write(f"PY311_EXECUTABLE:FILEPATH={self.bin}/python-a\n"
                    "PY312_EXECUTABLE:FILEPATH=\n"
                    f"PY313_EXECUTABLE:FILEPATH={self.bin}/python-b\n")

    def run_script(self, name, *args, output=False):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "PYTHON")}
        env.update(PATH=os.pathsep.join([self.bin, os.environ.get("PATH", "/usr/bin:/bin")]),
                   BUILD_DIR=self.build, SANITIZE_BUILD_DIR=self.build)
        done = subprocess.run([os.path.join(REPO, "scripts", name), *args], capture_output=True,
                              text=True, env=env, cwd=self.tmp, timeout=scaled(120))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
        return (calls, done.stdout) if output else calls

    def test_every_script_answers_help_with_its_usage_and_does_nothing_else(self):
        for name in ("build", "main-job", "test", "sanitize", "memcheck", "memcheck-report"):
            with open(os.path.join(REPO, "scripts", name)) as f:
                # The opening line of the script's own description.
                first = f.read().splitlines()[1].lstrip('#" ')
            for flag in ("--help", "-h"):
                with self.subTest(name, flag=flag):
                    calls, out = self.run_script(name, flag, output=True)
                    self.assertEqual(calls, [])
                    self.assertEqual(out.splitlines()[0], first)

    def test_a_d_option_holds_for_its_run_only(self):
        self.run_script("build", "-DCORVANE_PYTHON_VERSIONS=3.13", "-DCORVANE_TEST_EVERY_PYTHON:BOOL=OFF")
        self.run_script("test", "-DPY313_EXECUTABLE=/opt/py/bin/python3.13")
        self.run_script("build")
        configures = [c["argv"] for c in self.calls() if c["tool"] == "cmake" and c["argv"][0] == "-S"]
        self.assertEqual(len(configures), 3)
        first, second, third = configures
        self.assertNotIn("-U", " ".join(first))
        self.assertIn("-DPY313_EXECUTABLE=/opt/py/bin/python3.13", second)
        self.assertEqual(sorted(a for a in second if a.startswith("-U")),
                         ["-UCORVANE_PYTHON_VERSIONS", "-UCORVANE_TEST_EVERY_PYTHON"])
        self.assertEqual([a for a in third if a.startswith(("-U", "-DPY", "-DCORVANE"))],
                         ["-UPY313_EXECUTABLE"])

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_main_job_configures_with_the_options_and_runs_on_the_tree_it_built(self):
        calls = self.run_script("main-job", "-DPY313_EXECUTABLE=/opt/py/bin/python3.13")
        cmake = [c["argv"] for c in calls if c["tool"] == "cmake"]
        self.assertEqual(cmake[0][:4], ["-S", ".", "-B", self.build])
        self.assertIn("-DPY313_EXECUTABLE=/opt/py/bin/python3.13", cmake[0])
        self.assertEqual(cmake[1][:2], ["--build", self.build])
        sessions = [c for c in calls if c["tool"].startswith("python-") and c["argv"][0] != "-c"]
        self.assertEqual([(c["tool"], c["argv"][0]) for c in sessions][:1],
                         [("python-a", "demo/seek_press_session.py")])
        for session in sessions:
            with self.subTest(session["argv"][0]):
                path = session["PYTHONPATH"].split(os.pathsep)
                self.assertEqual(path[0], os.path.join(self.build, "python"))
                self.assertEqual(path[1], os.path.join(REPO, "tests", "support"))

    def test_test_splits_configure_options_from_ctest_arguments(self):
        calls = self.run_script("test", "-DCORVANE_PYTHON_VERSIONS=3.13", "-R", "file_forge")
        configure = [c["argv"] for c in calls if c["tool"] == "cmake"][0]
        self.assertIn("-DCORVANE_PYTHON_VERSIONS=3.13", configure)
        self.assertNotIn("-R", configure)
        ctest = [c["argv"] for c in calls if c["tool"] == "ctest"]
        self.assertEqual(len(ctest), 1)
        self.assertEqual(ctest[0][:2], ["--test-dir", self.build])
        self.assertEqual(ctest[0][-2:], ["-R", "file_forge"])
        self.assertNotIn("-DCORVANE_PYTHON_VERSIONS=3.13", ctest[0])


if __name__ == "__main__":
    unittest.main()
