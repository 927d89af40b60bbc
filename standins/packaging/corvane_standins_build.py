"""Build backend of the corvane-standins distribution (PEP 517), standard
library only: a pure-Python wheel (py3-none-any) of the `corvane` package
in this folder, the stand-ins of the agent's own modules.

The native modules come from the corvane-native distribution (the
repository's root); the two install side by side into one `corvane`.

An editable install (pip install -e ./standins) uses this folder's source
in place: an import hook, started by a .pth file, takes each `corvane`
package from here and also looks for its modules in the site-packages
folder, where corvane-native puts its own.
"""

import sys

# Before anything newer is imported, so that an old interpreter gets a
# sentence instead of a traceback.
if sys.version_info < (3, 11):
    sys.exit(f"corvane-standins needs Python 3.11 or newer; {sys.executable} is "
             f"{sys.version.split()[0]}")

import base64
import csv
import hashlib
import io
import os
import tarfile
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "corvane"
SDIST_PATHS = ["pyproject.toml", "README.md", "packaging", PACKAGE]
TAG = "py3-none-any"
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
EDITABLE_FINDER = "__editable___corvane_standins_finder"


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _base(project):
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


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: corvane_standins_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def _sources():
    """(archive path, bytes) of every module of the package, and its py.typed markers."""
    for folder, dirs, names in os.walk(os.path.join(ROOT, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith(".py") or name == "py.typed":
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    yield os.path.relpath(path, ROOT).replace(os.sep, "/"), f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = os.path.join(metadata_directory, _base(project) + ".dist-info")
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w") as f:
        f.write(_metadata(project))
    with open(os.path.join(dist_info, "WHEEL"), "w") as f:
        f.write(_wheel_file())
    return os.path.basename(dist_info)


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


_FINDER = '''"""corvane-standins installed in editable mode from {root!r}: each
package of `corvane` is taken from there, and its modules are looked for
there first, then in this site-packages folder (corvane-native's)."""

import importlib.util
import os
import sys

SOURCE = {root!r}
SITE = os.path.dirname(os.path.abspath(__file__))


class EditableFinder:
    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        parts = fullname.split(".")
        if parts[0] != "corvane":
            return None
        folder = os.path.join(SOURCE, *parts)
        init = os.path.join(folder, "__init__.py")
        if not os.path.isfile(init):
            return None
        installed = os.path.join(SITE, *parts)
        search = [folder, installed] if os.path.isdir(installed) else [folder]
        return importlib.util.spec_from_file_location(fullname, init, submodule_search_locations=search)


def install():
    if EditableFinder not in sys.meta_path:
        sys.meta_path.insert(0, EditableFinder)
'''


def _write_wheel(wheel_directory, project, files):
    dist_info = _base(project) + ".dist-info"
    files = list(files)
    files.append((f"{dist_info}/METADATA", _metadata(project).encode()))
    files.append((f"{dist_info}/WHEEL", _wheel_file().encode()))
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    name = f"{_base(project)}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files + [(f"{dist_info}/RECORD", None)]:
            if data is None:
                writer.writerow([path, "", ""])
                data = record.getvalue().encode()
            else:
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                writer.writerow([path, f"sha256={digest}", len(data)])
            info = zipfile.ZipInfo(path, ZIP_TIME)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _project(), _sources())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The .pth's folder line puts the source on the path for tools that
    # read .pth files without running them (mypy); the hook does the rest.
    pth = f"{ROOT}\nimport {EDITABLE_FINDER}; {EDITABLE_FINDER}.install()\n"
    return _write_wheel(wheel_directory, _project(), [
        (f"{EDITABLE_FINDER}.py", _FINDER.format(root=ROOT).encode()),
        (f"__editable__.{_base(_project())}.pth", pth.encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = _base(project)

    def keep(info):
        if "__pycache__" in info.name.split("/") or info.name.endswith(".pyc"):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = 0
        return info

    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in SDIST_PATHS:
            sdist.add(os.path.join(ROOT, path), f"{base}/{path}", filter=keep)
        pkg_info = _metadata(project).encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(pkg_info))
    return name
