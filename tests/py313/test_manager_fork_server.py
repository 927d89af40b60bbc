"""The fork server behind the subprocess manager: replaced when it dies, gone
when the agent is, and invisible to the workers it forks.

A worker's parent is its fork server, so the stub's "ppid" names the server.
"""

import asyncio
import os
import signal
import socket
import subprocess
import sys
import textwrap
import unittest
from unittest import mock

from corvane.core import subprocess_manager
from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from manager_support import (InScratch, await_until, parent_of, pipes_of, process_running,
                             read_pid, spawn, wait_until)
from patience import scaled

LOST = "Worker 'stub' was lost: its fork server died while it ran"


def echo(manager, **extra):
    result = spawn("stub", dict({"mode": "echo"}, **extra), manager=manager)
    if result.error:
        raise AssertionError(result.error)
    return result.output


class TestServerDeath(InScratch):
    def test_a_server_killed_between_tasks_is_replaced_at_the_next(self):
        manager = SubprocessManager()
        # Killed and already gone; or killed just before the next request,
        # which may then reach it while it dies.
        for wait_for_it in (True, False):
            with self.subTest(wait_for_it=wait_for_it):
                server = echo(manager)["ppid"]
                os.kill(server, signal.SIGKILL)
                if wait_for_it:
                    wait_until(lambda: not process_running(server), what="the server's death")
                after = echo(manager)
                self.assertNotEqual(after["ppid"], server)
                self.assertEqual(echo(manager)["ppid"], after["ppid"])

    def test_a_server_killed_during_a_task_fails_it_and_the_next_task_works(self):
        manager = SubprocessManager()
        pid_file = self.path("pid")

        async def kill_the_server_midway():
            task = asyncio.ensure_future(manager.spawn(SubprocessTask(
                worker_type="stub", command={"mode": "sleep", "seconds": 60,
                                             "pid_file": pid_file}, timeout=None)))
            await await_until(lambda: read_pid(pid_file), what="the worker's start")
            worker = read_pid(pid_file)
            server = parent_of(worker)
            os.kill(server, signal.SIGKILL)
            return await task, worker, server

        result, worker, server = asyncio.run(kill_the_server_midway())
        self.assertEqual(result.error, LOST)
        self.assertIsNone(result.output)
        # The worker died with its server.
        wait_until(lambda: not process_running(worker), what="the orphaned worker's death")
        self.assertNotEqual(echo(manager)["ppid"], server)

    def test_tasks_that_break_leave_the_server_and_the_other_tasks_alone(self):
        manager = SubprocessManager(max_workers=8)
        server = echo(manager)["ppid"]
        cases = [
            ({"mode": "crash"}, "Worker 'stub' exited with code 1; stderr: "),
            ({"mode": "kill_self"}, "Worker 'stub' was killed by signal SIGKILL"),
            ({"mode": "exit", "code": 7}, "Worker 'stub' exited with code 7"),
            ({"mode": "garbage"}, "Worker 'stub' did not answer with the expected JSON object"),
            ({"mode": "sleep", "seconds": 60, "pid_file": self.path("pid")},
             "Worker 'stub' timed out after 1s and was killed"),
        ]

        async def together():
            tasks = [SubprocessTask("stub", command, timeout=1.0) for command, _ in cases]
            tasks += [SubprocessTask("stub", {"mode": "echo", "i": i}) for i in range(4)]
            return await asyncio.gather(*(manager.spawn(t) for t in tasks))

        results = asyncio.run(together())
        for (command, expected), result in zip(cases, results):
            with self.subTest(mode=command["mode"]):
                self.assertTrue(result.error.startswith(expected), result.error)
        self.assertEqual([r.output["command"]["i"] for r in results[len(cases):]],
                         list(range(4)))
        self.assertEqual({r.output["ppid"] for r in results[len(cases):]}, {server})
        self.assertEqual(echo(manager)["ppid"], server)


