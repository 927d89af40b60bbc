"""Installing as a native Python package, with this interpreter's pip and
no package index: `pip wheel .` gives a wheel tagged for this interpreter
and platform, holding only the two modules and their stubs, with a RECORD
that matches every member; the source distribution builds the same wheel;
`pip install .` and `pip install ./standins` into a virtual environment give
an importable, type-checkable `corvane`, and `pip uninstall` takes every file
back; `cmake --install` installs only the modules of the interpreter the
tree was configured to install for."""

import base64
import csv
import hashlib
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import unittest
import zipfile

import corvane.pc.seek_press

import test_agent_example

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(REPO, "tests", "support")
TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
BUILD = os.path.dirname(TREE)
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
MYPY_PYTHON = "/usr/bin/python3.11"
with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
    PROJECT = tomllib.load(f)["project"]
DIST_INFO = f"corvane_native-{PROJECT['version']}.dist-info"
OURS = {f"corvane/pc/seek_press{SUFFIX}", "corvane/pc/seek_press.pyi", "corvane/pc/py.typed",
        f"corvane/tools/file_forge{SUFFIX}", "corvane/tools/file_forge.pyi", "corvane/tools/py.typed"}


def clean_env(**extra):
    """The environment without the test tree on the path or the sanitizers."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", **extra)
    return env


def run(command, **kw):
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, env=kw.pop("env", clean_env()), **kw)
    if done.returncode != 0:
        raise AssertionError(f"{command} exited {done.returncode}:\n{done.stdout}\n{done.stderr}")
    return done


def supported_tags():
    """The tags this interpreter's pip installs, best first."""
    code = "from pip._vendor.packaging.tags import sys_tags; print('\\n'.join(str(t) for t in sys_tags()))"
    return run([sys.executable, "-c", code]).stdout.split()


def check_record(test, wheel):
    """Every member but RECORD is in RECORD with its sha256 and size, and nothing else is."""
    names = wheel.namelist()
    record_name = f"{DIST_INFO}/RECORD"
    rows = list(csv.reader(io.StringIO(wheel.read(record_name).decode())))
    test.assertEqual(sorted(row[0] for row in rows), sorted(names))
    for path, digest, size in rows:
        with test.subTest(record=path):
            if path == record_name:
                test.assertEqual((digest, size), ("", ""))
                continue
            data = wheel.read(path)
            want = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            test.assertEqual((digest, size), (f"sha256={want}", str(len(data))))


def standin_files():
    """What corvane-standins installs: its modules and its py.typed markers."""
    found = set()
    for folder, dirs, names in os.walk(os.path.join(REPO, "standins", "corvane")):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        found |= {os.path.relpath(os.path.join(folder, n), os.path.join(REPO, "standins"))
                  for n in names if n.endswith(".py") or n == "py.typed"}
    return found


def pip_usable():
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


def venv_usable():
    """Whether `python -m venv` can put pip into a new environment."""
    return subprocess.run([sys.executable, "-c", "import ensurepip, venv"], capture_output=True).returncode == 0


def load_backend(folder, name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(folder, name + ".py"))
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    return backend


class BackendHooks(unittest.TestCase):
    """What pip asks the two backends before it builds anything."""

    BACKENDS = [("corvane-native", os.path.join(REPO, "packaging"), "corvane_build", "false"),
                ("corvane-standins", os.path.join(REPO, "standins", "packaging"), "corvane_standins_build",
                 "true")]

    def test_nothing_required_and_the_metadata(self):
        for dist, folder, name, purelib in self.BACKENDS:
            with self.subTest(dist):
                backend = load_backend(folder, name)
                self.assertEqual(backend.get_requires_for_build_wheel(), [])
                self.assertEqual(backend.get_requires_for_build_sdist(), [])
                with open(os.path.join(os.path.dirname(folder), "pyproject.toml"), "rb") as f:
                    pyproject = tomllib.load(f)
                self.assertEqual(pyproject["build-system"],
                                 {"requires": [], "build-backend": name,
                                  "backend-path": [os.path.basename(folder)]})
                with tempfile.TemporaryDirectory() as tmp:
                    dist_info = backend.prepare_metadata_for_build_wheel(tmp)
                    version = pyproject["project"]["version"]
                    self.assertEqual(dist_info, f"{dist.replace('-', '_')}-{version}.dist-info")
                    with open(os.path.join(tmp, dist_info, "METADATA")) as f:
                        metadata = f.read().splitlines()
                    with open(os.path.join(tmp, dist_info, "WHEEL")) as f:
                        wheel = f.read().splitlines()
                self.assertEqual(metadata[:3], ["Metadata-Version: 2.1", f"Name: {dist}", f"Version: {version}"])
                self.assertIn(f"Requires-Python: {pyproject['project']['requires-python']}", metadata)
                self.assertIn(f"Root-Is-Purelib: {purelib}", wheel)
                tags = [line.split(": ", 1)[1] for line in wheel if line.startswith("Tag: ")]
                self.assertEqual(len(tags), 1, wheel)
                if dist == "corvane-standins":
                    self.assertEqual(tags, ["py3-none-any"])
                elif pip_usable():
                    self.assertIn(tags[0], supported_tags())


