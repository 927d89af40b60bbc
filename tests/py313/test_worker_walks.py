"""Walks of the "file_edit" worker (delete, copy, list, find, grep) under
hostile conditions: folders moved away by another program in the middle of a
walk, and trees deeper than any recursion or descriptor limit.
"""

import json
import os
import resource
import shutil
import subprocess
import unittest
from unittest import mock

from corvane.workers import fence
from file_edit_driver import WORKER, Fenced, snapshot

# The walks that go down into a tree; each is run on the tree "vt".
WALKS = [
    ("delete", {"action": "delete", "path": "vt"}, "Stopped deleting vt"),
    ("list", {"action": "list", "path": "vt", "recursive": True}, "Stopped listing vt"),
    ("find", {"action": "find", "path": "vt", "pattern": "**/*.txt"}, "Stopped searching vt"),
    ("grep", {"action": "grep", "path": "vt", "regex": "x"}, "Stopped searching vt"),
    ("copy", {"action": "copy", "src": "vt", "dst": "vt_copy"}, "Stopped copying vt"),
]


class TestFoldersMovedMidWalk(Fenced):
    """vt/a is moved out of the workspace while a walk is inside it; the walk
    must stop there, change nothing outside and say so."""

    FILES = 100

    def setUp(self):
        super().setUp()
        self.make_tree()

    def move_out(self):
        """Move vt/a out, once; remember what the outside held right after."""
        if self.moved is None:
            os.rename(self.at("vt", "a"), os.path.join(self.out, "a"))
            self.moved = snapshot(self.out)

    def run_moving(self, command, trigger, target, after=False):
        """Run ``command`` with ``target`` (module, name) hooked: vt/a moves out
        before (or just ``after``) the first call that ``trigger`` picks."""
        real = getattr(target[0], target[1])

        def hooked(*args, **kwargs):
            if not after and trigger(*args):
                self.move_out()
            result = real(*args, **kwargs)
            if after and trigger(*args):
                self.move_out()
            return result

        with mock.patch.object(*target, hooked):
            return self.call(**command)

    def check_stopped(self, answer, expected):
        self.assertIsNotNone(self.moved, "the folder was never moved")
        self.assertIsNone(answer["output"])
        self.assertIn(expected, answer["error"])
        self.assertIn("vt/a", answer["error"])
        self.assertIn("was moved away", answer["error"])
        self.assertEqual(snapshot(self.out), self.moved)
        self.assertEqual(self.temp_files(), [])
        self.assertFalse(os.path.exists(self.at("vt_copy")))

    def test_a_folder_moved_out_as_the_walk_goes_deeper_stops_it(self):
        # The walk is in vt/a and about to enter vt/a/deeper when vt/a goes.
        for label, command, expected in WALKS:
            with self.subTest(label):
                self.setUp_again()
                answer = self.run_moving(command, lambda fd, name: name == "deeper",
                                         (fence, "open_subdir"))
                self.check_stopped(answer, expected)

    def test_a_folder_moved_out_while_its_files_are_deleted_loses_no_other(self):
        # vt/a goes once some of its files have been deleted: the rest of
        # them, now outside, must all be kept.
        for moved_after in (1, 10, 50):
            with self.subTest(moved_after=moved_after):
                self.setUp_again()
                removed = []

                def trigger(name):
                    if name.startswith("f") and self.moved is None:
                        removed.append(name)
                    return len(removed) == moved_after

                answer = self.run_moving({"action": "delete", "path": "vt"}, trigger,
                                         (os, "unlink"), after=True)
                self.check_stopped(answer, "Stopped deleting vt")
                left = [n for n in os.listdir(os.path.join(self.out, "a")) if n != "deeper"]
                self.assertEqual(len(left), self.FILES - moved_after)
                self.assertIn(f"{moved_after:,} entries had been deleted", answer["error"])

    def test_a_walk_without_moves_is_whole(self):
        # The checks themselves never stop a walk that nothing disturbs.
        for label, command, _ in WALKS:
            with self.subTest(label):
                self.setUp_again()
                answer = self.call(**command)
                self.assertIsNone(answer["error"], answer)
        self.assertEqual(snapshot(self.out), {"secret.txt": snapshot(self.out)["secret.txt"]})

    def setUp_again(self):
        """A fresh tree, and the outside as it was, for the next case."""
        for top in (self.ws, self.out):
            shutil.rmtree(top)
            os.mkdir(top)
        self.make(os.path.join(self.out, "secret.txt"), "secret\n")
        self.make_tree()

    def make_tree(self):
        for i in range(self.FILES):
            self.make(f"vt/a/f{i:03}.txt", "x\n")
        self.make("vt/a/deeper/g.txt", "x\n")
        self.make("vt/b/h.txt", "x\n")
        self.moved = None


