"""Links and hard links in the "file_edit" worker: a trailing separator never
turns a link into the folder behind it, no walk follows a link to a folder, and
a file with several names is never split by a replace."""

import os
import unittest

from file_edit_driver import Fenced, snapshot


class LinkedFolder(Fenced):
    """``target/`` holds files; ``d/ln`` and ``tree/ln`` are links to it."""

    def setUp(self):
        super().setUp()
        self.make("target/keep.txt", "keep\n")
        self.make("target/deep/keep2.txt", "keep too\n")
        self.make("tree/a.txt", "a\n")
        os.mkdir(self.at("d"))
        os.symlink("../target", self.at("d/ln"))
        os.symlink("../target", self.at("tree/ln"))
        os.symlink(self.at("target"), self.at("tree/abs"))
        self.target = snapshot(self.at("target"))

    def assertTargetIntact(self):
        self.assertEqual(snapshot(self.at("target")), self.target)


class TestDeleteALink(LinkedFolder):
    def test_deleting_a_link_removes_the_link_only_whatever_its_separators(self):
        for path in ("d/ln", "d/ln/", "d/ln//", "d//ln/", None):
            path = path or self.at("d/ln") + "/"
            with self.subTest(path=path):
                if not os.path.lexists(self.at("d/ln")):
                    os.symlink("../target", self.at("d/ln"))
                out = self.ok(action="delete", path=path)
                self.assertEqual(out, {"path": path, "deleted": "symlink"})
                self.assertFalse(os.path.lexists(self.at("d/ln")))
                self.assertTargetIntact()

    def test_a_trailing_separator_on_something_else_than_a_folder_or_link(self):
        self.make("f.txt", "f\n")
        self.fails("Not a directory: f.txt/", action="delete", path="f.txt/")
        self.fails("Not a directory: f.txt/", action="read", path="f.txt/")

    def test_a_path_ending_in_dot_names_a_folder_as_a_trailing_separator_does(self):
        # "f.txt/." is no name of the file f.txt, as the system sees it.
        self.make("f.txt", "f\n")
        self.make("g.txt", "g\n")
        edit = [{"find": "f", "replace": "x"}]
        cases = [
            ("Not a directory: f.txt/.", {"action": "read", "path": "f.txt/."}),
            ("Not a directory: f.txt/.", {"action": "delete", "path": "f.txt/."}),
            ("Not a directory: f.txt/.", {"action": "edit", "path": "f.txt/.", "edits": edit}),
            ("Not a directory: f.txt/.", {"action": "move", "src": "f.txt/.", "dst": "h.txt"}),
            ("Not a directory: f.txt/.", {"action": "copy", "src": "f.txt/.", "dst": "h.txt"}),
            ("Not a directory: f.txt/.", {"action": "move", "src": "g.txt", "dst": "f.txt/."}),
            ("Not a directory: f.txt/.", {"action": "copy", "src": "g.txt", "dst": "f.txt/."}),
            ("Not a directory: f.txt/.", {"action": "diff", "file_a": "f.txt/.", "file_b": "g.txt"}),
            ("Not a directory: f.txt/.", {"action": "mkdir", "path": "f.txt/."}),
            ("names a directory (it ends with '/.'): f.txt/.",
             {"action": "write", "path": "f.txt/.", "content": "x"}),
            ("names a directory (it ends with '/.'): f.txt/.",
             {"action": "append", "path": "f.txt/.", "content": "x"}),
            ("names a directory (it ends with '/.'): new/.",
             {"action": "write", "path": "new/.", "content": "x"}),
            ("Destination directory not found: new/.",
             {"action": "move", "src": "g.txt", "dst": "new/."}),
            ("Destination directory not found: new/.",
             {"action": "copy", "src": "g.txt", "dst": "new/."}),
        ]
        for expected, command in cases:
            with self.subTest(command=command):
                self.fails(expected, **command)

    def test_a_folder_or_link_named_with_a_trailing_dot(self):
        self.make("f.txt", "f\n")
        self.assertEqual(self.ok(action="copy", src="f.txt", dst="d/.")["dst"], "d/./f.txt")
        self.assertEqual(self.content("d/f.txt"), b"f\n")
        self.assertEqual(self.ok(action="mkdir", path="new/.")["created"], True)
        self.assertTrue(os.path.isdir(self.at("new")))
        self.assertEqual(self.ok(action="delete", path="d/ln/.")["deleted"], "symlink")
        self.assertFalse(os.path.lexists(self.at("d/ln")))

    def test_a_link_to_a_file_goes_and_the_file_stays(self):
        os.symlink("target/keep.txt", self.at("fl"))
        self.assertEqual(self.ok(action="delete", path="fl")["deleted"], "symlink")
        self.assertTargetIntact()


