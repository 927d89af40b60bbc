"""A worker killed in the middle of a write leaves the old file or the new, never
a mix, and no debris: new content is written into an unnamed file; where a
named temporary is used instead, it is marked as the worker's, hidden, and
removed by the next write in its folder.

The worker's test hook stops it at a chosen stage of a write (once it holds the
folder lock, after the N-th chunk reached the new file, just before the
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
from corvane.workers import file_edit, locks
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

    def temporaries(self):
        """The leftovers that the worker takes for its own temporaries."""
        folder = os.open(self.root, os.O_RDONLY)
        try:
            return [name for name in self.others() if locks.is_temporary(folder, name)]
        finally:
            os.close(folder)

    def write_next(self):
        """A later write in the folder, which sweeps what killed writers left."""
        result = file_edit.run({"action": "write", "path": "next.txt", "content": "next"},
                               workspace=self.root)
        self.assertIsNone(result["error"])
        os.unlink(os.path.join(self.root, "next.txt"))

    def kill_at(self, stage, command, named=False):
        """Run the worker until it stops at ``stage``, then SIGKILL it; with
        ``named`` it writes a named temporary, as where O_TMPFILE is missing."""
        env = dict(os.environ, **{file_edit.TEST_PAUSE_ENV: stage})
        env.pop(file_edit.TEST_NAMED_TEMPORARIES_ENV, None)
        if named:
            env[file_edit.TEST_NAMED_TEMPORARIES_ENV] = "1"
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
            ("edit, first chunk",
             {"action": "edit", "edits": [{"find": "old", "replace": "new", "all": True}]},
             "chunk 1", edited, 1),
            ("edit, before rename",
             {"action": "edit", "edits": [{"find": "old", "replace": "new", "all": True}]},
             "replace", edited, None),
            ("copy over, second chunk", {"action": "copy", "src": "source.txt"}, "chunk 2",
             NEW, 2),
        ]
        for named in (False, True):
            for label, command, stage, new_content, chunks in cases:
                with self.subTest(label, named_temporary=named):
                    for name in self.others():
                        os.unlink(os.path.join(self.root, name))
                    self.put(self.target, OLD)
                    self.put(os.path.join(self.root, "source.txt"), NEW)
                    command = dict(command)
                    command["dst" if command["action"] == "copy" else "path"] = "data.txt"

                    self.kill_at(stage, command, named)

                    self.assertEqual(self.read(self.target), OLD)
                    self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o640)
                    if not named:
                        self.assertEqual(self.others(), [])   # the new file had no name
                        continue
                    # Exactly one temporary is left, marked as the worker's, holding
                    # the start of the new content up to where the worker was
                    # stopped: the kill did land in the middle of the write.
                    leftovers = self.others()
                    self.assertEqual(self.temporaries(), leftovers)
                    self.assertEqual(len(leftovers), 1, leftovers)
                    written = new_content if chunks is None else new_content[:chunks * CHUNK]
                    self.assertEqual(self.read(os.path.join(self.root, leftovers[0])), written)
                    self.write_next()
                    self.assertEqual(self.others(), [])

    def test_a_kill_before_the_first_byte_or_after_the_rename_leaves_no_debris(self):
        text = NEW.decode()
        # (label, command, stage, content left)
        cases = [
            ("write, lock held", {"action": "write", "content": text}, "locked", OLD),
            ("write, renamed", {"action": "write", "content": text}, "replaced", NEW),
            ("append, lock held", {"action": "append", "content": text}, "locked", OLD),
            ("append, before its write", {"action": "append", "content": text}, "replace",
             OLD),
            ("append, written", {"action": "append", "content": text}, "replaced", OLD + NEW),
            ("edit, renamed",
             {"action": "edit", "edits": [{"find": "old", "replace": "new", "all": True}]},
             "replaced", OLD.replace(b"old", b"new")),
            ("copy over, lock held", {"action": "copy", "src": "source.txt"}, "locked", OLD),
            ("copy over, renamed", {"action": "copy", "src": "source.txt"}, "replaced", NEW),
        ]
        for named in (False, True):
            for label, command, stage, left in cases:
                with self.subTest(label, named_temporary=named):
                    self.put(self.target, OLD)
                    self.put(os.path.join(self.root, "source.txt"), NEW)
                    command = dict(command)
                    command["dst" if command["action"] == "copy" else "path"] = "data.txt"

                    self.kill_at(stage, command, named)

                    self.assertEqual(self.read(self.target), left)
                    self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o640)
                    self.assertEqual(self.others(), [])
                    self.assertNotIn(locks.TOKEN_XATTR, os.listxattr(self.target))

    def test_a_killed_write_of_a_new_file_leaves_no_file(self):
        self.kill_at("replace", {"action": "write", "path": "data.txt", "content": "new"})
        self.assertFalse(os.path.lexists(self.target))

    def test_a_leftover_temporary_file_is_not_taken_for_the_target(self):
        self.put(self.target, OLD)
        self.kill_at("chunk 1", {"action": "write", "path": "data.txt", "content": NEW.decode()},
                     named=True)
        [leftover] = self.others()
        self.assertTrue(leftover.startswith("."), leftover)
        self.assertTrue(leftover.endswith(file_edit.TEMP_SUFFIX), leftover)
        for pattern in ("*.txt", "data*", "data.txt*", "*data.txt"):
            self.assertFalse(fnmatch.fnmatchcase(leftover, pattern), pattern)

        # The worker's own searches see only the real file, whatever the pattern.
        old_cwd = os.getcwd()
        os.chdir(self.root)
        try:
            for pattern in ("**/*", ".*", "**/.*"):
                found = file_edit.run({"action": "find", "pattern": pattern})["output"]
                self.assertEqual(found["matches"], [] if "." in pattern else ["data.txt"])
            for pattern in ("*.txt", "*", None):
                listed = file_edit.run({"action": "list", "pattern": pattern})["output"]
                self.assertEqual([e["name"] for e in listed["entries"]], ["data.txt"])
            grep = file_edit.run({"action": "grep", "regex": "new line"})["output"]
            self.assertEqual(grep["files_searched"], 1)
            self.assertEqual(grep["matches"], [])
        finally:
            os.chdir(old_cwd)

        # And the next write is not disturbed by it.
        result = file_edit.run({"action": "write", "path": self.target, "content": "fresh"},
                               workspace=self.root)
        self.assertIsNone(result["error"])
        self.assertEqual(self.read(self.target), b"fresh")

    def test_kills_at_random_moments_never_leave_a_mix_nor_debris(self):
        big_new = NEW * 8
        rng = random.Random(20240917)
        # (action, content wanted after a complete run)
        actions = [("write", big_new), ("append", OLD + big_new),
                   ("edit", OLD.replace(b"old", b"new"))]
        for named in (False, True):
            env = dict(os.environ)
            env.pop(file_edit.TEST_PAUSE_ENV, None)
            if named:
                env[file_edit.TEST_NAMED_TEMPORARIES_ENV] = "1"
            for action, complete in actions:
                with self.subTest(action, named_temporary=named):
                    command = {"action": action, "path": "data.txt"}
                    if action == "edit":
                        command["edits"] = [{"find": "old", "replace": "new", "all": True}]
                    else:
                        command["content"] = big_new.decode()
                    payload = json.dumps(command).encode()
                    debris = []
                    for _ in range(6):
                        self.put(self.target, OLD)
                        proc = subprocess.Popen(WORKER, stdin=subprocess.PIPE,
                                                stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL, cwd=self.root,
                                                env=env)
                        proc.stdin.write(payload)
                        proc.stdin.close()
                        time.sleep(rng.uniform(0.02, 0.4))
                        proc.kill()
                        proc.wait()
                        content = self.read(self.target)
                        if action == "append":
                            # In place: a kill can leave the start of the addition.
                            self.assertTrue(complete.startswith(content), len(content))
                            self.assertGreaterEqual(len(content), len(OLD))
                        else:
                            self.assertIn(content, (OLD, complete),
                                          "the file holds a mix of old and new")
                        # What is left is only ever the worker's own, and the next
                        # write in the folder removes it.
                        self.assertEqual(self.others(), self.temporaries())
                        debris.append(len(self.others()))
                        self.write_next()
                        self.assertEqual(self.others(), [])
                    if not named:
                        self.assertEqual(debris, [0] * 6)

    def test_cancelled_tasks_at_random_moments_leave_no_debris(self):
        big_new = (NEW * 4).decode()
        rng = random.Random(20250105)

        async def rounds():
            manager = SubprocessManager(workspace=self.root)
            seen = []
            for _ in range(12):
                self.put(self.target, OLD)
                task = SubprocessTask(worker_type="file_edit", timeout=60.0,
                                      command={"action": "write", "path": "data.txt",
                                               "content": big_new})
                try:
                    await asyncio.wait_for(manager.spawn(task), rng.uniform(0.001, 0.3))
                except TimeoutError:
                    pass
                seen.append((self.others(), self.read(self.target) in (OLD, big_new.encode())))
            return seen

        env = {k: v for k, v in os.environ.items() if k != file_edit.TEST_PAUSE_ENV}
        with mock.patch.dict(os.environ, env, clear=True):
            seen = asyncio.run(rounds())
        # (what is left beside the file, whether it is the old or the new content)
        self.assertEqual(seen, [([], True)] * 12)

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
