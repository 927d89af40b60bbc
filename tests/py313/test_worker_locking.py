"""No lost update and no debris: concurrent "file_edit" workers (separate
processes) on one file serialise on the folder lock, a reader never sees a
half-written file, and temporary files never outlive a failure or, once stale,
the next write in their folder."""

import errno
import fcntl
import json
import os
import signal
import subprocess
import threading
import time
import unittest
from unittest import mock

from corvane.workers import file_edit, locks
from file_edit_driver import NOBODY, WORKER, Fenced, finish, run_many, snapshot, start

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


class TestALockThatCannotBeTaken(Fenced):
    def test_the_operation_is_refused_and_nothing_changes(self):
        self.make("f.txt", "old\n")
        real_flock = fcntl.flock

        def flock(fd, operation):
            if operation == fcntl.LOCK_EX:      # the folder lock
                raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))
            return real_flock(fd, operation)
        commands = [
            {"action": "append", "path": "f.txt", "content": "new\n"},
            {"action": "write", "path": "f.txt", "content": "new\n"},
            {"action": "edit", "path": "f.txt", "edits": [{"find": "old", "replace": "new"}]},
            {"action": "delete", "path": "f.txt"},
        ]
        for command in commands:
            with self.subTest(command["action"]), mock.patch("fcntl.flock", flock):
                self.fails("The folder of f.txt could not be locked (No locks available); "
                           "nothing was changed", **command)

    def test_a_lock_folder_of_another_user_is_not_used(self):
        room = locks.lock_folder_path()
        self.make("f.txt", "old\n")
        with mock.patch.object(locks, "lock_folder_path", return_value=self.out), \
                mock.patch.object(locks, "_room", None):
            os.chmod(self.out, 0o777)
            self.fails(f"The lock folder {self.out} cannot be used: it must belong to "
                       f"user {os.geteuid()} and be open to nobody else; nothing was changed",
                       action="append", path="f.txt", content="new\n")
        self.assertEqual(locks.lock_folder_path(), room)


class TestAFolderNobodyMayReadOnlyWriteIn(WorkerProcesses):
    """0733: the worker may make and replace files there but not list it, so
    the folder itself could not be locked; its lock is elsewhere."""

    COUNT = 40

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the workers as another user")
        os.chmod(self.top, 0o755)
        os.chown(self.ws, NOBODY, NOBODY)
        os.mkdir(self.at("drop"), 0o733)
        os.chmod(self.at("drop"), 0o733)

    def as_nobody(self, commands):
        """The answers of one worker per command, all at once, each a forked
        child running as 65534 (a fresh interpreter could not reach root's)."""
        children = []
        for command in commands:
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:  # the child: never returns into the test runner
                status = 1
                try:
                    os.close(read_end)
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                    answer = file_edit.run(command, workspace=self.ws)
                    os.write(write_end, json.dumps(answer).encode())
                    status = 0
                finally:
                    os._exit(status)
            os.close(write_end)
            children.append((pid, read_end))
        answers = []
        for pid, read_end in children:
            with os.fdopen(read_end, "rb") as f:
                answers.append(json.loads(f.read()))
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return answers

    def test_concurrent_changes_all_land(self):
        count = self.COUNT
        lines = "".join(f"line {i:02d}\n" for i in range(count))
        # (label, existing content, commands, the lines expected at the end)
        cases = [
            ("appends to a file", "start\n",
             [{"action": "append", "path": "drop/f.txt", "content": f"entry {i:02d}\n"}
              for i in range(count)],
             ["start"] + [f"entry {i:02d}" for i in range(count)]),
            ("appends to a new file", None,
             [{"action": "append", "path": "drop/f.txt", "content": f"entry {i:02d}\n"}
              for i in range(count)],
             [f"entry {i:02d}" for i in range(count)]),
            ("edits of different lines", lines,
             [{"action": "edit", "path": "drop/f.txt",
               "edits": [{"find": f"line {i:02d}\n", "replace": f"LINE {i:02d}\n"}]}
              for i in range(count)],
             [f"LINE {i:02d}" for i in range(count)]),
        ]
        for label, content, commands, expected in cases:
            with self.subTest(label):
                if os.path.exists(self.at("drop/f.txt")):
                    os.unlink(self.at("drop/f.txt"))
                if content is not None:
                    self.make("drop/f.txt", content, mode=0o644)
                    os.chown(self.at("drop/f.txt"), NOBODY, NOBODY)
                answers = self.as_nobody(commands)
                self.assertEqual([a["error"] for a in answers], [None] * count)
                self.assertEqual([a["output"].get("warnings") for a in answers], [None] * count)
                self.assertEqual(sorted(self.content("drop/f.txt").decode().splitlines()),
                                 sorted(expected))
                self.assertEqual(sorted(os.listdir(self.at("drop"))), ["f.txt"])