@unittest.skipIf(SANITIZED, "the sanitizer tree's modules are not what pip builds")
@unittest.skipIf(hasattr(sys, "gettotalrefcount"), "the debug interpreter's build is for the tests only")
@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
@unittest.skipUnless(pip_usable(), "this interpreter has no pip")
class Wheel(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-wheel-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def pip_wheel(self, source, out):
        os.makedirs(out)
        run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", out, source], cwd=self.tmp)
        wheels = os.listdir(out)
        self.assertEqual(len(wheels), 1, wheels)
        return os.path.join(out, wheels[0])

    def test_wheel_of_the_source_tree(self):
        path = self.pip_wheel(REPO, os.path.join(self.tmp, "dist"))
        name = os.path.basename(path)
        match = re.fullmatch(r"corvane_native-(.+?)-(cp\d+-cp\d+d?-\w+)\.whl", name)
        self.assertIsNotNone(match, name)
        self.assertEqual(match[1], PROJECT["version"])
        v = "cp%d%d" % sys.version_info[:2]
        self.assertEqual(match[2].split("-")[:2], [v, v])
        self.assertIn(match[2], supported_tags())
        with zipfile.ZipFile(path) as wheel:
            self.assertEqual(set(wheel.namelist()),
                             OURS | {f"{DIST_INFO}/{n}" for n in ("METADATA", "WHEEL", "RECORD")})
            check_record(self, wheel)
            self.assertIn(f"Tag: {match[2]}\n", wheel.read(f"{DIST_INFO}/WHEEL").decode())
            self.assertIn("Root-Is-Purelib: false\n", wheel.read(f"{DIST_INFO}/WHEEL").decode())
            metadata = wheel.read(f"{DIST_INFO}/METADATA").decode()
            self.assertIn("Name: corvane-native\n", metadata)
            for stub in ("corvane/pc/seek_press.pyi", "corvane/tools/file_forge.pyi"):
                with open(os.path.join(REPO, "stubs", stub), "rb") as f:
                    self.assertEqual(wheel.read(stub), f.read(), stub)
            module = os.path.join(self.tmp, "module.so")
            with open(module, "wb") as f:
                f.write(wheel.read(f"corvane/pc/seek_press{SUFFIX}"))
        if shutil.which("readelf"):
            dynamic = run(["readelf", "-d", "-W", module]).stdout
            self.assertEqual(re.findall(r"\((?:RUNPATH|RPATH)\)", dynamic), [])
            self.assertEqual([lib for lib in re.findall(r"Shared library: \[(.+?)\]", dynamic)
                              if lib.startswith("libpython")], [])

    def test_source_distribution_builds_the_same_wheel(self):
        sdist_dir = os.path.join(self.tmp, "sdist")
        os.makedirs(sdist_dir)
        hook = ("import sys; sys.path.insert(0, 'packaging'); import corvane_build; "
                "print(corvane_build.build_sdist(sys.argv[1]))")
        name = run([sys.executable, "-c", hook, sdist_dir], cwd=REPO).stdout.strip()
        base = name[:-len(".tar.gz")]
        self.assertEqual(base, f"corvane_native-{PROJECT['version']}")
        with tarfile.open(os.path.join(sdist_dir, name)) as sdist:
            members = sdist.getnames()
            self.assertIn(f"{base}/PKG-INFO", members)
            self.assertIn(f"{base}/pyproject.toml", members)
            self.assertFalse([m for m in members if "__pycache__" in m or m.endswith(".pyc")])
        path = self.pip_wheel(os.path.join(sdist_dir, name), os.path.join(self.tmp, "dist"))
        with zipfile.ZipFile(path) as wheel:
            self.assertEqual(set(wheel.namelist()),
                             OURS | {f"{DIST_INFO}/{n}" for n in ("METADATA", "WHEEL", "RECORD")})
            check_record(self, wheel)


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
    def test_install_use_uninstall(self):
        with tempfile.TemporaryDirectory(prefix="corvane-venv-") as tmp:
            venv = os.path.join(tmp, "venv")
            run([sys.executable, "-m", "venv", venv])
            python = os.path.join(venv, "bin", "python")
            site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"]).stdout.strip()
            # The README's commands, from the repository's root.
            run([python, "-m", "pip", "install", "."], cwd=REPO)
            run([python, "-m", "pip", "install", "./standins"], cwd=REPO)

            def installed():
                found = set()
                for folder, _, files in os.walk(os.path.join(site, "corvane")):
                    found |= {os.path.relpath(os.path.join(folder, f), site) for f in files}
                return found

            with self.subTest("files"):
                files = installed()
                self.assertLessEqual(OURS, files)
                self.assertEqual({p for p in files - OURS if "__pycache__" not in p}, standin_files())
            with self.subTest("import"):
                out = run([python, "-c", IN_VENV, site], cwd=tmp, env=clean_env(CORVANE_DESKTOP="memory"))
                self.assertEqual(out.stdout.split(), ["True", "True", "SeekPress", "file_forge"])
            with self.subTest("pip show"):
                shown = run([python, "-m", "pip", "show", "-f", "corvane-native"]).stdout
                listed = {line.strip() for line in shown.split("Files:", 1)[1].splitlines() if line.strip()}
                self.assertEqual({p for p in listed if p.startswith("corvane/")}, OURS)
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
            run([python, "-m", "pip", "uninstall", "-y", "corvane-native", "corvane-standins"])
            left = {p for p in installed() if "__pycache__" not in p.split(os.sep)}
            self.assertEqual(left, set())
            self.assertEqual([d for d in os.listdir(site) if d.startswith("corvane_")], [])


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


@unittest.skipIf(SANITIZED, "the sanitizer tree's modules load only with the sanitizer runtimes preloaded")
@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "CMakeCache.txt")), "not run from a CMake tree")
class CMakeInstall(unittest.TestCase):
    def test_only_the_configured_interpreters_modules(self):
        tag = cache_value("CORVANE_INSTALL_TAG")
        if tag != "py%d%d" % sys.version_info[:2] + ("d" if hasattr(sys, "gettotalrefcount") else ""):
            self.skipTest(f"the tree installs for {tag}; checked by that interpreter's run")
        with tempfile.TemporaryDirectory(prefix="corvane-prefix-") as prefix:
            # A folder that holds the agent's `corvane` package already, as a
            # site-packages folder does.
            shutil.copytree(os.path.join(REPO, "standins", "corvane"), os.path.join(prefix, "corvane"),
                            ignore=shutil.ignore_patterns("__pycache__"))

            def files():
                found = set()
                for folder, _, names in os.walk(prefix):
                    found |= {os.path.relpath(os.path.join(folder, f), prefix) for f in names}
                return found

            before = files()
            run(["cmake", "--install", BUILD, "--prefix", prefix])
            self.assertEqual(files() - before, OURS)
            env = clean_env(PYTHONPATH=prefix, CORVANE_DESKTOP="memory")
            out = run([sys.executable, "-c", "import corvane.pc.seek_press as m; print(m.__file__)"],
                      env=env, cwd=prefix)
            self.assertEqual(out.stdout.strip(), os.path.join(prefix, f"corvane/pc/seek_press{SUFFIX}"))

    def test_another_versions_site_packages_is_refused(self):
        tag = cache_value("CORVANE_INSTALL_TAG")
        if tag != "py%d%d" % sys.version_info[:2]:
            self.skipTest(f"the tree installs for {tag}; checked by that interpreter's run")
        other = "3.%d" % (12 if sys.version_info[1] != 12 else 13)
        with tempfile.TemporaryDirectory(prefix="corvane-prefix-") as tmp:
            site = os.path.join(tmp, "lib", f"python{other}", "site-packages")
            done = subprocess.run(["cmake", "--install", BUILD, "--prefix", site], capture_output=True,
                                  text=True, timeout=300)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn(f"is a site-packages folder of CPython {other}", " ".join(done.stderr.split()))
            self.assertFalse(os.path.exists(os.path.join(site, "corvane")))


if __name__ == "__main__":
    unittest.main()
