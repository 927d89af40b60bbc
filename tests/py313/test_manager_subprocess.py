"""The subprocess manager: a worker process of its own for each task, one answer back.

The real "file_edit" worker covers the round trip; the stub worker of
tests/support (registered as "stub") plays the misbehaving ones.
"""

import asyncio
import os
import sys
import time
import unittest
from unittest import mock

import stub_worker
from corvane.core import subprocess_manager
from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from manager_support import InScratch, spawn
from patience import scaled


def process_exists(pid):
    """True for a zombie too: only a reaped child is gone."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class TestRoundTrip(InScratch):
    def test_file_edit_round_trip_relative_to_the_agents_directory(self):
        result = spawn("file_edit", {"action": "write", "path": "notes/a.txt",
                                     "content": "one\ntwo\n"})
        self.assertIsNone(result.error)
        self.assertEqual(result.output, {"path": "notes/a.txt", "bytes_written": 8,
                                         "created": True})
        with open(os.path.join(self.root, "notes", "a.txt")) as f:
            self.assertEqual(f.read(), "one\ntwo\n")

        result = spawn("file_edit", {"action": "read", "path": "notes/a.txt"})
        self.assertIsNone(result.error)
        self.assertEqual(result.output["content"], "one\ntwo\n")
        self.assertEqual(result.output["total_lines"], 2)
        self.assertEqual(result.returncode, 0)

    def test_a_failure_the_worker_reports_is_its_error_text(self):
        result = spawn("file_edit", {"action": "read", "path": "missing.txt"})
        self.assertEqual(result.error, "File not found: missing.txt")
        self.assertIsNone(result.output)

        result = spawn("stub", {"mode": "fail"})
        self.assertEqual(result.error, "asked to fail")

    def test_the_command_arrives_whole_and_the_child_runs_here(self):
        command = {"mode": "echo", "text": "naïve ☃ \"quoted\"\n", "n": [1, 2.5, None, True],
                   "nested": {"k": {}}}
        result = spawn("stub", command)
        self.assertIsNone(result.error)
        self.assertEqual(result.output["command"], command)
        self.assertEqual(result.output["cwd"], self.root)
        self.assertNotEqual(result.output["pid"], os.getpid())

    def test_a_command_and_an_answer_much_larger_than_a_pipe_arrive_whole(self):
        text = "".join(f"line {i} ☃\n" for i in range(300_000))  # about 4 MB
        result = spawn("stub", {"mode": "echo", "text": text})
        self.assertIsNone(result.error)
        self.assertEqual(result.output["command"]["text"], text)

    def test_a_worker_that_answers_without_reading_its_command(self):
        with open(os.path.join(self.root, "deaf_worker.py"), "w") as f:
            f.write("def main():\n    print('{\"error\": null, \"output\": \"deaf\"}')\n")
        sys.path.insert(0, self.root)
        self.addCleanup(sys.path.remove, self.root)
        with mock.patch.dict(subprocess_manager.WORKER_MODULES, {"deaf": "deaf_worker"}):
            result = spawn("deaf", {"text": "x" * 4_000_000}, timeout=scaled(60))
        self.assertIsNone(result.error)
        self.assertEqual(result.output, "deaf")

    def test_the_child_imports_through_the_parents_sys_path(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        with mock.patch.dict(os.environ, env, clear=True):
            result = spawn("stub", {"mode": "echo"})
        self.assertIsNone(result.error)
        # The stub itself lives only on this process's sys.path, not on any
        # path the child would have found on its own.
        self.assertIn(os.path.dirname(os.path.abspath(stub_worker.__file__)),
                      result.output["sys_path"])

    def test_a_module_in_the_working_directory_cannot_shadow_the_workers_imports(self):
        for name in ("json.py", "corvane.py"):
            with open(os.path.join(self.root, name), "w") as f:
                f.write("raise SystemExit('shadowed')\n")
        result = spawn("file_edit", {"action": "list", "path": "."})
        self.assertIsNone(result.error)
        self.assertEqual(sorted(e["name"] for e in result.output["entries"]),
                         ["corvane.py", "json.py"])

    def test_concurrent_tasks_each_get_their_own_process_and_answer(self):
        async def many():
            manager = SubprocessManager()
            tasks = [SubprocessTask(worker_type="stub", command={"mode": "echo", "i": i},
                                    timeout=30.0) for i in range(5)]
            return await asyncio.gather(*(manager.spawn(t) for t in tasks))
        results = asyncio.run(many())
        self.assertEqual([r.output["command"]["i"] for r in results], list(range(5)))
        self.assertEqual(len({r.output["pid"] for r in results}), 5)


class TestErrorResults(InScratch):
    def test_unknown_worker_type(self):
        for worker_type in ("nope", "", "File_Edit", None, 3, ("file_edit",), ["file_edit"]):
            with self.subTest(worker_type=worker_type):
                with mock.patch.object(subprocess_manager, "_fork_server") as start:
                    result = spawn(worker_type, {"action": "read", "path": "x"})
                start.assert_not_called()
                self.assertEqual(result.error,
                                 f"Unknown worker type {worker_type!r} (known: file_edit, stub)")
                self.assertIsNone(result.output)

    def test_a_command_that_cannot_be_json_is_refused_before_any_process(self):
        circular = {}
        circular["self"] = circular
        cases = [
            ({"action": "read", "path": {"a", "set"}}, "not JSON serializable"),
            ({"action": "read", "path": object()}, "not JSON serializable"),
            ({"action": "read", "start_line": float("nan")}, "Out of range float"),
            ({"action": "read", "start_line": float("inf")}, "Out of range float"),
            ({(1, 2): "tuple key"}, "keys must be str"),
            (circular, "Circular reference"),
            (b"bytes", "not JSON serializable"),
        ]
        for command, expected in cases:
            with self.subTest(expected=expected):
                with mock.patch.object(subprocess_manager, "_fork_server") as start:
                    result = spawn("file_edit", command)
                start.assert_not_called()
                self.assertTrue(result.error.startswith(
                    "Worker 'file_edit': the command cannot be sent as JSON: "), result.error)
                self.assertIn(expected, result.error)

    def test_an_invalid_timeout(self):
        for timeout in (0, -1, float("nan"), "30", True, [30]):
            with self.subTest(timeout=timeout):
                result = spawn("stub", {"mode": "echo"}, timeout=timeout)
                self.assertIn("timeout must be a positive number", result.error)

    def test_no_timeout_at_all(self):
        result = spawn("stub", {"mode": "echo"}, timeout=None)
        self.assertIsNone(result.error)

    def test_workers_that_break(self):
        cases = [
            ({"mode": "crash"}, "Worker 'stub' exited with code 1; stderr: ",
             ["stub worker: about to crash", "RuntimeError: stub worker crashed on purpose"]),
            ({"mode": "exit", "code": 3}, "Worker 'stub' exited with code 3", []),
            ({"mode": "kill_self"}, "Worker 'stub' was killed by signal SIGKILL", []),
            ({"mode": "garbage"}, "Worker 'stub' did not answer with the expected JSON object",
             ["'this is not JSON at all'"]),
            ({"mode": "silent"}, "did not answer with the expected JSON object", ["wrote ''"]),
            ({"mode": "raw", "text": "[1, 2]"}, "did not answer with the expected JSON", []),
            ({"mode": "raw", "text": '{"error": null}'}, "did not answer with the expected JSON",
             []),
            ({"mode": "raw", "text": '{"output": 1}'}, "did not answer with the expected JSON",
             []),
            ({"mode": "raw", "text": '{"error": 5, "output": null}'},
             "did not answer with the expected JSON", []),
            ({"mode": "raw", "text": '{"error": null, "output": 1}{"error": null, "output": 2}'},
             "did not answer with the expected JSON", []),
        ]
        for command, expected, also in cases:
            with self.subTest(command=command):
                result = spawn("stub", command)
                self.assertIsInstance(result.error, str)
                self.assertIn(expected, result.error)
                for text in also:
                    self.assertIn(text, result.error)
                self.assertIsNone(result.output)

    def test_an_empty_error_text_still_reads_as_an_error(self):
        result = spawn("stub", {"mode": "raw", "text": '{"error": "", "output": 1}'})
        self.assertEqual(result.error, "Worker 'stub' reported an error without a text")

    def test_only_the_tail_of_a_long_stderr_is_kept(self):
        with mock.patch.object(subprocess_manager, "STDERR_TAIL_CHARS", 30):
            result = spawn("stub", {"mode": "crash"})
        self.assertTrue(result.error.endswith("; stderr: ...stub worker crashed on purpose"),
                        result.error)
        self.assertNotIn("about to crash", result.error)


class TestTimeoutAndCancel(InScratch):
    def test_a_worker_past_its_timeout_is_killed(self):
        pid_file = os.path.join(self.root, "pid")
        started = time.monotonic()
        result = spawn("stub", {"mode": "sleep", "seconds": 3600, "pid_file": pid_file},
                       timeout=1.5)
        elapsed = time.monotonic() - started
        self.assertEqual(result.error, "Worker 'stub' timed out after 1.5s and was killed")
        self.assertIsNone(result.output)
        self.assertGreaterEqual(elapsed, 1.5)
        # Not left to sleep its hour.
        self.assertLess(elapsed, scaled(15))
        with open(pid_file) as f:
            pid = int(f.read())
        # Reaped, not merely signalled: no zombie is left with that pid.
        self.assertFalse(process_exists(pid))

    def test_a_worker_within_its_timeout_answers(self):
        result = spawn("stub", {"mode": "sleep", "seconds": 0.2,
                                "pid_file": os.path.join(self.root, "pid")}, timeout=scaled(20))
        self.assertIsNone(result.error)
        self.assertEqual(result.output, "woke up")

    def test_cancelling_the_spawn_kills_the_worker(self):
        pid_file = os.path.join(self.root, "pid")

        async def cancel_midway():
            task = asyncio.ensure_future(SubprocessManager().spawn(SubprocessTask(
                worker_type="stub", command={"mode": "sleep", "seconds": 60,
                                             "pid_file": pid_file}, timeout=None)))
            for _ in range(200):
                if os.path.exists(pid_file) and os.path.getsize(pid_file):
                    break
                await asyncio.sleep(0.05)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        asyncio.run(cancel_midway())
        with open(pid_file) as f:
            self.assertFalse(process_exists(int(f.read())))


WORKSPACE_KEYS = ["CORVANE_WORKSPACE", "CORVANE_TASK_TIMEOUT"]


class TestWorkspaceAndEnvironment(InScratch):
    def echo(self, manager, timeout=30.0, env_keys=WORKSPACE_KEYS):
        result = spawn("stub", {"mode": "echo", "env_keys": env_keys}, timeout=timeout,
                       manager=manager)
        self.assertIsNone(result.error)
        return result.output

    def test_the_workspace_is_the_argument_else_the_environment_else_the_current_folder(self):
        for name in ("given", "from_env", "elsewhere"):
            os.mkdir(self.path(name))
        given, from_env = self.path("given"), self.path("from_env")
        cases = [
            ("argument over environment", {"workspace": given}, from_env, given),
            ("relative argument, from the current folder", {"workspace": "given"}, from_env,
             given),
            ("path-like argument", {"workspace": __import__("pathlib").Path(given)}, None, given),
            ("bytes argument", {"workspace": os.fsencode(given)}, None, given),
            ("environment", {}, from_env, from_env),
            ("empty environment variable", {}, "", self.root),
            ("nothing set", {}, None, self.root),
        ]
        for label, kwargs, env_value, expected in cases:
            with self.subTest(label):
                env = {k: v for k, v in os.environ.items() if k != "CORVANE_WORKSPACE"}
                if env_value is not None:
                    env["CORVANE_WORKSPACE"] = env_value
                with mock.patch.dict(os.environ, env, clear=True):
                    manager = SubprocessManager(**kwargs)
                # Taken when the manager is made: neither a later change of
                # folder nor of the environment moves it.
                os.chdir(self.path("elsewhere"))
                try:
                    with mock.patch.dict(os.environ, {"CORVANE_WORKSPACE": "/nowhere"}):
                        output = self.echo(manager)
                finally:
                    os.chdir(self.root)
                self.assertEqual(manager.workspace, expected)
                self.assertEqual(output["cwd"], expected)
                self.assertEqual(output["env"]["CORVANE_WORKSPACE"], expected)

    def test_the_worker_is_told_its_timeout(self):
        manager = SubprocessManager()
        # A fraction of a second beyond what an echo may take here.
        fraction = scaled(1.0) + 0.5
        for timeout, expected in ((fraction, repr(fraction)), (30, "30.0"), (30.0, "30.0"),
                                  (None, "")):
            with self.subTest(timeout=timeout):
                output = self.echo(manager, timeout=timeout)
                self.assertEqual(output["env"]["CORVANE_TASK_TIMEOUT"], expected)

    def test_a_file_edit_worker_works_in_the_managers_workspace(self):
        os.mkdir(self.path("ws"))
        manager = SubprocessManager(workspace=self.path("ws"))
        result = spawn("file_edit", {"action": "write", "path": "a.txt", "content": "x"},
                       manager=manager)
        self.assertIsNone(result.error)
        with open(self.path(os.path.join("ws", "a.txt"))) as f:
            self.assertEqual(f.read(), "x")
        self.assertFalse(os.path.exists(self.path("a.txt")))

    def test_each_worker_gets_the_environment_as_it_is_at_its_spawn(self):
        manager = SubprocessManager()
        keys = ["STUB_GONE", "STUB_CHANGED", "STUB_ADDED"]
        # A variable that the interpreter's start could depend on (every
        # PYTHON* one) gives a fork server of its own, started under the
        # environment of that moment.
        marker = f"manager-test-{os.getpid()}-{time.monotonic_ns()}"
        with mock.patch.dict(os.environ, {"PYTHONCORVANETEST": marker,
                                          "STUB_GONE": "here", "STUB_CHANGED": "old"}):
            first = self.echo(manager, env_keys=keys)
            self.assertEqual(first["env"], {"STUB_GONE": "here", "STUB_CHANGED": "old",
                                            "STUB_ADDED": None})
            del os.environ["STUB_GONE"]
            os.environ["STUB_CHANGED"] = "new ☃"
            os.environ["STUB_ADDED"] = "a=b=c"
            second = self.echo(manager, env_keys=keys)
            self.assertEqual(second["env"], {"STUB_GONE": None, "STUB_CHANGED": "new ☃",
                                             "STUB_ADDED": "a=b=c"})
            # The same server forked both: the changes travelled with the task.
            self.assertEqual(second["ppid"], first["ppid"])
            os.environ["PYTHONCORVANETEST"] = marker + "-2"
            third = self.echo(manager, env_keys=keys)
        self.assertNotEqual(third["ppid"], first["ppid"])
        self.assertEqual(third["env"]["STUB_ADDED"], "a=b=c")

    def test_a_workspace_that_is_missing_or_a_file_is_the_workers_own_error(self):
        with open(self.path("a_file"), "w") as f:
            f.write("not a folder\n")
        managers = {}
        for name, reason in (("missing", "No such file or directory"),
                             ("a_file", "Not a directory")):
            with self.subTest(name):
                workspace = self.path(name)
                manager = managers[name] = SubprocessManager(workspace=workspace)
                result = spawn("file_edit", {"action": "read", "path": "s.txt"},
                               manager=manager)
                self.assertEqual(result.error,
                                 f"The workspace cannot be used: {workspace} ({reason})")
                self.assertIsNone(result.output)
                self.assertEqual(result.returncode, 0)
                # Any worker runs then, in "/", and is told the workspace.
                output = self.echo(manager)
                self.assertEqual(output["cwd"], "/")
                self.assertEqual(output["env"]["CORVANE_WORKSPACE"], workspace)

        # A workspace that appears later serves the same manager from then on.
        os.mkdir(self.path("missing"))
        with open(self.path(os.path.join("missing", "s.txt")), "w") as f:
            f.write("here now\n")
        result = spawn("file_edit", {"action": "read", "path": "s.txt"},
                       manager=managers["missing"])
        self.assertIsNone(result.error)
        self.assertEqual(result.output["content"], "here now\n")
        self.assertEqual(self.echo(managers["missing"])["cwd"], self.path("missing"))

    def test_bad_arguments_to_the_manager(self):
        cases = [
            ({"workspace": ""}, ValueError, "workspace must not be empty"),
            ({"workspace": "a\0b"}, ValueError, "NUL"),
            ({"workspace": 3}, TypeError, ""),
            ({"max_workers": 0}, ValueError, "max_workers must be 1 or more, not 0"),
            ({"max_workers": -2}, ValueError, "max_workers must be 1 or more"),
            ({"max_workers": 2.0}, TypeError, "max_workers must be an int, not float"),
            ({"max_workers": True}, TypeError, "max_workers must be an int, not bool"),
        ]
        for kwargs, exc_type, text in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(exc_type) as caught:
                    SubprocessManager(**kwargs)
                self.assertIn(text, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
