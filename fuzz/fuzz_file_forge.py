"""Seeded random fuzzer of corvane.tools.file_forge, with a plain-Python oracle.

    PYTHONPATH=build/python python3 \
        fuzz/fuzz_file_forge.py --cases 100000 --seed 1
    ... fuzz/fuzz_file_forge.py --seed 1 --case 123        # one case, shown in full

Every case constructs FileForgeTool with an odd manager, reads a property
(or calls its getter oddly), or awaits `execute` with odd keyword arguments
over a manager whose `spawn` answers oddly (awaitables that complete at
once, suspend, raise, yield odd values; results whose `error` and `output`
are odd), driving the coroutine oddly.  The same case is run against
`file_forge_oracle` (the members as plain Python) and everything observable
is compared, as in fuzz_seek_press.  Cases run in child processes, so a crash
is reported with its seed and case index.
"""

import os
import random
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fuzzlib  # noqa: E402
from fuzzlib import Ctx, build, make_awaitable  # noqa: E402
import file_forge_oracle  # noqa: E402

MEMBERS = ["__init__", "property", "execute"]
MEMBER_WEIGHTS = [2, 1, 8]
KEYS = file_forge_oracle.PARAM_KEYS


class Gen(fuzzlib.Gen):
    nested_methods = ("execute",)

    def error_value(self):
        x = self.r.random()
        if x < 0.55:
            return ("lit", self.pick(None, None, False, 0, "", 0.0))
        if x < 0.8:
            return ("lit", self.pick("boom", "no such file: a.py", "\u00fcn\u00efcode", True, 3,
                                     2 ** 70))
        if x < 0.9:
            return ("sub", self.pick("str", "str_plain"), self.t("err"), ("lit", "sub-error"),
                    self.str_beh())
        return self.pick(self.truthy(), ("odd", "EqObj", self.t("err"), self.format_beh()),
                         ("obj", self.t("err")), ("list", [("lit", 1)]))

    def str_beh(self):
        beh = {}
        for name in self.r.sample(["__format__", "__str__", "__bool__", "__eq__"],
                                  self.r.randrange(0, 3)):
            if name == "__bool__":
                beh[name] = self.action(lambda: ("lit", self.pick(True, False, 1)))
            elif name == "__eq__":
                beh[name] = self.action(lambda: self.pick(("lit", True), ("lit", False),
                                                          self.truthy()))
            else:
                beh[name] = self.action(lambda: self.pick(("lit", "fmt"), ("lit", 5),
                                                          ("sub", "str_plain", self.t("s"),
                                                           ("lit", "s"), None)))
        return beh

    def format_beh(self):
        return {n: self.action(lambda: self.pick(("lit", "text"), ("lit", 7), ("lit", None),
                                                 ("lit", True), ("lit", False),
                                                 self.truthy()))
                for n in ("__format__", "__str__", "__bool__", "__eq__", "__ne__")
                if self.p(0.6)}

    def text_value(self):
        """A value that execute turns into text (path, count, content)."""
        x = self.r.random()
        if x < 0.6:
            return ("lit", self.pick("a.py", "", "x\ny", 3, 0, None, "\u00e9\u2713", 2.5,
                                     10 ** 30))
        if x < 0.8:
            return self.pick(("sub", "str_plain", self.t("s"), ("lit", "sub"), None),
                             ("sub", "str", self.t("s"), ("lit", "odd"), self.str_beh()),
                             ("odd", "StrLike", self.t("s"), self.format_beh()))
        return self.anything()

    def output_value(self):
        x = self.r.random()
        if x < 0.45:
            items = [(("lit", k), self.text_value()) for k in ("content", "path", "total_lines")
                     if self.p(0.7)]
            if self.p(0.3):
                items.append((("lit", "extra"), self.json_value()))
            self.r.shuffle(items)
            return ("dict", items)
        if x < 0.6:
            items = [(("lit", k), self.text_value()) for k in ("content", "path", "total_lines")
                     if self.p(0.7)]
            beh = {}
            for name in self.r.sample(["get", "__getitem__", "__contains__", "__missing__",
                                       "__bool__"], self.r.randrange(1, 4)):
                if name in ("__contains__", "__bool__"):
                    beh[name] = self.action(lambda: self.pick(("lit", True), ("lit", False),
                                                              self.truthy()))
                else:
                    beh[name] = self.action(self.text_value)
            return ("sub", self.pick("dict", "dict", "dict_plain"), self.t("out"),
                    ("dict", items), beh)
        if x < 0.7:
            return ("dict", [(("lit", k), self.json_value()) for k in ("files", "n", "ok")
                             if self.p(0.6)])
        if x < 0.75:
            return ("odict", [(("lit", "content"), ("lit", "c")), (("lit", "path"),
                                                                    ("lit", "p"))])
        return self.pick(("lit", "plain text"), ("lit", ""), ("lit", None), ("lit", 42),
                         ("list", [("lit", "a"), ("lit", 1)]), ("tuple", []),
                         ("sub", "str_plain", self.t("out"), ("lit", "subtext"), None),
                         ("sub", "str", self.t("out"), ("lit", "oddtext"), self.str_beh()),
                         ("odd", "StrLike", self.t("out"), self.format_beh()),
                         ("obj", self.t("out")), self.truthy())

    def json_value(self, depth=0):
        x = self.r.random()
        if x < 0.5:
            return ("lit", self.pick(1, "s", None, True, 2.5, float("nan"), float("inf"),
                                     10 ** 40, "\u00fc\u2713", ""))
        if x < 0.7 and depth < 2:
            return ("list", [self.json_value(depth + 1) for _ in range(self.r.randrange(3))])
        if x < 0.85 and depth < 2:
            return ("dict", [(self.pick(("lit", "k"), ("lit", 1), ("lit", 2.5), ("lit", None),
                                        ("lit", True), ("tuple", [])),
                              self.json_value(depth + 1)) for _ in range(self.r.randrange(3))])
        return self.pick(("obj", self.t("j")), ("lit", b"raw"), ("tuple", [("lit", 1)]),
                         ("sub", "dict", self.t("j"), ("dict", []), {}),
                         ("sub", "int_plain", self.t("j"), ("lit", 5), None))

    def spawn_result(self):
        x = self.r.random()
        if self.calm:
            return ("attrs", self.t("res"), [("error", self.pick(("lit", None), ("lit", "bad"))),
                                              ("output", self.output_value())])
        if x < 0.6:
            return ("attrs", self.t("res"), [(n, v) for n, v in
                                              (("error", self.error_value()),
                                               ("output", self.output_value()))
                                              if self.p(0.93)])
        if x < 0.85:
            return ("props", self.t("res"), {
                "error": self.pick(self.action(self.error_value),
                                   ("seq", [self.action(self.error_value),
                                            self.action(self.error_value)])),
                "output": self.action(self.output_value)})
        return self.pick(("lit", None), ("obj", self.t("res")), ("dict", [
            (("lit", "error"), ("lit", None)), (("lit", "output"), ("lit", "x"))]))

    def manager(self):
        if not self.calm and self.p(0.06):
            return self.pick(("obj", self.t("mgr")), ("attrs", self.t("mgr"),
                                                      [("spawn", ("lit", 5))]))
        return ("manager", self.t("mgr"), self.answers(self.spawn_result))

    def kw_value(self, key):
        x = self.r.random()
        if key == "operation":
            if x < 0.6:
                return ("lit", "read")
            if x < 0.8:
                return ("lit", self.pick(*file_forge_oracle.OPERATIONS, "bogus", "", "READ"))
            return self.pick(("lit", None), ("lit", 5),
                             ("sub", "str_plain", self.t("op"), ("lit", "read"), None),
                             ("sub", "str", self.t("op"), ("lit", self.pick("read", "list")),
                              self.str_beh()),
                             ("odd", "EqObj", self.t("op"), self.format_beh()),
                             ("obj", self.t("op")))
        if x < 0.55:
            return ("lit", self.pick("a.py", "dir/", "*.py", "x", 0, 1, 3, True, False, "", None))
        if x < 0.7:
            return ("lit", None)
        if x < 0.8 and key == "edits":
            return ("sub", "list_plain", self.t("edits"), ("list", [
                ("dict", [(("lit", "find"), ("lit", "a")), (("lit", "replace"), ("lit", "b"))]
                 + ([(("lit", "all"), ("lit", True))] if self.p(0.5) else []))
                for _ in range(self.r.randrange(3))]), None)
        return self.anything()

    def call_kwargs(self):
        keys = [k for k in ["operation"] + KEYS if self.p(0.25 if k != "operation" else 0.85)]
        if self.p(0.15):
            keys.append(self.pick("bogus", "Operation", "path ", "action", "cmd_key"))
        if self.p(0.05):  # past the binder's 32 keywords kept on the stack
            keys += ["k%d" % n for n in range(self.r.choice((20, 31, 33, 40, 100)))]
        self.r.shuffle(keys)
        kw = [(k if not self.p(0.04) else (k,), self.kw_value(k)) for k in keys]
        if not self.calm and self.p(0.03):
            kw.append(((1,), ("lit", "x")))  # a keyword name that is not a str
        return kw

    def call_mode(self):
        x = self.r.random()
        if self.calm or x < 0.7:
            return "bound"
        return self.pick("unbound", "self_kw", "foreign", "extra_pos", "no_self", "self_twice",
                         "dunder_call", "partial", "get_bound", "method_type", "get_none")

    def globals(self):
        g = {}
        if not self.calm:
            if self.p(0.1):
                g["SubprocessTask"] = self.pick(("missing",), ("fake", self.action(
                    lambda: ("obj", self.t("task")))))
            if self.p(0.1):
                g["json"] = self.pick(("missing",), ("fake", self.action(
                    lambda: self.pick(("lit", "J"), ("obj", self.t("json")), ("lit", None)))))
        if self.p(0.5):
            g["SubprocessManager"] = self.pick(("missing",), ("fake", self.action(
                lambda: ("manager", self.t("mgr"), self.answers(self.spawn_result)))),
                ("fake", ("ret", ("obj", self.t("mgr")))))
        return g


