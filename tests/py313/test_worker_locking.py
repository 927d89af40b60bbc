"""No lost update and no debris: concurrent "file_edit" workers (separate
processes) on one file serialise on the folder lock, a reader never sees a
half-written file, and temporary files never outlive a failure or, once stale,
the next write in their folder."""

import errno
import fcntl
import os
import signal
import subprocess
import threading
import time
import unittest
from unittest import mock

from corvane.workers import file_edit
from file_edit_driver import Fenced, finish, run_many, snapshot, start

COUNT = 50


class WorkerProcesses(Fenced):
    def env(self, **extra):
        env = dict(os.environ, **{file_edit.WORKSPACE_ENV: self.ws})
        env.pop(file_edit.TEST_PAUSE_ENV, None)
        env.update(extra)
        return env


class TestConcurrentWorkers(WorkerProcesses):
    def test_concurrent_edits_of_different_lines_all_land(self):
        self.make("lines.txt", "".join(f"line {i:02d}\n" for i in range(COUNT)))
        commands = [{"action": "edit", "path": "lines.txt",
                     "edits": [{"find": f"line {i:02d}\n", "replace": f"LINE {i:02d}\n"}]}
                    for i in range(COUNT)]
        answers = run_many(commands, cwd=self.top, env=self.env())
        self.assertEqual([a["error"] for a in answers], [None] * COUNT)
        self.assertEqual(self.content("lines.txt").decode(),
                         "".join(f"LINE {i:02d}\n" for i in range(COUNT)))

    def test_concurrent_appends_all_land(self):
        self.make("log.txt", "start\n")
        commands = [{"action": "append", "path": "log.txt", "content": f"entry {i:02d}\n"}
                    for i in range(COUNT)]
        answers = run_many(commands, cwd=self.top, env=self.env())
        self.assertEqual([a["error"] for a in answers], [None] * COUNT)
        lines = self.content("log.txt").decode().splitlines()
        self.assertEqual(lines[0], "start")
        self.assertEqual(sorted(lines[1:]), [f"entry {i:02d}" for i in range(COUNT)])
        # Each append saw the one before it: the sizes they report are all different.
        self.assertEqual(len({a["output"]["size"] for a in answers}), COUNT)

    def test_concurrent_appends_to_a_new_file_all_land(self):
        commands = [{"action": "append", "path": "new/log.txt", "content": f"{i}\n"}
                    for i in range(COUNT)]
        answers = run_many(commands, cwd=self.top, env=self.env())
        self.assertEqual(sum(a["output"]["created"] for a in answers), 1)
        self.assertEqual(sorted(self.content("new/log.txt").decode().split()),
                         sorted(str(i) for i in range(COUNT)))

    def test_a_held_lock_makes_the_next_edit_wait_until_its_holder_is_killed(self):
        self.make("f.txt", "one\ntwo\n")
        self.make("other/g.txt", "three\n")
        holder = start({"action": "edit", "path": "f.txt",
                        "edits": [{"find": "one", "replace": "1"}]},
                       cwd=self.top, env=self.env(**{file_edit.TEST_PAUSE_ENV: "locked"}),
                       stderr=subprocess.PIPE)
        try:
            self.assertEqual(holder.stderr.readline(), b"file_edit paused: locked\n")
            waiter = start({"action": "edit", "path": "f.txt",
                            "edits": [{"find": "two", "replace": "2"}]},
                           cwd=self.top, env=self.env())
            # Another folder is not held up.
            self.assertIsNone(finish(start({"action": "edit", "path": "other/g.txt",
                                            "edits": [{"find": "three", "replace": "3"}]},
                                           cwd=self.top, env=self.env()))["error"])
            time.sleep(0.3)
            self.assertIsNone(waiter.poll(), "the second edit did not wait for the lock")
            self.assertEqual(self.content("f.txt"), b"one\ntwo\n")
        finally:
            holder.send_signal(signal.SIGKILL)
            holder.wait()
            holder.stderr.close()
            holder.stdout.close()
        self.assertIsNone(finish(waiter)["error"])
        self.assertEqual(self.content("f.txt"), b"one\n2\n")
        self.assertEqual(self.content("other/g.txt"), b"3\n")

    def test_a_reader_never_sees_a_half_written_file(self):
        versions = [(letter * 63 + "\n").encode() * 50_000 for letter in "xyz"]
        with open(self.at("big.txt"), "wb") as f:
            f.write(versions[0])
        seen = set()
        bad = []
        stop = threading.Event()

        def read():
            while not stop.is_set():
                with open(self.at("big.txt"), "rb") as f:
                    data = f.read()
                if data in versions:
                    seen.add(versions.index(data))
                else:
                    bad.append(len(data))

        reader = threading.Thread(target=read)
        reader.start()
        try:
            commands = [{"action": "write", "path": "big.txt",
                         "content": versions[i % 3].decode()} for i in range(12)]
            answers = run_many(commands, cwd=self.top, env=self.env())
        finally:
            stop.set()
            reader.join()
        self.assertEqual([a["error"] for a in answers], [None] * 12)
        self.assertEqual(bad, [])
        self.assertGreater(len(seen), 1, "the reader saw only one version")