class TestWalksDoNotFollowLinks(LinkedFolder):
    def test_recursive_delete_removes_the_links_not_what_they_lead_to(self):
        self.assertEqual(self.ok(action="delete", path="tree")["deleted"], "directory")
        self.assertFalse(os.path.lexists(self.at("tree")))
        self.assertTargetIntact()

    def test_a_copied_tree_holds_the_links_as_links(self):
        self.assertEqual(self.ok(action="copy", src="tree", dst="tree2")["type"], "directory")
        self.assertEqual(os.readlink(self.at("tree2/ln")), "../target")
        self.assertEqual(os.readlink(self.at("tree2/abs")), self.at("target"))
        self.assertEqual(sorted(os.listdir(self.at("tree2"))), ["a.txt", "abs", "ln"])
        self.ok(action="delete", path="tree2")
        self.assertTargetIntact()

    def test_list_find_and_grep_do_not_enter_a_linked_folder(self):
        out = self.ok(action="list", path="tree", recursive=True)
        self.assertEqual(out["entries"], [{"name": "a.txt", "type": "file", "size": 2},
                                          {"name": "abs", "type": "symlink"},
                                          {"name": "ln", "type": "symlink"}])
        cases = [("**", ["tree/a.txt", "tree/abs", "tree/ln"]),
                 ("**/*.txt", ["tree/a.txt"]),
                 ("*/*", [])]
        for pattern, expected in cases:
            with self.subTest(pattern=pattern):
                self.assertEqual(self.ok(action="find", path="tree", pattern=pattern)["matches"],
                                 expected)
        out = self.ok(action="grep", path="tree", regex="keep")
        self.assertEqual((out["matches"], out["files_searched"]), ([], 1))

    def test_a_folder_named_outright_through_a_link_is_followed(self):
        # The link is the argument itself, not something met on a walk.
        out = self.ok(action="list", path="d/ln")
        self.assertEqual([e["name"] for e in out["entries"]], ["deep", "keep.txt"])
        out = self.ok(action="find", pattern="d/ln/*.txt")
        self.assertEqual(out["matches"], ["d/ln/keep.txt"])

    def test_grep_follows_a_link_to_a_file_inside_the_workspace_only(self):
        os.symlink("../target/keep.txt", self.at("tree/in.txt"))
        os.symlink("../../out/secret.txt", self.at("tree/out.txt"))
        os.symlink("nowhere", self.at("tree/broken.txt"))
        out = self.ok(action="grep", path="tree", regex="keep|secret")
        self.assertEqual(out["matches"], [{"file": "tree/in.txt", "line": 1, "text": "keep"}])
        self.assertEqual((out["files_searched"], out["files_skipped"]), (2, 2))


class TestHardLinks(Fenced):
    def setUp(self):
        super().setUp()
        self.make("a.txt", "one\ntwo\n")
        os.link(self.at("a.txt"), self.at("b.txt"))
        self.make("src.txt", "source\n")

    def test_a_replace_of_a_file_with_two_names_is_refused(self):
        cases = [
            {"action": "edit", "path": "a.txt", "edits": [{"find": "one", "replace": "1"}]},
            {"action": "write", "path": "b.txt", "content": "new"},
            {"action": "append", "path": "a.txt", "content": "three\n"},
            {"action": "copy", "src": "src.txt", "dst": "a.txt"},
        ]
        for command in cases:
            with self.subTest(command=command):
                error = self.fails("has 2 hard links", **command)
                self.assertIn("nothing was changed", error)
        self.assertEqual(os.stat(self.at("a.txt")).st_nlink, 2)

    def test_an_edit_that_changes_nothing_is_no_replace(self):
        out = self.ok(action="edit", path="a.txt", edits=[{"find": "one", "replace": "one"}])
        self.assertFalse(out["changed"])

    def test_move_onto_one_name_replaces_that_name_only(self):
        out = self.ok(action="move", src="src.txt", dst="b.txt")
        self.assertEqual(out, {"src": "src.txt", "dst": "b.txt", "replaced": True})
        self.assertEqual(self.content("b.txt"), b"source\n")
        self.assertEqual(self.content("a.txt"), b"one\ntwo\n")

    def test_moving_a_name_onto_the_other_is_refused(self):
        self.fails("Source and destination are the same file: a.txt",
                   action="move", src="a.txt", dst="b.txt")


if __name__ == "__main__":
    unittest.main()