def gen_case(seed, index):
    rng = random.Random("file_forge:%d:%d" % (seed, index))
    loop_mode = rng.random() < 0.25
    g = Gen(rng, loop_mode)
    member = rng.choices(MEMBERS, MEMBER_WEIGHTS)[0]
    case = {"member": member, "loop": loop_mode, "globals": g.globals()}
    if member == "__init__":
        m = g.pick(g.manager(), ("lit", None), ("lit", False), ("lit", 0), ("lit", ""),
                   g.truthy(), g.anything())
        case["init"] = g.pick(([m], []), ([m], []), ([], [("subprocess_manager", m)]),
                              ([], []), ([m, m], []), ([m], [("subprocess_manager", m)]),
                              ([], [("manager", m)]))
        case["setattr_raises"] = g.p(0.1) and g.exc()
    elif member == "property":
        case["property"] = (g.pick("name", "description", "parameters"),
                            g.pick("attr", "attr", "fget", "fget_extra", "fget_none", "fget_kw",
                                   "set", "del", "twice"))
    else:
        case["manager"] = g.manager()
        case["kwargs"] = g.call_kwargs()
        case["mode"] = g.call_mode()
        case["drive"] = g.drive()
    return case


# --------------------------------------------------------------------------


class Manager(fuzzlib.Service):
    def spawn(self, *args, **kwargs):
        return self._call("spawn", args, kwargs)


