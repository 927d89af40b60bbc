"""Drives the "file_edit" worker for its own suites: in this process, as worker
processes (several at once), or in a forked child that gave up root.

`Fenced` gives each test a workspace folder and, beside it, an outside folder
the worker must never touch; `call` runs one command in-process with that
workspace and passes the answer through JSON as the pipe would.
"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

from corvane.workers import file_edit
from patience import scaled

WORKER = [sys.executable, "-P", "-m", "corvane.workers.file_edit"]
NOBODY = 65534


def snapshot(root):
    """Map each path under ``root`` to what it is: type, owner, mode, and bytes
    or link target; pipes, devices and sockets are described, never opened."""
    state = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(top, name)
            info = os.lstat(full)
            mode = info.st_mode
            about = (info.st_uid, info.st_gid, stat.S_IMODE(mode), info.st_nlink)
            if stat.S_ISLNK(mode):
                what = ("link", os.readlink(full))
            elif stat.S_ISDIR(mode):
                what = ("dir",) + about[:3]
            elif stat.S_ISREG(mode):
                with open(full, "rb") as f:
                    what = ("file",) + about + (f.read(),)
            else:
                what = ("special", stat.S_IFMT(mode), info.st_rdev) + about
            state[os.path.relpath(full, root)] = what
    return state


def through_json(answer):
    """The answer as it crosses the pipe; fails if it is not valid UTF-8 JSON."""
    return json.loads(json.dumps(answer, ensure_ascii=False, allow_nan=False).encode("utf-8"))


def start(command, cwd, env=None, stderr=subprocess.DEVNULL):
    """A worker process that has been sent ``command`` (its stdin closed)."""
    proc = subprocess.Popen(WORKER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=stderr, cwd=cwd, env=env)
    proc.stdin.write(json.dumps(command).encode())
    proc.stdin.close()
    return proc


def finish(proc, timeout=120):
    """The answer of a worker process started by ``start``."""
    try:
        out = proc.stdout.read()
        proc.wait(timeout=scaled(timeout))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    if proc.returncode != 0:
        raise AssertionError(f"worker exited with {proc.returncode}")
    return json.loads(out.decode("utf-8"))


def run_many(commands, cwd, env=None):
    """Start one worker per command, all at once, and collect their answers."""
    procs = [start(command, cwd, env) for command in commands]
    return [finish(proc) for proc in procs]


def as_nobody(function, real_root=False):
    """``function()``'s JSON-able result, computed in a forked child whose user
    and group are 65534 (this process must be root); with ``real_root`` only
    the effective ones are, the real and saved ones stay root's."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root, to run a child as another user")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the test runner
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            if real_root:
                os.setresgid(0, NOBODY, 0)
                os.setresuid(0, NOBODY, 0)
            else:
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            data = json.dumps(function()).encode()
            with os.fdopen(write_end, "wb") as f:
                f.write(data)
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError("the child running as nobody failed")
    return json.loads(data)


class Fenced(unittest.TestCase):
    """A workspace (``self.ws``) and an outside folder (``self.out``) beside it,
    in one scratch folder (``self.top``)."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)
        self.top = os.path.realpath(self._dir.name)
        self.ws = os.path.join(self.top, "ws")
        self.out = os.path.join(self.top, "out")
        os.mkdir(self.ws)
        os.mkdir(self.out)
        self.make(os.path.join(self.out, "secret.txt"), "secret\n")

    def at(self, *parts):
        return os.path.join(self.ws, *parts)

    def make(self, path, data=b"", mode=None):
        if isinstance(data, str):
            data = data.encode("utf-8")
        path = os.path.join(self.ws, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)

    def content(self, path):
        with open(os.path.join(self.ws, path), "rb") as f:
            return f.read()

    def call(self, workspace=None, **command):
        return through_json(file_edit.run(command, workspace=workspace or self.ws))

    def ok(self, **command):
        answer = self.call(**command)
        self.assertIsNone(answer["error"], answer)
        return answer["output"]

    def fails(self, expected, **command):
        """The command fails with a text holding ``expected``, and nothing in the
        workspace or outside it changed."""
        before = snapshot(self.top)
        answer = self.call(**command)
        self.assertIsInstance(answer["error"], str, answer)
        self.assertIn(expected, answer["error"])
        self.assertIsNone(answer["output"])
        self.assertEqual(snapshot(self.top), before)
        return answer["error"]

    def temp_files(self, folder=None):
        return [name for name in snapshot(folder or self.top)
                if name.endswith(file_edit.TEMP_SUFFIX)]
