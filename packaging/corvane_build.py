"""Build backend of the corvane-native distribution (PEP 517), standard
library only: CMake compiles both modules for the interpreter that runs the
backend, and the wheel holds them with their stubs:

    corvane/pc/seek_press.<suffix>, seek_press.pyi, py.typed
    corvane/tools/file_forge.<suffix>, file_forge.pyi, py.typed

and no corvane/__init__.py: the agent brings its own `corvane` package (or
standins/ gives one). The wheel is tagged for this interpreter and platform
(cp312-cp312-linux_x86_64, say).

An editable install (pip install -e .) builds the modules into a CMake
tree that stays in the source folder and loads them from there; the stubs
are installed as copies. Running it again rebuilds what changed.

Config settings (pip --config-settings / -C):
    build-dir=PATH   keep the CMake tree in PATH/pip-<tag>, one per
                     interpreter (a relative PATH is taken from the
                     project's root, so build-dir=build leaves the
                     scripts' own tree in build/ alone); by default a
                     temporary one, and build/ for an editable install
"""

import sys

# Before anything newer is imported, so that an old interpreter gets a
# sentence instead of a traceback.
if sys.version_info < (3, 11):
    sys.exit(f"corvane-native needs Python 3.11 or newer; {sys.executable} is "
             f"{sys.version.split()[0]}")

import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What a build from the source distribution needs.
SDIST_PATHS = ["pyproject.toml", "README.md", "CMakeLists.txt", "cmake", "packaging",
               "frame", "pc", "tools", "link", "stubs", "standins/corvane"]
# Fixed time stamp of archive members (the earliest a zip file can hold).
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
# A file of ours directly in corvane/: pip's uninstall removes a folder only
# when every file in it is the distribution's, so without one corvane/
# would stay behind empty (and import as a namespace package) whenever
# the agent's own corvane was uninstalled first.
MARKER = "corvane/corvane-native.txt"
# Module name (in site-packages) of an editable install's import hook.
EDITABLE_FINDER = "__editable___corvane_native_finder"


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _base(project):
    """name-version, the start of the wheel's, dist-info's and sdist's names."""
    return f"{project['name'].replace('-', '_')}-{project['version']}"


def _metadata(project):
    """METADATA (and PKG-INFO): the fields pyproject.toml gives, the README
    as the long description."""
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    for label, url in project.get("urls", {}).items():
        lines.append(f"Project-URL: {label}, {url}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    body = ""
    if "readme" in project:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, project["readme"]), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _tag():
    """python-abi-platform tag of this interpreter."""
    if sys.implementation.name != "cpython":
        raise RuntimeError(f"corvane-native builds for CPython only, not {sys.implementation.name}")
    soabi = sysconfig.get_config_var("SOABI") or ""  # cpython-312-x86_64-linux-gnu
    abi = "cp" + soabi.split("-")[1] if soabi.startswith("cpython-") else None
    python = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{abi or python}-{platform}"


def _wheel_file(tag):
    return ("Wheel-Version: 1.0\nGenerator: corvane_build\nRoot-Is-Purelib: false\n"
            f"Tag: {tag}\n")


def _dist_info(project):
    return f"{_base(project)}.dist-info"


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [path, f"sha256={digest}", str(len(data))]


