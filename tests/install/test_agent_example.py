"""The README's complete agent, read out of the README as it stands: it
runs on the in-memory desktop (with and without the PyAutoGUI stand-in),
on a virtual X display with the test form, and mypy --strict passes it."""

import ast
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import corvane.pc.seek_press

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(REPO, "tests", "support")
PYAUTOGUI_STANDIN = os.path.join(SUPPORT, "desktop_support")
TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
MYPY_PYTHON = "/usr/bin/python3.11"
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ONCE = "runs once, under CPython 3.11 (the suite runs under every interpreter)"


def readme_example():
    """The one Python block of the README's "For agent authors" section."""
    with open(os.path.join(REPO, "README.md")) as f:
        readme = f.read()
    section = readme.split("\n## For agent authors\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    if len(blocks) != 1:
        raise AssertionError(f"the section has {len(blocks)} Python blocks, not one")
    return blocks[0]


def write_example(folder):
    path = os.path.join(folder, "agent.py")
    with open(path, "w") as f:
        f.write(readme_example())
    return path


def once():
    return sys.version_info[:2] == (3, 11) and not hasattr(sys, "gettotalrefcount")


class InMemory(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-agent-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.agent = write_example(self.tmp)
        # Made by the script itself.
        self.workspace = os.path.join(self.tmp, "ws")

    def run_agent(self, *args, path=(TREE,), **env):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), CORVANE_DESKTOP="memory", **env)
        done = subprocess.run([sys.executable, self.agent, self.workspace, *args], capture_output=True,
                              text=True, env=env, cwd=self.tmp, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        results = [ast.literal_eval(line) for line in done.stdout.splitlines() if line.startswith("{'")]
        return results, done.stdout

    def test_clicks_types_and_keeps_notes_in_the_workspace(self):
        results, out = self.run_agent()
        self.assertEqual([r["success"] for r in results], [True, True, True])
        self.assertEqual([r["clicked_at"] for r in results], [(272, 68), (308, 208), (514, 314)])
        self.assertEqual(results[0]["typed"]["text"], "alice")
        self.assertIn("username: alice\n", out)
        notes = "True (272, 68)\nTrue (308, 208)\nTrue (514, 314)\n"
        self.assertIn("File: log/session.txt (3 lines total)\n\n" + notes, out)
        self.assertIn(f"[ERROR] Path is outside the workspace {self.workspace}: ../outside.txt", out)
        with open(os.path.join(self.workspace, "log", "session.txt")) as f:
            self.assertEqual(f.read(), notes)

    def test_the_picture_with_and_without_pyautogui(self):
        from desktop_support.session import make_picture
        picture = os.path.join(self.tmp, "picture.png")
        make_picture().save_png(picture)
        for name, path, want in [
                ("stand-in on the path", (TREE, PYAUTOGUI_STANDIN),
                 {"success": True, "image": picture, "clicked_at": (116, 316),
                  "region": {"x": 100, "y": 300, "width": 32, "height": 32},
                  "click": {"action": "click", "x": 116, "y": 316, "button": "left"}}),
                ("no pyautogui", (TREE,), {"success": False, "error": "pyautogui not installed"})]:
            with self.subTest(name):
                results, _ = self.run_agent(picture, path=path)
                self.assertEqual(len(results), 4)
                self.assertEqual(results[3], want)


def x11_missing():
    sys.path.insert(0, SUPPORT)
    from desktop_support.xvfb import missing_tools
    return missing_tools()


@unittest.skipIf(SANITIZED, "the X11 session runs in the sanitizer tree's own desktop suites")
class OnAVirtualDisplay(unittest.TestCase):
    def test_the_form_receives_what_the_agent_did(self):
        if not once():
            self.skipTest(ONCE)
        missing = x11_missing()
        if missing:
            self.skipTest("needs " + ", ".join(missing))
        from desktop_support.session import FormSession
        with tempfile.TemporaryDirectory(prefix="corvane-agent-") as tmp, FormSession() as form:
            agent = write_example(tmp)
            env = dict(os.environ, DISPLAY=form.display, CORVANE_DESKTOP="x11",
                       PYTHONPATH=os.pathsep.join([TREE, PYAUTOGUI_STANDIN]))
            done = subprocess.run([sys.executable, agent, os.path.join(tmp, "ws"), form.picture_path],
                                  capture_output=True, text=True, env=env, cwd=tmp, timeout=600)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            results = [ast.literal_eval(line) for line in done.stdout.splitlines() if line.startswith("{'")]
            self.assertEqual([r["success"] for r in results], [True] * 4, done.stdout)
            form.wait_for(lambda e: e["event"] == "fields" and e["username"] == "alice", 30)
            form.wait_for(lambda e: e["event"] == "press" and e["widget"] == "ok", 30)
            self.assertIn("File: log/session.txt (4 lines total)", done.stdout)


def mypy_available():
    return os.path.exists(MYPY_PYTHON) and \
        subprocess.run([MYPY_PYTHON, "-c", "import mypy"], capture_output=True).returncode == 0


@unittest.skipUnless(mypy_available(), f"mypy is not installed for {MYPY_PYTHON} (Debian package mypy)")
class Typed(unittest.TestCase):
    def test_mypy_strict_passes_it(self):
        if not once():
            self.skipTest(ONCE)
        with tempfile.TemporaryDirectory() as tmp:
            agent = write_example(tmp)
            # The stand-ins' own code is not reported, as for an installed
            # package; untyped calls into it are, at the agent's lines.
            config = os.path.join(tmp, "mypy.ini")
            with open(config, "w") as f:
                f.write("[mypy]\n[mypy-corvane.*]\nfollow_imports = silent\n")
            env = dict(os.environ, MYPYPATH=TREE)
            env.pop("LD_PRELOAD", None)
            for version in ("3.11", "3.13"):
                with self.subTest(version):
                    run = subprocess.run(
                        [MYPY_PYTHON, "-m", "mypy", "--no-incremental", "--cache-dir", os.path.join(tmp, "cache"),
                         "--strict", "--config-file", config, "--python-version", version, agent],
                        capture_output=True, text=True, env=env, cwd=tmp, timeout=600)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
