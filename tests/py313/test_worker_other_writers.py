"""Other programs at work in the same files and folders while the "file_edit"
worker runs: what they write is kept, a folder they move stops the write
instead of letting it land elsewhere, and a read-only file system is named.

The worker's test hook stops it at a stage of a write, each time it gets
there, until the test has opened that time's FIFO for writing and closed it
again, so each race is played out in one fixed order.
"""

import asyncio
import errno
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
from unittest import mock

from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from corvane.workers import file_edit
from corvane.workers.fence import MAX_RETRIES
from file_edit_driver import WORKER, Fenced, finish, snapshot, start


class Paused(Fenced):
    def start_paused(self, command, pauses, stage="replace"):
        """A worker told to stop at ``stage`` the first ``pauses`` times."""
        resume = os.path.join(self.top, "resume")
        shutil.rmtree(resume, ignore_errors=True)
        os.mkdir(resume)
        for number in range(1, pauses + 1):
            os.mkfifo(os.path.join(resume, str(number)))
        env = dict(os.environ, **{file_edit.WORKSPACE_ENV: self.ws,
                                  file_edit.TEST_PAUSE_ENV: stage,
                                  file_edit.TEST_RESUME_ENV: resume})
        env.pop(file_edit.TEST_NAMED_TEMPORARIES_ENV, None)
        proc = start(command, cwd=self.top, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def when_paused(self, proc, number):
        """Wait until the worker stops for the ``number``-th time; the
        descriptor that lets it go on when closed, or None when it finished
        without stopping."""
        fifo = os.path.join(self.top, "resume", str(number))
        while True:
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as exc:
                if exc.errno != errno.ENXIO:        # no reader yet
                    raise
            if proc.poll() is not None:
                return None
            time.sleep(0.005)

    def play(self, command, *meanwhile):
        """Run ``command`` in a worker that stops once per action in
        ``meanwhile``; do the action while it waits, let it go on; its answer."""
        self.threads = []
        proc = self.start_paused(command, len(meanwhile))
        try:
            for number, action in enumerate(meanwhile, 1):
                fd = self.when_paused(proc, number)
                self.assertIsNotNone(fd, f"the worker did not stop a {number}. time")
                try:
                    action()
                finally:
                    os.close(fd)
            return finish(proc)
        finally:
            for thread in self.threads:
                thread.join()

    def held_back(self, write):
        """``write``, done by a program that opens the file for writing while
        the worker, which has read it, holds a lease on it: its open waits
        until the worker lets it go.  Returns once it is waiting (at once
        when there is no lease to wait for)."""
        def action():
            ino = os.stat(self.at("f.txt")).st_ino
            thread = threading.Thread(target=write)
            thread.start()
            self.threads.append(thread)
            while thread.is_alive() and not self.lease_breaking(ino):
                time.sleep(0.002)
        return action

    @staticmethod
    def lease_breaking(ino):
        with open("/proc/locks") as f:
            return any(line.split()[1:3] == ["LEASE", "BREAKING"]
                       and line.split()[5].endswith(f":{ino}") for line in f)


class TestAnotherProgramWritesDuringAReplace(Paused):
    def append_line(self):
        with open(self.at("f.txt"), "a") as f:
            f.write("theirs\n")

    def overwrite_same_size(self):
        with open(self.at("f.txt"), "r+") as f:
            f.write("ONE")
        # Within the clock's tick the time may not move; make sure it does.
        st = os.stat(self.at("f.txt"))
        os.utime(self.at("f.txt"), ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000))

    def replace_by_rename(self):
        with open(self.at("f.tmp"), "w") as f:
            f.write("one\ntwo\nthree\n")
        os.rename(self.at("f.tmp"), self.at("f.txt"))

    def nothing(self):
        pass

    def test_an_edit_starts_again_from_the_new_content(self):
        edit = {"action": "edit", "path": "f.txt", "edits": [{"find": "two", "replace": "2"}]}
        # (what the other program does while the edit waits before its
        # rename, the content at the end)
        cases = [
            ("appends a line", self.held_back(self.append_line), b"one\n2\ntheirs\n"),
            ("rewrites a word in place", self.held_back(self.overwrite_same_size),
             b"ONE\n2\n"),
            ("replaces the file by a rename", self.replace_by_rename, b"one\n2\nthree\n"),
        ]
        for label, action, expected in cases:
            with self.subTest(label):
                self.make("f.txt", "one\ntwo\n")
                # Stopped at its first try while the other program writes, then at
                # its second, from the new content, with nobody writing.
                answer = self.play(edit, action, self.nothing)
                self.assertIsNone(answer["error"], answer)
                self.assertEqual(answer["output"]["replacements"], 1)
                self.assertEqual(self.content("f.txt"), expected)
                self.assertEqual(self.temp_files(), [])

    def test_a_file_deleted_meanwhile_is_not_brought_back(self):
        self.make("f.txt", "one\ntwo\n")
        answer = self.play(
            {"action": "edit", "path": "f.txt", "edits": [{"find": "two", "replace": "2"}]},
            lambda: os.unlink(self.at("f.txt")))
        self.assertEqual(answer, {"error": "File not found: f.txt", "output": None})
        self.assertFalse(os.path.lexists(self.at("f.txt")))
        self.assertEqual(self.temp_files(), [])

    def test_a_file_that_keeps_changing_is_refused_with_all_the_others_changes(self):
        self.make("f.txt", "one\ntwo\n")
        answer = self.play(
            {"action": "edit", "path": "f.txt", "edits": [{"find": "two", "replace": "2"}]},
            *[self.held_back(self.append_line)] * MAX_RETRIES)
        self.assertEqual(answer, {"error": "f.txt kept changing while it was being worked "
                                           "on; nothing was changed", "output": None})
        self.assertEqual(self.content("f.txt"), b"one\ntwo\n" + b"theirs\n" * MAX_RETRIES)
        self.assertEqual(self.temp_files(), [])

    def test_an_append_keeps_what_another_program_appended(self):
        self.make("f.txt", "one\n")
        answer = self.play({"action": "append", "path": "f.txt", "content": "mine\n"},
                           self.append_line)
        self.assertIsNone(answer["error"], answer)
        self.assertEqual(self.content("f.txt"), b"one\ntheirs\nmine\n")
        self.assertEqual(answer["output"]["size"], len(b"one\ntheirs\nmine\n"))

    def test_a_new_file_made_meanwhile_is_appended_to_not_replaced(self):
        def make():
            with open(self.at("new.txt"), "x") as f:
                f.write("theirs\n")
        for action in ("append", "write"):
            with self.subTest(action):
                if os.path.exists(self.at("new.txt")):
                    os.unlink(self.at("new.txt"))
                answer = self.play({"action": action, "path": "new.txt", "content": "mine\n"},
                                   make, self.nothing)
                self.assertIsNone(answer["error"], answer)
                self.assertFalse(answer["output"]["created"])
                expected = b"theirs\nmine\n" if action == "append" else b"mine\n"
                self.assertEqual(self.content("new.txt"), expected)


