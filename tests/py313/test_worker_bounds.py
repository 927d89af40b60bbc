"""What the "file_edit" worker holds and says is bounded: huge files are read
in memory that does not grow with them, every answer fits its limit and says
where it was cut, long paths are shortened in errors, and a name shown
escaped is taken back as shown.
"""

import asyncio
import itertools
import json
import os
import resource
import subprocess
import unittest
from unittest import mock

from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask
from corvane.workers import file_edit
from file_edit_driver import WORKER, Fenced, snapshot

GB = 1 << 30


def shown_size(output, action=None):
    """Characters of the text the tool makes of an output (see file_forge)."""
    if isinstance(output, str):
        return len(output)
    if action == "read":
        return len(f"File: {output['path']} ({output['total_lines']} lines total)\n\n"
                   + output["content"])
    return len(json.dumps(output, indent=2))


class TestHugeFiles(Fenced):
    """A sparse file of 1 GB, ten short lines and then zeros, handled by a
    worker process whose address space is limited to 600 MB."""

    ADDRESS_SPACE = 600 * 1024 * 1024

    def setUp(self):
        super().setUp()
        with open(self.at("big.txt"), "wb") as f:
            f.write(b"".join(b"line %d\n" % i for i in range(1, 11)))
            f.truncate(GB)
        self.make("small.txt", "line 1\n")

    def worker(self, **command):
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.ADDRESS_SPACE, resource.RLIM_INFINITY))
        # The worker is plain Python: a sanitizer preloaded for the compiled
        # modules would only claim address space beyond the limit.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        env["CORVANE_WORKSPACE"] = self.ws
        proc = subprocess.run(WORKER, input=json.dumps(command).encode(), capture_output=True,
                              env=env, preexec_fn=limit, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout)

    def test_reads_and_greps_stream_within_the_limit(self):
        cases = [
            ({"action": "read", "path": "big.txt", "end_line": 2},
             lambda out: (out["content"], out["total_lines"], out["truncated"]),
             ("line 1\nline 2\n", 11, False)),
            ({"action": "read", "path": "big.txt", "start_line": 11},
             lambda out: (out["content"][:3], len(out["content"]) < 201_000, out["truncated"],
                          "line 11 is longer than" in out["content"]),
             ("\0\0\0", True, True, True)),
            ({"action": "grep", "path": "big.txt", "regex": "^line"},
             lambda out: (out["count"], out["truncated"], out["note"].split(" (")[0]),
             (10, True, "Only the first 71 bytes of big.txt")),
        ]
        for command, seen, expected in cases:
            with self.subTest(command=command):
                answer = self.worker(**command)
                self.assertIsNone(answer["error"], answer["error"])
                self.assertEqual(seen(answer["output"]), expected)

    def test_what_cannot_fit_names_what_was_too_big(self):
        before = sorted(os.listdir(self.ws))
        cases = [
            ({"action": "edit", "path": "big.txt", "edits": [{"find": "line 1", "replace": "x"}]},
             "Out of memory: the edit of big.txt (the file is 1,073,741,824 bytes) needs more "
             "memory than the worker may use; nothing was changed"),
            ({"action": "diff", "file_a": "big.txt", "file_b": "small.txt"},
             "File too big to diff: big.txt (1,073,741,824 bytes; the limit is 10,485,760)"),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.worker(**command)["error"], expected)
        self.assertEqual(sorted(os.listdir(self.ws)), before)
        self.assertEqual(os.path.getsize(self.at("big.txt")), GB)

    def test_a_grep_walk_skips_a_file_over_its_cap(self):
        answer = self.worker(action="grep", path=".", regex="^line")
        self.assertEqual([(m["file"], m["line"]) for m in answer["output"]["matches"]],
                         [("small.txt", 1)])
        self.assertEqual(answer["output"]["files_skipped"], 1)


