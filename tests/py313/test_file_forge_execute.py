"""FileForgeTool.execute: the worker command and task it makes, the four
forms of its text, its failures with their traceback lines, and how it runs
as a coroutine.  Where it matters, each scenario also runs against the
plain-Python twin (an `async def`) on this interpreter, and the two must
agree."""

import asyncio
import json
import unittest
import warnings

import corvane.tools.file_forge as file_forge
from corvane.core.subprocess_manager import SubprocessTask
from corvane.tools.file_forge import FileForgeTool
from file_forge_support import (Manager, Ready, RecordingTask, Result, Suspends, drive, entries,
                                load_twin, patched)

TWIN = load_twin()

KEYWORDS = ["path", "content", "edits", "start_line", "end_line", "src", "dst", "pattern",
            "regex", "recursive", "file_pattern", "context_lines", "file_a", "file_b"]


def both(manager):
    """The compiled tool and its twin over one manager."""
    return {"ours": FileForgeTool(manager), "twin": TWIN["FileForgeTool"](manager)}


def outcome(coro):
    """What awaiting the coroutine came to: ("value", v) or ("raised", type, text, exc)."""
    try:
        return ("value", drive(coro))
    except Exception as exc:
        return ("raised", type(exc), str(exc), exc)


def execute_entry(exc):
    """The one traceback entry named "execute", as (file, line)."""
    found = [(f, line) for name, f, line in entries(exc) if name == "execute"]
    assert len(found) == 1, entries(exc)
    return found[0]


class CommandTest(unittest.TestCase):
    """The worker command, one case per keyword rule."""

    def setUp(self):
        RecordingTask.made.clear()
        self.enterContext(patched(file_forge, "SubprocessTask", RecordingTask))
        self.enterContext(patched(TWIN, "SubprocessTask", RecordingTask))
        self.manager = Manager()

    def command(self, tool_class=FileForgeTool, **kwargs):
        RecordingTask.made.clear()
        drive(tool_class(self.manager).execute(**kwargs))
        self.assertEqual(len(RecordingTask.made), 1)
        return RecordingTask.made[0].command

    EDITS = [{"find": "a", "replace": "b"}, {"find": "c", "replace": "d", "all": True}]

    CASES = [
        ("no keyword at all", {}, [("action", "read")]),
        ("operation None is sent as None", {"operation": None}, [("action", None)]),
        ("an operation outside the list", {"operation": "chmod", "path": "x"},
         [("action", "chmod"), ("path", "x")]),
        ("None is left out", {"operation": "write", "path": None, "content": None},
         [("action", "write")]),
        ("false values are sent",
         {"operation": "list", "path": "", "recursive": False, "context_lines": 0, "edits": []},
         [("action", "list"), ("path", ""), ("edits", []), ("recursive", False),
          ("context_lines", 0)]),
        ("keywords outside the map are dropped",
         {"operation": "read", "paht": "typo", "action": "other", "command": {}, "kwargs": 1,
          "self_": 2},
         [("action", "read")]),
        ("a keyword of another operation is still sent",
         {"operation": "read", "content": "c", "path": "p"},
         [("action", "read"), ("path", "p"), ("content", "c")]),
        ("start_line with write", {"operation": "write", "start_line": 3},
         [("action", "write"), ("start_line", 3)]),
        ("the map's order, not the call's", {"file_b": "b", "file_a": "a", "operation": "diff"},
         [("action", "diff"), ("file_a", "a"), ("file_b", "b")]),
        ("every keyword, given in reverse",
         dict(reversed([(k, k.upper()) for k in KEYWORDS] + [("operation", "op")])),
         [("action", "op")] + [(k, k.upper()) for k in KEYWORDS]),
        ("values are not converted", {"start_line": "7", "recursive": 1, "path": 5},
         [("action", "read"), ("path", 5), ("start_line", "7"), ("recursive", 1)]),
    ]

    def test_keyword_rules(self):
        for case, kwargs, expected in self.CASES:
            for side, cls in (("ours", FileForgeTool), ("twin", TWIN["FileForgeTool"])):
                with self.subTest(case, side=side):
                    command = self.command(cls, **kwargs)
                    self.assertIs(type(command), dict)
                    self.assertEqual(list(command.items()), expected)

    def test_operation_never_appears_under_its_own_name(self):
        command = self.command(operation="grep", regex="x")
        self.assertNotIn("operation", command)

    def test_values_are_the_very_objects_passed(self):
        edits = [dict(e) for e in self.EDITS]
        marker = object()
        command = self.command(operation="edit", edits=edits, path=marker)
        self.assertIs(command["edits"], edits)
        self.assertIs(command["edits"][1], edits[1])
        self.assertIs(command["path"], marker)
        self.assertEqual(edits, self.EDITS)

    def test_a_new_command_each_call(self):
        tool = FileForgeTool(self.manager)
        drive(tool.execute(path="a"))
        drive(tool.execute(path="a"))
        first, second = (t.command for t in RecordingTask.made[-2:])
        self.assertEqual(first, second)
        self.assertIsNot(first, second)

    def test_each_keyword_is_tested_read_and_read_again(self):
        # A keyword name that counts its comparisons shows every lookup of
        # it in kwargs: the membership test, the read for the None test and,
        # for a value that is sent, the read that stores it.
        class Counting(str):
            compared = 0

            def __eq__(self, other):
                Counting.compared += 1
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        for value, lookups in ((None, 2), ("p", 3)):
            for side, cls in (("ours", FileForgeTool), ("twin", TWIN["FileForgeTool"])):
                with self.subTest(value=value, side=side):
                    tool = cls(self.manager)
                    # Counted from the first step on: the call's binding
                    # compares keyword names in its own way.
                    coro = tool.execute(**{Counting("path"): value})
                    Counting.compared = 0
                    drive(coro)
                    self.assertEqual(Counting.compared, lookups)

    def test_many_keywords(self):
        kwargs = {f"extra_{i}": i for i in range(100)}
        kwargs.update(path="p", operation="read")
        self.assertEqual(self.command(**kwargs), {"action": "read", "path": "p"})


