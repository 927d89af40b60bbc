"""Installing as a native Python package, with this interpreter's pip and
no package index: `pip wheel .` gives a wheel tagged for this interpreter
and platform, holding only the two modules and their stubs, with a RECORD
that matches every member; the source distribution builds the same wheel;
both backends give their metadata and refuse an interpreter older than
3.11 in a sentence; a build-dir given to pip is kept apart from the
scripts' tree; `cmake --install` installs only the modules of the
interpreter the tree was configured to install for. Installing into a
virtual environment: test_venv.py."""

import base64
import csv
import glob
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
# What pip installs beside them: the file that names them, directly in corvane/.
MARKER = "corvane/corvane-native.txt"
WHEEL_FILES = OURS | {MARKER}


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


def once():
    """Whether this run is the one of the suite's that checks what no
    interpreter of the tree changes."""
    return sys.version_info[:2] == (3, 11) and not hasattr(sys, "gettotalrefcount") and not SANITIZED


ONCE = "runs once, under CPython 3.11 (the suite runs under every interpreter)"


def older_python():
    """A CPython 3.10 to try the backends with (pyenv's, or on PATH), or None."""
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    for root in filter(None, roots):
        found = sorted(glob.glob(os.path.join(root, "versions", "3.10.*", "bin", "python3.10")))
        if found:
            return found[-1]
    return shutil.which("python3.10")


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
                project = pyproject["project"]
                self.assertIn(f"Requires-Python: {project['requires-python']}", metadata)
                self.assertIn(f"Summary: {project['description']}", metadata)
                self.assertIn(f"License: {project['license']['text']}", metadata)
                self.assertEqual([line for line in metadata if line.startswith("Project-URL: ")],
                                 [f"Project-URL: {k}, {v}" for k, v in project.get("urls", {}).items()])
                self.assertIn("Description-Content-Type: text/markdown", metadata)
                # The README is the body, after the first empty line.
                with open(os.path.join(os.path.dirname(folder), project["readme"])) as f:
                    self.assertEqual(metadata[metadata.index("") + 1:], f.read().splitlines())
                self.assertEqual(backend.get_requires_for_build_editable(), [])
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

    def pip_wheel(self, source, out, *options):
        os.makedirs(out)
        run([sys.executable, "-m", "pip", "wheel", "--no-deps", *options, "-w", out, source], cwd=self.tmp)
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
                             WHEEL_FILES | {f"{DIST_INFO}/{n}" for n in ("METADATA", "WHEEL", "RECORD")})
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
                             WHEEL_FILES | {f"{DIST_INFO}/{n}" for n in ("METADATA", "WHEEL", "RECORD")})
            check_record(self, wheel)


    def test_a_relative_build_dir_is_kept_apart_from_the_scripts_tree(self):
        # Where the tree goes depends on no interpreter: one build is enough.
        if not once():
            self.skipTest(ONCE)
        # In an unpacked source distribution, where the scripts' tree
        # would be build/ too.
        sdist_dir = os.path.join(self.tmp, "sdist")
        os.makedirs(sdist_dir)
        hook = "import sys, corvane_build; print(corvane_build.build_sdist(sys.argv[1]))"
        name = run([sys.executable, "-c", hook, sdist_dir], env=clean_env(PYTHONPATH=os.path.join(REPO, "packaging")),
                   cwd=self.tmp).stdout.strip()
        with tarfile.open(os.path.join(sdist_dir, name)) as sdist:
            sdist.extractall(self.tmp, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
        source = os.path.join(self.tmp, name[:-len(".tar.gz")])
        scripts_tree = os.path.join(source, "build")
        os.makedirs(scripts_tree)
        with open(os.path.join(scripts_tree, "CMakeCache.txt"), "w") as f:
            f.write("# the scripts' own tree\n")
        wheel = self.pip_wheel(source, os.path.join(self.tmp, "dist"), "--config-settings", "build-dir=build")
        with open(os.path.join(scripts_tree, "CMakeCache.txt")) as f:
            self.assertEqual(f.read(), "# the scripts' own tree\n")
        tag = os.path.basename(wheel)[:-len(".whl")].split("-", 2)[2]
        self.assertEqual(sorted(os.listdir(scripts_tree)), ["CMakeCache.txt", f"pip-{tag}"])
        self.assertTrue(os.path.exists(os.path.join(scripts_tree, f"pip-{tag}", "CMakeCache.txt")))


class SourceDistributions(unittest.TestCase):
    """As the README makes them: python -m build --sdist, where the build
    package is installed (Debian's python3-build)."""

    def test_both_hold_their_metadata_and_what_a_build_needs(self):
        if not once():
            self.skipTest(ONCE)
        builder = next((p for p in ("/usr/bin/python3", sys.executable)
                        if subprocess.run([p, "-c", "import build.__main__"], capture_output=True).returncode == 0),
                       None)
        if builder is None:
            self.skipTest("the build package is not installed (Debian package python3-build)")
        for source, must_hold in [(REPO, ["CMakeLists.txt", "pc", "tools", "frame", "stubs", "standins/corvane"]),
                                  (os.path.join(REPO, "standins"), ["corvane/py.typed", "corvane/pc/mouse.py"])]:
            with self.subTest(source), tempfile.TemporaryDirectory() as tmp:
                run([builder, "-m", "build", "--sdist", "--no-isolation", "--outdir", tmp, source], cwd=tmp)
                [name] = os.listdir(tmp)
                base = name[:-len(".tar.gz")]
                with tarfile.open(os.path.join(tmp, name)) as sdist:
                    members = set(sdist.getnames())
                    pkg_info = sdist.extractfile(f"{base}/PKG-INFO").read().decode()
                for path in must_hold:
                    self.assertIn(f"{base}/{path}", members)
                self.assertFalse([m for m in members if "__pycache__" in m or m.endswith(".pyc")])
                with open(os.path.join(source, "pyproject.toml"), "rb") as f:
                    project = tomllib.load(f)["project"]
                self.assertIn(f"License: {project['license']['text']}\n", pkg_info)
                with open(os.path.join(source, project["readme"])) as f:
                    self.assertTrue(pkg_info.endswith("\n\n" + f.read()))


@unittest.skipUnless(older_python(), "no CPython 3.10 to try the backends with")
class OlderInterpreters(unittest.TestCase):
    def test_both_backends_refuse_in_a_sentence(self):
        if not once():
            self.skipTest(ONCE)
        python = older_python()
        for name, source in [("corvane-native", REPO), ("corvane-standins", os.path.join(REPO, "standins"))]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                done = subprocess.run([python, "-m", "pip", "wheel", "--no-deps", "-w", tmp, source],
                                      capture_output=True, text=True, env=clean_env(), cwd=tmp, timeout=300)
                out = done.stdout + done.stderr
                self.assertNotEqual(done.returncode, 0, out)
                self.assertIn(f"{name} needs Python 3.11 or newer; {python} is 3.10.", out)
                self.assertNotIn("Traceback", out)
                self.assertNotIn("tomllib", out)
                self.assertEqual(os.listdir(tmp), [])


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
            # Stripped, as in the wheel: no symbol table, no debugging information.
            with open(os.path.join(prefix, f"corvane/pc/seek_press{SUFFIX}"), "rb") as f:
                installed = f.read()
            self.assertEqual([name for name in (b".symtab", b".debug_info") if name in installed], [])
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
