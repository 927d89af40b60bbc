"""What the "file_edit" worker finds at a target: nodes that are not regular
files are refused, a replaced file keeps its owner, group, mode and extended
attributes (or the answer says which it could not keep), move and copy say
when they replaced a file, and names that are not UTF-8 come back escaped."""

import errno
import json
import os
import shutil
import socket
import stat
import struct
import tempfile
import unittest

from corvane.workers import file_edit
from file_edit_driver import NOBODY, Fenced, as_nobody, finish, snapshot, start


def acl(*entries):
    """A POSIX ACL as the system.posix_acl_access attribute holds it."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid)
                                           for tag, perm, uid in entries)


ANY = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
ACL = acl((USER_OBJ, 6, ANY), (USER, 6, 1234), (GROUP_OBJ, 4, ANY), (MASK, 6, ANY),
          (OTHER, 0, ANY))


class TestNodesThatAreNotFiles(Fenced):
    def setUp(self):
        super().setUp()
        self.make("a.txt", "a\n")
        os.mkfifo(self.at("fifo"))
        self.sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(self.sock.close)
        self.sock.bind(self.at("sock"))
        self.nodes = {"fifo": "a named pipe (FIFO)", "sock": "a socket"}
        try:
            os.mknod(self.at("null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
            self.nodes["null"] = "a character device"
        except PermissionError:
            pass            # not root: the pipe and the socket show the same
        os.symlink("fifo", self.at("fifo_link"))

    def test_a_target_that_is_not_a_regular_file_is_refused(self):
        for node, what in list(self.nodes.items()) + [("fifo_link", "a named pipe (FIFO)")]:
            # (command, whether it would have changed the node)
            cases = [
                ({"action": "write", "path": node, "content": "x"}, True),
                ({"action": "append", "path": node, "content": "x"}, True),
                ({"action": "edit", "path": node, "edits": [{"find": "x", "replace": "y"}]},
                 True),
                ({"action": "copy", "src": "a.txt", "dst": node}, True),
                ({"action": "read", "path": node}, False),
                ({"action": "diff", "file_a": "a.txt", "file_b": node}, False),
                ({"action": "copy", "src": node, "dst": "copy"}, False),
            ]
            if node != "fifo_link":      # moving onto a link replaces the link
                cases.append(({"action": "move", "src": "a.txt", "dst": node}, True))
            for command, changing in cases:
                with self.subTest(command=command):
                    error = self.fails(f"Not a regular file: {node} ({what})", **command)
                    self.assertEqual("nothing was changed" in error, changing, error)

    def test_grep_of_a_folder_skips_them(self):
        out = self.ok(action="grep", path=".", regex="a")
        self.assertEqual(out["files_searched"], 1)
        self.assertEqual(out["files_skipped"], len(self.nodes) + 1)

    def test_a_tree_holding_one_is_not_copied(self):
        os.mkdir(self.at("box"))
        os.mkfifo(self.at("box/pipe"))
        self.fails("Not a regular file: box/pipe (a named pipe (FIFO)); nothing was copied",
                   action="copy", src="box", dst="box2")
        self.assertEqual(self.temp_files(), [])


class TestAttributesKept(Fenced):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to give a file another owner")

    def prepare(self, name, mode, with_acl):
        self.make(name, "one\ntwo\n")
        path = self.at(name)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, mode)
        os.setxattr(path, "user.note", b"kept")
        if with_acl:
            os.setxattr(path, "system.posix_acl_access", ACL)
        return self.attributes(name)

    def attributes(self, name):
        path = self.at(name)
        info = os.stat(path)
        return {"owner": (info.st_uid, info.st_gid), "mode": stat.S_IMODE(info.st_mode),
                "xattrs": {key: os.getxattr(path, key) for key in sorted(os.listxattr(path))}}

    def test_an_edited_written_or_appended_file_keeps_them(self):
        commands = [
            {"action": "edit", "edits": [{"find": "two", "replace": "2"}]},
            {"action": "write", "content": "new\n"},
            {"action": "append", "content": "three\n"},
        ]
        for mode, with_acl in ((0o640, True), (0o4750, False), (0o2770, True)):
            for command in commands:
                with self.subTest(mode=oct(mode), acl=with_acl, action=command["action"]):
                    before = self.prepare("f.txt", mode, with_acl)
                    inode = os.stat(self.at("f.txt")).st_ino
                    out = self.ok(path="f.txt", **command)
                    self.assertNotIn("warnings", out)
                    # An append writes in place; the others replace the file.
                    same = command["action"] == "append"
                    self.assertEqual(os.stat(self.at("f.txt")).st_ino == inode, same)
                    self.assertEqual(self.attributes("f.txt"), before)
                    if with_acl:
                        self.assertEqual(os.getxattr(self.at("f.txt"),
                                                     "system.posix_acl_access"), ACL)

    def test_file_capabilities_are_not_carried_to_new_content(self):
        self.prepare("tool", 0o755, False)
        # cap_net_raw, as setcap writes it (revision 2, permitted + effective).
        caps = struct.pack("<IIIII", 0x02000001, 1 << 13, 0, 0, 0)
        try:
            os.setxattr(self.at("tool"), "security.capability", caps)
        except OSError as exc:
            self.skipTest(f"file capabilities cannot be set here: {exc}")
        out = self.ok(action="write", path="tool", content="#!/bin/sh\n")
        self.assertEqual(out["warnings"], ["The file capabilities of tool were not kept"])
        self.assertNotIn("security.capability", os.listxattr(self.at("tool")))
        self.assertEqual(os.getxattr(self.at("tool"), "user.note"), b"kept")


class AsNobody(Fenced):
    """The workspace belongs to 65534, who runs the worker in a child."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the worker as another user")
        os.chmod(self.top, 0o755)
        os.chown(self.ws, NOBODY, NOBODY)

    def run_as_nobody(self, real_root=False, **command):
        answer = as_nobody(lambda: file_edit.run(command, workspace=self.ws), real_root)
        return json.loads(json.dumps(answer, ensure_ascii=False).encode("utf-8"))


