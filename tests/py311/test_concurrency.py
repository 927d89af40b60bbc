"""1,000 concurrent calls of each SeekPress method on one instance, on one loop.

Every call carries its own numbers (target, region, offsets, colour, image,
value, button) and the services derive their answers from what each call
sent them, then answer after a random short wait: an `asyncio.sleep` of a
random length, or a future that a resolver completes in shuffled order.  So
the calls finish in an order unrelated to the order they started in, and a
result that took anything from another call (a match, a click, an offset, a
count of attempts) differs from what its own numbers predict.
"""

import asyncio
import random
import sys
import types
import unittest

from corvane.pc.seek_press import SeekPress

N = 1000


class Resolver:
    """Hands out futures and completes them in shuffled order, a few per pass
    of the loop, until stopped."""

    def __init__(self, rng):
        self.rng = rng
        self.pending = []

    def later(self, value):
        fut = asyncio.get_running_loop().create_future()
        self.pending.append((fut, value))
        return fut

    async def run(self, stop):
        while not (stop.is_set() and not self.pending):
            self.rng.shuffle(self.pending)
            k = self.rng.randrange(0, len(self.pending) + 1)
            done, self.pending = self.pending[:k], self.pending[k:]
            for fut, value in done:
                if not fut.done():
                    fut.set_result(value)
            await asyncio.sleep(0)


class Services:
    """Screen, mouse and keyboard whose answers are derived from the call."""

    def __init__(self, rng, resolver):
        self.rng, self.resolver = rng, resolver
        self.matches = {}      # call number -> the match object handed out
        self.clicks = {}       # call number -> the click result handed out
        self.searches = {}     # call number -> number of find_text calls so far
        self.calls = []

    def answer(self, value):
        """An awaitable of `value` that suspends in one of the two random ways."""
        if self.rng.random() < 0.5:
            delay = self.rng.random() * 0.002

            async def slept():
                await asyncio.sleep(delay)
                return value
            return slept()
        return self.resolver.later(value)

    # -- screen
    def find_text(self, target, region=None):
        i = number(target)
        self.calls.append(("find_text", i))
        assert region == ("region", i), (target, region)
        n = self.searches[i] = self.searches.get(i, 0) + 1
        if target.startswith("T#") and n <= misses(i):  # only click_text retries
            return self.answer({"found": self.rng.random() < 0.5, "matches": []})
        match = {"x": 10 * i, "y": 3 * i + 1, "width": i % 17 + 2, "height": i % 5 + 1,
                 "call": i}
        self.matches[i] = match
        return self.answer({"found": True, "matches": [match, {"x": -1, "y": -1}]})

    def find_color(self, hex_color, tolerance=20, region=None, max_results=None):
        i = int(hex_color[1:], 16)
        self.calls.append(("find_color", i))
        assert (tolerance, region, max_results) == (i % 50, ("region", i), 1)
        match = {"x": 2 * i, "y": 5 * i, "call": i}
        self.matches[i] = match
        return self.answer({"found": True, "matches": [match]})

    # -- mouse
    def click(self, x, y, button="left"):
        self.calls.append(("click", x, y, button))
        result = ("clicked", x, y, button)
        return self.answer(result)

    def double_click(self, x, y):
        self.calls.append(("double_click", x, y))
        return self.answer(("double-clicked", x, y))


def number(text):
    return int(text.split("#")[1].split(".")[0])


def misses(i):
    """How many unsuccessful searches click_text's call i meets first."""
    return i % 3