class TaskTest(unittest.TestCase):
    def test_task_keywords_in_order(self):
        RecordingTask.made.clear()
        manager = Manager()
        with patched(file_forge, "SubprocessTask", RecordingTask):
            drive(FileForgeTool(manager).execute(operation="mkdir", path="d"))
        (task,) = RecordingTask.made
        self.assertEqual(task.args, ())
        self.assertEqual([name for name, _ in task.kwargs], ["worker_type", "command", "timeout"])
        values = dict(task.kwargs)
        self.assertEqual(values["worker_type"], "file_edit")
        self.assertEqual(values["command"], {"action": "mkdir", "path": "d"})
        self.assertIs(type(values["timeout"]), float)
        self.assertEqual(values["timeout"], 30.0)
        self.assertEqual(manager.tasks, [((task,), {})])

    def test_with_the_real_task_class(self):
        manager = Manager()
        drive(FileForgeTool(manager).execute(operation="read", path="f"))
        ((task,), kwargs), = manager.tasks
        self.assertEqual(kwargs, {})
        self.assertIs(type(task), SubprocessTask)
        self.assertEqual(task.worker_type, "file_edit")
        self.assertEqual(task.command, {"action": "read", "path": "f"})
        self.assertIs(type(task.timeout), float)

    def test_task_class_looked_up_at_each_call(self):
        manager = Manager()
        tool = FileForgeTool(manager)
        made = []
        with patched(file_forge, "SubprocessTask", lambda **kw: made.append(kw) or "task"):
            drive(tool.execute())
        self.assertEqual(manager.tasks, [(("task",), {})])
        self.assertEqual(len(made), 1)