class TestAFolderThatCannotBeLocked(Fenced):
    def test_the_write_is_made_and_the_answer_says_it_was_not_locked(self):
        self.make("f.txt", "old\n")
        real_flock = fcntl.flock

        def flock(fd, operation):
            if operation == fcntl.LOCK_EX:      # the folder lock, as NFS refuses it
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            return real_flock(fd, operation)
        with mock.patch("fcntl.flock", flock):
            out = self.ok(action="append", path="f.txt", content="new\n")
        self.assertEqual(out["warnings"], [
            "The folder of f.txt could not be locked (Bad file descriptor); a change "
            "made at the same moment by another task could be lost"])
        self.assertEqual(self.content("f.txt"), b"old\nnew\n")


class TestARetryHoldsNoOldLock(Fenced):
    def test_a_path_that_changed_under_the_lock_is_retried_holding_only_the_new_one(self):
        self.make("a/f.txt", "in a\n")
        self.make("b/f.txt", "in b\n")
        pauses = []

        def lockable(folder):
            fd = os.open(self.at(folder), os.O_RDONLY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False
            finally:
                os.close(fd)

        def pause(stage):
            if stage != "locked":
                return
            pauses.append((lockable("a"), lockable("b")))
            if len(pauses) == 1:   # the file becomes a link to another folder's
                os.unlink(self.at("a/f.txt"))
                os.symlink("../b/f.txt", self.at("a/f.txt"))
        with mock.patch.object(file_edit, "_pause_for_tests", side_effect=pause):
            self.ok(action="append", path="a/f.txt", content="more\n")
        self.assertEqual(pauses, [(False, True), (True, False)])
        self.assertEqual(self.content("b/f.txt"), b"in b\nmore\n")


class TestStaleTemporaryFiles(Fenced):
    AGED = 100

    def setUp(self):
        super().setUp()
        self.make("d/f.txt", "old\n")
        os.mkdir(self.at("e"))

    def temp(self, path, age, folder=False):
        full = self.at(path)
        if folder:
            os.mkdir(full)
            with open(os.path.join(full, "part"), "wb") as f:
                f.write(b"part")
        else:
            with open(full, "wb") as f:
                f.write(b"partial")
        then = time.time() - age
        os.utime(full, (then, then))

    def test_the_next_write_in_a_folder_sweeps_its_stale_temporary_files(self):
        suffix = file_edit.TEMP_SUFFIX
        # (path, age, a folder, locked, removed when older than the timeout)
        candidates = [
            (f"d/.f.txt.0000aaaa{suffix}", self.AGED, False, False, True),
            (f"d/.f.txt.0000bbbb{suffix}", 1, False, False, False),
            (f"d/.g.txt.0000cccc{suffix}", self.AGED, False, True, False),
            (f"d/.tree.0000dddd{suffix}", self.AGED, True, False, True),
            (f"d/plain{suffix}", self.AGED, False, False, False),
            ("d/.notes.txt", self.AGED, False, False, False),
            (f"e/.x.0000eeee{suffix}", self.AGED, False, False, False),
        ]
        # (CORVANE_TASK_TIMEOUT, whether a file aged AGED seconds is stale)
        timeouts = [(None, True), ("", True), ("50", True), ("500", False),
                    ("not a number", True), ("-1", True)]
        for value, stale in timeouts:
            with self.subTest(timeout=value):
                held = []
                for path, age, folder, locked, _ in candidates:
                    if not os.path.lexists(self.at(path)):
                        self.temp(path, age, folder)
                    if locked:
                        fd = os.open(self.at(path), os.O_RDONLY)
                        fcntl.flock(fd, fcntl.LOCK_EX)
                        held.append(fd)
                env = {k: v for k, v in os.environ.items() if k != file_edit.TIMEOUT_ENV}
                if value is not None:
                    env[file_edit.TIMEOUT_ENV] = value
                try:
                    with mock.patch.dict(os.environ, env, clear=True):
                        self.ok(action="write", path="d/f.txt", content="new\n")
                finally:
                    for fd in held:
                        os.close(fd)
                for path, _, _, _, removed in candidates:
                    self.assertEqual(os.path.lexists(self.at(path)), not (removed and stale),
                                     path)

    def test_a_killed_writers_leftover_is_swept_once_stale(self):
        env = dict(os.environ, **{file_edit.WORKSPACE_ENV: self.ws,
                                  file_edit.TEST_PAUSE_ENV: "chunk 1"})
        proc = start({"action": "write", "path": "d/f.txt", "content": "new\n"},
                     cwd=self.top, env=env, stderr=subprocess.PIPE)
        self.assertEqual(proc.stderr.readline(), b"file_edit paused: chunk 1\n")
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
        [leftover] = self.temp_files(self.at("d"))
        self.ok(action="append", path="d/f.txt", content="more\n")
        self.assertEqual(self.temp_files(self.at("d")), [leftover])   # not stale yet
        then = time.time() - 60
        os.utime(self.at("d", leftover), (then, then))
        self.ok(action="append", path="d/f.txt", content="more\n")
        self.assertEqual(self.temp_files(), [])
        self.assertEqual(self.content("d/f.txt"), b"old\nmore\nmore\n")


class TestFailuresLeaveNoDebris(Fenced):
    def setUp(self):
        super().setUp()
        self.make("f.txt", "old\n")
        self.make("tree/a.txt", "a\n")
        os.symlink("a.txt", self.at("tree/link"))

    def test_a_failure_midway_removes_the_temporary_file_and_names_the_users_path(self):
        full = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        cases = [
            ("write, the disk fills", "os.fsync",
             {"action": "write", "path": "f.txt", "content": "new\n"},
             "No space left on device: f.txt"),
            ("edit, a chunk fails", "corvane.workers.file_edit._write_all",
             {"action": "edit", "path": "f.txt", "edits": [{"find": "old", "replace": "new"}]},
             "No space left on device: f.txt"),
            ("copy of a file", "os.rename",
             {"action": "copy", "src": "tree/a.txt", "dst": "f.txt"},
             "No space left on device: tree/a.txt -> f.txt"),
            ("copy of a tree", "os.symlink",
             {"action": "copy", "src": "tree", "dst": "tree2"},
             "No space left on device: tree -> tree2"),
        ]
        for label, target, command, expected in cases:
            with self.subTest(label):
                before = snapshot(self.top)
                with mock.patch(target, side_effect=full):
                    answer = self.call(**command)
                self.assertEqual(answer, {"error": expected, "output": None})
                self.assertEqual(snapshot(self.top), before)

    def test_an_interrupted_write_removes_its_temporary_file(self):
        for stage in ("chunk 1", "replace"):
            with self.subTest(stage=stage):
                def pause(at):
                    if at == stage:
                        raise KeyboardInterrupt
                before = snapshot(self.top)
                with mock.patch.object(file_edit, "_pause_for_tests", side_effect=pause), \
                        self.assertRaises(KeyboardInterrupt):
                    file_edit.run({"action": "write", "path": "f.txt", "content": "new\n"},
                                  workspace=self.ws)
                self.assertEqual(snapshot(self.top), before)


if __name__ == "__main__":
    unittest.main()
