"""The workspace fence of the "file_edit" worker: no path argument, link or walk
reaches outside the workspace, and a link swapped in during an operation cannot
redirect it there.

Each test has a workspace ``ws`` and an outside folder ``out`` beside it that
holds secret.txt; the fixtures below lead there by every road.
"""

import json
import os
import shutil
import threading
import unittest
from unittest import mock

from corvane.workers import file_edit
from file_edit_driver import Fenced, finish, snapshot, start

OUTSIDE = "outside the workspace"
BY_LINK = "a symbolic link on the way leads out"


class Roads(Fenced):
    def setUp(self):
        super().setUp()
        self.make("a.txt", "a\n")
        self.make("sub/b.txt", "b\n")
        os.symlink("../out", self.at("out_link"))
        os.symlink(self.out, self.at("abs_link"))
        os.symlink("../out/secret.txt", self.at("file_link"))
        os.symlink("chain2", self.at("chain1"))
        os.symlink("sub/../../out", self.at("chain2"))
        os.symlink("../out/nothing.txt", self.at("dangling_out"))
        os.symlink("sub", self.at("in_link"))
        os.symlink(self.at("sub"), self.at("abs_in"))


class TestOutside(Roads):
    def test_every_road_out_is_refused_and_changes_nothing(self):
        secret = os.path.join(self.out, "secret.txt")
        edit = [{"find": "secret", "replace": "public"}]
        cases = [
            {"action": "read", "path": "../out/secret.txt"},
            {"action": "read", "path": "sub/../../out/secret.txt"},
            {"action": "read", "path": "sub/../.././out/secret.txt"},
            {"action": "read", "path": secret},
            {"action": "read", "path": "/etc/hostname"},
            {"action": "read", "path": "out_link/secret.txt"},
            {"action": "read", "path": "abs_link/secret.txt"},
            {"action": "read", "path": "file_link"},
            {"action": "read", "path": "chain1/secret.txt"},
            {"action": "read", "path": "in_link/../../out/secret.txt"},
            # Through an outside folder and back: only the workspace's own
            # ancestors are on the way.
            {"action": "read", "path": "../out/../ws/a.txt"},
            {"action": "write", "path": "../out/new.txt", "content": "x"},
            {"action": "write", "path": "out_link/new.txt", "content": "x"},
            {"action": "write", "path": "file_link", "content": "x"},
            {"action": "write", "path": "dangling_out", "content": "x"},
            {"action": "write", "path": secret, "content": "x"},
            {"action": "append", "path": "file_link", "content": "x"},
            {"action": "append", "path": "chain1/secret.txt", "content": "x"},
            {"action": "edit", "path": "file_link", "edits": edit},
            {"action": "edit", "path": "abs_link/secret.txt", "edits": edit},
            {"action": "delete", "path": "../out/secret.txt"},
            {"action": "delete", "path": "out_link/secret.txt"},
            {"action": "delete", "path": "../out"},
            {"action": "delete", "path": ".."},
            {"action": "delete", "path": "/"},
            {"action": "move", "src": "../out/secret.txt", "dst": "taken.txt"},
            {"action": "move", "src": "out_link/secret.txt", "dst": "taken.txt"},
            {"action": "move", "src": "a.txt", "dst": "../out/a.txt"},
            {"action": "move", "src": "a.txt", "dst": "out_link"},
            {"action": "move", "src": "sub", "dst": "abs_link/sub"},
            {"action": "copy", "src": "file_link", "dst": "taken.txt"},
            {"action": "copy", "src": "out_link", "dst": "taken"},
            {"action": "copy", "src": "a.txt", "dst": "out_link/"},
            {"action": "copy", "src": "a.txt", "dst": "dangling_out"},
            {"action": "copy", "src": "sub", "dst": "../out/sub"},
            {"action": "mkdir", "path": "../out/new"},
            {"action": "mkdir", "path": "out_link/new/deeper"},
            {"action": "list", "path": ".."},
            {"action": "list", "path": "/"},
            {"action": "list", "path": "out_link"},
            {"action": "find", "path": "..", "pattern": "*"},
            {"action": "find", "pattern": "../out/*"},
            {"action": "find", "pattern": "out_link/*.txt"},
            {"action": "find", "pattern": self.out + "/*"},
            {"action": "grep", "path": "out_link", "regex": "secret"},
            {"action": "grep", "path": "../out", "regex": "secret"},
            {"action": "grep", "path": "file_link", "regex": "secret"},
            {"action": "diff", "file_a": "a.txt", "file_b": "file_link"},
            {"action": "diff", "file_a": "../out/secret.txt", "file_b": "a.txt"},
        ]
        for command in cases:
            with self.subTest(command=command):
                error = self.fails(OUTSIDE, **command)
                self.assertIn(self.ws, error)

    def test_the_error_says_when_a_link_led_out(self):
        cases = [("out_link/secret.txt", True), ("chain1/secret.txt", True),
                 ("file_link", True), ("../out/secret.txt", False)]
        for path, by_link in cases:
            with self.subTest(path=path):
                error = self.call(action="read", path=path)["error"]
                self.assertEqual(error.startswith(f"Path is outside the workspace {self.ws}: "),
                                 True, error)
                self.assertEqual(BY_LINK in error, by_link, error)

    def test_a_find_pattern_leading_out_is_named_as_written(self):
        cases = [
            ({"pattern": "../out/*"}, "../out"),
            ({"pattern": "../out/**/*.txt", "path": "."}, "../out"),
            ({"pattern": self.out + "/*"}, self.out),
            ({"pattern": "out_link/*.txt"}, "out_link (" + BY_LINK + ")"),
            ({"pattern": "../../out/*", "path": "sub"}, "sub/../../out"),
        ]
        for command, named in cases:
            with self.subTest(command=command):
                error = self.fails(OUTSIDE, action="find", **command)
                self.assertEqual(error, f"Path is outside the workspace {self.ws}: {named}")

    def test_the_tool_shows_the_error_after_its_marker(self):
        # The worker's error is the text the tool prints after "[ERROR] ".
        answer = self.call(action="read", path="../out/secret.txt")
        self.assertEqual(answer, {"error": f"Path is outside the workspace {self.ws}: "
                                           "../out/secret.txt", "output": None})