def build_manager(ctx, rec):
    if rec[0] == "manager":
        return ctx.tag(Manager(ctx, rec[1], {"spawn": rec[2]}), rec[1])
    return build(ctx, rec)


def build_value(ctx, rec):
    return build_manager(ctx, rec) if rec[0] == "manager" else build(ctx, rec)


def _fake_callable(ctx, name, behaviour):
    def fake(*args, **kwargs):
        ctx.note(("global_call", name, ctx.canon(args), ctx.canon(kwargs)))
        ctx.spend()
        b = behaviour
        if b[0] == "seq":
            b = b[1][min(ctx.count(name, "call"), len(b[1]) - 1)]
        if b[0] == "raise":
            raise build(ctx, b[1])
        if b[0] == "ret":
            return build_value(ctx, b[1])
        return None

    return fake


def impl_module(impl):
    if impl == "ours":
        import corvane.tools.file_forge as m
        return m
    return file_forge_oracle


_ABSENT = object()
NESTED_MANAGER = ("manager", "nmgr", [("aw", "na1", ("gen", [(("obj", "ny"), "reraise",
                                                               "propagate")],
                                                      ("ret", ("attrs", "nres", [
                                                          ("error", ("lit", None)),
                                                          ("output", ("dict", [
                                                              (("lit", "content"),
                                                               ("lit", "x"))]))]))))])


