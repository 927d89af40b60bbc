"""A worker killed in the middle of a write leaves the old file or the new, never a mix.

The worker's test hook stops it at a chosen stage of a write (once it holds the
folder lock, after the N-th chunk reached the temporary file, just before the
rename, or just after it); the test then SIGKILLs it and looks at what is on
disk.
"""

import asyncio
import fnmatch
import json
import os
import random
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from corvane.workers import file_edit
from patience import scaled

WORKER = [sys.executable, "-P", "-m", "corvane.workers.file_edit"]
CHUNK = file_edit.WRITE_CHUNK_BYTES

OLD = b"old line\n" * 100_000
# Distinct lines, so that any splice of old and new, or a chunk out of place,
# shows up as a mismatch.
NEW = b"".join(b"new line %07d\n" % i for i in range(300_000))
assert len(NEW) > 4 * CHUNK


class KillScratch(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self._dir.name)
        self.target = os.path.join(self.root, "data.txt")

    def tearDown(self):
        self._dir.cleanup()

    def put(self, path, data, mode=0o640):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def others(self):
        return sorted(set(os.listdir(self.root)) - {"data.txt", "source.txt"})

    def kill_at(self, stage, command):
        """Run the worker until it stops at ``stage``, then SIGKILL it."""
        env = dict(os.environ, **{file_edit.TEST_PAUSE_ENV: stage})
        proc = subprocess.Popen(WORKER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.root, env=env)
        try:
            proc.stdin.write(json.dumps(command).encode())
            proc.stdin.close()
            line = proc.stderr.readline().decode()
            if line != f"file_edit paused: {stage}\n":
                self.fail(f"worker did not stop at {stage!r}: "
                          f"{line + proc.stderr.read().decode()}")
            proc.send_signal(signal.SIGKILL)
            self.assertEqual(proc.wait(timeout=scaled(30)), -signal.SIGKILL)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()