class TestStuckServer(InScratch):
    """A fork server that stops answering (here: stopped by SIGSTOP) holds no
    task past its bounds: it is killed, and the next task gets a new one."""

    def setUp(self):
        super().setUp()
        # Long enough for a new server to start and take a task on a loaded
        # machine: the replacements below are given no longer.
        self.send_timeout = scaled(4.0)
        for name, seconds in (("KILL_TIMEOUT", 1.0), ("REQUEST_SEND_TIMEOUT", self.send_timeout)):
            bound = mock.patch.object(subprocess_manager, name, seconds)
            bound.start()
            self.addCleanup(bound.stop)

    def stop_the_server(self, manager):
        """Starts the server, stops it, and returns its pid."""
        pid = echo(manager)["ppid"]
        stopped = subprocess_manager._server
        self.assertEqual(stopped.pid, pid)
        # Whatever the test comes to, the stopped server does not outlive it.
        self.addCleanup(subprocess_manager._kill_stuck, stopped)
        os.kill(pid, signal.SIGSTOP)
        return pid

    def run_bounded(self, server, *coroutines):
        """The coroutines' results; fails if any is still waiting after a
        minute or so (then the server is killed, which lets them go)."""
        bound = scaled(60)

        async def bounded():
            tasks = [asyncio.ensure_future(c) for c in coroutines]
            _, pending = await asyncio.wait(tasks, timeout=bound)
            if pending:
                os.kill(server, signal.SIGKILL)
                await asyncio.wait(pending, timeout=bound)
            return [t.result() if t.done() else None for t in tasks], len(pending)

        results, pending = asyncio.run(bounded())
        self.assertEqual(pending, 0, f"tasks still waiting on the stopped server after {bound:g}s")
        return results

    def assert_replaced(self, server, *managers):
        wait_until(lambda: not process_running(server), what="the stuck server's death")
        for manager in managers:
            self.assertNotIn(echo(manager)["ppid"], (server, None))

    def test_tasks_past_their_timeout_on_a_stopped_server_get_an_error(self):
        manager, other = SubprocessManager(max_workers=2), SubprocessManager()
        server = self.stop_the_server(manager)
        results = self.run_bounded(server, *(m.spawn(SubprocessTask(
            "stub", {"mode": "echo"}, timeout=2.0)) for m in (manager, manager, other)))
        errors = [r.error for r in results]
        stuck = ("Worker 'stub' timed out after 2s; its fork server did not carry out "
                 "the kill within 1s and was killed")
        # The first to give up kills the server; the others may see it die first.
        died = "Worker 'stub' timed out after 2s; its fork server died before it carried out the kill"
        self.assertIn(stuck, errors)
        self.assertLessEqual(set(errors), {stuck, died})
        self.assertEqual([r.output for r in results], [None] * 3)
        self.assert_replaced(server, manager, other)
        # Both of the manager's slots are free again.
        self.assertEqual([r.error for r in self.run_bounded(server, *(manager.spawn(
            SubprocessTask("stub", {"mode": "echo"})) for _ in range(2)))], [None, None])

    def test_a_task_without_a_timeout_is_not_held_by_a_stopped_server(self):
        manager = SubprocessManager(max_workers=1)
        server = self.stop_the_server(manager)
        [result] = self.run_bounded(server, manager.spawn(SubprocessTask(
            "stub", {"mode": "echo"}, timeout=None)))
        self.assertEqual(result.error, "Worker 'stub' was lost: its fork server did not take "
                         f"the task within {self.send_timeout:g}s and was killed")
        self.assert_replaced(server, manager)

    def test_a_slot_is_not_held_by_a_server_stopped_before_it_reaps(self):
        manager = SubprocessManager(max_workers=1)
        pid_file, go_file = self.path("pid"), self.path("go")
        server = echo(manager)["ppid"]
        stopped = subprocess_manager._server
        self.addCleanup(subprocess_manager._kill_stuck, stopped)

        async def answered_then_next():
            sleeper = asyncio.ensure_future(manager.spawn(SubprocessTask(
                "stub", {"mode": "sleep", "pid_file": pid_file, "go_file": go_file},
                timeout=None)))
            await await_until(lambda: read_pid(pid_file), what="the worker's start")
            # The server closes its copies of the worker's pipes just after
            # the hand-over; stopped before that, it would keep the answer
            # from ever being seen as complete.
            worker = read_pid(pid_file)
            await await_until(lambda: not pipes_of(server) & pipes_of(worker),
                              what="the server letting go of the worker's pipes")
            # The worker has its task; it answers, but is never reaped.
            os.kill(server, signal.SIGSTOP)
            with open(go_file, "w"):
                pass
            answered = await sleeper
            # In the same loop: the slot is given back when the server is
            # taken for stuck, not when the loop is dropped.
            after = await manager.spawn(SubprocessTask("stub", {"mode": "echo"},
                                                       timeout=None))
            return answered, after

        [(answered, after)] = self.run_bounded(server, answered_then_next())
        self.assertEqual(answered.output, "woke up")
        self.assertIsNone(after.error)
        self.assertNotEqual(after.output["ppid"], server)
        wait_until(lambda: not process_running(server), what="the stuck server's death")

    def test_a_task_waits_no_longer_than_its_timeout_to_send_its_request(self):
        manager = SubprocessManager(max_workers=10)
        server = self.stop_the_server(manager)
        # A send buffer that a few requests fill.
        subprocess_manager._server.control.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1)
        with mock.patch.object(subprocess_manager, "REQUEST_SEND_TIMEOUT", 600.0):
            results = self.run_bounded(server, *(manager.spawn(SubprocessTask(
                "stub", {"mode": "echo"}, timeout=1.0)) for _ in range(10)))
        errors = {r.error for r in results}
        self.assertIn("Worker 'stub' timed out after 1s: its fork server did not take the task",
                      errors)
        self.assert_replaced(server, manager)