class Formatted:
    """A value whose text is its own __format__."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return f"<{self.text}|{spec}>"

    def __str__(self):
        return "never used for the text"


class RecordingOutput(dict):
    """A dict output whose membership, get and item access are its own."""

    def __init__(self, log, *args):
        super().__init__(*args)
        self.log = log

    def __contains__(self, key):
        self.log.append(("contains", key))
        return True

    def get(self, key, default=None):
        self.log.append(("get", key, default))
        return f"got-{key}"

    def __getitem__(self, key):
        self.log.append(("item", key))
        return f"item-{key}"


class ReadEverything:
    """An operation that equals "read" by its own comparison."""

    def __init__(self, log):
        self.log = log

    def __eq__(self, other):
        self.log.append(("eq", other))
        return other == "read"

    __hash__ = object.__hash__


class StrSubclass(str):
    pass


class ResultTextTest(unittest.TestCase):
    READ = {"path": "a.py", "total_lines": 3, "content": "x"}

    CASES = [
        # (case, kwargs, result, expected text)
        ("a true error", {}, Result("boom", None), "[ERROR] boom"),
        ("the error wins over output", {}, Result("bad", READ), "[ERROR] bad"),
        ("an error that is no string", {}, Result(42, "out"), "[ERROR] 42"),
        ("an error with its own format", {}, Result(Formatted("e"), None), "[ERROR] <e|>"),
        ("error None", {}, Result(None, "fine"), "fine"),
        ("error False", {}, Result(False, "fine"), "fine"),
        ("error 0", {}, Result(0, "fine"), "fine"),
        ("error empty", {}, Result("", "fine"), "fine"),
        ("a read", {"operation": "read"}, Result(None, READ),
         "File: a.py (3 lines total)\n\nx"),
        ("a read by default", {}, Result(None, READ), "File: a.py (3 lines total)\n\nx"),
        ("a read without a count", {}, Result(None, {"path": "a.py", "content": "x"}),
         "File: a.py (? lines total)\n\nx"),
        ("a read without a path", {}, Result(None, {"total_lines": 3, "content": "x"}),
         "File:  (3 lines total)\n\nx"),
        ("a read of values that are no strings", {},
         Result(None, {"path": Formatted("p"), "total_lines": 2.5, "content": 7}),
         "File: <p|> (2.5 lines total)\n\n7"),
        ("a read without content is JSON", {}, Result(None, {"path": "a.py", "total_lines": 0}),
         json.dumps({"path": "a.py", "total_lines": 0}, indent=2)),
        ("another operation's dict is JSON", {"operation": "write"}, Result(None, READ),
         json.dumps(READ, indent=2)),
        ("operation None gives JSON", {"operation": None}, Result(None, READ),
         json.dumps(READ, indent=2)),
        ("JSON escapes non-ASCII", {"operation": "list"}, Result(None, {"name": "caf\u00e9"}),
         '{\n  "name": "caf\\u00e9"\n}'),
        ("JSON keeps insertion order", {"operation": "list"}, Result(None, {"b": 1, "a": [1, 2]}),
         '{\n  "b": 1,\n  "a": [\n    1,\n    2\n  ]\n}'),
        ("output None", {}, Result(None, None), "None"),
        ("a list output is its text, not JSON", {}, Result(None, ["a", "b"]), "['a', 'b']"),
        ("a number output", {}, Result(None, 12), "12"),
        ("a str subclass output becomes a str", {}, Result(None, StrSubclass("sub")), "sub"),
    ]

    def test_result_texts(self):
        for case, kwargs, result, expected in self.CASES:
            for side, tool in both(Manager(result)).items():
                with self.subTest(case, side=side):
                    got = drive(tool.execute(**kwargs))
                    self.assertIs(type(got), str)
                    self.assertEqual(got, expected)

    def test_a_str_output_is_the_same_object(self):
        text = "".join(["plain ", "text"])
        got = drive(FileForgeTool(Manager(Result(None, text))).execute(operation="find"))
        self.assertIs(got, text)

    def test_a_dict_subclass_with_its_own_access(self):
        for side in ("ours", "twin"):
            with self.subTest(side):
                log = []
                manager = Manager(Result(None, RecordingOutput(log)))
                tool = both(manager)[side]
                got = drive(tool.execute(operation=ReadEverything(log)))
                self.assertEqual(got, "File: got-path (got-total_lines lines total)\n\nitem-content")
                self.assertEqual(log, [("eq", "read"), ("contains", "content"),
                                       ("get", "total_lines", "?"), ("get", "path", ""),
                                       ("item", "content")])

    def test_the_error_is_read_twice_and_output_never(self):
        class Counting:
            def __init__(self):
                self.reads = []

            def __getattr__(self, name):
                self.reads.append(name)
                return "failed" if name == "error" else "data"

        for side in ("ours", "twin"):
            with self.subTest(side):
                result = Counting()
                self.assertEqual(drive(both(Manager(result))[side].execute()), "[ERROR] failed")
                self.assertEqual(result.reads, ["error", "error"])

    def test_json_text_through_the_module_global(self):
        calls = []

        class FakeJson:
            @staticmethod
            def dumps(*args, **kwargs):
                calls.append((args, kwargs))
                return "dumped"

        output = {"k": "v"}
        with patched(file_forge, "json", FakeJson):
            got = drive(FileForgeTool(Manager(Result(None, output))).execute(operation="list"))
        self.assertEqual(got, "dumped")
        self.assertEqual(len(calls), 1)
        (args, kwargs), = calls
        self.assertEqual(len(args), 1)
        self.assertIs(args[0], output)
        self.assertEqual(kwargs, {"indent": 2})
        self.assertIs(type(kwargs["indent"]), int)


def raising(exc):
    def f(*args, **kwargs):
        raise exc
    return f


class ErrorAttr:
    """A result whose `error` reads as `first`, then raises."""

    def __init__(self, first):
        self.first = first
        self.reads = 0
        self.output = "unused"

    @property
    def error(self):
        self.reads += 1
        if self.reads > 1:
            raise KeyError("second read")
        return self.first


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class BadFormat:
    def __format__(self, spec):
        raise ValueError("no format")

    def __bool__(self):
        return True


class BadStr:
    def __str__(self):
        raise ValueError("no text")


class BadEq:
    def __eq__(self, other):
        raise ArithmeticError("no comparing")

    __hash__ = object.__hash__


class Contains(dict):
    def __contains__(self, key):
        raise LookupError("no membership")


class GetFails(dict):
    def __init__(self, failing_key):
        super().__init__(content="c")
        self.failing_key = failing_key

    def get(self, key, default=None):
        if key == self.failing_key:
            raise LookupError(f"no {key}")
        return default


class ItemFails(dict):
    def __getitem__(self, key):
        raise LookupError("no item")


class AwaitGivesCoroutine:
    def __await__(self):
        async def inner():
            return None

        self.coro = inner()
        return self.coro


class AwaitGivesNumber:
    def __await__(self):
        return 5


class FailureTest(unittest.TestCase):
    """Each failing step raises out of the await unchanged, with one entry
    "execute" at its line (file corvane/tools/file_forge)."""

    def run_case(self, tool_for, kwargs, expected, line):
        kind, text = expected
        for side in ("ours", "twin"):
            with self.subTest(side=side):
                got = outcome(tool_for(side).execute(**kwargs))
                self.assertEqual(got[:3], ("raised", kind, text))
                if side == "ours":
                    self.assertEqual(execute_entry(got[3]), ("corvane/tools/file_forge", line))

    def manager_case(self, manager, kwargs, expected, line):
        self.run_case(lambda side: both(manager)[side], kwargs, expected, line)

    def test_task_class_missing(self):
        with patched(file_forge, "SubprocessTask", None, delete=True), \
                patched(TWIN, "SubprocessTask", None, delete=True):
            self.manager_case(Manager(), {}, (NameError, "name 'SubprocessTask' is not defined"),
                              167)

    def test_task_class_raises(self):
        bad = raising(ValueError("no task"))
        with patched(file_forge, "SubprocessTask", bad), patched(TWIN, "SubprocessTask", bad):
            self.manager_case(Manager(), {}, (ValueError, "no task"), 167)

    def test_failures_at_the_spawn(self):
        class NoSpawn:
            pass

        cases = {
            "manager without spawn": (NoSpawn(), (AttributeError,
                                                  "'NoSpawn' object has no attribute 'spawn'")),
            "spawn raises": (Manager(reply=raising(OSError("spawn failed"))),
                             (OSError, "spawn failed")),
            "not awaitable": (Manager(reply=lambda task: 5),
                              (TypeError, "object int can't be used in 'await' expression")),
            "__await__ gives a coroutine": (Manager(reply=lambda task: AwaitGivesCoroutine()),
                                            (TypeError, "__await__() returned a coroutine")),
            "__await__ gives no iterator": (Manager(reply=lambda task: AwaitGivesNumber()),
                                            (TypeError,
                                             "__await__() returned non-iterator of type 'int'")),
            "the awaited object raises": (Manager(reply=lambda task: _failing_await()),
                                          (ConnectionError, "worker lost")),
        }
        for case, (manager, expected) in cases.items():
            with self.subTest(case), warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                self.manager_case(manager, {}, expected, 173)

    def test_instance_without_manager(self):
        self.run_case(lambda side: object.__new__(both(None)[side].__class__), {},
                      (AttributeError, "'FileForgeTool' object has no attribute '_manager'"), 173)

    def test_failures_reading_the_result(self):
        class Empty:
            pass

        class OnlyError:
            error = None

        cases = [
            ("no error attribute", Empty(), {},
             (AttributeError, "'Empty' object has no attribute 'error'"), 175),
            ("error truth raises", Result(BadTruth(), None), {}, (ZeroDivisionError, "truth"), 175),
            ("second read of error raises", ErrorAttr("bad"), {}, (KeyError, "'second read'"), 176),
            ("error text raises", Result(BadFormat(), None), {}, (ValueError, "no format"), 176),
            ("no output attribute", OnlyError(), {},
             (AttributeError, "'OnlyError' object has no attribute 'output'"), 179),
            ("operation comparison raises", Result(None, {"content": "c"}),
             {"operation": BadEq()}, (ArithmeticError, "no comparing"), 182),
            ("membership raises", Result(None, Contains()), {}, (LookupError, "no membership"), 182),
            ("get of the count raises", Result(None, GetFails("total_lines")), {},
             (LookupError, "no total_lines"), 183),
            ("count text raises", Result(None, {"content": "c", "total_lines": BadFormat()}), {},
             (ValueError, "no format"), 183),
            ("get of the path raises", Result(None, GetFails("path")), {},
             (LookupError, "no path"), 184),
            ("path text raises", Result(None, {"content": "c", "path": BadFormat()}), {},
             (ValueError, "no format"), 184),
            ("content item raises", Result(None, ItemFails(content="c")), {},
             (LookupError, "no item"), 184),
            ("content text raises", Result(None, {"content": BadFormat()}), {},
             (ValueError, "no format"), 184),
            ("json refuses", Result(None, {"k": object()}), {"operation": "list"},
             (TypeError, "Object of type object is not JSON serializable"), 185),
            ("str of the output raises", Result(None, BadStr()), {}, (ValueError, "no text"), 186),
        ]
        for case, result, kwargs, expected, line in cases:
            with self.subTest(case):
                self.manager_case(Manager(result), kwargs, expected, line)

    def test_json_missing(self):
        with patched(file_forge, "json", None, delete=True), \
                patched(TWIN, "json", None, delete=True):
            self.manager_case(Manager(Result(None, {})), {},
                              (NameError, "name 'json' is not defined"), 185)

    def test_stop_iteration_inside_the_steps(self):
        got = outcome(FileForgeTool(Manager(reply=raising(StopIteration("x")))).execute())
        self.assertEqual(got[:3], ("raised", RuntimeError, "generator raised StopIteration"))
        self.assertIs(type(got[3].__cause__), StopIteration)

    def test_python_frames_stand_inside_the_entry(self):
        got = outcome(FileForgeTool(Manager(Result(BadTruth(), None))).execute())
        names = [e[0] for e in entries(got[3])]
        self.assertEqual(names[-2:], ["execute", "__bool__"])


def _failing_await():
    async def lost():
        raise ConnectionError("worker lost")

    return lost()


class CoroutineTest(unittest.TestCase):
    def test_calling_runs_no_step(self):
        manager = Manager()
        RecordingTask.made.clear()
        with patched(file_forge, "SubprocessTask", RecordingTask):
            coro = FileForgeTool(manager).execute(operation="write", path="p")
            self.assertEqual(manager.tasks, [])
            self.assertEqual(RecordingTask.made, [])
            self.assertEqual(drive(coro), "done")
        self.assertEqual(len(manager.tasks), 1)

    def test_kwargs_belong_to_the_call(self):
        RecordingTask.made.clear()
        given = {"operation": "write", "path": "a"}
        with patched(file_forge, "SubprocessTask", RecordingTask):
            coro = FileForgeTool(Manager()).execute(**given)
            given["path"] = "b"
            given["content"] = "late"
            drive(coro)
        self.assertEqual(RecordingTask.made[0].command, {"action": "write", "path": "a"})

    def test_suspends_once_and_passes_sent_values_on(self):
        awaited = Suspends(Result(None, "late"), signal="tick")
        tool = FileForgeTool(Manager(reply=lambda task: awaited))
        coro = tool.execute()
        self.assertEqual(coro.send(None), "tick")
        self.assertIsNotNone(coro.cr_await)
        with self.assertRaises(StopIteration) as stop:
            coro.send("hello")
        self.assertEqual(stop.exception.value, "late")
        self.assertEqual(awaited.received, [("sent", "hello")])

    def test_an_awaitable_that_is_ready_does_not_suspend(self):
        coro = FileForgeTool(Manager(reply=lambda task: Ready(Result(None, "now")))).execute()
        with self.assertRaises(StopIteration) as stop:
            coro.send(None)
        self.assertEqual(stop.exception.value, "now")

    def test_thrown_in_while_waiting(self):
        awaited = Suspends(Result(None, "never"))
        coro = FileForgeTool(Manager(reply=lambda task: awaited)).execute()
        coro.send(None)
        got = None
        try:
            coro.throw(asyncio.CancelledError())
        except asyncio.CancelledError as exc:
            got = exc
        self.assertIsNotNone(got)
        self.assertEqual(awaited.received, [("thrown", asyncio.CancelledError)])
        self.assertEqual(execute_entry(got), ("corvane/tools/file_forge", 173))

    def test_close_while_waiting_closes_the_awaited_object(self):
        awaited = Suspends(Result(None, "never"))
        coro = FileForgeTool(Manager(reply=lambda task: awaited)).execute()
        coro.send(None)
        self.assertIsNone(coro.close())
        self.assertEqual(awaited.received, [("thrown", GeneratorExit)])
        with self.assertRaises(RuntimeError) as caught:
            coro.send(None)
        self.assertEqual(str(caught.exception), "cannot reuse already awaited coroutine")

    def test_misuse(self):
        tool = FileForgeTool(Manager())
        coro = tool.execute()
        try:
            coro.send("x")
        except TypeError as exc:
            self.assertEqual(str(exc), "can't send non-None value to a just-started coroutine")
            self.assertEqual(execute_entry(exc), ("corvane/tools/file_forge", 139))
        else:
            self.fail("no TypeError")
        self.assertEqual(drive(coro), "done")
        with self.assertRaises(RuntimeError) as caught:
            drive(coro)
        self.assertEqual(str(caught.exception), "cannot reuse already awaited coroutine")

    def test_never_awaited_warns(self):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            FileForgeTool(Manager()).execute()
            import gc
            gc.collect()
        texts = [str(w.message) for w in seen if w.category is RuntimeWarning]
        self.assertEqual(texts, ["coroutine 'FileForgeTool.execute' was never awaited"])

    def test_concurrent_calls_on_one_tool_finish_as_the_manager_answers(self):
        delays = {"slow": 0.05, "fast": 0.0}

        class Slow:
            async def spawn(self, task):
                await asyncio.sleep(delays[task.command["path"]])
                return Result(None, task.command["path"])

        tool = FileForgeTool(Slow())
        finished = []

        async def call(path):
            text = await tool.execute(path=path)
            finished.append(text)
            return text

        async def main():
            return await asyncio.gather(call("slow"), call("fast"))

        self.assertEqual(asyncio.run(main()), ["slow", "fast"])
        self.assertEqual(finished, ["fast", "slow"])


class ArgumentErrorTest(unittest.TestCase):
    """Binding failures raise at the call, before any coroutine exists, with
    the frame's texts and an entry for the member's first line."""

    def test_texts_and_entries(self):
        tool = FileForgeTool(Manager())
        manager = Manager()
        ex = "corvane.tools.file_forge.FileForgeTool."
        cases = [
            (lambda: tool.execute(1), "execute() takes exactly 1 positional argument (2 given)",
             ex + "execute", 139),
            (lambda: FileForgeTool.execute(),
             "execute() takes exactly 1 positional argument (0 given)", ex + "execute", 139),
            (lambda: FileForgeTool.execute(tool, self=tool),
             "execute() got multiple values for keyword argument 'self'", ex + "execute", 139),
            (lambda: tool.execute(self=1),
             "execute() got multiple values for keyword argument 'self'", ex + "execute", 139),
            (lambda: FileForgeTool(manager, manager),
             "__init__() takes at most 2 positional arguments (3 given)", ex + "__init__", 27),
            (lambda: FileForgeTool(manager=manager),
             "__init__() got an unexpected keyword argument 'manager'", ex + "__init__", 27),
            (lambda: FileForgeTool(manager, subprocess_manager=manager),
             "__init__() got multiple values for keyword argument 'subprocess_manager'",
             ex + "__init__", 27),
            (lambda: FileForgeTool.__init__(),
             "__init__() takes at least 1 positional argument (0 given)", ex + "__init__", 27),
            (lambda: FileForgeTool.name.fget(tool, 1),
             "name() takes exactly 1 positional argument (2 given)", ex + "name", 30),
            (lambda: FileForgeTool.description.fget(),
             "description() takes exactly 1 positional argument (0 given)", ex + "description",
             34),
        ]
        for call, text, name, line in cases:
            with self.subTest(text):
                with warnings.catch_warnings():
                    warnings.simplefilter("error", RuntimeWarning)  # no coroutine was made
                    got = outcome_of_call(call)
                self.assertEqual(got[:2], (TypeError, text))
                self.assertEqual(entries(got[2])[-1], (name, "corvane/tools/file_forge", line))

    def test_instance_by_keyword(self):
        tool = FileForgeTool(Manager(Result(None, "ok")))
        self.assertEqual(drive(FileForgeTool.execute(self=tool, operation="list")), "ok")


def outcome_of_call(call):
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc), exc
    raise AssertionError("the call raised nothing")


if __name__ == "__main__":
    unittest.main()
