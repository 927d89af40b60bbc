"""The type stubs (corvane/pc/seek_press.pyi, corvane/tools/file_forge.pyi)
against the modules this interpreter imports: every signature compared with
inspect.signature of the built module; mypy's stubtest (Debian's mypy, on
Debian's python3.11, which imports the 3.11 build); and mypy on a small typed
agent that it must pass and one whose mistakes it must reject."""

import ast
import inspect
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import corvane.pc.seek_press
import corvane.tools.file_forge

TREE = os.path.dirname(os.path.dirname(os.path.dirname(corvane.pc.seek_press.__file__)))
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
MODULES = [corvane.pc.seek_press, corvane.tools.file_forge]
# The interpreter that Debian's mypy runs on; it imports the tree's 3.11 build.
MYPY_PYTHON = "/usr/bin/python3.11"
SUFFIX_311 = ".cpython-311-x86_64-linux-gnu.so"
# Runtime annotations that name a host type; the stub must give the same.
HOST_TYPES = {"str", "int", "float", "bool", "dict[str, Any]"}
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# The stubs' own names for the types the modules' annotations name: the
# protocols of what the methods call on their services.
STUB_NAMES = {"MouseController": "_MouseService", "ScreenReader": "_ScreenService",
              "ScreenRegion": "_Region", "SubprocessManager": "_SubprocessManager"}


def stub_path(module):
    return os.path.join(os.path.dirname(module.__file__), module.__name__.rsplit(".", 1)[1] + ".pyi")


def stub_tree(module):
    with open(stub_path(module)) as f:
        return ast.parse(f.read())


def public(name):
    return not name.startswith("_") or name == "__init__"


def stub_parameters(function):
    """[(name, kind, default or inspect.Parameter.empty, annotation text)] of a stub def."""
    args = function.args
    kinds = inspect.Parameter
    positional = [(a, kinds.POSITIONAL_ONLY) for a in args.posonlyargs] + \
                 [(a, kinds.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [kinds.empty] * (len(positional) - len(args.defaults)) + \
               [ast.literal_eval(d) for d in args.defaults]
    result = [(a.arg, kind, default, a.annotation and ast.unparse(a.annotation))
              for (a, kind), default in zip(positional, defaults)]
    if args.vararg:
        result.append((args.vararg.arg, kinds.VAR_POSITIONAL, kinds.empty,
                       args.vararg.annotation and ast.unparse(args.vararg.annotation)))
    for a, default in zip(args.kwonlyargs, args.kw_defaults):
        result.append((a.arg, kinds.KEYWORD_ONLY, kinds.empty if default is None else ast.literal_eval(default),
                       a.annotation and ast.unparse(a.annotation)))
    if args.kwarg:
        result.append((args.kwarg.arg, kinds.VAR_KEYWORD, kinds.empty,
                       args.kwarg.annotation and ast.unparse(args.kwarg.annotation)))
    return result


def stub_members(klass):
    """{name: (kind, def node)}: kind "async", "def" or "property"."""
    members = {}
    for node in klass.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and public(node.name):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            kind = "property" if "property" in decorators else \
                "async" if isinstance(node, ast.AsyncFunctionDef) else "def"
            members[node.name] = (kind, node)
    return members


def runtime_kind(value):
    if isinstance(value, property):
        return "property"
    return "async" if inspect.iscoroutinefunction(value) else "def"


class SignaturesAgainstTheBuild(unittest.TestCase):
    """For the modules of this interpreter, which stubtest cannot import
    unless it is 3.11 (and as a check of its own on 3.11 too)."""

    def test_module_names(self):
        for module in MODULES:
            with self.subTest(module.__name__):
                tree = stub_tree(module)
                names = {n.name for n in tree.body if isinstance(n, ast.ClassDef) and public(n.name)}
                names |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)
                          and not n.target.id.startswith("_")}
                # The module's own names: its classes and its logger.
                own = {name for name, value in vars(module).items() if not name.startswith("_") and
                       (getattr(value, "__module__", None) == module.__name__ and inspect.isclass(value)
                        or isinstance(value, logging.Logger))}
                self.assertEqual(names, own)

    def test_members_and_signatures(self):
        for module in MODULES:
            for klass in (n for n in stub_tree(module).body if isinstance(n, ast.ClassDef) and public(n.name)):
                runtime_class = getattr(module, klass.name)
                stubbed = stub_members(klass)
                with self.subTest(f"{module.__name__}.{klass.name}"):
                    own = {name for name in vars(runtime_class) if public(name)
                           and (callable(vars(runtime_class)[name]) or isinstance(vars(runtime_class)[name], property))}
                    self.assertEqual(set(stubbed), own)
                for name, (kind, node) in stubbed.items():
                    value = vars(runtime_class)[name]
                    with self.subTest(f"{module.__name__}.{klass.name}.{name}"):
                        self.assertEqual(kind, runtime_kind(value))
                        function = value.fget if kind == "property" else value
                        signature = inspect.signature(function)
                        got = [(p.name, p.kind, p.default) for p in signature.parameters.values()]
                        want = [(name_, kind_, default) for name_, kind_, default, _ in stub_parameters(node)]
                        self.assertEqual(got, want)
                        annotations = dict(function.__annotations__)
                        for p_name, _, _, text in stub_parameters(node):
                            if annotations.get(p_name) in HOST_TYPES:
                                self.assertEqual(text, annotations[p_name], p_name)
                        if annotations.get("return") in HOST_TYPES:
                            self.assertEqual(ast.unparse(node.returns), annotations["return"])