def run_build(case, impl):
    ctx = Ctx(impl)
    mod = impl_module(impl)
    ctx.loop = fuzzlib.shared_loop() if case["loop"] else None

    def nested(method):
        # another execute of the same implementation, as the awaited object
        tool = mod.FileForgeTool(build_manager(ctx, NESTED_MANAGER))
        return tool.execute(operation="read", path="nested.py")

    ctx.nested = nested
    # The oracle's bodies read these globals from the module that holds them.
    globals_of = getattr(mod, "steps", mod)
    saved = {k: globals_of.__dict__.get(k, _ABSENT)
             for k in ("SubprocessTask", "SubprocessManager", "json")}
    Ctx.current = ctx
    try:
        with fuzzlib.Capture(ctx):
            for name, rec in case["globals"].items():
                if rec[0] == "missing":
                    globals_of.__dict__.pop(name, None)
                elif name == "json":
                    fake = types.ModuleType("json")
                    fake.dumps = _fake_callable(ctx, "json.dumps", rec[1])
                    setattr(globals_of, name, fake)
                else:
                    setattr(globals_of, name, _fake_callable(ctx, name, rec[1]))
            _run(ctx, mod, case)
            ctx.late_phase = True
            ctx.coro = None
            for w in ctx.extra:
                try:
                    w.close()
                except BaseException as e:
                    ctx.note(("extra_close", ctx.canon_exc(e)))
            ctx.extra = []
            ctx.shared_nested = None
            ctx.keepalive = []
            ctx.tags = {}
    finally:
        Ctx.current = None
        for k, v in saved.items():
            if v is _ABSENT:
                globals_of.__dict__.pop(k, None)
            else:
                setattr(globals_of, k, v)
    return ctx


def _build_kwargs(ctx, pairs):
    out = {}
    for k, v in pairs:
        if isinstance(k, tuple):
            k = fuzzlib.SUBCLASSES["str_plain"](k[0]) if isinstance(k[0], str) else k[0]
        out[k] = build(ctx, v)
    return out


def _tool_class(ctx, mod, setattr_raises):
    if not setattr_raises:
        return mod.FileForgeTool

    def __setattr__(self, name, value):
        ctx.note(("setattr", name))
        raise build(ctx, setattr_raises)

    return type("FileForgeToolSub", (mod.FileForgeTool,), {"__setattr__": __setattr__})