class Concurrency(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(1234)
        self.loop = asyncio.new_event_loop()
        self.addCleanup(self.loop.close)

    def run_all(self, make_call):
        """Starts N calls in shuffled order on one instance; their results by call."""
        async def main():
            self.resolver = Resolver(self.rng)
            self.services = Services(self.rng, self.resolver)
            sp = SeekPress(self.services, self.services)
            stop = asyncio.Event()
            resolving = asyncio.ensure_future(self.resolver.run(stop))
            order = list(range(N))
            self.rng.shuffle(order)
            finished = []

            async def one(i):
                r = await make_call(sp, i)
                finished.append(i)
                return r

            tasks = {i: asyncio.ensure_future(one(i)) for i in order}
            await asyncio.gather(*tasks.values())
            stop.set()
            await resolving
            return order, finished, {i: t.result() for i, t in tasks.items()}

        order, finished, results = self.loop.run_until_complete(main())
        # the calls really finished in an order of their own
        self.assertEqual(sorted(finished), list(range(N)))
        self.assertLess(sum(a == b for a, b in zip(order, finished)), N // 10)
        return results

    def test_click_text(self):
        results = self.run_all(lambda sp, i: sp.click_text(
            "T#%d" % i, button="b%d" % i, double=(i % 4 == 0), region=("region", i),
            timeout=30.0, retry_interval=0.001))
        for i, r in results.items():
            m = self.services.matches[i]
            cx, cy = 10 * i + (i % 17 + 2) // 2, 3 * i + 1 + (i % 5 + 1) // 2
            click = ("double-clicked", cx, cy) if i % 4 == 0 else ("clicked", cx, cy, "b%d" % i)
            self.assertEqual(list(r.items()), [
                ("success", True), ("target", "T#%d" % i), ("clicked_at", (cx, cy)),
                ("match", m), ("attempts", misses(i) + 1), ("click", click)])
            self.assertIs(r["match"], m)
            self.assertEqual(self.services.searches[i], misses(i) + 1)

    def test_click_near_text(self):
        results = self.run_all(lambda sp, i: sp.click_near_text(
            "L#%d" % (i + N), offset_x=i, offset_y=-2 * i, button="b%d" % i,
            region=("region", i + N)))
        for i, r in results.items():
            j = i + N  # its own search number: no misses for this method
            m = self.services.matches[j]
            cx = 10 * j + (j % 17 + 2) // 2 + i
            cy = 3 * j + 1 + (j % 5 + 1) // 2 - 2 * i
            self.assertEqual(list(r.items()), [
                ("success", True), ("target", "L#%d" % j), ("offset", (i, -2 * i)),
                ("clicked_at", (cx, cy)), ("match", m), ("click", ("clicked", cx, cy, "b%d" % i))])
            self.assertIs(r["match"], m)

    def test_click_color(self):
        results = self.run_all(lambda sp, i: sp.click_color(
            "#%06x" % i, tolerance=i % 50, button="b%d" % i, region=("region", i)))
        for i, r in results.items():
            self.assertEqual(list(r.items()), [
                ("success", True), ("color", "#%06x" % i), ("clicked_at", (2 * i, 5 * i)),
                ("click", ("clicked", 2 * i, 5 * i, "b%d" % i))])

    def test_click_image(self):
        located = {}

        def locateOnScreen(path, confidence):
            i = number(path)
            self.assertEqual(confidence, i / N)
            box = types.SimpleNamespace(left=i, top=2 * i, width=4 + i % 7, height=2 + i % 3)
            located[i] = box
            return box

        def center(box):
            return types.SimpleNamespace(x=box.left + box.width // 2, y=box.top + box.height // 2)

        pyautogui = types.ModuleType("pyautogui")
        pyautogui.locateOnScreen, pyautogui.center = locateOnScreen, center
        saved = sys.modules.get("pyautogui")
        sys.modules["pyautogui"] = pyautogui
        try:
            results = self.run_all(lambda sp, i: sp.click_image(
                "img#%d.png" % i, button="b%d" % i, confidence=i / N))
        finally:
            sys.modules.pop("pyautogui")
            if saved is not None:
                sys.modules["pyautogui"] = saved
        for i, r in results.items():
            x, y = i + (4 + i % 7) // 2, 2 * i + (2 + i % 3) // 2
            self.assertEqual(list(r.items()), [
                ("success", True), ("image", "img#%d.png" % i), ("clicked_at", (x, y)),
                ("region", {"x": i, "y": 2 * i, "width": 4 + i % 7, "height": 2 + i % 3}),
                ("click", ("clicked", x, y, "b%d" % i))])

    def test_type_into(self):
        keyboards = []
        test = self

        class KeyboardController:
            def __init__(self, mode):
                test.assertEqual(mode, "fast")
                keyboards.append(self)

            def type_text(self, value, clear_first):
                return test.services.answer(("typed", value, clear_first, self))

        keyboard = types.ModuleType("corvane.pc.keyboard")
        keyboard.KeyboardController = KeyboardController
        saved = sys.modules.get("corvane.pc.keyboard")
        sys.modules["corvane.pc.keyboard"] = keyboard
        try:
            results = self.run_all(lambda sp, i: sp.type_into(
                "F#%d" % (i + 2 * N), "value %d" % i, offset_x=i, offset_y=i % 9,
                clear_first=i % 2, region=("region", i + 2 * N)))
        finally:
            sys.modules.pop("corvane.pc.keyboard")
            if saved is not None:
                sys.modules["corvane.pc.keyboard"] = saved
        self.assertEqual(len(set(map(id, keyboards))), N)  # one keyboard per call
        for i, r in results.items():
            j = i + 2 * N
            cx = 10 * j + (j % 17 + 2) // 2 + i
            cy = 3 * j + 1 + (j % 5 + 1) // 2 + i % 9
            self.assertEqual(list(r)[:4], ["success", "label", "value", "clicked_at"])
            self.assertEqual((r["success"], r["label"], r["value"], r["clicked_at"]),
                             (True, "F#%d" % j, "value %d" % i, (cx, cy)))
            typed = r["typed"]
            self.assertEqual(typed[:3], ("typed", "value %d" % i, bool(i % 2)))
            self.assertIn(("click", cx, cy, "left"), self.services.calls)
        self.assertEqual(len({id(r["typed"][3]) for r in results.values()}), N)


if __name__ == "__main__":
    unittest.main()