class TestWhatNobodyCannotDo(AsNobody):
    def test_an_owner_that_cannot_be_kept_is_reported(self):
        os.mkdir(self.at("shared"))
        os.chmod(self.at("shared"), 0o777)
        self.make("shared/f.txt", "one\n", mode=0o666)
        answer = self.run_as_nobody(action="edit", path="shared/f.txt",
                                    edits=[{"find": "one", "replace": "1"}])
        self.assertIsNone(answer["error"], answer)
        self.assertEqual(answer["output"]["warnings"], [
            "The owner of shared/f.txt could not be kept (Operation not permitted): "
            f"it was 0:0 and is now {NOBODY}:{NOBODY}"])
        self.assertEqual(self.content("shared/f.txt"), b"1\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.at("shared/f.txt")).st_mode), 0o666)

    def test_a_read_only_folder_is_named_as_the_user_gave_it(self):
        self.make("ro/f.txt", "old\n")
        self.make("a.txt", "a\n")
        for path in ("ro/f.txt", "ro"):
            os.chown(self.at(path), NOBODY, NOBODY)
        os.chmod(self.at("ro"), 0o555)
        self.addCleanup(os.chmod, self.at("ro"), 0o755)
        cases = [
            {"action": "write", "path": "ro/f.txt", "content": "new\n"},
            {"action": "write", "path": "ro/new.txt", "content": "new\n"},
            {"action": "edit", "path": "ro/f.txt", "edits": [{"find": "old", "replace": "new"}]},
            {"action": "copy", "src": "a.txt", "dst": "ro/c.txt"},
        ]
        for command in cases:
            with self.subTest(command=command):
                before = snapshot(self.top)
                answer = self.run_as_nobody(**command)
                expected = command.get("path") or f"a.txt -> {command['dst']}"
                self.assertEqual(answer, {"error": f"Permission denied: {expected}",
                                          "output": None})
                self.assertEqual(snapshot(self.top), before)
                self.assertEqual(self.temp_files(), [])
        # An append needs only the file's permission: it writes in place.
        answer = self.run_as_nobody(action="append", path="ro/f.txt", content="new\n")
        self.assertIsNone(answer["error"], answer)
        self.assertEqual(self.content("ro/f.txt"), b"old\nnew\n")


class TestFilesNobodyMayNotWrite(AsNobody):
    """The folder is nobody's, so a rename there would succeed; the content of
    a file is still only replaced when nobody may write the file."""

    COMMANDS = {
        "write": ({"action": "write", "path": "f.txt", "content": "new\n"}, b"new\n"),
        "edit": ({"action": "edit", "path": "f.txt",
                  "edits": [{"find": "old", "replace": "new"}]}, b"new\n"),
        "append": ({"action": "append", "path": "f.txt", "content": "new\n"},
                   b"old\nnew\n"),
        "copy": ({"action": "copy", "src": "a.txt", "dst": "f.txt"}, b"a\n"),
    }

    def prepare(self, owner, mode):
        self.make("a.txt", "a\n")
        os.chown(self.at("a.txt"), NOBODY, NOBODY)
        if os.path.lexists(self.at("f.txt")):
            os.unlink(self.at("f.txt"))
        self.make("f.txt", "old\n")
        os.chown(self.at("f.txt"), owner, owner)
        os.chmod(self.at("f.txt"), mode)

    def expected_error(self, command):
        subject = "a.txt -> f.txt" if command["action"] == "copy" else "f.txt"
        return {"error": f"Permission denied: {subject}", "output": None}

    def test_a_file_nobody_may_not_write_is_refused_and_left_as_it_was(self):
        fixtures = [
            ("nobody's own, 0444", NOBODY, 0o444, False),
            ("nobody's own, 0000", NOBODY, 0o000, False),
            ("root's, 0644", 0, 0o644, False),
            # Only the effective ids are nobody's: they decide, as for open().
            ("nobody's own, 0444, real ids root's", NOBODY, 0o444, True),
            ("root's, 0644, real ids root's", 0, 0o644, True),
        ]
        for label, owner, mode, real_root in fixtures:
            for action, (command, _) in self.COMMANDS.items():
                with self.subTest(label, action=action):
                    self.prepare(owner, mode)
                    before = snapshot(self.top)
                    answer = self.run_as_nobody(real_root=real_root, **command)
                    self.assertEqual(answer, self.expected_error(command))
                    self.assertEqual(snapshot(self.top), before)
                    self.assertEqual(self.temp_files(), [])

    def test_a_file_nobody_may_write_is_still_replaced(self):
        fixtures = [
            ("nobody's own, 0644", NOBODY, 0o644, list(self.COMMANDS)),
            # Replacing the whole content needs no read permission.
            ("nobody's own, 0200", NOBODY, 0o200, ["write", "copy"]),
        ]
        for label, owner, mode, actions in fixtures:
            for action in actions:
                command, content = self.COMMANDS[action]
                with self.subTest(label, action=action):
                    self.prepare(owner, mode)
                    answer = self.run_as_nobody(**command)
                    self.assertIsNone(answer["error"], answer)
                    self.assertNotIn("warnings", answer["output"])
                    self.assertEqual(self.content("f.txt"), content)
                    info = os.stat(self.at("f.txt"))
                    self.assertEqual((info.st_uid, info.st_gid), (NOBODY, NOBODY))
                    if action != "copy":        # a copy takes the source's mode
                        self.assertEqual(stat.S_IMODE(info.st_mode), mode)

    def test_root_may_replace_any_of_them(self):
        for label, owner, mode in (("nobody's own, 0444", NOBODY, 0o444),
                                   ("nobody's own, 0000", NOBODY, 0o000)):
            for action, (command, content) in self.COMMANDS.items():
                with self.subTest(label, action=action):
                    self.prepare(owner, mode)
                    out = self.ok(**command)
                    self.assertNotIn("warnings", out)
                    self.assertEqual(self.content("f.txt"), content)
                    info = os.stat(self.at("f.txt"))
                    if action != "copy":
                        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)),
                                         (owner, mode))


