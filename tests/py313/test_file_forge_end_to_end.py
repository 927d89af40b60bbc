"""All twelve operations through the compiled FileForgeTool, the real
subprocess manager and the real "file_edit" worker, on a scratch folder;
the same session through the plain-Python twin gives the same texts."""

import asyncio
import json
import os
import shutil
import tempfile
import unittest
import unittest.mock

from corvane.core.subprocess_manager import SubprocessManager
from corvane.tools.file_forge import FileForgeTool
from file_forge_support import load_twin


def session(tool, root):
    """Every operation once (and two failures), in order; each call's text
    with the scratch folder's path replaced by "<root>"."""
    notes = os.path.join(root, "notes")
    a = os.path.join(notes, "a.txt")
    calls = [
        dict(operation="write", path=a, content="one\ntwo\n"),
        dict(operation="read", path=a),
        dict(operation="append", path=a, content="three\n"),
        dict(operation="read", path=a, start_line=2, end_line=3),
        dict(operation="edit", path=a, edits=[{"find": "two", "replace": "2"}]),
        dict(operation="edit", path=a, edits=[{"find": "e", "replace": "E"}]),
        dict(operation="mkdir", path=os.path.join(notes, "sub", "deep")),
        dict(operation="copy", src=a, dst=os.path.join(notes, "sub", "b.txt")),
        dict(operation="move", src=os.path.join(notes, "sub", "b.txt"),
             dst=os.path.join(notes, "c.txt")),
        dict(operation="write", path=os.path.join(notes, "c.txt"), content="one\n2\nfour\n"),
        dict(operation="list", path=notes, recursive=True),
        dict(operation="find", path=notes, pattern="**/*.txt"),
        dict(operation="grep", path=notes, regex="^o", file_pattern="*.txt"),
        dict(operation="diff", file_a=a, file_b=os.path.join(notes, "c.txt")),
        dict(operation="delete", path=os.path.join(notes, "sub")),
        dict(operation="read", path=os.path.join(notes, "missing.txt")),
    ]

    async def run():
        return [await tool.execute(**call) for call in calls]

    return [text.replace(root, "<root>") for text in asyncio.run(run())]


class EndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.roots = [tempfile.mkdtemp(prefix="file_forge_e2e_") for _ in range(2)]
        # The worker touches nothing outside its workspace: each session's own
        # scratch folder.
        cls.ours = session(FileForgeTool(SubprocessManager(workspace=cls.roots[0])),
                           cls.roots[0])
        cls.twin = session(load_twin()["FileForgeTool"](SubprocessManager(workspace=cls.roots[1])),
                           cls.roots[1])
        cls.root = cls.roots[0]

    @classmethod
    def tearDownClass(cls):
        for root in cls.roots:
            shutil.rmtree(root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, "notes", *parts)

    def test_the_twin_gives_the_same_texts(self):
        self.assertEqual(len(self.ours), 16)
        for i, (ours, twin) in enumerate(zip(self.ours, self.twin)):
            with self.subTest(call=i):
                self.assertEqual(ours, twin)

    def test_read_texts(self):
        self.assertEqual(self.ours[1], "File: <root>/notes/a.txt (2 lines total)\n\none\ntwo\n")
        self.assertEqual(self.ours[3], "File: <root>/notes/a.txt (3 lines total)\n\ntwo\nthree\n")

    def test_changes_made_on_disk(self):
        with open(self.path("a.txt")) as f:
            self.assertEqual(f.read(), "one\n2\nthree\n")
        with open(self.path("c.txt")) as f:
            self.assertEqual(f.read(), "one\n2\nfour\n")
        self.assertFalse(os.path.exists(self.path("sub")))
        self.assertEqual(sorted(os.listdir(self.path())), ["a.txt", "c.txt"])

    def test_json_texts_of_the_other_operations(self):
        for i, operation in [(0, "write"), (2, "append"), (4, "edit"), (6, "mkdir"), (7, "copy"),
                             (8, "move"), (10, "list"), (11, "find"), (12, "grep"),
                             (14, "delete")]:
            with self.subTest(operation):
                text = self.ours[i]
                output = json.loads(text)
                self.assertIsInstance(output, dict)
                self.assertEqual(text, json.dumps(output, indent=2))
        self.assertEqual(json.loads(self.ours[4])["replacements"], 1)
        self.assertEqual(json.loads(self.ours[14])["deleted"], "directory")
        names = [e["name"] for e in json.loads(self.ours[10])["entries"]]
        self.assertIn("a.txt", names)
        self.assertIn(os.path.join("sub", "deep"), names)
        self.assertEqual(sorted(os.path.basename(m) for m in json.loads(self.ours[11])["matches"]),
                         ["a.txt", "c.txt"])
        grep = json.loads(self.ours[12])
        self.assertEqual(sorted((os.path.basename(m["file"]), m["line"], m["text"])
                                for m in grep["matches"]),
                         [("a.txt", 1, "one"), ("c.txt", 1, "one")])

    def test_diff_is_plain_text(self):
        diff = self.ours[13]
        self.assertTrue(diff.startswith("--- <root>/notes/a.txt\n+++ <root>/notes/c.txt\n"), diff)
        self.assertIn("-three\n", diff)
        self.assertIn("+four\n", diff)

    def test_failures_come_back_as_error_lines(self):
        self.assertTrue(self.ours[5].startswith("[ERROR] Edit 1 of 1: the find text \"e\" occurs "),
                        self.ours[5])
        self.assertEqual(self.ours[15], "[ERROR] File not found: <root>/notes/missing.txt")


class UnusableWorkspaceTest(unittest.TestCase):
    def test_a_workspace_that_is_missing_or_a_file_is_named_in_the_error_line(self):
        root = tempfile.mkdtemp(prefix="file_forge_e2e_")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        a_file = os.path.join(root, "a_file")
        with open(a_file, "w") as f:
            f.write("not a folder\n")
        missing = os.path.join(root, "missing")
        cases = [
            ("missing", lambda: FileForgeTool(SubprocessManager(workspace=missing)), missing,
             "No such file or directory"),
            ("a file", lambda: FileForgeTool(SubprocessManager(workspace=a_file)), a_file,
             "Not a directory"),
        ]
        with unittest.mock.patch.dict(os.environ, {"CORVANE_WORKSPACE": missing}):
            # The tool's own manager takes the workspace from the environment.
            cases.append(("missing, by default", FileForgeTool, missing,
                          "No such file or directory"))
            for label, make, workspace, reason in cases:
                with self.subTest(label):
                    call = make().execute(operation="read",
                                          path=os.path.join(workspace, "s.txt"))
                    text = asyncio.run(call)
                    self.assertEqual(
                        text, f"[ERROR] The workspace cannot be used: {workspace} ({reason})")


if __name__ == "__main__":
    unittest.main()