def stub_text(annotation):
    """What a stub must say for a runtime annotation text."""
    return re.sub(r"\w+", lambda m: STUB_NAMES.get(m[0], m[0]), annotation)


def annotation_mismatches(tree, module):
    """Where the stub's annotations of the module's members are not the
    module's own, in the stub's names ("Class.member: parameter"): where
    the module says Any the stub may say more (execute returns a str), and
    a constructor returns None."""
    found = []
    for klass in (n for n in tree.body if isinstance(n, ast.ClassDef) and public(n.name)):
        runtime_class = getattr(module, klass.name)
        for name, (kind, node) in stub_members(klass).items():
            value = vars(runtime_class)[name]
            function = value.fget if kind == "property" else value
            annotations = dict(function.__annotations__)
            params = stub_parameters(node)
            stubbed = {p_name: text for p_name, _, _, text in params[1:]}  # self unannotated
            stubbed["return"] = node.returns and ast.unparse(node.returns)
            if name == "__init__" and "return" not in annotations and stubbed["return"] == "None":
                del stubbed["return"]
            where = f"{klass.name}.{name}"
            if params[0][3] is not None:
                found.append(f"{where}: {params[0][0]}")
            for key in sorted(set(stubbed) | set(annotations)):
                text = annotations.get(key)
                if text == "Any" and stubbed.get(key) is not None:
                    continue
                if text is None or stubbed.get(key) != stub_text(text):
                    found.append(f"{where}: {key}")
    return found


class AnnotationsAgainstTheBuild(unittest.TestCase):
    def test_every_annotation_is_the_modules(self):
        for module in MODULES:
            with self.subTest(module.__name__):
                self.assertEqual(annotation_mismatches(stub_tree(module), module), [])

    def test_a_stub_left_behind_is_caught(self):
        # As if click_color's region and return had changed in the module
        # and not in the stub.
        with open(stub_path(corvane.pc.seek_press)) as f:
            text = f.read()
        old = ("        hex_color: str,\n        tolerance: int = 20,\n        button: str = \"left\",\n"
               "        region: _Region | None = None,\n    ) -> dict[str, Any]: ...")
        self.assertIn(old, text)
        new = old.replace("_Region | None", "_Region").replace("dict[str, Any]", "dict[str, int]")
        tree = ast.parse(text.replace(old, new, 1))
        self.assertEqual(annotation_mismatches(tree, corvane.pc.seek_press),
                         ["SeekPress.click_color: region", "SeekPress.click_color: return"])


def mypy_available():
    if not os.path.exists(MYPY_PYTHON):
        return False
    return subprocess.run([MYPY_PYTHON, "-c", "import mypy.stubtest"], capture_output=True).returncode == 0


MYPY = mypy_available()
ONCE = "runs once, under CPython 3.11 (the suite runs under every interpreter)"


def run_mypy(args, env_extra=None, **kw):
    env = dict(os.environ, **(env_extra or {}))
    env.pop("LD_PRELOAD", None)
    # No cache: the runs are from the source tree.
    return subprocess.run([MYPY_PYTHON, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           "--show-error-codes", *args],
                          capture_output=True, text=True, env=env, timeout=600, **kw)