def _write_wheel(path, files):
    """files: [(archive path, bytes, executable)], the dist-info's last; the
    RECORD is made here and written last."""
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in files:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.external_attr = (0o755 if executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            writer.writerow(_record_line(name, data))
        record_name = files[-1][0].rsplit("/", 1)[0] + "/RECORD"
        writer.writerow([record_name, "", ""])
        info = zipfile.ZipInfo(record_name, ZIP_TIME)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        wheel.writestr(info, record.getvalue())


def _run(command):
    print("corvane_build:", " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _compile(build, stage):
    """Configures, builds and installs this interpreter's modules into stage."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("corvane-native needs CMake 3.20 or newer to build; no cmake on PATH")
    tag = f"py{sys.version_info[0]}{sys.version_info[1]}"
    _run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
          f"-DCORVANE_PYTHON={sys.executable}", f"-DCORVANE_INSTALL_PYTHON={sys.executable}"])
    _run([cmake, "--build", build, "--target", f"modules_{tag}", "-j", str(os.cpu_count() or 1)])
    _run([cmake, "--install", build, "--prefix", stage, "--strip"])


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w") as f:
        f.write(_metadata(project))
    with open(os.path.join(dist_info, "WHEEL"), "w") as f:
        f.write(_wheel_file(_tag()))
    return os.path.basename(dist_info)


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def _build_tree(settings, editable):
    """Where the CMake tree is kept, or None for a temporary one."""
    kept = settings.get("build-dir") or ("build" if editable else None)
    if not kept:
        return None
    return os.path.join(os.path.abspath(os.path.join(ROOT, kept)), "pip-" + _tag())


def _staged(stage):
    """[(archive path, bytes, executable)] of what cmake --install put in stage."""
    files = []
    for folder, dirs, names in os.walk(stage):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            files.append((os.path.relpath(path, stage).replace(os.sep, "/"), data, os.access(path, os.X_OK)))
    if not any(name.endswith(".so") for name, _, _ in files):
        raise RuntimeError(f"no module was installed into {stage}")
    return files


def _marker(project, how):
    return (f"corvane.pc.seek_press and corvane.tools.file_forge, from {project['name']} "
            f"{project['version']}, {how}.\nRemoved by: python -m pip uninstall {project['name']}\n").encode()


_FINDER = '''"""corvane-native installed in editable mode: its modules are loaded from
the CMake tree {build!r}; `pip install -e {root!r}` again rebuilds them."""

import importlib.util
import os
import sys

MODULES = {modules!r}


class EditableFinder:
    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        location = MODULES.get(fullname)
        if location is None:
            return None
        if not os.path.exists(location):
            raise ImportError(f"{{fullname}} is installed in editable mode from {root!r}, but its build "
                              f"{{location}} is gone; run pip install -e again", name=fullname)
        return importlib.util.spec_from_file_location(fullname, location)


def install():
    if EditableFinder not in sys.meta_path:
        sys.meta_path.insert(0, EditableFinder)
'''


def _build(wheel_directory, config_settings, editable):
    project = _project()
    tag = _tag()
    work = tempfile.mkdtemp(prefix="corvane-build-")
    try:
        build = _build_tree(config_settings or {}, editable) or os.path.join(work, "build")
        stage = os.path.join(work, "stage")
        _compile(build, stage)
        files = _staged(stage)
        if editable:
            # The stubs and markers as copies; the modules stay in the tree
            # and an import hook, started by a .pth file, finds them there.
            modules = {name.split(".")[0].replace("/", "."): os.path.join(build, "python", name)
                       for name, _, _ in files if name.endswith(".so")}
            files = [f for f in files if not f[0].endswith(".so")]
            finder = _FINDER.format(build=build, root=ROOT, modules=modules)
            files.append((f"{EDITABLE_FINDER}.py", finder.encode(), False))
            files.append((f"__editable__.{_base(project)}.pth",
                          f"import {EDITABLE_FINDER}; {EDITABLE_FINDER}.install()\n".encode(), False))
            files.append((MARKER, _marker(project, f"editable: built in {build}"), False))
        else:
            files.append((MARKER, _marker(project, "built for this interpreter"), False))
        dist_info = _dist_info(project)
        files.append((f"{dist_info}/METADATA", _metadata(project).encode(), False))
        files.append((f"{dist_info}/WHEEL", _wheel_file(tag).encode(), False))
        name = f"{_base(project)}-{tag}.whl"
        _write_wheel(os.path.join(wheel_directory, name), files)
        return name
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, config_settings, editable=False)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, config_settings, editable=True)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = _base(project)
    name = base + ".tar.gz"

    def keep(info):
        parts = info.name.split("/")
        if "__pycache__" in parts or info.name.endswith(".pyc"):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = 0
        return info

    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in SDIST_PATHS:
            sdist.add(os.path.join(ROOT, path), f"{base}/{path}", filter=keep)
        pkg_info = _metadata(project).encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(pkg_info))
    return name
