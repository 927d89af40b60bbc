"""Installing into a virtual environment with this interpreter's pip and
no package index: `pip install .` and `pip install ./standins` give an
importable, type-checkable `corvane`, editable installs of either use the
source in place, and uninstalling the two in either order leaves nothing.
The native builds share one kept CMake tree, so that only the first is a
whole build."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_agent_example
from test_packaging import (MYPY_PYTHON, REPO, SANITIZED, SUFFIX, SUPPORT, WHEEL_FILES, clean_env, pip_usable,
                            run, standin_files, venv_usable)


IN_VENV = """
import os, sys
import corvane.pc.seek_press as sp, corvane.tools.file_forge as ff
from corvane.pc.mouse import MouseController
from corvane.pc.screen import ScreenReader
site = os.path.realpath(sys.argv[1])
print(os.path.realpath(sp.__file__).startswith(site), os.path.realpath(ff.__file__).startswith(site))
print(type(sp.SeekPress(MouseController(), ScreenReader())).__name__, ff.FileForgeTool().name)
"""


@unittest.skipIf(SANITIZED, "the sanitizer tree's modules are not what pip builds")
@unittest.skipIf(hasattr(sys, "gettotalrefcount"), "the debug interpreter's build is for the tests only")
@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
@unittest.skipUnless(pip_usable(), "this interpreter has no pip")
@unittest.skipUnless(venv_usable(), "this interpreter cannot make a virtual environment with pip (no ensurepip)")
class InstallIntoAVirtualEnvironment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="corvane-pip-tree-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def make_venv(self, tmp):
        """A new virtual environment in tmp: its python and its site-packages folder."""
        venv = os.path.join(tmp, "venv")
        run([sys.executable, "-m", "venv", venv])
        python = os.path.join(venv, "bin", "python")
        return python, run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"]).stdout.strip()

    def test_install_use_uninstall(self):
        with tempfile.TemporaryDirectory(prefix="corvane-venv-") as tmp:
            python, site = self.make_venv(tmp)
            # The README's commands, from the repository's root (the CMake
            # tree kept, for the other builds of this class).
            run([python, "-m", "pip", "install", ".", "--config-settings", f"build-dir={self.build}"], cwd=REPO)
            run([python, "-m", "pip", "install", "./standins"], cwd=REPO)

            def installed():
                found = set()
                for folder, _, files in os.walk(os.path.join(site, "corvane")):
                    found |= {os.path.relpath(os.path.join(folder, f), site) for f in files}
                return found

            with self.subTest("files"):
                files = installed()
                self.assertLessEqual(WHEEL_FILES, files)
                self.assertEqual({p for p in files - WHEEL_FILES if "__pycache__" not in p}, standin_files())
            with self.subTest("import"):
                out = run([python, "-c", IN_VENV, site], cwd=tmp, env=clean_env(CORVANE_DESKTOP="memory"))
                self.assertEqual(out.stdout.split(), ["True", "True", "SeekPress", "file_forge"])
            with self.subTest("pip show"):
                shown = run([python, "-m", "pip", "show", "-f", "corvane-native"]).stdout
                listed = {line.strip() for line in shown.split("Files:", 1)[1].splitlines() if line.strip()}
                self.assertEqual({p for p in listed if p.startswith("corvane/")}, WHEEL_FILES)
            with self.subTest("mypy through py.typed"):
                # mypy 1.0 asks the interpreter for its site folders with a
                # script that only a 3.11 interpreter runs.
                if sys.version_info[:2] != (3, 11) or not os.path.exists(MYPY_PYTHON):
                    self.skipTest("Debian's mypy reads the site folders of 3.11 interpreters only")
                if subprocess.run([MYPY_PYTHON, "-c", "import mypy"], capture_output=True).returncode:
                    self.skipTest("mypy is not installed")
                # As the README shows it: the installed packages, a 3.11
                # environment standing for the agent's 3.13 one too.
                readme_agent = test_agent_example.write_example(tmp)
                for options, agent in [([], "typed_agent_ok.py"), (["--strict"], "typed_agent_strict.py"),
                                       (["--strict"], readme_agent),
                                       (["--strict", "--python-version", "3.13"], readme_agent)]:
                    checked = subprocess.run(
                        [MYPY_PYTHON, "-m", "mypy", "--no-incremental", "--python-executable", python, *options,
                         os.path.join(SUPPORT, agent)],
                        capture_output=True, text=True, env=clean_env(), cwd=tmp, timeout=600)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            # The stand-ins first: their corvane/ must not stay behind.
            run([python, "-m", "pip", "uninstall", "-y", "corvane-standins"])
            run([python, "-m", "pip", "uninstall", "-y", "corvane-native"])
            self.assertNothingLeft(python, site)

    def assertNothingLeft(self, python, site):
        cache = os.path.join(site, "__pycache__")
        left = os.listdir(site) + (os.listdir(cache) if os.path.isdir(cache) else [])
        self.assertEqual([n for n in left if "corvane" in n], [])
        done = subprocess.run([python, "-c", "import corvane"], capture_output=True, text=True, env=clean_env())
        self.assertIn("No module named 'corvane'", done.stderr)

    def test_editable_installs_use_the_source_in_place(self):
        with tempfile.TemporaryDirectory(prefix="corvane-venv-") as tmp:
            python, site = self.make_venv(tmp)
            build = self.build
            workspace = os.path.join(tmp, "ws")
            os.makedirs(workspace)
            with open(os.path.join(workspace, "notes.txt"), "w") as f:
                f.write("hello\n")

            def used():
                out = run([python, "-c", IN_EDITABLE, workspace], cwd=tmp, env=clean_env(CORVANE_DESKTOP="memory"))
                return out.stdout.split("\n", 3)

            run([python, "-m", "pip", "install", "-e", ".", "--config-settings", f"build-dir={build}"], cwd=REPO)
            run([python, "-m", "pip", "install", "-e", "./standins"], cwd=REPO)
            [tree] = glob.glob(os.path.join(build, "pip-*"))
            with self.subTest("both editable"):
                seek_press, file_forge, mouse, answer = used()
                self.assertEqual(seek_press, os.path.join(tree, "python", f"corvane/pc/seek_press{SUFFIX}"))
                self.assertEqual(file_forge, os.path.join(tree, "python", f"corvane/tools/file_forge{SUFFIX}"))
                self.assertEqual(mouse, os.path.join(REPO, "standins", "corvane", "pc", "mouse.py"))
                self.assertEqual(answer, "File: notes.txt (1 lines total)\n\nhello\n\n")
                # Only the stubs and markers are copies.
                files = {os.path.relpath(os.path.join(folder, f), site)
                         for folder, _, names in os.walk(os.path.join(site, "corvane")) for f in names}
                self.assertEqual(files, WHEEL_FILES - {f"corvane/pc/seek_press{SUFFIX}",
                                                       f"corvane/tools/file_forge{SUFFIX}"})
            run([python, "-m", "pip", "uninstall", "-y", "corvane-native"])
            run([python, "-m", "pip", "uninstall", "-y", "corvane-standins"])
            self.assertNothingLeft(python, site)
            # Editable stand-ins beside an installed corvane-native.
            run([python, "-m", "pip", "install", ".", "--config-settings", f"build-dir={build}"], cwd=REPO)
            run([python, "-m", "pip", "install", "-e", "./standins"], cwd=REPO)
            with self.subTest("editable stand-ins"):
                seek_press, file_forge, mouse, answer = used()
                self.assertEqual(seek_press, os.path.join(site, f"corvane/pc/seek_press{SUFFIX}"))
                self.assertEqual(file_forge, os.path.join(site, f"corvane/tools/file_forge{SUFFIX}"))
                self.assertEqual(mouse, os.path.join(REPO, "standins", "corvane", "pc", "mouse.py"))
                self.assertEqual(answer, "File: notes.txt (1 lines total)\n\nhello\n\n")
            run([python, "-m", "pip", "uninstall", "-y", "corvane-standins"])
            run([python, "-m", "pip", "uninstall", "-y", "corvane-native"])
            self.assertNothingLeft(python, site)


IN_EDITABLE = """
import asyncio, sys
import corvane.pc.seek_press as sp, corvane.tools.file_forge as ff, corvane.pc.mouse as mouse
from corvane.core.subprocess_manager import SubprocessManager
print(sp.__file__, ff.__file__, mouse.__file__, sep="\\n")
tool = ff.FileForgeTool(SubprocessManager(workspace=sys.argv[1]))
print(asyncio.run(tool.execute(operation="read", path="notes.txt")))
"""




if __name__ == "__main__":
    unittest.main()