class TestAPlainAppenderBeside(Fenced):
    """Another program appends line after line with open(path, "a"), for as
    long as the tool's edits and appends run on the same file, through the
    manager."""

    TOOL = 40
    # Appends lines until its stdin closes, then says how many.
    APPENDER = """if True:
        import select, sys, time
        count = 0
        while not select.select([sys.stdin], [], [], 0)[0] or count < 400:
            with open(sys.argv[1], "a") as f:
                f.write(f"other {count:05d}\\n")
            count += 1
            time.sleep(0.001)
        print(count)
    """

    def test_no_line_of_theirs_or_of_ours_is_lost(self):
        self.make("log.txt", "".join(f"edit {i:02d}\n" for i in range(self.TOOL)))
        appender = subprocess.Popen([sys.executable, "-c", self.APPENDER, self.at("log.txt")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: appender.poll() is None and (appender.kill(), appender.wait()))

        async def tool():
            manager = SubprocessManager(workspace=self.ws)
            tasks = []
            # Each waits for the folder's lock in turn: on a loaded machine
            # the default 30 s is not enough for the last ones.
            timeout = 600.0
            for i in range(self.TOOL):
                tasks.append(SubprocessTask(worker_type="file_edit", timeout=timeout, command={
                    "action": "edit", "path": "log.txt",
                    "edits": [{"find": f"edit {i:02d}\n", "replace": f"EDIT {i:02d}\n"}]}))
                tasks.append(SubprocessTask(worker_type="file_edit", timeout=timeout, command={
                    "action": "append", "path": "log.txt", "content": f"tool {i:02d}\n"}))
            return tasks, await asyncio.gather(*(manager.spawn(task) for task in tasks))

        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_FILE_EDIT_")}
        with mock.patch.dict(os.environ, env, clear=True):
            tasks, results = asyncio.run(tool())
        written, _ = appender.communicate()
        self.assertEqual(appender.returncode, 0)
        count = int(written)
        lines = self.content("log.txt").decode().splitlines()
        self.assertEqual(sorted(line for line in lines if line.startswith("other")),
                         [f"other {i:05d}" for i in range(count)])
        refused = 0
        for task, result in zip(tasks, results):
            command = task.command
            if command["action"] == "append":
                self.assertIsNone(result.error)
                self.assertIn(command["content"].strip(), lines)
                continue
            old = command["edits"][0]["find"].strip()
            new = command["edits"][0]["replace"].strip()
            if result.error is None:
                self.assertIn(new, lines)
            else:
                # Refused after the bounded retries, clearly, and then not applied.
                self.assertEqual(result.error, "log.txt kept changing while it was being "
                                               "worked on; nothing was changed")
                self.assertIn(old, lines)
                refused += 1
        self.assertEqual(len(lines), count + 2 * self.TOOL)
        self.assertLess(refused, self.TOOL)
        print(f"{count} lines appended meanwhile, {refused} edits refused", file=sys.stderr)
        self.assertEqual(self.temp_files(), [])


class TestAFolderMovedDuringAWrite(Paused):
    """The folder the file is in is moved by another program while the
    worker waits before its rename (or an append before its write)."""

    def test_the_write_stops_and_nothing_lands_anywhere(self):
        def out_of_the_workspace():
            os.rename(self.at("d"), os.path.join(self.out, "d"))

        def within_the_workspace():
            os.rename(self.at("d"), self.at("e"))

        def replaced_by_a_new_folder():
            os.rename(self.at("d"), os.path.join(self.out, "d"))
            os.mkdir(self.at("d"))

        commands = [
            {"action": "write", "path": "d/f.txt", "content": "new\n"},
            {"action": "write", "path": "d/g.txt", "content": "new\n"},
            {"action": "append", "path": "d/f.txt", "content": "new\n"},
            {"action": "append", "path": "d/g.txt", "content": "new\n"},
            {"action": "edit", "path": "d/f.txt", "edits": [{"find": "old", "replace": "new"}]},
            {"action": "copy", "src": "a.txt", "dst": "d/f.txt"},
            {"action": "copy", "src": "a.txt", "dst": "d/"},
            {"action": "copy", "src": "tree", "dst": "d/tree"},
        ]
        moves = [out_of_the_workspace, within_the_workspace, replaced_by_a_new_folder]
        self.make("a.txt", "a\n")
        self.make("tree/t.txt", "t\n")
        for move in moves:
            for command in commands:
                with self.subTest(move.__name__, command=command):
                    for folder in (self.at("d"), self.at("e"), os.path.join(self.out, "d")):
                        shutil.rmtree(folder, ignore_errors=True)
                    self.make("d/f.txt", "old\n")
                    before = {}

                    def move_and_look():
                        move()
                        # Less the worker's own temporary (a directory copy's
                        # is there while it waits), which must go too.
                        before.update((name, what) for name, what in snapshot(self.top).items()
                                      if file_edit.TEMP_SUFFIX not in name)
                    answer = self.play(command, move_and_look)
                    path = command.get("path") or command["dst"]
                    if path == "d/":
                        path = "d/a.txt"
                    self.assertEqual(answer, {
                        "error": f"The folder of {path} was moved while {path} was being "
                                 "changed; nothing was changed", "output": None})
                    self.assertEqual(snapshot(self.top), before)


class TestAReadOnlyFileSystem(Fenced):
    def setUp(self):
        super().setUp()
        self.make("ro/f.txt", "old\n")
        self.make("a.txt", "a\n")
        self.mount = ["unshare", "-m", "sh", "-c",
                      'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift '
                      '&& exec "$@"', "sh", self.at("ro")]
        if shutil.which("unshare") is None:
            self.skipTest("needs unshare, to mount a folder read-only")
        probe = subprocess.run(self.mount + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"a read-only bind mount cannot be made here: {probe.stderr!r}")

    def test_a_change_there_is_refused_as_a_read_only_file_system(self):
        cases = [
            ({"action": "write", "path": "ro/f.txt", "content": "new\n"}, "ro/f.txt"),
            ({"action": "write", "path": "ro/new.txt", "content": "new\n"}, "ro/new.txt"),
            ({"action": "append", "path": "ro/f.txt", "content": "new\n"}, "ro/f.txt"),
            ({"action": "edit", "path": "ro/f.txt",
              "edits": [{"find": "old", "replace": "new"}]}, "ro/f.txt"),
            ({"action": "copy", "src": "a.txt", "dst": "ro/f.txt"}, "a.txt -> ro/f.txt"),
            ({"action": "copy", "src": "a.txt", "dst": "ro/c.txt"}, "a.txt -> ro/c.txt"),
        ]
        env = dict(os.environ, **{file_edit.WORKSPACE_ENV: self.ws})
        for command, shown in cases:
            with self.subTest(command=command):
                before = snapshot(self.top)
                proc = subprocess.run(self.mount + WORKER, input=json.dumps(command).encode(),
                                      capture_output=True, cwd=self.top, env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(json.loads(proc.stdout), {
                    "error": f"Read-only file system: {shown}", "output": None})
                self.assertEqual(snapshot(self.top), before)


if __name__ == "__main__":
    unittest.main()
