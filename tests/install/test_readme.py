"""The README's commands, read out of the README, as far as they can be
checked without doing their work: each script it runs exists and answers
--help, each -D option it names is one that configure knows (it is in this
tree's cache), each ctest pattern selects tests, each program it runs with
the tree on the path answers, the install from the tree comes after the
build that makes it, and the package list is .ci/packages.txt."""

import os
import re
import shlex
import subprocess
import sys
import unittest

import corvane.pc.seek_press
from patience import scaled

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
BUILD = os.path.dirname(TREE)
CACHE = os.path.join(BUILD, "CMakeCache.txt")

with open(os.path.join(REPO, "README.md")) as f:
    README = f.read()


def code_lines():
    """The lines of the README's indented blocks, in order (its lists
    continue with two spaces, so four mean a block)."""
    return [line[4:] for line in README.splitlines() if line.startswith("    ")]


def commands():
    """Each command line without its trailing comment, split as the shell would."""
    found = []
    for line in code_lines():
        line = line.replace("$HOME", os.path.expanduser("~"))
        try:
            words = shlex.split(line, comments=True)
        except ValueError:
            continue
        if words:
            found.append(words)
    return found


def cached_names():
    with open(CACHE) as f:
        return {m[1] for m in re.finditer(r"^([A-Za-z_0-9]+):[A-Z]+=", f.read(), re.M)}


class ReadmeCommands(unittest.TestCase):
    def test_each_script_exists_and_answers_help(self):
        scripts = sorted({w[0] for w in commands() if w[0].startswith("scripts/")})
        self.assertIn("scripts/test", scripts)
        for script in scripts:
            with self.subTest(script):
                path = os.path.join(REPO, script)
                self.assertTrue(os.access(path, os.X_OK), f"{script} is not an executable file")
                done = subprocess.run([path, "--help"], capture_output=True, text=True,
                                      timeout=scaled(60), cwd=REPO)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("\n", done.stdout)

    @unittest.skipUnless(os.path.exists(CACHE), "not run from a CMake tree")
    def test_each_option_named_is_one_configure_knows(self):
        named = set(re.findall(r"-D([A-Z][A-Z0-9_]*)=", README))
        named |= set(re.findall(r"`([A-Z][A-Z0-9_]*)`", README)) & {
            n for n in re.findall(r"\b(CORVANE_[A-Z_]+|PY3\d\dD?_EXECUTABLE)\b", README)}
        self.assertIn("CORVANE_PYTHON_VERSIONS", named)
        have = cached_names()
        # Environment variables the README names in backticks are not options.
        environment = {"CORVANE_DESKTOP", "CORVANE_WORKSPACE", "CORVANE_TASK_TIMEOUT",
                       "CORVANE_MAX_ANSWER", "CORVANE_XVFB_DISPLAYS",
                       "CORVANE_TEST_TIME_SCALE"}
        for name in sorted(named - environment):
            with self.subTest(name):
                self.assertIn(name, have)

    @unittest.skipUnless(os.path.exists(CACHE), "not run from a CMake tree")
    def test_each_ctest_pattern_selects_tests(self):
        patterns = [w[w.index("-R") + 1] for w in commands() if w[0] == "scripts/test" and "-R" in w]
        self.assertTrue(patterns)
        for pattern in patterns:
            with self.subTest(pattern):
                done = subprocess.run(["ctest", "--test-dir", BUILD, "-N", "-R", pattern],
                                      capture_output=True, text=True, timeout=scaled(60))
                self.assertRegex(done.stdout, r"Total Tests: [1-9]")

    def test_each_program_run_on_the_tree_answers(self):
        # LD_PRELOAD stays: a sanitizer tree's modules load only with its runtimes.
        env = dict(os.environ, PYTHONPATH=TREE, CORVANE_DESKTOP="memory")
        ran = 0
        for words in commands():
            if not words[0].startswith("PYTHONPATH=build/python") or words[1] != "python3":
                continue
            args = words[2:]
            if args[0] == "-c":
                argv = args
            else:
                # Its usage only: the work itself is the fuzzers' and benchmarks'.
                self.assertTrue(os.path.exists(os.path.join(REPO, args[0])), args[0])
                argv = [args[0], "--help"]
            with self.subTest(" ".join(words)):
                done = subprocess.run([sys.executable, *argv], capture_output=True, text=True,
                                      env=env, cwd=REPO, timeout=scaled(60))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                ran += 1
        self.assertGreaterEqual(ran, 3)

    def test_the_install_from_the_tree_comes_after_the_build(self):
        lines = [" ".join(w) for w in commands()]
        build = min(i for i, line in enumerate(lines) if line.startswith(("scripts/build", "scripts/test")))
        install = [i for i, line in enumerate(lines) if line.startswith("cmake --install build")]
        self.assertTrue(install)
        self.assertGreater(min(install), build)

    def test_the_package_list_is_the_one_ci_installs(self):
        with open(os.path.join(REPO, ".ci", "packages.txt")) as f:
            ci = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
        listed = README.split("`.ci/run` installs the Debian packages of `.ci/packages.txt`, which are:", 1)
        self.assertEqual(len(listed), 2)
        block = listed[1].split("\n\n")[1]
        self.assertEqual(block.split(), ci)


if __name__ == "__main__":
    unittest.main()