def _run(ctx, mod, case):
    member = case["member"]
    if member == "__init__":
        cls = _tool_class(ctx, mod, case["setattr_raises"])
        pos, kw = case["init"]
        args = [build_value(ctx, r) for r in pos]
        kwargs = {k: build_value(ctx, r) for k, r in kw}
        try:
            t = cls(*args, **kwargs)
            ctx.note(("init", "ok", ctx.canon(vars(t).get("_manager", "<unset>"))))
        except BaseException as e:
            ctx.note(("init", "raise", fuzzlib.canon_call_exc(ctx, e)))
        return
    cls = mod.FileForgeTool
    t = cls(ctx.tag(fuzzlib.Token("given-mgr"), "given-mgr"))
    if member == "property":
        name, how = case["property"]
        prop = cls.__dict__[name]
        try:
            if how == "attr":
                r = getattr(t, name)
            elif how == "fget":
                r = prop.fget(t)
            elif how == "fget_extra":
                r = prop.fget(t, 1)
            elif how == "fget_none":
                r = prop.fget()
            elif how == "fget_kw":
                r = prop.fget(self=t)
            elif how == "set":
                setattr(t, name, "x")
                r = "set"
            elif how == "del":
                delattr(t, name)
                r = "deleted"
            else:
                a, b = getattr(t, name), getattr(t, name)
                ctx.note(("twice", a is b, a == b, _shared(a, b)))
                r = a
            ctx.note(("property", "ok", ctx.canon(r)))
        except BaseException as e:
            ctx.note(("property", "raise", fuzzlib.canon_call_exc(ctx, e)))
        return
    t._manager = build_manager(ctx, case["manager"])
    kwargs = _build_kwargs(ctx, case["kwargs"])
    mode = case["mode"]
    try:
        if mode == "bound":
            c = t.execute(**kwargs)
        elif mode == "unbound":
            c = cls.execute(t, **kwargs)
        elif mode == "self_kw":
            c = cls.execute(self=t, **kwargs)
        elif mode == "foreign":
            other = fuzzlib.Attrs("foreign")
            other._manager = t._manager
            c = cls.execute(ctx.tag(other, "foreign"), **kwargs)
        elif mode == "extra_pos":
            c = cls.execute(t, 1, **kwargs)
        elif mode == "no_self":
            c = cls.execute(**kwargs)
        elif mode == "self_twice":
            c = cls.execute(t, self=t, **kwargs)
        else:
            c = fuzzlib.call_styled(mode, cls, "execute", t, [], kwargs)
    except BaseException as e:
        ctx.note(("call", "raise", fuzzlib.canon_call_exc(ctx, e)))
        return
    ctx.note(("call", "coroutine", fuzzlib.tp_name(type(c))))
    del kwargs
    ctx.coro = c
    drive = case["drive"]
    if drive[0] == "manual":
        fuzzlib.drive_manual(ctx, c, drive[1], drive[2], drive[3])
    else:
        fuzzlib.drive_loop(ctx, c, drive[1], drive[2], drive[3])
    ctx.coro = None
    ctx.note(("dropping",))
    del c


def _shared(a, b):
    """Which containers two results of `parameters` share (none should be)."""
    shared = []
    stack = [(a, b, "")]
    while stack:
        x, y, path = stack.pop()
        if isinstance(x, (dict, list)) and x is y:
            shared.append(path)
        if isinstance(x, dict) and isinstance(y, dict):
            stack.extend((x[k], y.get(k), path + "/" + str(k)) for k in x)
        elif isinstance(x, list) and isinstance(y, list):
            stack.extend((i, j, path + "[]") for i, j in zip(x, y))
    return tuple(shared)


def returned_kind(v):
    if isinstance(v, tuple) and v and v[0] == "s":
        if v[1].startswith("[ERROR] "):
            return "error_text"
        if v[1].startswith("File: "):
            return "file_text"
        if v[1].startswith("{"):
            return "json_text"
        return "plain_text"
    return "returned_other"


run_case, show_case = fuzzlib.case_runners(
    gen_case, run_build,
    fuzzlib.outcome_kinds(("call", "init", "property"), ("init", "property"), returned_kind),
    "member")


class _Result:
    def __init__(self, error, output):
        self.error, self.output = error, output


class _HandingOn:
    """The manager for the threaded cases: every answer is made from the
    task's own command, through `answer`."""

    def __init__(self, answer):
        self.answer = answer

    def spawn(self, task):
        path = task.command["path"]
        return self.answer(_Result(None, {"path": path, "total_lines": len(path),
                                          "content": "text of " + path}))


def threaded_call(impl, n, answer):
    tool = impl_module(impl).FileForgeTool(_HandingOn(answer))
    return tool.execute(operation="read", path="dir/%d" % n)


run_case = fuzzlib.with_threaded_cases(run_case, threaded_call)


if __name__ == "__main__":
    sys.exit(fuzzlib.main(sys.argv[1:], run_case, show_case, os.path.abspath(__file__)))