class TestWhatAWorkerInherits(InScratch):
    def test_the_server_keeps_no_folder_busy(self):
        # Started from the scratch folder (a new PYTHON* variable makes it
        # start a new server), it has left it: the folder can go.
        with mock.patch.dict(os.environ, {"PYTHONCORVANETEST": self.root}):
            server = echo(SubprocessManager())["ppid"]
        self.assertEqual(os.readlink(f"/proc/{server}/cwd"), "/")

    def test_a_worker_holds_only_its_own_pipes_and_status_socket(self):
        manager = SubprocessManager(max_workers=8)

        async def beside_sleepers():
            # Sleepers keep their status sockets open in the server while the
            # echoes are forked.
            sleepers = [asyncio.ensure_future(manager.spawn(SubprocessTask(
                "stub", {"mode": "sleep", "seconds": 60, "pid_file": self.path(f"pid{i}")},
                timeout=None))) for i in range(3)]
            await await_until(lambda: all(read_pid(self.path(f"pid{i}")) for i in range(3)),
                              what="the sleepers' start")
            echoes = await asyncio.gather(*(manager.spawn(SubprocessTask(
                "stub", {"mode": "echo", "list_fds": True})) for _ in range(3)))
            for sleeper in sleepers:
                sleeper.cancel()
            await asyncio.gather(*sleepers, return_exceptions=True)
            return echoes

        for result in asyncio.run(beside_sleepers()):
            self.assertIsNone(result.error)
            fds = result.output["fds"]
            self.assertEqual(fds[:3], [[0, "fifo", False], [1, "fifo", False],
                                       [2, "fifo", False]])
            # Beside them only the task's own status socket, which a program
            # the worker runs does not inherit.
            self.assertEqual([kind_and_cloexec for _, *kind_and_cloexec in fds[3:]],
                             [["socket", True]])

    def test_ctrl_c_reaches_a_worker_as_it_would_a_fresh_interpreter(self):
        # The server itself ignores SIGINT; its children must not inherit that.
        with open(self.path("sigint_worker.py"), "w") as f:
            f.write(textwrap.dedent("""
                import os, signal, time
                def main():
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(5)
            """))
        sys.path.insert(0, self.root)
        self.addCleanup(sys.path.remove, self.root)
        with mock.patch.dict(subprocess_manager.WORKER_MODULES, {"sigint": "sigint_worker"}):
            result = spawn("sigint", {})
        self.assertEqual(result.error, "Worker 'sigint' was killed by signal SIGINT")


AGENT = textwrap.dedent("""
    import asyncio, sys
    from corvane.core import subprocess_manager
    from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
    subprocess_manager.WORKER_MODULES["stub"] = "stub_worker"

    async def main():
        manager = SubprocessManager()
        first = await manager.spawn(SubprocessTask("stub", {"mode": "echo"}))
        print(first.output["ppid"], flush=True)
        if sys.argv[1] == "sleep":
            await manager.spawn(SubprocessTask(
                "stub", {"mode": "sleep", "seconds": 60, "pid_file": sys.argv[2]}, timeout=None))

    asyncio.run(main())
""")


class TestServerLifetime(InScratch):
    def test_a_forked_agent_starts_its_own_server(self):
        manager = SubprocessManager()
        server = echo(manager)["ppid"]
        report = self.path("child")
        pid = os.fork()
        if pid == 0:
            try:
                with open(report, "w") as f:
                    f.write(str(echo(manager)["ppid"]))
            finally:
                os._exit(0)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        with open(report) as f:
            self.assertNotIn(int(f.read()), (server, os.getpid()))
        self.assertEqual(echo(manager)["ppid"], server)

    def test_the_server_ends_with_the_agent(self):
        for how in ("agent exits", "agent killed mid-task"):
            with self.subTest(how):
                pid_file = self.path("pid")
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                agent = subprocess.Popen(
                    [sys.executable, "-c", AGENT, "sleep" if "killed" in how else "done",
                     pid_file],
                    stdout=subprocess.PIPE, text=True, env=dict(
                        os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
                try:
                    server = int(agent.stdout.readline())
                    worker = None
                    if "killed" in how:
                        wait_until(lambda: read_pid(pid_file), what="the worker's start")
                        worker = read_pid(pid_file)
                        self.assertEqual(parent_of(worker), server)
                        agent.kill()
                    self.assertEqual(agent.wait(timeout=scaled(60)),
                                     -signal.SIGKILL if worker else 0)
                finally:
                    if agent.poll() is None:
                        agent.kill()
                        agent.wait()
                    agent.stdout.close()
                wait_until(lambda: not process_running(server), what="the server's exit")
                if worker is not None:
                    wait_until(lambda: not process_running(worker), what="the worker's death")


if __name__ == "__main__":
    unittest.main()
