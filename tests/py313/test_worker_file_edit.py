"""The "file_edit" worker, one operation at a time, on scratch folders.

Most cases call the worker's ``run`` in this process, from inside the scratch
folder so that relative paths mean what they mean to the real worker; the
answers go through JSON and back, as they would over the pipe.  A few cases run
the worker as its own process.
"""

import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from corvane.workers import file_edit
from scratch_tree import snapshot
from patience import scaled


def call(**command):
    answer = file_edit.run(command)
    return json.loads(json.dumps(answer, allow_nan=False))


class Scratch(unittest.TestCase):
    """Runs each test inside a fresh scratch folder."""

    def setUp(self):
        self._old_cwd = os.getcwd()
        self._dir = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self._dir.name)
        os.chdir(self.root)

    def tearDown(self):
        os.chdir(self._old_cwd)
        self._dir.cleanup()

    def make(self, path, data=b"", mode=None):
        if isinstance(data, str):
            data = data.encode("utf-8")
        parent = os.path.dirname(path)
        if parent:
            os.makedirs(parent, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def ok(self, **command):
        answer = call(**command)
        self.assertIsNone(answer["error"], answer)
        return answer["output"]

    def fails(self, expected, **command):
        """The command fails with a text holding ``expected`` and changes nothing."""
        before = snapshot(self.root)
        answer = call(**command)
        self.assertIsInstance(answer["error"], str, answer)
        self.assertIn(expected, answer["error"])
        self.assertIsNone(answer["output"])
        self.assertEqual(snapshot(self.root), before)
        return answer["error"]

    def stray_temp_files(self):
        return [name for name in snapshot(self.root)
                if name.endswith(file_edit.TEMP_SUFFIX)]


class TestRead(Scratch):
    def test_whole_file(self):
        self.make("notes/a.txt", "one\ntwo\nthree\n")
        out = self.ok(action="read", path="notes/a.txt")
        self.assertEqual(out["path"], "notes/a.txt")
        self.assertEqual(out["content"], "one\ntwo\nthree\n")
        self.assertEqual(out["total_lines"], 3)
        self.assertEqual((out["start_line"], out["end_line"]), (1, 3))
        self.assertIs(out["truncated"], False)

    def test_line_ranges_are_one_indexed_and_inclusive(self):
        self.make("a.txt", "a\nb\nc\nd")
        cases = [
            (2, 3, "b\nc\n", 2, 3),
            (None, 2, "a\nb\n", 1, 2),
            (3, None, "c\nd", 3, 4),
            (2, 99, "b\nc\nd", 2, 4),
            (4, 4, "d", 4, 4),
            (1, 1, "a\n", 1, 1),
        ]
        for start, end, content, first, last in cases:
            with self.subTest(start=start, end=end):
                out = self.ok(action="read", path="a.txt", start_line=start, end_line=end)
                self.assertEqual(out["content"], content)
                self.assertEqual(out["total_lines"], 4)
                self.assertEqual((out["start_line"], out["end_line"]), (first, last))

    def test_line_count_and_exact_content(self):
        cases = [("", 0), ("x", 1), ("x\n", 1), ("x\n\n", 2), ("a\r\nb\r\n", 2),
                 ("tab\tand\x0cform feed\u2028still one line\n", 1)]
        for text, total in cases:
            with self.subTest(text=text):
                self.make("f.txt", text)
                out = self.ok(action="read", path="f.txt")
                self.assertEqual(out["content"], text)
                self.assertEqual(out["total_lines"], total)

    def test_non_ascii_text_round_trips(self):
        self.make("u.txt", "café ☕ 𝄞\n")
        self.assertEqual(self.ok(action="read", path="u.txt")["content"], "café ☕ 𝄞\n")

    def test_long_content_is_cut_at_a_line_and_says_where_to_go_on(self):
        self.make("big.txt", "aaaa\n" * 5)
        with mock.patch.object(file_edit, "MAX_READ_CHARS", 12):
            out = self.ok(action="read", path="big.txt")
            self.assertTrue(out["truncated"])
            self.assertEqual(out["end_line"], 2)
            self.assertEqual(out["total_lines"], 5)
            self.assertTrue(out["content"].startswith("aaaa\naaaa\n["))
            self.assertIn("start_line=3", out["content"])

            out = self.ok(action="read", path="big.txt", start_line=3)
            self.assertEqual((out["start_line"], out["end_line"]), (3, 4))

    def test_a_single_overlong_line_is_shown_in_part(self):
        self.make("wide.txt", "x" * 50 + "\nshort\n")
        with mock.patch.object(file_edit, "MAX_READ_CHARS", 10):
            out = self.ok(action="read", path="wide.txt")
        self.assertTrue(out["truncated"])
        self.assertTrue(out["content"].startswith("x" * 10 + "\n[truncated: line 1"))
        self.assertNotIn("x" * 11, out["content"])


class TestWriteAppend(Scratch):
    def test_write_creates_parents_and_the_exact_bytes(self):
        out = self.ok(action="write", path="deep/er/a.txt", content="héllo\n")
        self.assertEqual(self.content("deep/er/a.txt"), "héllo\n".encode())
        self.assertEqual(out, {"path": "deep/er/a.txt", "bytes_written": 7, "created": True})
        self.assertEqual(self.stray_temp_files(), [])

    def test_write_overwrites_and_keeps_the_mode(self):
        self.make("a.sh", "old", mode=0o751)
        out = self.ok(action="write", path="a.sh", content="new")
        self.assertFalse(out["created"])
        self.assertEqual(self.content("a.sh"), b"new")
        self.assertEqual(stat.S_IMODE(os.stat("a.sh").st_mode), 0o751)

    def test_new_file_gets_the_usual_mode(self):
        old = os.umask(0o027)
        try:
            self.ok(action="write", path="n.txt", content="x")
            self.ok(action="append", path="m.txt", content="x")
        finally:
            os.umask(old)
        for name in ("n.txt", "m.txt"):
            self.assertEqual(stat.S_IMODE(os.stat(name).st_mode), 0o640, name)

    def test_write_an_empty_file(self):
        self.make("a.txt", "something")
        self.ok(action="write", path="a.txt", content="")
        self.assertEqual(self.content("a.txt"), b"")

    def test_write_through_a_symlink_keeps_the_link(self):
        self.make("real/target.txt", "old")
        os.symlink("real/target.txt", "link.txt")
        self.ok(action="write", path="link.txt", content="new")
        self.assertTrue(os.path.islink("link.txt"))
        self.assertEqual(self.content("real/target.txt"), b"new")
        self.assertEqual(self.stray_temp_files(), [])

    def test_append(self):
        self.make("log.txt", "one\n", mode=0o600)
        out = self.ok(action="append", path="log.txt", content="two\n")
        self.assertEqual(self.content("log.txt"), b"one\ntwo\n")
        self.assertEqual(out, {"path": "log.txt", "bytes_appended": 4, "size": 8,
                               "created": False})
        self.assertEqual(stat.S_IMODE(os.stat("log.txt").st_mode), 0o600)

    def test_append_to_a_missing_file_creates_it_and_its_parents(self):
        out = self.ok(action="append", path="new/log.txt", content="first")
        self.assertTrue(out["created"])
        self.assertEqual(self.content("new/log.txt"), b"first")

    def test_append_keeps_bytes_that_are_not_utf8(self):
        self.make("bin.dat", b"\xff\xfe\x00")
        self.ok(action="append", path="bin.dat", content="ok")
        self.assertEqual(self.content("bin.dat"), b"\xff\xfe\x00ok")


class TestEdit(Scratch):
    def test_single_edits_and_replace_all(self):
        self.make("a.py", "x = 1\ny = 2\nx = 3\n")
        out = self.ok(action="edit", path="a.py",
                      edits=[{"find": "y = 2", "replace": "y = 20"},
                             {"find": "x =", "replace": "z =", "all": True}])
        self.assertEqual(self.content("a.py"), b"z = 1\ny = 20\nz = 3\n")
        self.assertEqual(out, {"path": "a.py", "edits_applied": 2, "replacements": 3,
                               "changed": True})

    def test_edits_apply_in_order_each_on_the_result_of_the_last(self):
        self.make("a.txt", "alpha\n")
        self.ok(action="edit", path="a.txt",
                edits=[{"find": "alpha", "replace": "beta"},
                       {"find": "beta", "replace": "gamma"}])
        self.assertEqual(self.content("a.txt"), b"gamma\n")

    def test_all_false_means_one_unique_occurrence(self):
        self.make("a.txt", "one two\n")
        self.ok(action="edit", path="a.txt",
                edits=[{"find": "two", "replace": "2", "all": False}])
        self.assertEqual(self.content("a.txt"), b"one 2\n")

    def test_an_ambiguous_find_text_says_how_often_it_occurs(self):
        self.make("a.txt", "foo\nfoo\nbar foo\n")
        error = self.fails("occurs 3 times", action="edit", path="a.txt",
                           edits=[{"find": "foo", "replace": "baz"}])
        self.assertIn('"all": true', error)
        self.assertIn("no edit was applied", error)

    def test_every_edit_applies_or_none_does(self):
        cases = [
            ("second not found",
             [{"find": "one", "replace": "1"}, {"find": "missing", "replace": "x"}],
             "Edit 2 of 2: the find text \"missing\" was not found"),
            ("third ambiguous",
             [{"find": "one", "replace": "1"}, {"find": "three", "replace": "3"},
              {"find": "two", "replace": "x"}],
             "Edit 3 of 3: the find text \"two\" occurs 2 times"),
            ("an earlier edit removes what a later one needs",
             [{"find": "one", "replace": "1"}, {"find": "one", "replace": "x"}],
             "after the edits before it"),
            ("bad shape after good edits",
             [{"find": "one", "replace": "1"}, {"find": "two"}],
             "Edit 2 of 2 is missing 'replace'"),
        ]
        self.make("a.txt", "one\ntwo\nthree\ntwo\n", mode=0o644)
        inode = os.stat("a.txt").st_ino
        for label, edits, expected in cases:
            with self.subTest(label):
                self.fails(expected, action="edit", path="a.txt", edits=edits)
                self.assertEqual(os.stat("a.txt").st_ino, inode)

    def test_an_edit_that_changes_nothing_does_not_rewrite(self):
        self.make("a.txt", "same\n")
        inode = os.stat("a.txt").st_ino
        out = self.ok(action="edit", path="a.txt", edits=[{"find": "same", "replace": "same"}])
        self.assertFalse(out["changed"])
        self.assertEqual(os.stat("a.txt").st_ino, inode)

    def test_edit_keeps_mode_and_line_endings(self):
        self.make("w.txt", "a\r\nb\r\n", mode=0o600)
        self.ok(action="edit", path="w.txt", edits=[{"find": "b", "replace": "c"}])
        self.assertEqual(self.content("w.txt"), b"a\r\nc\r\n")
        self.assertEqual(stat.S_IMODE(os.stat("w.txt").st_mode), 0o600)
        self.assertEqual(self.stray_temp_files(), [])


class TestDeleteMoveCopyMkdir(Scratch):
    def test_delete(self):
        self.make("d/sub/f.txt", "x")
        self.make("f.txt", "y")
        self.assertEqual(self.ok(action="delete", path="f.txt")["deleted"], "file")
        self.assertEqual(self.ok(action="delete", path="d")["deleted"], "directory")
        self.assertEqual(snapshot(self.root), {})

    def test_delete_a_symlink_removes_only_the_link(self):
        self.make("target/keep.txt", "keep")
        os.symlink("target", "link")
        self.assertEqual(self.ok(action="delete", path="link")["deleted"], "symlink")
        self.assertEqual(self.content("target/keep.txt"), b"keep")
        self.assertFalse(os.path.lexists("link"))

    def test_move(self):
        self.make("a.txt", "a")
        self.make("b.txt", "b")
        os.mkdir("box")
        cases = [
            ("rename", "a.txt", "c.txt", "c.txt", False),
            ("into an existing directory", "c.txt", "box", os.path.join("box", "c.txt"), False),
            ("over an existing file", "b.txt", "box/c.txt", "box/c.txt", True),
            ("a directory, making parents", "box", "new/place/box2", "new/place/box2", False),
        ]
        for label, src, dst, landed, replaced in cases:
            with self.subTest(label):
                out = self.ok(action="move", src=src, dst=dst)
                self.assertEqual(out, {"src": src, "dst": landed, "replaced": replaced})
                self.assertFalse(os.path.lexists(src))
        self.assertEqual(snapshot(self.root), {
            "new": ("dir", mock.ANY), "new/place": ("dir", mock.ANY),
            "new/place/box2": ("dir", mock.ANY),
            "new/place/box2/c.txt": ("file", mock.ANY, b"b")})

    def test_copy_a_file_keeps_content_and_mode(self):
        self.make("a.sh", "#!/bin/sh\n", mode=0o750)
        os.mkdir("bin")
        out = self.ok(action="copy", src="a.sh", dst="bin")
        self.assertEqual(out, {"src": "a.sh", "dst": os.path.join("bin", "a.sh"), "type": "file",
                               "replaced": False})
        self.assertEqual(self.content("bin/a.sh"), b"#!/bin/sh\n")
        self.assertEqual(stat.S_IMODE(os.stat("bin/a.sh").st_mode), 0o750)
        self.make("other.sh", "old")
        self.assertTrue(self.ok(action="copy", src="a.sh", dst="other.sh")["replaced"])
        self.assertEqual(self.content("other.sh"), b"#!/bin/sh\n")
        self.assertEqual(self.stray_temp_files(), [])

    def test_copy_a_directory_tree(self):
        self.make("src/a.txt", "a")
        self.make("src/sub/b.txt", "b", mode=0o600)
        os.symlink("a.txt", "src/link")
        out = self.ok(action="copy", src="src", dst="out/copy")
        self.assertEqual(out["type"], "directory")
        tree = snapshot(self.root)
        copied = {k[len("out/copy/"):]: v for k, v in tree.items() if k.startswith("out/copy/")}
        original = {k[len("src/"):]: v for k, v in tree.items() if k.startswith("src/")}
        self.assertEqual(copied, original)
        self.assertEqual(self.stray_temp_files(), [])

    def test_mkdir(self):
        self.assertEqual(self.ok(action="mkdir", path="a/b/c"), {"path": "a/b/c", "created": True})
        self.assertTrue(os.path.isdir("a/b/c"))
        self.assertEqual(self.ok(action="mkdir", path="a/b"), {"path": "a/b", "created": False})


class TestListFind(Scratch):
    def setUp(self):
        super().setUp()
        self.make("b.py", "bb")
        self.make("a.txt", "a")
        self.make("pkg/mod.py", "m")
        self.make("pkg/deep/x.py", "x")
        self.make(".git/objects/blob", "z")
        self.make(".hidden.py", "h")

    def test_list_one_level(self):
        out = self.ok(action="list", path=".")
        self.assertEqual(out["entries"], [
            {"name": ".git", "type": "directory"},
            {"name": ".hidden.py", "type": "file", "size": 1},
            {"name": "a.txt", "type": "file", "size": 1},
            {"name": "b.py", "type": "file", "size": 2},
            {"name": "pkg", "type": "directory"},
        ])
        self.assertEqual(out["count"], 5)
        self.assertFalse(out["truncated"])

    def test_list_defaults_to_the_working_directory(self):
        self.assertEqual(call(action="list"), call(action="list", path="."))

    def test_list_recursive_with_a_pattern_skips_vcs_contents(self):
        out = self.ok(action="list", path=".", recursive=True, pattern="*.py")
        self.assertEqual([e["name"] for e in out["entries"]],
                         [".hidden.py", "b.py", "pkg/mod.py", "pkg/deep/x.py"])
        out = self.ok(action="list", path=".", recursive=True)
        names = [e["name"] for e in out["entries"]]
        self.assertIn(".git", names)
        self.assertNotIn(".git/objects", names)

    def test_list_a_subdirectory_names_entries_relative_to_it(self):
        out = self.ok(action="list", path="pkg", recursive=True)
        self.assertEqual([e["name"] for e in out["entries"]], ["deep", "mod.py", "deep/x.py"])

    def test_list_is_bounded(self):
        with mock.patch.object(file_edit, "MAX_LIST_ENTRIES", 2):
            out = self.ok(action="list", path=".", recursive=True)
        self.assertEqual(out["count"], 2)
        self.assertEqual(len(out["entries"]), 2)
        self.assertTrue(out["truncated"])

    def test_find_by_glob(self):
        cases = [
            (".", "*.py", ["b.py"]),
            (".", "**/*.py", ["b.py", "pkg/deep/x.py", "pkg/mod.py"]),
            ("pkg", "**/*.py", ["pkg/deep/x.py", "pkg/mod.py"]),
            ("pkg", "*", ["pkg/deep/", "pkg/mod.py"]),
            (".", "nothing*", []),
        ]
        for path, pattern, expected in cases:
            with self.subTest(path=path, pattern=pattern):
                out = self.ok(action="find", path=path, pattern=pattern)
                self.assertEqual(out["matches"], expected)
                self.assertEqual(out["count"], len(expected))
                for found in out["matches"]:
                    self.assertTrue(os.path.exists(found), found)

    def test_find_matches_what_glob_matches_on_a_tree_without_links(self):
        self.make("pkg/.cache/c.py", "c")
        self.make("pkg/deep/deeper/y.txt", "y")
        patterns = ["*", "*.py", "**", "**/", "**/*.py", "**/*", "pkg/**", "pkg/**/", "*/",
                    "*/*", "**/.*", ".*", "pkg", "pkg/", "pkg/*.py", "p?g/*", "[ab].*",
                    "**/deep/*", "**/deep/**", "nothing*", "**/**/*.py", "pkg/deep",
                    "pkg/.cache/*", "missing/*"]
        for pattern in patterns:
            with self.subTest(pattern=pattern):
                expected = set()
                for name in glob.glob(pattern, root_dir=self.root, recursive=True):
                    if os.path.isdir(name) and not name.endswith(os.sep):
                        name += os.sep
                    expected.add(name)
                self.assertEqual(self.ok(action="find", pattern=pattern)["matches"],
                                 sorted(expected))

    def test_find_is_bounded(self):
        with mock.patch.object(file_edit, "MAX_FIND_MATCHES", 1):
            out = self.ok(action="find", pattern="**/*.py")
        self.assertEqual(out["count"], 1)
        self.assertTrue(out["truncated"])


class TestGrepDiff(Scratch):
    def setUp(self):
        super().setUp()
        self.make("src/a.py", "import os\n\ndef main():\n    return os.getcwd()\n")
        self.make("src/b.txt", "os is mentioned here too\n")
        self.make("src/win.py", "x = 1\r\nos_thing = 2\r\n")
        self.make("src/latin1.py", "os = 'caf\xe9'\n".encode("latin-1"))
        self.make("src/blob.py", b"os\x00\x01")
        self.make("src/.git/config", "os\n")

    def test_grep_a_directory(self):
        out = self.ok(action="grep", path="src", regex=r"^\s*(import|return) os")
        self.assertEqual(out["matches"], [
            {"file": "src/a.py", "line": 1, "text": "import os"},
            {"file": "src/a.py", "line": 4, "text": "    return os.getcwd()"},
        ])
        self.assertEqual(out["files_skipped"], 2)
        self.assertEqual(out["files_searched"], 3)
        self.assertFalse(out["truncated"])

    def test_grep_file_pattern_and_crlf_lines(self):
        out = self.ok(action="grep", path="src", regex="thing = 2$", file_pattern="*.py")
        self.assertEqual(out["matches"], [{"file": "src/win.py", "line": 2, "text": "os_thing = 2"}])
        out = self.ok(action="grep", path="src", regex="os", file_pattern="*.txt")
        self.assertEqual([m["file"] for m in out["matches"]], ["src/b.txt"])

    def test_grep_context_lines(self):
        out = self.ok(action="grep", path="src/a.py", regex="def main", context_lines=1)
        self.assertEqual(out["matches"], [
            {"file": "src/a.py", "line": 3, "text": "def main():",
             "before": [""], "after": ["    return os.getcwd()"]}])
        out = self.ok(action="grep", path="src/a.py", regex="import", context_lines=5)
        self.assertEqual(out["matches"][0]["before"], [])
        self.assertEqual(len(out["matches"][0]["after"]), 3)

    def test_grep_in_the_working_directory_by_default(self):
        os.chdir("src")
        out = self.ok(action="grep", regex="import os")
        self.assertEqual(out["matches"], [{"file": "a.py", "line": 1, "text": "import os"}])

    def test_grep_is_bounded(self):
        self.make("many.txt", "hit\n" * 10)
        with mock.patch.object(file_edit, "MAX_GREP_MATCHES", 3):
            out = self.ok(action="grep", path="many.txt", regex="hit")
        self.assertEqual([m["line"] for m in out["matches"]], [1, 2, 3])
        self.assertTrue(out["truncated"])

    def test_diff(self):
        self.make("a.txt", "one\ntwo\nthree\n")
        self.make("b.txt", "one\n2\nthree\n")
        out = self.ok(action="diff", file_a="a.txt", file_b="b.txt")
        self.assertEqual(out.splitlines(), [
            "--- a.txt", "+++ b.txt", "@@ -1,3 +1,3 @@", " one", "-two", "+2", " three"])

    @unittest.skipUnless(shutil.which("patch"), "needs the patch program")
    def test_diff_is_a_patch_that_rebuilds_file_b(self):
        cases = [
            ("x\n", "x\ny"),
            ("x\ny", "x\n"),
            ("x", "y"),
            ("", "new\n"),
            ("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n", "a\nB\nc\nd\ne\nf\ng\nh\nI\nj\nk\n"),
        ]
        for a, b in cases:
            with self.subTest(a=a, b=b):
                self.make("a.txt", a)
                self.make("b.txt", b)
                diff = self.ok(action="diff", file_a="a.txt", file_b="b.txt")
                proc = subprocess.run(["patch", "--quiet", "-o", "rebuilt.txt", "a.txt"],
                                      input=diff.encode(), capture_output=True, timeout=scaled(30))
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertEqual(self.content("rebuilt.txt"), b.encode())

    def test_diff_of_equal_files(self):
        self.make("a.txt", "same")
        self.make("b.txt", "same")
        out = self.ok(action="diff", file_a="a.txt", file_b="b.txt")
        self.assertIn("No differences", out)


class TestBadInput(Scratch):
    def setUp(self):
        super().setUp()
        self.make("a.txt", "one\ntwo\ntwo\n")
        self.make("latin1.txt", "caf\xe9\n".encode("latin-1"))
        self.make("dir/inner.txt", "inner")
        os.symlink("nowhere", "broken")
        os.symlink("dir", "dir_link")
        os.symlink("dir_link/gone", "broken_deeper")

    def test_bad_input_is_an_error_that_changes_nothing(self):
        cases = [
            ("Unknown action \"explode\"", {"action": "explode"}),
            ("Unknown action null", {"action": None}),
            ("has no 'action'", {"path": "a.txt"}),
            ("Missing required argument 'path' for 'read'", {"action": "read"}),
            ("'path' must be a string, not an integer", {"action": "read", "path": 7}),
            ("'path' must not be empty", {"action": "read", "path": ""}),
            ("NUL", {"action": "write", "path": "x\0y", "content": "c"}),
            ("File not found: missing.txt", {"action": "read", "path": "missing.txt"}),
            ("Is a directory, not a file: dir", {"action": "read", "path": "dir"}),
            ("Broken symbolic link: broken", {"action": "read", "path": "broken"}),
            ("Broken symbolic link: broken_deeper", {"action": "read", "path": "broken_deeper"}),
            ("not valid UTF-8 text: latin1.txt (byte 0xe9 at offset 3)",
             {"action": "read", "path": "latin1.txt"}),
            ("'start_line' must be 1 or more", {"action": "read", "path": "a.txt", "start_line": 0}),
            ("'start_line' must be an integer, not a boolean",
             {"action": "read", "path": "a.txt", "start_line": True}),
            ("'end_line' must be an integer, not a number",
             {"action": "read", "path": "a.txt", "end_line": 2.0}),
            ("end_line (1) is before start_line (2)",
             {"action": "read", "path": "a.txt", "start_line": 2, "end_line": 1}),
            ("start_line 9 is past the end of a.txt (3 lines)",
             {"action": "read", "path": "a.txt", "start_line": 9}),
            ("Missing required argument 'content' for 'write'", {"action": "write", "path": "n.txt"}),
            ("'content' must be a string, not an array",
             {"action": "write", "path": "n.txt", "content": ["x"]}),
            ("Is a directory, not a file: dir", {"action": "write", "path": "dir", "content": "x"}),
            ("ends with '/'", {"action": "write", "path": "newdir/", "content": "x"}),
            ("cannot be encoded as UTF-8",
             {"action": "write", "path": "new/s.txt", "content": "\ud800"}),
            ("Is a directory, not a file: dir", {"action": "append", "path": "dir", "content": "x"}),
            ("Not a directory: a.txt (needed as a parent of a.txt/sub.txt)",
             {"action": "write", "path": "a.txt/sub.txt", "content": "x"}),
            ("Not a directory: a.txt (needed as a parent of a.txt/deep/sub.txt)",
             {"action": "append", "path": "a.txt/deep/sub.txt", "content": "x"}),
            ("Not a directory: a.txt", {"action": "copy", "src": "dir", "dst": "a.txt/x/y"}),
            ("Missing required argument 'edits'", {"action": "edit", "path": "a.txt"}),
            ("'edits' must be an array, not an object",
             {"action": "edit", "path": "a.txt", "edits": {"find": "one", "replace": "1"}}),
            ("at least one edit", {"action": "edit", "path": "a.txt", "edits": []}),
            ("Edit 1 of 1 must be an object, not a string",
             {"action": "edit", "path": "a.txt", "edits": ["one"]}),
            ("'find' must not be empty",
             {"action": "edit", "path": "a.txt", "edits": [{"find": "", "replace": "x"}]}),
            ("Edit 1 of 1 is missing 'find'",
             {"action": "edit", "path": "a.txt", "edits": [{"replace": "x"}]}),
            ("'all' must be a boolean, not a string",
             {"action": "edit", "path": "a.txt",
              "edits": [{"find": "two", "replace": "2", "all": "yes"}]}),
            ("unknown keys: replace_all",
             {"action": "edit", "path": "a.txt",
              "edits": [{"find": "two", "replace": "2", "replace_all": True}]}),
            ("'replace' must be a string, not an integer",
             {"action": "edit", "path": "a.txt", "edits": [{"find": "one", "replace": 1}]}),
            ("File not found: missing.txt",
             {"action": "edit", "path": "missing.txt", "edits": [{"find": "a", "replace": "b"}]}),
            ("not valid UTF-8", {"action": "edit", "path": "latin1.txt",
                                 "edits": [{"find": "caf", "replace": "x"}]}),
            ("Path not found: missing", {"action": "delete", "path": "missing"}),
            ("it holds the working directory", {"action": "delete", "path": "."}),
            ("it holds the working directory", {"action": "delete", "path": self.root}),
            ("outside the workspace", {"action": "delete", "path": "/"}),
            ("Missing required argument 'dst' for 'move'", {"action": "move", "src": "a.txt"}),
            ("Source not found: missing", {"action": "move", "src": "missing", "dst": "x"}),
            ("into itself", {"action": "move", "src": "dir", "dst": "dir/deeper"}),
            ("Destination already exists: dir/inner.txt",
             {"action": "move", "src": "dir/inner.txt", "dst": "dir"}),
            ("Destination directory not found: nodir/", {"action": "move", "src": "a.txt", "dst": "nodir/"}),
            ("Source not found: broken", {"action": "copy", "src": "broken", "dst": "x"}),
            ("into itself", {"action": "copy", "src": "dir", "dst": "dir/copy"}),
            ("Destination already exists: a.txt", {"action": "copy", "src": "dir", "dst": "a.txt"}),
            ("same file", {"action": "copy", "src": "a.txt", "dst": "./a.txt"}),
            ("Exists and is not a directory: a.txt", {"action": "mkdir", "path": "a.txt"}),
            ("Not a directory: a.txt", {"action": "list", "path": "a.txt"}),
            ("Directory not found: nope", {"action": "list", "path": "nope"}),
            ("'recursive' must be a boolean, not a string",
             {"action": "list", "path": ".", "recursive": "true"}),
            ("'pattern' must not be empty", {"action": "find", "pattern": ""}),
            ("Missing required argument 'pattern' for 'find'", {"action": "find", "path": "."}),
            ("Invalid regex \"(unclosed\"", {"action": "grep", "regex": "(unclosed"}),
            ("Missing required argument 'regex'", {"action": "grep", "path": "."}),
            ("Path not found: nope", {"action": "grep", "path": "nope", "regex": "x"}),
            ("'context_lines' must be 0 or more",
             {"action": "grep", "path": ".", "regex": "x", "context_lines": -1}),
            ("not valid UTF-8", {"action": "grep", "path": "latin1.txt", "regex": "x"}),
            ("File not found: nope.txt", {"action": "diff", "file_a": "a.txt", "file_b": "nope.txt"}),
            ("Is a directory", {"action": "diff", "file_a": "dir", "file_b": "a.txt"}),
        ]
        for expected, command in cases:
            with self.subTest(command=command):
                self.fails(expected, **command)

    def test_a_command_that_is_not_an_object(self):
        for command in ([], "read", 3, None):
            with self.subTest(command=command):
                answer = file_edit.run(command)
                self.assertIn("must be a JSON object", answer["error"])

    def test_arguments_of_other_actions_are_ignored(self):
        out = self.ok(action="read", path="a.txt", content="ignored", regex="(", edits="no")
        self.assertEqual(out["content"], "one\ntwo\ntwo\n")


WORKER = [sys.executable, "-P", "-m", "corvane.workers.file_edit"]


class TestWorkerProcess(Scratch):
    def run_worker(self, stdin):
        return subprocess.run(WORKER, input=stdin, capture_output=True, timeout=scaled(60))

    def test_one_json_answer_per_process_relative_to_its_working_directory(self):
        proc = self.run_worker(json.dumps(
            {"action": "write", "path": "rel/a.txt", "content": "hi"}).encode())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout),
                         {"error": None,
                          "output": {"path": "rel/a.txt", "bytes_written": 2, "created": True}})
        self.assertEqual(self.content(os.path.join(self.root, "rel/a.txt")), b"hi")

    def test_a_failed_operation_still_exits_zero_with_an_answer(self):
        for stdin, expected in [
            (b'{"action": "read", "path": "missing"}', "File not found: missing"),
            (b"not json", "The command is not valid JSON"),
            (b"\xff\xfe", "The command is not valid JSON"),
            (b"", "The command is not valid JSON"),
        ]:
            with self.subTest(stdin=stdin):
                proc = self.run_worker(stdin)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                answer = json.loads(proc.stdout)
                self.assertIn(expected, answer["error"])
                self.assertIsNone(answer["output"])


if __name__ == "__main__":
    unittest.main()