class TestARetryHoldsNoOldLock(Fenced):
    def test_a_path_that_changed_under_the_lock_is_retried_holding_only_the_new_one(self):
        self.make("a/f.txt", "in a\n")
        self.make("b/f.txt", "in b\n")
        pauses = []

        def lockable(folder):
            st = os.stat(self.at(folder))
            name = os.path.join(locks.lock_folder_path(), f"d.{st.st_dev:x}.{st.st_ino:x}")
            try:
                fd = os.open(name, os.O_RDONLY)
            except FileNotFoundError:
                return True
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
        self.assertEqual((lockable("a"), lockable("b")), (True, True))


def killed_writer(test, path, stage="chunk 1", content="new\n"):
    """Leave the temporary of a worker killed while it wrote ``path`` with a
    named temporary; the worker's own folder listing is not used."""
    env = test.env(**{file_edit.TEST_PAUSE_ENV: stage,
                      file_edit.TEST_NAMED_TEMPORARIES_ENV: "1"})
    proc = start({"action": "write", "path": path, "content": content},
                 cwd=test.top, env=env, stderr=subprocess.PIPE)
    try:
        test.assertEqual(proc.stderr.readline(), f"file_edit paused: {stage}\n".encode())
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


class TestTheSweep(WorkerProcesses):
    """Only a temporary the worker marked as its own, whose writer is dead, is
    ever removed; anything of the same name or shape stays."""

    SUFFIX = file_edit.TEMP_SUFFIX

    def setUp(self):
        super().setUp()
        self.make("d/f.txt", "old\n")
        self.make("e/f.txt", "old\n")

    def leftover(self, folder):
        """The one temporary in ``folder`` that is not in ``self.known``."""
        names = [n for n in os.listdir(self.at(folder)) if n.endswith(self.SUFFIX)]
        [name] = set(names) - self.known
        self.known.add(name)
        return f"{folder}/{name}"

    def test_the_next_write_removes_only_dead_writers_marked_temporaries(self):
        self.known = set()
        aged = time.time() - 10_000
        # A dead writer's temporary, in this folder and in another one.
        killed_writer(self, "d/f.txt")
        dead = self.leftover("d")
        killed_writer(self, "e/f.txt")
        elsewhere = self.leftover("e")
        # A dead writer's temporary that the user replaced by a file of the
        # same name, and one the user gave a second name.
        killed_writer(self, "d/f.txt")
        replaced = self.leftover("d")
        os.unlink(self.at(replaced))
        self.make(replaced, "the user's\n")
        killed_writer(self, "d/f.txt")
        linked = self.leftover("d")
        os.link(self.at(linked), self.at("d/keep.txt"))
        # A live writer's temporary: its record is held (a writer in this
        # folder would hold the folder's lock too; one of another user would not).
        killed_writer(self, "d/f.txt")
        alive = self.leftover("d")
        st = os.stat(self.at("d"))
        random_part = alive.rsplit(".", 2)[-2]
        record = os.open(os.path.join(locks.lock_folder_path(),
                                      f"t.{st.st_dev:x}.{st.st_ino:x}.{random_part}"),
                         os.O_RDONLY)
        self.addCleanup(os.close, record)
        fcntl.flock(record, fcntl.LOCK_EX)
        # The user's own, made to look like ours, old enough for any timeout.
        users = [f"d/.f.txt.0000aaaa{self.SUFFIX}", f"d/.f.txt.0000bbbb{self.SUFFIX}/",
                 f"d/plain{self.SUFFIX}", "d/.notes.txt", f"d/.g.txt.{'0' * 8}{self.SUFFIX}"]
        for name in users:
            if name.endswith("/"):
                os.mkdir(self.at(name))
                self.make(name + "inside.txt", "mine\n")
            else:
                self.make(name, "mine\n")
            os.utime(self.at(name.rstrip("/")), (aged, aged))

        # (entry, whether the worker takes it for one of its temporaries, kept)
        table = [(dead, True, False), (elsewhere, True, True), (replaced, False, True),
                 (linked, False, True), (alive, True, True)]
        table += [(name.rstrip("/"), False, True) for name in users]
        listed = {e["name"] for e in self.ok(action="list", path="d")["entries"]}
        found = set(self.ok(action="find", path="d", pattern=".*")["matches"])
        for entry, ours, _ in table:
            if entry.startswith("d/"):
                with self.subTest(entry, shown=not ours):
                    self.assertEqual(entry[2:] in listed, not ours)
                    if entry.startswith("d/."):
                        self.assertEqual(entry in found or entry + "/" in found, not ours)

        self.ok(action="write", path="d/f.txt", content="next\n")
        for entry, _, kept in table:
            with self.subTest(entry, kept=kept):
                self.assertEqual(os.path.lexists(self.at(entry)), kept)
        self.assertEqual(self.content(replaced), b"the user's\n")
        self.assertEqual(self.content("d/keep.txt"), b"new\n")
        self.assertEqual(self.content(f"d/.f.txt.0000bbbb{self.SUFFIX}/inside.txt"),
                         b"mine\n")
        self.assertEqual(self.content("d/f.txt"), b"next\n")
        # The other folder's goes at the next write there.
        self.ok(action="append", path="e/f.txt", content="more\n")
        self.ok(action="write", path="e/g.txt", content="new\n")
        self.assertFalse(os.path.lexists(self.at(elsewhere)))

    def test_a_writer_killed_before_its_record_is_complete(self):
        """A record holds its temporary's name before the file exists; killed
        before it holds the inode, only an empty file made after it is swept."""
        st = os.stat(self.at("d"))
        cases = [("the empty file it had just made", "", False),
                 ("a file with content", "the user's\n", True)]
        for number, (name, content, kept) in enumerate(cases):
            with self.subTest(name):
                random_part = f"{number + 1:08x}"
                temp = f".f.txt.{random_part}{self.SUFFIX}"
                record = os.path.join(locks.lock_folder_path(),
                                      f"t.{st.st_dev:x}.{st.st_ino:x}.{random_part}")
                with open(record, "wb") as f:
                    f.write(os.fsencode(temp))
                self.make(f"d/{temp}", content)
                listed = {e["name"] for e in self.ok(action="list", path="d")["entries"]}
                self.assertNotIn(temp, listed)
                self.ok(action="write", path="d/f.txt", content="next\n")
                self.assertEqual(os.path.lexists(self.at(f"d/{temp}")), kept)
                self.assertFalse(os.path.lexists(record))

    def test_grep_does_not_search_a_temporary(self):
        self.known = set()
        killed_writer(self, "d/f.txt", content="needle\n")
        dead = self.leftover("d")
        self.make("d/.mine.txt", "needle\n")
        out = self.ok(action="grep", path="d", regex="needle")
        self.assertEqual([m["file"] for m in out["matches"]], ["d/.mine.txt"])
        self.assertTrue(os.path.exists(self.at(dead)))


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