class TestReplacedIsReported(Fenced):
    def setUp(self):
        super().setUp()
        self.make("src.txt", "source\n")
        self.make("old.txt", "old\n")
        self.make("target.txt", "target\n")
        os.symlink("target.txt", self.at("link.txt"))
        os.mkdir(self.at("box"))

    def test_move_and_copy_say_whether_they_replaced_a_file(self):
        cases = [
            ("copy onto a file", "copy", "old.txt", "old.txt", True),
            ("copy to a new name", "copy", "new.txt", "new.txt", False),
            ("copy into a folder", "copy", "box", "box/src.txt", False),
            ("copy through a link", "copy", "link.txt", "target.txt", True),
            ("move onto a file", "move", "old.txt", "old.txt", True),
            ("move onto a link", "move", "link.txt", "link.txt", True),
            ("move into a folder", "move", "box", "box/src.txt", False),
        ]
        for label, action, dst, landed, replaced in cases:
            with self.subTest(label):
                if os.path.lexists(self.at("box/src.txt")):
                    os.unlink(self.at("box/src.txt"))
                self.make("src.txt", "source\n")
                out = self.ok(action=action, src="src.txt", dst=dst)
                self.assertIs(out["replaced"], replaced)
                self.assertEqual(self.content(landed), b"source\n")
                if label == "move onto a link":
                    self.assertFalse(os.path.islink(self.at("link.txt")))
                    self.assertEqual(self.content("target.txt"), b"source\n")