class TestInside(Roads):
    def test_roads_that_stay_inside_are_taken(self):
        cases = [
            ("a.txt", b"a\n"),
            (self.at("a.txt"), b"a\n"),
            ("../ws/a.txt", b"a\n"),
            (self.top + "/../" + os.path.basename(self.top) + "/ws/sub/b.txt", b"b\n"),
            ("sub/../a.txt", b"a\n"),
            ("./sub//b.txt", b"b\n"),
            ("in_link/b.txt", b"b\n"),
            ("in_link/../a.txt", b"a\n"),
            ("abs_in/b.txt", b"b\n"),
        ]
        for path, data in cases:
            with self.subTest(path=path):
                self.assertEqual(self.ok(action="read", path=path)["content"], data.decode())

    def test_a_link_leading_out_can_itself_be_deleted_or_moved(self):
        before = snapshot(self.out)
        self.assertEqual(self.ok(action="delete", path="out_link/")["deleted"], "symlink")
        self.ok(action="move", src="abs_link", dst="sub/moved_link")
        self.assertEqual(os.readlink(self.at("sub/moved_link")), self.out)
        self.assertFalse(os.path.lexists(self.at("out_link")))
        self.assertEqual(snapshot(self.out), before)

    def test_the_workspace_root_slash_allows_everything(self):
        secret = os.path.join(self.out, "secret.txt")
        out = self.ok(action="read", path=secret, workspace="/")
        self.assertEqual(out["content"], "secret\n")
        self.ok(action="append", path=self.at("out_link/secret.txt"), content="more\n",
                workspace="/")
        with open(secret) as f:
            self.assertEqual(f.read(), "secret\nmore\n")

    def test_a_workspace_reached_by_a_link_is_its_real_folder(self):
        os.symlink(self.ws, os.path.join(self.top, "ws_link"))
        workspace = os.path.join(self.top, "ws_link")
        self.assertEqual(self.ok(action="read", path="a.txt", workspace=workspace)["content"],
                         "a\n")
        self.assertIn(OUTSIDE, self.call(action="read", path="../out/secret.txt",
                                         workspace=workspace)["error"])

    def test_a_workspace_given_through_links_is_also_reached_by_that_name(self):
        # The agent knows the workspace by the name it gave; absolute paths
        # built on that name lead inside, whatever links the name goes through.
        os.symlink(self.ws, os.path.join(self.top, "ws_link"))
        os.symlink(self.top, os.path.join(self.top, "top_link"))
        names = [os.path.join(self.top, "ws_link"),
                 os.path.join(self.top, "top_link", "ws"),
                 os.path.join(self.top, "top_link", "ws_link")]
        for given in names:
            inside = [
                ({"action": "read", "path": given + "/a.txt"}, "content", "a\n"),
                ({"action": "read", "path": given + "//./sub/../a.txt"}, "content", "a\n"),
                ({"action": "read", "path": given + "/in_link/b.txt"}, "content", "b\n"),
                ({"action": "list", "path": given + "/"}, "count", 10),
                ({"action": "find", "pattern": given + "/sub/*.txt"}, "matches",
                 [given + "/sub/b.txt"]),
            ]
            for command, key, expected in inside:
                with self.subTest(given=given, command=command):
                    out = self.ok(workspace=given, **command)
                    self.assertEqual(out[key], expected)
            with self.subTest(given=given, command="write"):
                self.ok(workspace=given, action="write", path=given + "/sub/new.txt",
                        content="new\n")
                self.assertEqual(self.content("sub/new.txt"), b"new\n")
                os.unlink(self.at("sub/new.txt"))
            outside = [
                given + "/../out/secret.txt",
                given + "/out_link/secret.txt",
                given + "/sub/../../out/secret.txt",
                given + "x/a.txt",
            ]
            for path in outside:
                with self.subTest(given=given, path=path):
                    before = snapshot(self.top)
                    answer = self.call(workspace=given, action="append", path=path,
                                       content="x")
                    self.assertIn(OUTSIDE, answer["error"])
                    self.assertEqual(snapshot(self.top), before)

    def test_a_workspace_given_with_dot_dot_after_a_link_is_not_taken_by_its_letters(self):
        # top/up leads to ws/sub, so top/up/.. is ws; the letters say top.
        os.symlink(self.at("sub"), os.path.join(self.top, "up"))
        given = os.path.join(self.top, "up", "..")
        self.assertEqual(self.ok(workspace=given, action="read", path="a.txt")["content"],
                         "a\n")
        before = snapshot(self.top)
        answer = self.call(workspace=given, action="write",
                           path=os.path.join(self.top, "out", "secret.txt"), content="x")
        self.assertIn(OUTSIDE, answer["error"])
        self.assertEqual(snapshot(self.top), before)

    def test_a_missing_workspace_is_an_error(self):
        answer = self.call(action="read", path="a.txt", workspace=self.at("nope"))
        self.assertEqual(answer["error"],
                         f"The workspace cannot be used: {self.at('nope')} "
                         "(No such file or directory)")