# Deeper than the interpreter's recursion limit, and longer than a path may be.
DIR = "ddddd"


def make_chain(top, depth, leaf="end.txt", data=b"needle\n"):
    """Folders ddddd/.../ddddd, ``depth`` of them, below ``top``, with one file
    at the bottom: made through descriptors, as no path this long can be opened."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(DIR, dir_fd=fd)
            sub = os.open(DIR, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
        out = os.open(leaf, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(out, data)
        os.close(out)
    finally:
        os.close(fd)


def chain_depth(top, name=DIR):
    """How many folders ``name`` are nested below ``top``, and what the last holds."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    depth = 0
    try:
        while True:
            try:
                sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except FileNotFoundError:
                return depth, sorted(os.listdir(fd))
            os.close(fd)
            fd = sub
            depth += 1
    finally:
        os.close(fd)


class TestDeepTrees(Fenced):
    """Trees deeper than the interpreter's recursion limit and than a path can
    be long, walked by worker processes allowed only 64 open files."""

    DEPTH = 1200
    FILES_ALLOWED = 64

    def worker(self, **command):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (self.FILES_ALLOWED, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        # Plain Python: no sanitizer preloaded for the compiled modules.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        env["CORVANE_WORKSPACE"] = self.ws
        proc = subprocess.run(WORKER, input=json.dumps(command).encode(), capture_output=True,
                              env=env, preexec_fn=limit, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        answer = json.loads(proc.stdout)
        self.assertIsNone(answer["error"], answer["error"] and answer["error"][:500])
        return answer["output"]

    def test_every_walk_goes_to_the_bottom(self):
        make_chain(self.ws, self.DEPTH)
        bottom = "/".join([DIR] * self.DEPTH) + "/end.txt"
        self.assertGreater(len(bottom), os.pathconf(self.ws, "PC_PATH_MAX"))
        cases = [
            ({"action": "list", "path": ".", "recursive": True, "pattern": "end.txt"},
             lambda out: [e["name"] for e in out["entries"]], [bottom]),
            ({"action": "find", "pattern": "**/end.txt"}, lambda out: out["matches"], [bottom]),
            ({"action": "find", "pattern": DIR + "/**/*.txt"}, lambda out: out["matches"],
             [bottom]),
            ({"action": "grep", "regex": "needle"},
             lambda out: [(m["file"], m["text"]) for m in out["matches"]],
             [(bottom, "needle")]),
        ]
        for command, seen, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(seen(self.worker(**command)), expected)
        self.worker(action="copy", src=DIR, dst="copy")
        self.assertEqual(chain_depth(self.at("copy")), (self.DEPTH - 1, ["end.txt"]))
        for name in (DIR, "copy"):
            with self.subTest(delete=name):
                self.assertEqual(self.worker(action="delete", path=name)["deleted"], "directory")
        self.assertEqual(os.listdir(self.ws), [])
        self.assertEqual(snapshot(self.out), {"secret.txt": snapshot(self.out)["secret.txt"]})

    def test_what_write_makes_delete_removes(self):
        for depth in (1100, self.DEPTH):
            with self.subTest(depth=depth):
                path = "/".join([DIR] * depth) + "/x.txt"
                self.assertTrue(self.worker(action="write", path=path, content="x\n")["created"])
                self.assertEqual(chain_depth(self.ws), (depth, ["x.txt"]))
                self.worker(action="delete", path=DIR)
                self.assertEqual(os.listdir(self.ws), [])


if __name__ == "__main__":
    unittest.main()