class TestAnswerBounds(Fenced):
    """Every answer stays within its limit, and says why and where it was cut."""

    def bounded(self, limit, **command):
        with mock.patch.dict(os.environ, {file_edit.MAX_ANSWER_ENV: str(limit)}):
            output = self.ok(**command)
        self.assertLessEqual(shown_size(output, command["action"]), limit)
        return output

    def test_each_operation_that_can_grow_is_cut_at_the_limit(self):
        self.make("lines.txt", "".join(f"{i:05} x {'y' * 44}\n" for i in range(1000)))  # 52 KB
        self.make("one_a.txt", "a" * (5 << 20))
        self.make("one_b.txt", "b" * (5 << 20))
        for i in range(3000):
            self.make(f"wide/{i:04}_{'n' * 200}.txt", "")
        self.make("many.txt", "z\n" * 100_000)
        cases = [
            ("grep with a huge context", 1_000_000,
             {"action": "grep", "path": "lines.txt", "regex": "x", "context_lines": 100_000},
             lambda out: out["note"],
             "the answer reached its limit of 1,000,000 characters"),
            ("diff of two one-line files", 1_000_000,
             {"action": "diff", "file_a": "one_a.txt", "file_b": "one_b.txt"},
             lambda out: out[-300:],
             "[truncated after 4 of 5 diff lines: line 4 is 5,242,910 characters long"),
            ("list of a huge folder", 100_000,
             {"action": "list", "path": "wide"},
             lambda out: out["note"],
             "of 3,000 entries: the answer reached its limit of 100,000 characters"),
            ("find in it", 100_000,
             {"action": "find", "pattern": "wide/*"},
             lambda out: out["note"],
             "the answer reached its limit of 100,000 characters"),
            ("read", 10_000,
             {"action": "read", "path": "many.txt"},
             lambda out: out["content"][-80:],
             "of 100000 shown; read on with start_line="),
        ]
        for label, limit, command, where, expected in cases:
            with self.subTest(label):
                output = self.bounded(limit, **command)
                self.assertIn(expected, where(output))
                if isinstance(output, dict):
                    self.assertIs(output["truncated"], True)

    def test_small_answers_are_whole(self):
        self.make("lines.txt", "".join(f"{i} x\n" for i in range(20)))
        output = self.bounded(5_000, action="grep", path="lines.txt", regex="^1",
                              context_lines=1)
        self.assertEqual([(m["line"], m["before"], m["after"]) for m in output["matches"]],
                         [(2, ["0 x"], ["2 x"])]
                         + [(n, [f"{n - 2} x"], [f"{n} x"] if n < 20 else [])
                            for n in range(11, 21)])
        self.assertNotIn("note", output)
        self.assertIs(output["truncated"], False)

    def test_the_manager_passes_its_limit_to_the_worker(self):
        self.make("lines.txt", "".join(f"{i:05} x {'y' * 44}\n" for i in range(1000)))
        task = SubprocessTask(worker_type="file_edit", timeout=60.0, command={
            "action": "grep", "path": "lines.txt", "regex": "x", "context_lines": 50})
        for limit in (5_000, 200_000):
            with self.subTest(limit=limit):
                result = asyncio.run(SubprocessManager(workspace=self.ws,
                                                       max_answer=limit).spawn(task))
                self.assertIsNone(result.error)
                self.assertLessEqual(shown_size(result.output), limit)
                self.assertGreater(shown_size(result.output), limit * 0.8)
                self.assertIn(f"limit of {limit:,} characters", result.output["note"])
        self.assertEqual(SubprocessManager().max_answer, 1_000_000)
        for bad, error in ((999, ValueError), (True, TypeError), ("1", TypeError)):
            with self.subTest(bad=bad), self.assertRaises(error):
                SubprocessManager(max_answer=bad)


class TestLongPathsAndNames(Fenced):
    def test_a_long_path_is_shortened_in_errors(self):
        self.make("f.txt", "")
        long = "d/" * 500_000 + "end.txt"
        for command, path in (({"action": "read", "path": long}, long),
                              ({"action": "copy", "src": long, "dst": "x"}, long),
                              ({"action": "write", "path": "f.txt/" + long, "content": ""},
                               "f.txt/" + long)):
            with self.subTest(action=command["action"]):
                error = self.call(**command)["error"]
                self.assertLess(len(error), 1_000, error[:300])
                self.assertIn(f"{path[:120]}…{path[-120:]} ({len(path):,} characters)", error)

    def test_a_name_shown_escaped_is_taken_back_as_shown(self):
        names = {b"caf\xe9.txt": "latin-1", b"caf\\xe9.txt": "backslash",
                 b"caf\\\xe9.txt": "both", b"a\\b.txt": "plain backslash"}
        for name, data in names.items():
            with open(os.path.join(os.fsencode(self.ws), name), "w") as f:
                f.write(data)
        listed = [entry["name"] for entry in self.ok(action="list")["entries"]]
        self.assertEqual(len(set(listed)), len(names))
        self.assertIn("caf\\xe9.txt", listed)           # as the answer shows it
        self.assertIn("caf\\\\xe9.txt", listed)
        self.assertIn("a\\b.txt", listed)
        for shown in listed:
            with self.subTest(shown=shown):
                data = self.ok(action="read", path=shown)["content"]
                self.assertEqual(names[os.fsencode(file_edit.given_name(shown))], data)
                self.assertEqual(self.ok(action="find", pattern=shown)["matches"], [shown])
                self.assertEqual([m["file"] for m in self.ok(
                    action="grep", path=".", regex=f"^{data}$")["matches"]], [shown])

    def test_the_escaping_is_one_to_one(self):
        # Every name of up to five characters over the troublesome ones.
        alphabet = ["\\", "x", "e", "9", "a", "\udce9", "\udc80"]
        seen = {}
        for length in range(6):
            for chars in itertools.product(alphabet, repeat=length):
                name = "".join(chars)
                if os.fsdecode(os.fsencode(name)) != name:
                    continue        # those bytes are UTF-8 text: the system names them so
                shown = file_edit.shown_name(name)
                shown.encode("utf-8")
                self.assertEqual(file_edit.given_name(shown), name, repr(name))
                self.assertNotIn(shown, seen, (name, seen.get(shown)))
                seen[shown] = name


if __name__ == "__main__":
    unittest.main()