class TestMoveToAnotherFileSystem(Fenced):
    def setUp(self):
        super().setUp()
        if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(self.ws).st_dev:
            self.skipTest("needs /dev/shm on a file system of its own")
        self.other = tempfile.mkdtemp(dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.other, ignore_errors=True)
        self.make("f.txt", "file\n", mode=0o640)
        self.make("tree/a.txt", "a\n")
        os.symlink("../out", self.at("tree/out_link"))
        os.symlink("f.txt", self.at("link"))

    def test_a_move_to_another_file_system_copies_whole_then_removes(self):
        before = snapshot(self.out)
        def shape(what):        # a snapshot entry without owner and link count
            return what if what[0] == "link" else (what[0], what[3], what[5])

        cases = [
            ("a file", "f.txt", "f.txt", ("file", 0o640, b"file\n")),
            ("a link", "link", "link", ("link", "f.txt")),
            ("a tree", "tree", "tree/a.txt", ("file", 0o644, b"a\n")),
        ]
        for label, name, look, expected in cases:
            with self.subTest(label):
                dst = os.path.join(self.other, name)
                out = self.ok(action="move", src=self.at(name), dst=dst, workspace="/")
                self.assertEqual(out, {"src": self.at(name), "dst": dst, "replaced": False})
                self.assertFalse(os.path.lexists(self.at(name)))
                self.assertEqual(shape(snapshot(self.other)[look]), expected)
        self.assertEqual(os.readlink(os.path.join(self.other, "tree/out_link")), "../out")
        self.assertEqual(snapshot(self.out), before)
        self.assertEqual(self.temp_files(self.other), [])


class TestNamesThatAreNotUtf8(Fenced):
    def setUp(self):
        super().setUp()
        raw = os.fsencode(self.ws) + b"/caf\xe9.txt"
        with open(raw, "wb") as f:
            f.write(b"latin name\n")
        self.name = os.fsdecode(b"caf\xe9.txt")     # "caf\udce9.txt"

    def test_names_come_back_escaped_and_every_answer_encodes(self):
        shown = "caf\\xe9.txt"
        self.assertEqual([e["name"] for e in self.ok(action="list")["entries"]], [shown])
        self.assertEqual(self.ok(action="find", pattern="*.txt")["matches"], [shown])
        self.assertEqual(self.ok(action="grep", regex="latin")["matches"],
                         [{"file": shown, "line": 1, "text": "latin name"}])
        out = self.ok(action="read", path=self.name)
        self.assertEqual((out["path"], out["content"]), (shown, "latin name\n"))
        self.assertEqual(self.call(action="read", path="x\udce9")["error"],
                         "File not found: x\\xe9")

    def test_the_worker_process_writes_valid_utf8(self):
        for command in ({"action": "list"}, {"action": "read", "path": self.name}):
            with self.subTest(command=command):
                answer = finish(start(command, cwd=self.ws))   # decodes strictly
                self.assertIsNone(answer["error"])
                self.assertNotIn("\udce9", json.dumps(answer, ensure_ascii=False))

    def test_a_lone_surrogate_that_is_no_byte_is_refused(self):
        self.fails("Argument 'path' cannot be encoded as a file name",
                   action="read", path="bad\ud800name")


if __name__ == "__main__":
    unittest.main()