@unittest.skipUnless(MYPY, f"mypy is not installed for {MYPY_PYTHON} (Debian package mypy)")
@unittest.skipIf(SANITIZED, "Debian's python3.11 cannot load the sanitizer tree's modules")
class Stubtest(unittest.TestCase):
    def setUp(self):
        if sys.version_info[:2] != (3, 11) or hasattr(sys, "gettotalrefcount"):
            self.skipTest(ONCE)
        if not os.path.exists(os.path.join(TREE, "corvane", "pc", "seek_press" + SUFFIX_311)):
            self.skipTest("the tree has no 3.11 build for stubtest to import")

    def stubtest(self, tree):
        env = dict(os.environ, MYPYPATH=tree, PYTHONPATH=os.pathsep.join([tree, SUPPORT]),
                   CORVANE_DESKTOP="memory")
        env.pop("LD_PRELOAD", None)
        return subprocess.run([MYPY_PYTHON, "-m", "mypy.stubtest", "corvane.pc.seek_press",
                               "corvane.tools.file_forge"], capture_output=True, text=True, env=env,
                              timeout=600, cwd=tempfile.gettempdir())

    def test_stubs_match_the_modules(self):
        run = self.stubtest(TREE)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Success", run.stdout)

    def test_a_wrong_stub_is_caught(self):
        # The same check on a copy of the tree whose stubs are wrong in a
        # default and in a parameter name.
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "python")
            shutil.copytree(TREE, copy, ignore=shutil.ignore_patterns("__pycache__"))
            cases = [("pc/seek_press.pyi", "timeout: float = 5.0", "timeout: float = 6.0",
                      "corvane.pc.seek_press.SeekPress.click_text"),
                     ("tools/file_forge.pyi", "subprocess_manager:", "manager:",
                      "corvane.tools.file_forge.FileForgeTool.__init__")]
            for path, old, new, _ in cases:
                path = os.path.join(copy, "corvane", path)
                with open(path) as f:
                    text = f.read()
                self.assertIn(old, text)
                with open(path, "w") as f:
                    f.write(text.replace(old, new, 1))
            run = self.stubtest(copy)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            reported = set(re.findall(r"^error: (\S+) ", run.stdout, re.M))
            self.assertEqual(reported, {name for *_, name in cases})


@unittest.skipUnless(MYPY, f"mypy is not installed for {MYPY_PYTHON} (Debian package mypy)")
class TypedAgent(unittest.TestCase):
    """mypy, for this interpreter's version, with the tree's stubs."""

    def mypy(self, *files):
        version = "%d.%d" % sys.version_info[:2]
        return run_mypy(["--python-version", version, *files], {"MYPYPATH": TREE}, cwd=SUPPORT)

    def test_the_typed_agent_passes(self):
        run = self.mypy("typed_agent_ok.py")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Success: no issues found", run.stdout)

    def test_the_typed_agent_runs(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([TREE, SUPPORT]))
        run = subprocess.run([sys.executable, os.path.join(SUPPORT, "typed_agent_ok.py")],
                             capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "click_text True (25, 25)", "click_text False", "click_color True (5, 6)",
            "click_near_text True (25, 55)", "clicks [(25, 25, 'left'), (5, 6, 'left'), (25, 55, 'left')]",
            "tool True file_forge ['properties', 'required']", "execute File: notes.txt (2 lines total)"])

    def test_a_strict_agent_over_the_stand_ins_passes(self):
        # An installed package's own errors are not reported (follow_imports
        # "silent" is what mypy does for site-packages); calls into it that
        # are untyped are, at the agent's line.
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "mypy.ini")
            with open(config, "w") as f:
                f.write("[mypy]\n[mypy-corvane.*]\nfollow_imports = silent\n")
            version = "%d.%d" % sys.version_info[:2]
            run = run_mypy(["--strict", "--config-file", config, "--python-version", version,
                            os.path.join(SUPPORT, "typed_agent_strict.py")], {"MYPYPATH": TREE}, cwd=tmp)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Success: no issues found", run.stdout)

    def test_the_strict_agent_runs(self):
        env = dict(os.environ, PYTHONPATH=TREE, CORVANE_DESKTOP="memory")
        with tempfile.TemporaryDirectory() as workspace:
            run = subprocess.run([sys.executable, os.path.join(SUPPORT, "typed_agent_strict.py"), workspace],
                                 capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "find_text True find_color [{'x': 304, 'y': 304}]", "typed True 'Bob'",
            "left click at (130, 14) in field 'name'", "typed 'Ada' in field 'name' (field cleared first)",
            "left click at (126, 18) in field 'name'", "typed 'Bob' in field 'name' (field cleared first)",
            "spawn None True", "tool file_forge"])

    def test_the_mistakes_are_rejected(self):
        with open(os.path.join(SUPPORT, "typed_agent_bad.py")) as f:
            marked = {i: m[1] for i, line in enumerate(f, 1) if (m := re.search(r"# error: ([\w-]+)", line))}
        run = self.mypy("typed_agent_bad.py")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        reported = {int(m[1]): m[2] for m in re.finditer(r"^typed_agent_bad\.py:(\d+): error: .*\[([\w-]+)\]$",
                                                          run.stdout, re.M)}
        self.assertEqual(reported, marked, run.stdout)


if __name__ == "__main__":
    unittest.main()