class TestWhereTheWorkspaceComesFrom(Roads):
    def run_in(self, cwd, env_value, **command):
        env = {k: v for k, v in os.environ.items() if k != file_edit.WORKSPACE_ENV}
        if env_value is not None:
            env[file_edit.WORKSPACE_ENV] = env_value
        return finish(start(command, cwd=cwd, env=env))

    def test_the_environment_names_it_else_the_working_directory(self):
        read_a = {"action": "read", "path": "a.txt"}
        cases = [
            ("variable set, run elsewhere", self.top, self.ws, None),
            ("variable empty", self.ws, "", None),
            ("variable unset", self.ws, None, None),
            ("variable set, the working directory is not it", self.ws, self.out,
             "File not found: a.txt"),
        ]
        for label, cwd, value, error in cases:
            with self.subTest(label):
                answer = self.run_in(cwd, value, **read_a)
                self.assertEqual(answer["error"], error)
                if error is None:
                    self.assertEqual(answer["output"]["content"], "a\n")

    def test_run_reads_the_environment_at_each_call(self):
        other = os.path.join(self.top, "other")
        os.mkdir(other)
        with open(os.path.join(other, "a.txt"), "w") as f:
            f.write("other\n")
        for workspace, content in ((self.ws, "a\n"), (other, "other\n"), (self.ws, "a\n")):
            with self.subTest(workspace=workspace), \
                    mock.patch.dict(os.environ, {file_edit.WORKSPACE_ENV: workspace}):
                answer = file_edit.run({"action": "read", "path": "a.txt"})
                self.assertEqual(answer["output"]["content"], content)

    def test_main_serves_one_task_per_call_in_a_forked_child(self):
        # As a warm fork server would: fork, point fds 0 and 1 at the task's
        # pipes, set the environment, call main().
        other = os.path.join(self.top, "other")
        os.mkdir(other)
        answers = []
        for workspace in (self.ws, other):
            to_child, child_in = os.pipe()
            child_out, from_child = os.pipe()
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    os.close(child_in)
                    os.close(child_out)
                    os.dup2(to_child, 0)
                    os.dup2(from_child, 1)
                    os.environ[file_edit.WORKSPACE_ENV] = workspace
                    file_edit.main()
                    status = 0
                finally:
                    os._exit(status)
            os.close(to_child)
            os.close(from_child)
            os.write(child_in, json.dumps({"action": "list"}).encode())
            os.close(child_in)
            with os.fdopen(child_out, "rb") as f:
                answers.append(json.loads(f.read()))
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        names = [sorted(e["name"] for e in answer["output"]["entries"]) for answer in answers]
        self.assertIn("a.txt", names[0])
        self.assertEqual(names[1], [])


