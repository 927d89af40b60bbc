"""The subprocess manager's cap: no more workers at once than it allows, the
others waiting their turn in order, without their timeout running, and
without running short of file descriptors."""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import unittest

from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from manager_support import InScratch, await_until, process_running, read_pid, spawn
from patience import scaled


def sleep_task(pid_file, seconds, timeout=None, **extra):
    return SubprocessTask("stub", dict({"mode": "sleep", "seconds": seconds,
                                        "pid_file": pid_file}, **extra), timeout=timeout)


class TestCap(InScratch):
    def test_no_more_workers_run_at_once_than_the_cap(self):
        for cap in (1, 3):
            with self.subTest(cap=cap):
                manager = SubprocessManager(max_workers=cap)
                self.assertEqual(manager.max_workers, cap)
                pid_files = [self.path(f"cap{cap}-{i}") for i in range(3 * cap + 1)]
                most = 0

                async def watch(done):
                    nonlocal most
                    while not done.is_set():
                        pids = [read_pid(p) for p in pid_files]
                        most = max(most, sum(1 for pid in pids if pid and process_running(pid)))
                        await asyncio.sleep(0.002)

                async def run_all():
                    done = asyncio.Event()
                    watcher = asyncio.ensure_future(watch(done))
                    results = await asyncio.gather(*(manager.spawn(sleep_task(p, 0.3))
                                                     for p in pid_files))
                    done.set()
                    await watcher
                    return results

                results = asyncio.run(run_all())
                self.assertEqual([r.output for r in results], ["woke up"] * len(pid_files))
                # Reached, and never passed.
                self.assertEqual(most, cap)

    def test_a_slot_is_free_again_only_once_its_worker_is_reaped(self):
        # The answer comes back while the worker is still exiting; the next
        # task must not start until the server has reaped it.
        manager = SubprocessManager(max_workers=1)

        async def one_after_another():
            seen = []
            previous = None
            for _ in range(30):
                result = await manager.spawn(SubprocessTask(
                    "stub", {"mode": "echo", "pids": [previous] if previous else []}))
                self.assertIsNone(result.error)
                seen.extend(result.output["exists"])
                previous = result.output["pid"]
            return seen

        self.assertEqual(asyncio.run(one_after_another()), [False] * 29)

    def test_a_loop_that_ends_before_its_worker_is_reaped_loses_nothing(self):
        manager = SubprocessManager(max_workers=1)
        before = len(os.listdir("/proc/self/fd"))
        for i in range(40):
            # asyncio.run closes its loop as soon as the answer is in; a slot
            # lost with it would keep the next spawn waiting.
            result = asyncio.run(asyncio.wait_for(manager.spawn(SubprocessTask(
                "stub", {"mode": "echo", "i": i})), 30))
            self.assertEqual(result.output["command"]["i"], i)
        gc.collect()
        self.assertLessEqual(len(os.listdir("/proc/self/fd")), before + 1)

    def test_the_default_cap_is_twice_the_cpus(self):
        import resource
        cpus = len(os.sched_getaffinity(0))
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < 64 * cpus:
            self.skipTest("the open-file limit lowers the default here")
        self.assertEqual(SubprocessManager().max_workers, 2 * cpus)

    def test_waiting_tasks_start_in_the_order_they_came(self):
        manager = SubprocessManager(max_workers=1)
        log = self.path("log")

        async def in_order():
            # The first goes on only once the cancel below has found the
            # fourth still waiting, however slow the machine.
            go = {"go_file": self.path("go")}
            tasks = [asyncio.ensure_future(manager.spawn(sleep_task(
                self.path(f"pid{i}"), 0.05, log=log, tag=i, **(go if i == 0 else {}))))
                for i in range(8)]
            await await_until(lambda: read_pid(self.path("pid0")), what="the first start")
            # One that gives up while waiting neither starts nor holds up the rest.
            tasks[3].cancel()
            await asyncio.sleep(0)
            with open(go["go_file"], "w"):
                pass
            return await asyncio.gather(*tasks, return_exceptions=True)

        results = asyncio.run(in_order())
        self.assertIsInstance(results[3], asyncio.CancelledError)
        self.assertEqual([r.output for i, r in enumerate(results) if i != 3], ["woke up"] * 7)
        with open(log) as f:
            self.assertEqual(f.read().split(), ["0", "1", "2", "4", "5", "6", "7"])
        # The slot of the cancelled one was not lost.
        self.assertEqual(spawn("stub", {"mode": "echo"}, manager=manager).error, None)

    def test_time_spent_waiting_does_not_count_against_the_timeout(self):
        manager = SubprocessManager(max_workers=1)

        async def queued():
            started = time.monotonic()

            async def timed(task):
                result = await manager.spawn(task)
                return result, time.monotonic() - started

            # The second waits longer than its own timeout for its turn.
            return await asyncio.gather(
                timed(sleep_task(self.path("first"), ahead)),
                timed(SubprocessTask("stub", {"mode": "echo"}, timeout=own)),
                timed(sleep_task(self.path("third"), 3600, timeout=1.0)))

        # Its own timeout is only a bound on an echo; scaled for a loaded machine.
        own = scaled(1.0)
        ahead = own + 0.5
        (first, _), (second, waited), (third, total) = asyncio.run(queued())
        self.assertEqual(first.output, "woke up")
        self.assertIsNone(second.error)
        self.assertGreaterEqual(waited, ahead)
        self.assertEqual(third.error, "Worker 'stub' timed out after 1s and was killed")
        self.assertGreaterEqual(total, ahead + 1.0)

    def test_one_manager_serves_loops_in_several_threads(self):
        manager = SubprocessManager(max_workers=2)
        results = {}

        def one_loop(n):
            async def many():
                return await asyncio.gather(*(manager.spawn(SubprocessTask(
                    "stub", {"mode": "echo", "i": [n, i]})) for i in range(10)))
            results[n] = asyncio.run(many())

        threads = [threading.Thread(target=one_loop, args=(n,)) for n in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        for n in range(3):
            self.assertEqual([r.output["command"]["i"] for r in results[n]],
                             [[n, i] for i in range(10)])
        # And from a fresh loop afterwards, every slot is back.
        self.assertEqual(spawn("stub", {"mode": "echo"}, manager=manager).error, None)


MANY_READS = textwrap.dedent("""
    import asyncio, json, os, resource, sys
    from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask

    limit, count, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

    async def main():
        manager = SubprocessManager(workspace=folder)
        tasks = [SubprocessTask("file_edit", {"action": "read", "path": f"f{i % 50}.txt"})
                 for i in range(count)]
        results = await asyncio.gather(*(manager.spawn(t) for t in tasks))
        print(json.dumps({"max_workers": manager.max_workers,
                          "errors": sorted({r.error for r in results if r.error}),
                          "contents": [r.output["content"] if not r.error else None
                                       for r in results]}))

    asyncio.run(main())
""")


class TestOpenFileLimit(InScratch):
    def test_a_thousand_concurrent_reads_under_a_low_open_file_limit(self):
        for i in range(50):
            with open(self.path(f"f{i}.txt"), "w") as f:
                f.write(f"file {i}\n")
        for limit in (1024, 256):
            with self.subTest(limit=limit):
                done = subprocess.run(
                    [sys.executable, "-c", MANY_READS, str(limit), "1000", self.root],
                    capture_output=True, text=True, timeout=scaled(300),
                    env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
                self.assertEqual(done.returncode, 0, done.stderr)
                report = json.loads(done.stdout)
                self.assertEqual(report["errors"], [])
                self.assertEqual(report["contents"],
                                 [f"file {i % 50}\n" for i in range(1000)])
                self.assertLessEqual(report["max_workers"], limit // 16)


if __name__ == "__main__":
    unittest.main()