class TestKillDuringWrite(KillScratch):
    def test_a_killed_write_leaves_the_old_content(self):
        text = NEW.decode()
        edited = OLD.replace(b"old", b"new")
        cases = [
            ("write, first chunk", {"action": "write", "content": text}, "chunk 1", NEW, 1),
            ("write, later chunk", {"action": "write", "content": text}, "chunk 3", NEW, 3),
            ("write, before rename", {"action": "write", "content": text}, "replace", NEW, None),
            ("append, before rename", {"action": "append", "content": text}, "replace",
             OLD + NEW, None),
            ("edit, first chunk",
             {"action": "edit", "edits": [{"find": "old", "replace": "new", "all": True}]},
             "chunk 1", edited, 1),
            ("copy over, second chunk", {"action": "copy", "src": "source.txt"}, "chunk 2",
             NEW, 2),
        ]
        for label, command, stage, new_content, chunks in cases:
            with self.subTest(label):
                for name in self.others():
                    os.unlink(os.path.join(self.root, name))
                self.put(self.target, OLD)
                self.put(os.path.join(self.root, "source.txt"), NEW)
                command = dict(command)
                command["dst" if command["action"] == "copy" else "path"] = "data.txt"

                self.kill_at(stage, command)

                self.assertEqual(self.read(self.target), OLD)
                self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o640)
                # Exactly one temporary file is left, holding the start of the
                # new content up to where the worker was stopped: the kill did
                # land in the middle of the write.
                leftovers = self.others()
                self.assertEqual(len(leftovers), 1, leftovers)
                written = new_content if chunks is None else new_content[:chunks * CHUNK]
                self.assertEqual(self.read(os.path.join(self.root, leftovers[0])), written)

    def test_a_kill_before_the_first_byte_or_after_the_rename_leaves_no_debris(self):
        text = NEW.decode()
        # (label, command, stage, content left)
        cases = [
            ("write, lock held", {"action": "write", "content": text}, "locked", OLD),
            ("write, renamed", {"action": "write", "content": text}, "replaced", NEW),
            ("append, lock held", {"action": "append", "content": text}, "locked", OLD),
            ("append, renamed", {"action": "append", "content": text}, "replaced", OLD + NEW),
            ("edit, renamed",
             {"action": "edit", "edits": [{"find": "old", "replace": "new", "all": True}]},
             "replaced", OLD.replace(b"old", b"new")),
            ("copy over, lock held", {"action": "copy", "src": "source.txt"}, "locked", OLD),
            ("copy over, renamed", {"action": "copy", "src": "source.txt"}, "replaced", NEW),
        ]
        for label, command, stage, left in cases:
            with self.subTest(label):
                self.put(self.target, OLD)
                self.put(os.path.join(self.root, "source.txt"), NEW)
                command = dict(command)
                command["dst" if command["action"] == "copy" else "path"] = "data.txt"

                self.kill_at(stage, command)

                self.assertEqual(self.read(self.target), left)
                self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o640)
                self.assertEqual(self.others(), [])

    def test_a_killed_write_of_a_new_file_leaves_no_file(self):
        self.kill_at("replace", {"action": "write", "path": "data.txt", "content": "new"})
        self.assertFalse(os.path.lexists(self.target))

    def test_a_leftover_temporary_file_is_not_taken_for_the_target(self):
        self.put(self.target, OLD)
        self.kill_at("chunk 1", {"action": "write", "path": "data.txt", "content": NEW.decode()})
        [leftover] = self.others()
        self.assertTrue(leftover.startswith("."), leftover)
        self.assertTrue(leftover.endswith(file_edit.TEMP_SUFFIX), leftover)
        for pattern in ("*.txt", "data*", "data.txt*", "*data.txt"):
            self.assertFalse(fnmatch.fnmatchcase(leftover, pattern), pattern)

        # The worker's own searches by name see only the real file.
        old_cwd = os.getcwd()
        os.chdir(self.root)
        try:
            found = file_edit.run({"action": "find", "pattern": "**/*"})["output"]["matches"]
            listed = file_edit.run({"action": "list", "pattern": "*.txt"})["output"]["entries"]
        finally:
            os.chdir(old_cwd)
        self.assertEqual(found, ["data.txt"])
        self.assertEqual([e["name"] for e in listed], ["data.txt"])

        # And the next write is not disturbed by it.
        result = file_edit.run({"action": "write", "path": self.target, "content": "fresh"},
                               workspace=self.root)
        self.assertIsNone(result["error"])
        self.assertEqual(self.read(self.target), b"fresh")

    def test_kills_at_random_moments_never_leave_a_mix(self):
        big_new = NEW * 8
        payload = json.dumps({"action": "write", "path": "data.txt",
                              "content": big_new.decode()}).encode()
        rng = random.Random(20240917)
        for _ in range(6):
            self.put(self.target, OLD)
            proc = subprocess.Popen(WORKER, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=self.root)
            proc.stdin.write(payload)
            proc.stdin.close()
            time.sleep(rng.uniform(0.02, 0.4))
            proc.kill()
            proc.wait()
            content = self.read(self.target)
            self.assertIn(content, (OLD, big_new), "the file holds a mix of old and new")
            for name in self.others():
                os.unlink(os.path.join(self.root, name))

    def test_a_write_that_is_not_stopped_completes(self):
        self.put(self.target, OLD)
        proc = subprocess.run(WORKER, cwd=self.root, capture_output=True, timeout=scaled(60),
                              input=json.dumps({"action": "write", "path": "data.txt",
                                                "content": NEW.decode()}).encode())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.read(self.target), NEW)
        self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o640)
        self.assertEqual(self.others(), [])


class TestTimeoutDuringWrite(KillScratch):
    def test_the_manager_kills_a_stuck_write_and_the_file_is_intact(self):
        self.put(self.target, OLD)
        task = SubprocessTask(worker_type="file_edit", timeout=1.0,
                              command={"action": "write", "path": self.target,
                                       "content": NEW.decode()})
        with mock.patch.dict(os.environ, {file_edit.TEST_PAUSE_ENV: "replace",
                                          file_edit.WORKSPACE_ENV: self.root}):
            result = asyncio.run(SubprocessManager().spawn(task))
        self.assertIn("timed out after 1s and was killed", result.error)
        self.assertIsNone(result.output)
        self.assertEqual(self.read(self.target), OLD)


if __name__ == "__main__":
    unittest.main()