class TestSwapDuringAnOperation(Fenced):
    """A folder on the path is replaced by a link to the outside while the
    worker is in the middle of the operation."""

    def setUp(self):
        super().setUp()
        self.make("sub/f.txt", "old\n")
        self.make("src.txt", "copied\n")

    def swap(self):
        os.rename(self.at("sub"), self.at("sub_moved"))
        os.symlink(self.out, self.at("sub"))

    def test_a_folder_swapped_for_a_link_mid_write_stops_the_write(self):
        # The write stops at its last check before the rename, wherever the
        # swap came: nothing lands outside, nor in the moved folder, and the
        # answer says so instead of success.
        every = ("locked", "chunk 1", "replace")
        cases = [
            ("write", {"action": "write", "path": "sub/f.txt", "content": "new\n"}, every),
            # An append writes in place, in one go: it has no chunks.
            ("append", {"action": "append", "path": "sub/f.txt", "content": "new\n"},
             ("locked", "replace")),
            ("edit", {"action": "edit", "path": "sub/f.txt",
                      "edits": [{"find": "old", "replace": "new"}]}, every),
            ("copy onto", {"action": "copy", "src": "src.txt", "dst": "sub/f.txt"}, every),
            ("write a new file", {"action": "write", "path": "sub/g.txt", "content": "new\n"},
             every),
        ]
        for label, command, stages in cases:
            for stage in stages:
                with self.subTest(label, stage=stage):
                    for name in ("sub", "sub_moved"):
                        if os.path.islink(self.at(name)):
                            os.unlink(self.at(name))
                    if os.path.isdir(self.at("sub_moved")):
                        os.rename(self.at("sub_moved"), self.at("sub"))
                    with open(self.at("sub/f.txt"), "wb") as f:
                        f.write(b"old\n")
                    before = snapshot(self.out)

                    def pause(at):
                        if at == stage:
                            self.swap()
                    with mock.patch.object(file_edit, "_pause_for_tests", side_effect=pause):
                        answer = self.call(**command)

                    path = command.get("path") or command["dst"]
                    self.assertEqual(answer, {
                        "error": f"The folder of {path} was moved while {path} was being "
                                 "changed; nothing was changed", "output": None})
                    self.assertTrue(os.path.islink(self.at("sub")), "the swap did not happen")
                    self.assertEqual(snapshot(self.out), before)
                    self.assertEqual(sorted(os.listdir(self.at("sub_moved"))), ["f.txt"])
                    self.assertEqual(self.content("sub_moved/f.txt"), b"old\n")
                    self.assertEqual(self.temp_files(), [])

    def test_a_folder_flipping_to_a_link_and_back_never_lets_a_write_out(self):
        self.make("sub/keep.txt", "keep\n")
        before = snapshot(self.out)
        stop = threading.Event()

        flip_errors = []

        def flip():
            sub, real = self.at("sub"), self.at("sub_real")
            try:
                while not stop.is_set():
                    os.rename(sub, real)
                    try:
                        os.symlink(self.out, sub)
                    except FileExistsError:
                        pass        # a write made the folder again in the gap
                    while True:
                        # Put the real folder back, clearing what a write may
                        # have made in its place meanwhile.
                        try:
                            if os.path.islink(sub):
                                os.unlink(sub)
                            elif os.path.isdir(sub):
                                shutil.rmtree(sub)
                            os.rename(real, sub)
                            break
                        except OSError:
                            continue
            except BaseException as exc:
                flip_errors.append(exc)

        commands = [
            {"action": "write", "path": "sub/f.txt", "content": "w\n"},
            {"action": "append", "path": "sub/f.txt", "content": "a\n"},
            {"action": "edit", "path": "sub/f.txt", "edits": [{"find": "w", "replace": "W"}]},
            {"action": "copy", "src": "src.txt", "dst": "sub/copy.txt"},
            {"action": "move", "src": "sub/copy.txt", "dst": "sub/moved.txt"},
            {"action": "mkdir", "path": "sub/new/deeper"},
            {"action": "delete", "path": "sub/new"},
            {"action": "delete", "path": "sub/moved.txt"},
            {"action": "write", "path": "sub/secret.txt", "content": "overwritten\n"},
            {"action": "delete", "path": "sub/secret.txt"},
        ]
        flipper = threading.Thread(target=flip)
        flipper.start()
        errors = set()
        try:
            for round_ in range(40):
                for command in commands:
                    answer = self.call(**command)
                    if answer["error"]:
                        errors.add(answer["error"].split(":")[0])
        finally:
            stop.set()
            flipper.join()
        self.assertEqual(flip_errors, [])
        self.assertEqual(snapshot(self.out), before)
        self.assertEqual(self.content("sub/keep.txt"), b"keep\n")
        self.assertEqual(self.temp_files(), [])
        # Failures there may be (the folder was away), but never a crash.
        self.assertFalse(any("unexpectedly" in error for error in errors), errors)


if __name__ == "__main__":
    unittest.main()
