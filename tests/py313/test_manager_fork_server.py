"""The fork server behind the subprocess manager: replaced when it dies, gone
when the agent is, and invisible to the workers it forks.

A worker's parent is its fork server, so the stub's "ppid" names the server.
"""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import unittest
from unittest import mock

from corvane.core import subprocess_manager
from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from manager_support import (InScratch, await_until, parent_of, process_running, read_pid,
                             spawn, wait_until)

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
                    self.assertEqual(agent.wait(timeout=60),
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
