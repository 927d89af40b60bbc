"""The built modules need nothing at run time but the C library: no
interpreter library (the symbols come from the process that loads them, a
static interpreter or one over a shared libpython alike), no run path, no C++
runtime, no libgcc_s, and no glibc symbol version newer than the floor the
build keeps (CORVANE_GLIBC_FLOOR); the init function is their only export."""

import glob
import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import unittest

import corvane.pc.seek_press
from patience import scaled

TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
# Every interpreter's build in the tree, not only this one's.
MODULES = sorted(glob.glob(os.path.join(TREE, "corvane", "pc", "seek_press.*.so"))
                 + glob.glob(os.path.join(TREE, "corvane", "tools", "file_forge.*.so")))
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
C_LIBRARY = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}
# A sanitizer tree's modules also need the sanitizer runtimes its tests preload.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
if SANITIZED:
    C_LIBRARY |= {"libasan.so.8", "libubsan.so.1"}
FLOOR = tuple(int(part) for part in os.environ.get("CORVANE_GLIBC_FLOOR", "2.31").split("."))
PROBE = os.environ.get("CORVANE_GLIBC_PROBE", "")
# What link/glibc_floor.cpp defines in place of the C library's newer
# entries, and what it passes on to their oldest versions.
ANSWERED = {"__libc_single_threaded", "arc4random", "_dl_find_object"}
FORWARDED = {"pthread_once", "__pthread_key_create"}
HERE = os.path.dirname(os.path.abspath(__file__))


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def dynamic(path):
    """NEEDED libraries and RUNPATH/RPATH entries of an ELF file."""
    text = readelf("-d", path)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", text)
    paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*?)\]", text)
    return needed, paths


def glibc_versions(path):
    """{version: [symbols]} of every glibc version the file requires."""
    text = readelf("-V", path)
    required = set()
    section = text.split("Version needs section", 1)
    if len(section) == 2:
        required = {tuple(int(p) for p in v.split(".")) for v in
                    re.findall(r"Name: GLIBC_([\d.]+)", section[1])}
    symbols = {}
    for name, version in re.findall(r"\bUND\s+([^\s@]+)@GLIBC_([\d.]+)", readelf("--dyn-syms", path)):
        symbols.setdefault(tuple(int(p) for p in version.split(".")), []).append(name)
    return {v: sorted(symbols.get(v, [])) for v in required}


@unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
class Binaries(unittest.TestCase):
    def test_every_interpreter_has_both_modules(self):
        for name in ("seek_press", "file_forge"):
            with self.subTest(name):
                self.assertIn(name + SUFFIX, {os.path.basename(p) for p in MODULES}, MODULES)

    def test_needed_libraries_run_path_and_exports(self):
        for path in MODULES:
            with self.subTest(os.path.relpath(path, TREE)):
                needed, paths = dynamic(path)
                self.assertLessEqual(set(needed), C_LIBRARY, needed)
                self.assertEqual(paths, [])
                symbols = readelf("--dyn-syms", path)
                exported = sorted({line.split()[-1] for line in symbols.splitlines()
                                   if re.search(r"\b(FUNC|OBJECT)\s+GLOBAL\s+DEFAULT\s+\d+\b", line)})
                name = os.path.basename(path).split(".", 1)[0]
                self.assertEqual(exported, [f"PyInit_{name}"])

    @unittest.skipIf(SANITIZED, "the sanitizer runtimes need the glibc they were built on")
    def test_no_glibc_version_above_the_floor(self):
        for path in MODULES:
            with self.subTest(os.path.relpath(path, TREE)):
                versions = glibc_versions(path)
                self.assertTrue(versions, "no glibc version read from " + path)
                newer = {".".join(map(str, v)): names for v, names in versions.items() if v > FLOOR}
                self.assertEqual(newer, {})

    @unittest.skipUnless(PROBE, "CORVANE_GLIBC_PROBE not set (the tree's glibc_floor_probe)")
    def test_the_floored_runtime_paths_work(self):
        # Linked as the modules are: it imports none of the entries that the
        # floor answers and the others only at their oldest versions, so its
        # exceptions, random source and once-only set-up ran on those.
        imported = re.findall(r"\bUND\s+([^\s@]+)(?:@GLIBC_([\d.]+))?", readelf("--dyn-syms", PROBE))
        self.assertEqual({name for name, _ in imported} & ANSWERED, set())
        self.assertEqual(sorted((name, version) for name, version in imported if name in FORWARDED),
                         [("__pthread_key_create", "2.2.5"), ("pthread_once", "2.2.5")])
        run = subprocess.run([PROBE], capture_output=True, text=True, timeout=scaled(120))
        self.assertEqual((run.returncode, run.stdout), (0, "ok\n"), run.stderr)


def interpreter_kind(exe):
    """"shared" for an interpreter over a libpython, else "static"."""
    needed, _ = dynamic(os.path.realpath(exe))
    return "shared" if any(lib.startswith("libpython") for lib in needed) else "static"


IMPORT_BOTH = """
import sys
import corvane.pc.seek_press as sp, corvane.tools.file_forge as ff
print(sp.__file__.rsplit("/", 1)[-1], ff.__file__.rsplit("/", 1)[-1], ff.FileForgeTool.__module__)
"""


@unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
class StaticAndSharedInterpreters(unittest.TestCase):
    """This interpreter's build imports into this interpreter and into the
    system's own of the same version, whichever of them is a static build."""

    def interpreters(self):
        found = {os.path.realpath(sys.executable): sys.executable}
        system = f"/usr/bin/python{sys.version_info[0]}.{sys.version_info[1]}"
        if hasattr(sys, "gettotalrefcount"):
            system += "-dbg"
        if os.path.exists(system):
            found.setdefault(os.path.realpath(system), system)
        return sorted(found.values())

    def test_both_modules_import(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([TREE, os.path.join(HERE, "..", "support")]))
        for exe in self.interpreters():
            with self.subTest(exe, kind=interpreter_kind(exe)):
                run = subprocess.run([exe, "-c", IMPORT_BOTH], capture_output=True, text=True,
                                     env=env, cwd=HERE, timeout=scaled(120))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.split(), ["seek_press" + SUFFIX, "file_forge" + SUFFIX,
                                                      "corvane.tools.file_forge"])

    def test_the_pair_is_one_static_and_one_shared(self):
        # Debian's own interpreter is a static build; pyenv's are shared.
        found = self.interpreters()
        if len(found) < 2:
            self.skipTest(f"no system interpreter beside {sys.executable}")
        self.assertEqual(sorted(interpreter_kind(exe) for exe in found), ["shared", "static"], found)


if __name__ == "__main__":
    unittest.main()
