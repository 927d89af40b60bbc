"""1,000 concurrent `execute` calls on one FileForgeTool, on one loop.

The manager answers each spawn after a random short wait (an `asyncio.sleep`
of random length, or a future that a resolver completes in shuffled order),
with an answer derived from that call's own worker command.  Every call asks
for something different (operation, path, line range, content), so a text
that took anything from another call's command or answer shows.
"""

import asyncio
import json
import random
import unittest

from corvane.core.subprocess_manager import SubprocessTask
from corvane.tools.file_forge import FileForgeTool

N = 1000
OPERATIONS = ["read", "write", "list", "grep", "read", "diff"]


class Result:
    def __init__(self, error, output):
        self.error, self.output = error, output


class ShuffledManager:
    def __init__(self, rng):
        self.rng = rng
        self.pending = []
        self.tasks = []

    def spawn(self, task):
        self.tasks.append(task)
        answer = self.answer_for(task.command)
        if self.rng.random() < 0.5:
            delay = self.rng.random() * 0.002

            async def slept():
                await asyncio.sleep(delay)
                return answer
            return slept()
        fut = asyncio.get_running_loop().create_future()
        self.pending.append((fut, answer))
        return fut

    @staticmethod
    def answer_for(command):
        i = int(command["path"].split("/")[1])
        if i % 7 == 0:
            return Result("worker failed for %d" % i, {"content": "not shown"})
        action = command["action"]
        if action == "read":
            return Result(None, {"path": command["path"], "total_lines": i,
                                 "content": "line %d of %s" % (command["start_line"],
                                                               command["path"])})
        if action == "list":
            return Result(None, {"entries": [command["path"], i], "recursive": command["recursive"]})
        if action == "grep":
            return Result(None, "%s matched %s" % (command["path"], command["regex"]))
        return Result(None, [action, i, command.get("content")])

    async def resolve(self, stop):
        while not (stop.is_set() and not self.pending):
            self.rng.shuffle(self.pending)
            k = self.rng.randrange(0, len(self.pending) + 1)
            done, self.pending = self.pending[:k], self.pending[k:]
            for fut, answer in done:
                fut.set_result(answer)
            await asyncio.sleep(0)


def kwargs_for(i):
    operation = OPERATIONS[i % len(OPERATIONS)]
    kw = {"operation": operation, "path": "dir/%d" % i}
    if operation == "read":
        kw["start_line"] = i % 40 + 1
    elif operation == "write":
        kw["content"] = "text %d" % i
    elif operation == "list":
        kw["recursive"] = i % 2 == 0
    elif operation == "grep":
        kw["regex"] = "r%d" % i
    return kw


def expected_text(i):
    kw = kwargs_for(i)
    if i % 7 == 0:
        return "[ERROR] worker failed for %d" % i
    path = kw["path"]
    if kw["operation"] == "read":
        return "File: %s (%d lines total)\n\nline %d of %s" % (path, i, kw["start_line"], path)
    if kw["operation"] == "list":
        return json.dumps({"entries": [path, i], "recursive": kw["recursive"]}, indent=2)
    if kw["operation"] == "grep":
        return "%s matched %s" % (path, kw["regex"])
    return str([kw["operation"], i, kw.get("content")])


class Concurrency(unittest.TestCase):
    def test_every_text_belongs_to_its_own_call(self):
        rng = random.Random(4321)
        manager = ShuffledManager(rng)
        tool = FileForgeTool(manager)
        order = list(range(N))
        rng.shuffle(order)
        finished = []

        async def one(i):
            text = await tool.execute(**kwargs_for(i))
            finished.append(i)
            return text

        async def main():
            stop = asyncio.Event()
            resolving = asyncio.ensure_future(manager.resolve(stop))
            tasks = {i: asyncio.ensure_future(one(i)) for i in order}
            await asyncio.gather(*tasks.values())
            stop.set()
            await resolving
            return {i: t.result() for i, t in tasks.items()}

        results = asyncio.run(main())
        self.assertEqual(sorted(finished), list(range(N)))
        self.assertLess(sum(a == b for a, b in zip(order, finished)), N // 10)
        for i in range(N):
            self.assertEqual(results[i], expected_text(i), i)
        # one task per call, each with that call's own command
        self.assertEqual(len(manager.tasks), N)
        self.assertEqual(len({id(t) for t in manager.tasks}), N)
        for task, i in zip(manager.tasks, order):
            self.assertIsInstance(task, SubprocessTask)
            kw = kwargs_for(i)
            self.assertEqual(list(task.command.items()),
                             [("action", kw.pop("operation"))] + list(kw.items()))


if __name__ == "__main__":
    unittest.main()
