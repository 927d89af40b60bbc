"""Shared by the subprocess manager's tests: a scratch folder with the stub
worker registered, and ways to look at processes from outside."""

import asyncio
import os
import tempfile
import time
import unittest
from unittest import mock

from corvane.core import subprocess_manager
from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from patience import scaled


def spawn(worker_type, command, timeout=..., manager=None):
    if timeout is ...:
        timeout = scaled(30.0)
    task = SubprocessTask(worker_type=worker_type, command=command, timeout=timeout)
    return asyncio.run((manager or SubprocessManager()).spawn(task))


def process_running(pid):
    """True while ``pid`` is a process that has not yet ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return False
    return stat.rpartition(")")[2].split()[0] not in ("Z", "X")


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rpartition(")")[2].split()[1])


def pipes_of(pid):
    """The pipes ("pipe:[inode]") that pid's descriptors hold."""
    found = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return found
    for name in names:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:  # closed while it was listed
            continue
        if link.startswith("pipe:"):
            found.add(link)
    return found


def wait_until(predicate, seconds=20.0, what="the condition"):
    seconds = scaled(seconds)
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {seconds}s")
        time.sleep(0.01)


async def await_until(predicate, seconds=20.0, what="the condition"):
    seconds = scaled(seconds)
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {seconds}s")
        await asyncio.sleep(0.01)


def read_pid(path):
    """The pid a "sleep" stub wrote, or None while it has not yet."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return int(text) if text else None


class InScratch(unittest.TestCase):
    """Runs in a scratch folder (also the current directory), with the stub
    worker registered as "stub"."""

    def setUp(self):
        self._old_cwd = os.getcwd()
        self._dir = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self._dir.name)
        os.chdir(self.root)
        registry = mock.patch.dict(subprocess_manager.WORKER_MODULES, {"stub": "stub_worker"})
        registry.start()
        self.addCleanup(registry.stop)
        # The manager's bounds on a server that stops answering, stretched
        # for a loaded machine, where a sound server may be that slow.
        for name in ("REQUEST_SEND_TIMEOUT", "KILL_TIMEOUT"):
            bound = mock.patch.object(subprocess_manager, name,
                                      scaled(getattr(subprocess_manager, name)))
            bound.start()
            self.addCleanup(bound.stop)

    def tearDown(self):
        os.chdir(self._old_cwd)
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.root, name)
