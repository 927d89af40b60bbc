"""The agent-side desktop services on the in-memory desktop."""

import asyncio
import importlib
import io
import os
import struct
import tempfile
import time
import unittest
import zlib
from unittest import mock

from corvane.pc import desktop, xlib
from corvane.pc.desktop import MemoryDesktop
from corvane.pc.keyboard import KeyboardController
from corvane.pc.mouse import MouseController
from corvane.pc.pixels import Image, color_places, parse_hex_color
from corvane.pc.screen import ScreenReader, ScreenRegion


def run(coro):
    return asyncio.run(coro)


def form():
    d = MemoryDesktop(320, 200)
    d.add_text("Sign in to continue", 10, 10)
    d.add_text("Username:", 10, 50)
    d.add_text("Password", 10, 90)
    d.add_text("OK", 10, 150)
    d.add_text("Cancel OK", 100, 150)
    return d


class FindTextTest(unittest.TestCase):
    def test_matching_rules(self):
        screen = ScreenReader(form())
        cases = [
            # target, expected (x, y, width, height, text) of each match in order
            ("Sign", [(10, 10, 32, 16, "Sign")]),
            ("sign IN", [(10, 10, 56, 16, "Sign in")]),
            ("in to continue", [(50, 10, 112, 16, "in to continue")]),
            ("  sign   in  ", [(10, 10, 56, 16, "Sign in")]),
            ("username", [(10, 50, 72, 16, "Username:")]),
            ("ok", [(10, 150, 16, 16, "OK"), (156, 150, 16, 16, "OK")]),
            ("Cancel OK", [(100, 150, 72, 16, "Cancel OK")]),
            ("Sign continue", []),        # words not consecutive
            ("continue Username", []),    # consecutive only across two lines
            ("User", []),                 # part of a word
            ("Sign in to continue now", []),
            ("", []),
            ("   ", []),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                result = run(screen.find_text(target))
                got = [(m["x"], m["y"], m["width"], m["height"], m["text"]) for m in result["matches"]]
                self.assertEqual(got, expected)
                self.assertIs(result["found"], bool(expected))

    def test_region_limits_search_and_keeps_screen_coordinates(self):
        screen = ScreenReader(form())
        cases = [
            (ScreenRegion(0, 140, 320, 60), "OK", [(10, 150), (156, 150)]),
            (ScreenRegion(90, 140, 230, 60), "OK", [(156, 150)]),
            (ScreenRegion(0, 0, 320, 40), "OK", []),
            # the region cuts through the line: only wholly covered words count
            (ScreenRegion(0, 0, 85, 40), "Sign in to", []),
            (ScreenRegion(0, 0, 85, 40), "Sign in", [(10, 10)]),
            # a region hanging over the screen's edge is clipped, not refused
            (ScreenRegion(-50, 140, 1000, 1000), "Cancel", [(100, 150)]),
            ((0, 40, 320, 40), "username", [(10, 50)]),
        ]
        for region, target, expected in cases:
            with self.subTest(region=region, target=target):
                result = run(screen.find_text(target, region=region))
                self.assertEqual([(m["x"], m["y"]) for m in result["matches"]], expected)

    def test_matches_in_reading_order_whatever_order_texts_were_added(self):
        d = MemoryDesktop(200, 200)
        d.add_text("Next", 120, 100)
        d.add_text("Next", 10, 100)
        d.add_text("Next", 60, 20)
        result = run(ScreenReader(d).find_text("next"))
        self.assertEqual([(m["x"], m["y"]) for m in result["matches"]], [(60, 20), (10, 100), (120, 100)])

    def test_target_must_be_text(self):
        with self.assertRaises(TypeError):
            run(ScreenReader(form()).find_text(None))


class FindColorTest(unittest.TestCase):
    def test_tolerance_is_per_channel(self):
        d = MemoryDesktop(40, 40, background="#000000")
        d.add_rect(10, 10, 5, 5, (100, 150, 200))
        screen = ScreenReader(d)
        cases = [
            ("#649619", 0, False),   # blue channel far off
            ("#6496c8", 0, True),    # exact
            ("#78aadc", 20, True),   # every channel off by exactly 20
            ("#79aadc", 20, False),  # red off by 21
            ("#50a0c8", 20, True),   # -20, +10, 0
            ("#6496c8", -1, False),
        ]
        for color, tolerance, found in cases:
            with self.subTest(color=color, tolerance=tolerance):
                result = run(screen.find_color(color, tolerance=tolerance))
                self.assertIs(result["found"], found)
                if found:
                    self.assertEqual(result["matches"], [{"x": 12, "y": 12}])
                else:
                    self.assertEqual(result["matches"], [])

    def test_reported_point_lies_inside_its_place(self):
        d = MemoryDesktop(60, 60, background="#ffffff")
        # A ring: the centre of its bounding box is background.
        d.add_rect(10, 10, 21, 21, "#ff0000")
        d.add_rect(13, 13, 15, 15, "#ffffff")
        # An L whose box centre is outside the L.
        d.add_rect(40, 10, 3, 20, "#0000ff")
        d.add_rect(40, 27, 15, 3, "#0000ff")
        screen = ScreenReader(d)
        for color in ("#ff0000", "#0000ff"):
            with self.subTest(color=color):
                (point,) = run(screen.find_color(color, tolerance=0))["matches"]
                self.assertEqual(d.image.pixel(point["x"], point["y"]), parse_hex_color(color))

    def test_places_in_reading_order_and_max_results(self):
        d = MemoryDesktop(100, 100, background="#ffffff")
        d.add_rect(60, 5, 4, 4, "#00ff00")
        d.add_rect(5, 40, 4, 4, "#00ff00")
        d.add_rect(50, 40, 4, 4, "#00ff00")
        # Two squares joined by a bridge are one place.
        d.add_rect(5, 80, 4, 4, "#00ff00")
        d.add_rect(20, 80, 4, 4, "#00ff00")
        d.add_rect(9, 81, 11, 1, "#00ff00")
        screen = ScreenReader(d)
        everything = run(screen.find_color("#00ff00", max_results=10))["matches"]
        self.assertEqual([(m["x"], m["y"]) for m in everything][:3], [(61, 6), (6, 41), (51, 41)])
        self.assertEqual(len(everything), 4)
        self.assertEqual(run(screen.find_color("#00ff00"))["matches"], [{"x": 61, "y": 6}])
        self.assertEqual(len(run(screen.find_color("#00ff00", max_results=2))["matches"]), 2)

    def test_region_limits_search(self):
        d = MemoryDesktop(100, 100, background="#ffffff")
        d.add_rect(10, 10, 10, 10, "#00ff00")
        d.add_rect(70, 70, 10, 10, "#00ff00")
        screen = ScreenReader(d)
        cases = [
            (ScreenRegion(50, 50, 50, 50), [{"x": 74, "y": 74}]),
            # only the part of the square inside the region is searched
            (ScreenRegion(15, 0, 85, 100), [{"x": 17, "y": 14}]),
            (ScreenRegion(30, 30, 30, 30), []),
        ]
        for region, expected in cases:
            with self.subTest(region=region):
                self.assertEqual(run(screen.find_color("#00ff00", region=region))["matches"], expected)

    def test_colour_text_forms(self):
        cases = [("#00ff00", (0, 255, 0)), ("00FF00", (0, 255, 0)), ("#0f0", (0, 255, 0)),
                 ("#123456", (0x12, 0x34, 0x56))]
        for text, rgb in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_hex_color(text), rgb)
        for bad in ("#00ff0", "green", "#gg0000", ""):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                run(ScreenReader(MemoryDesktop(4, 4)).find_color(bad))


class RecordTest(unittest.TestCase):
    def test_clicks_focus_and_typing(self):
        d = MemoryDesktop(300, 100)
        d.add_field("username", 100, 10, 150, 20)
        d.add_field("password", 100, 40, 150, 20, value="old")
        mouse, keyboard = MouseController(d), KeyboardController("fast", backend=d)

        self.assertEqual(run(mouse.click(120, 15)), {"action": "click", "x": 120, "y": 15, "button": "left"})
        typed = run(keyboard.type_text("alice"))
        self.assertEqual(typed, {"action": "type_text", "text": "alice", "clear_first": False, "mode": "fast"})
        run(mouse.double_click(120, 45))
        run(keyboard.type_text("secret", clear_first=1))
        run(mouse.click(20, 90, button="right"))
        run(mouse.click(20, 90))
        run(keyboard.type_text("lost"))

        self.assertEqual(d.value("username"), "alice")
        self.assertEqual(d.value("password"), "secret")
        self.assertEqual([(e["action"], e["x"], e["y"], e["button"], e["field"]) for e in d.clicks], [
            ("click", 120, 15, "left", "username"),
            ("double_click", 120, 45, "left", "password"),
            ("click", 20, 90, "right", None),
            ("click", 20, 90, "left", None),
        ])
        self.assertEqual([(e["text"], e["clear_first"], e["field"]) for e in d.typed],
                         [("alice", False, "username"), ("secret", True, "password"), ("lost", False, None)])
        self.assertEqual(d.transcript(), [
            "left click at (120, 15) in field 'username'",
            "typed 'alice' in field 'username'",
            "double-click at (120, 45) in field 'password'",
            "typed 'secret' in field 'password' (field cleared first)",
            "right click at (20, 90)",
            "left click at (20, 90)",
            "typed 'lost' with no field focused",
        ])
        out = io.StringIO()
        d.print_transcript(out)
        self.assertEqual(out.getvalue().splitlines(), d.transcript())

    def test_refusals(self):
        d = MemoryDesktop(10, 10)
        with self.assertRaises(ValueError):
            run(MouseController(d).click(1, 1, button="fourth"))
        with self.assertRaises(ValueError):
            KeyboardController("warp")
        with self.assertRaises(TypeError):
            run(KeyboardController("fast", backend=d).type_text(None))
        self.assertEqual(d.events, [])


class EventLoopTest(unittest.TestCase):
    """Every call gives the agent's event loop a turn, as a real service
    does: click_text's searches in its last interval (when retry_interval
    is not less than the time left, they follow one another without a
    pause until the deadline) no longer hold the loop for the interval."""

    def setUp(self):
        try:
            self.SeekPress = importlib.import_module("corvane.pc.seek_press").SeekPress
        except ImportError as exc:
            raise AssertionError(f"the compiled corvane.pc.seek_press is not importable (build it first): {exc}")

    def search_beside_a_ticker(self, d, timeout):
        sp = self.SeekPress(MouseController(d), ScreenReader(d))

        async def scenario():
            ticks = []

            async def ticker():
                while True:
                    await asyncio.sleep(0.01)
                    ticks.append(time.monotonic())

            task = asyncio.create_task(ticker())
            await asyncio.sleep(0)
            started = time.monotonic()
            result = await sp.click_text("Absent", timeout=timeout)
            ended = time.monotonic()
            task.cancel()
            return result, [t for t in ticks if started <= t <= ended]

        return run(scenario())

    def test_a_ticker_runs_while_click_text_searches_without_pausing(self):
        for latency in (0.0, 0.005):
            with self.subTest(latency=latency):
                d = form()
                d.latency = latency
                # The default retry_interval (1.0) is not less than the
                # timeout: no pause at all, every search in the last interval.
                result, ticks = self.search_beside_a_ticker(d, timeout=1.0)
                self.assertIs(result["success"], False, result)
                self.assertGreaterEqual(result["attempts"], 1, result)
                self.assertGreaterEqual(len(ticks), 1, result)
                if latency:
                    # Each search lasts at least the latency, however busy
                    # the machine: a bound on their number.
                    self.assertLessEqual(result["attempts"], 1.0 / latency + 2, result)
                self.assertEqual(d.clicks, [])

    def test_every_call_lets_the_loop_turn(self):
        d = form()
        d.add_field("name", 100, 10, 100, 20)
        mouse, screen, keyboard = MouseController(d), ScreenReader(d), KeyboardController("fast", backend=d)
        calls = [
            ("find_text", lambda: screen.find_text("OK")),
            ("find_color", lambda: screen.find_color("#000000")),
            ("click", lambda: mouse.click(110, 15)),
            ("double_click", lambda: mouse.double_click(110, 15)),
            ("type_text", lambda: keyboard.type_text("x")),
        ]
        for name, call in calls:
            with self.subTest(name):
                async def scenario():
                    turned = []
                    asyncio.get_running_loop().call_soon(turned.append, True)
                    await call()
                    return list(turned)  # before asyncio.run turns the loop again
                self.assertEqual(run(scenario()), [True])


class SelectionTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(desktop.use, None)
        desktop.use(None)
        # A folder that holds stand-ins for the X11 tools, and one that holds none.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tools, self.no_tools = os.path.join(tmp.name, "tools"), os.path.join(tmp.name, "empty")
        os.mkdir(self.tools)
        os.mkdir(self.no_tools)
        for tool in desktop.X11_TOOLS:
            path = os.path.join(self.tools, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)

    def test_choice_of_kind(self):
        cases = [
            ({"CORVANE_DESKTOP": "memory"}, "memory"),
            ({"CORVANE_DESKTOP": "memory", "DISPLAY": ":5", "PATH": self.tools}, "memory"),
            ({"CORVANE_DESKTOP": "X11", "DISPLAY": ":5", "PATH": self.tools}, "x11"),
            ({"DISPLAY": ":5", "PATH": self.tools}, "x11"),
        ]
        if xlib.why_unavailable():
            cases = cases[:2]  # no libX11 here: X11 is never chosen
        for environ, kind in cases:
            with self.subTest(environ=environ):
                self.assertEqual(desktop.choose_kind(environ), kind)
        with self.assertRaises(ValueError):
            desktop.choose_kind({"CORVANE_DESKTOP": "wayland"})

    def test_no_silent_fall_back_to_memory(self):
        # Without the choice of memory, a missing display or tool is an
        # error that names it, never an in-memory desktop that swallows the
        # keystrokes while the screen shown is a real one.
        cases = [
            ({"PATH": self.tools}, ["no desktop to act on", "DISPLAY is not set", "CORVANE_DESKTOP=memory"]),
            ({"DISPLAY": ":5", "PATH": self.no_tools}, ["not on PATH: xdotool, tesseract"]),
            ({"CORVANE_DESKTOP": "x11", "PATH": self.no_tools},
             ["CORVANE_DESKTOP=x11, but", "DISPLAY is not set", "not on PATH: xdotool, tesseract"]),
        ]
        for environ, texts in cases:
            with self.subTest(environ=environ):
                with self.assertRaises(desktop.DesktopUnavailable) as caught:
                    desktop.choose_kind(environ)
                for text in texts:
                    self.assertIn(text, str(caught.exception))

    def test_services_fail_at_first_use_naming_what_is_missing(self):
        environ = {"PATH": self.no_tools}
        with mock.patch.dict(os.environ, environ, clear=True):
            # Made without a desktop: nothing is chosen until a call.
            mouse, screen, keyboard = MouseController(), ScreenReader(), KeyboardController("fast")
            calls = [
                ("click", lambda: mouse.click(1, 2)),
                ("double_click", lambda: mouse.double_click(1, 2)),
                ("find_text", lambda: screen.find_text("OK")),
                ("find_color", lambda: screen.find_color("#00ff00")),
                ("type_text", lambda: keyboard.type_text("alice")),
            ]
            for name, call in calls:
                with self.subTest(name):
                    with self.assertRaises(desktop.DesktopUnavailable) as caught:
                        run(call())
                    self.assertIn("DISPLAY is not set", str(caught.exception))
                    self.assertIn("xdotool", str(caught.exception))

    def test_services_reach_the_current_backend_at_each_call(self):
        mouse = MouseController()
        first, second = MemoryDesktop(10, 10), MemoryDesktop(10, 10)
        desktop.use(first)
        run(mouse.click(1, 2))
        with desktop.using(second):
            run(KeyboardController("fast").type_text("x"))
        run(mouse.click(3, 4))
        self.assertEqual([(e["x"], e["y"]) for e in first.clicks], [(1, 2), (3, 4)])
        self.assertEqual([e["text"] for e in second.typed], ["x"])

    @unittest.skipIf(xlib.why_unavailable(), "libX11 cannot be loaded here")
    def test_use_wins_over_environment(self):
        mine = MemoryDesktop(10, 10)
        with mock.patch.dict(os.environ, {"CORVANE_DESKTOP": "x11", "DISPLAY": ":97", "PATH": self.tools}):
            desktop.use(mine)
            self.assertIs(desktop.current(), mine)
            desktop.use(None)
            chosen = desktop.current()
            self.assertEqual((type(chosen).__name__, chosen.display), ("X11Desktop", ":97"))
        with mock.patch.dict(os.environ, {"CORVANE_DESKTOP": "memory"}):
            chosen = desktop.current()
            self.assertIsInstance(chosen, MemoryDesktop)
            self.assertIs(desktop.current(), chosen)  # one shared desktop, not one per call


def png_with_filters(width, height, rgb, filters):
    """A PNG whose rows use the given filter types, encoded independently of the reader."""
    stride, bpp, raw, prior = width * 3, 3, b"", bytes(width * 3)
    for r in range(height):
        line = rgb[r * stride:(r + 1) * stride]
        kind = filters[r % len(filters)]
        out = bytearray()
        for i, value in enumerate(line):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
            out.append((value - pred) % 256)
        raw += bytes([kind]) + bytes(out)
        prior = line

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class PixelsTest(unittest.TestCase):
    def sample(self, width=7, height=5):
        return bytes((x * 37 + y * 11 + c * 91) % 256 for y in range(height) for x in range(width) for c in range(3))

    def test_png_round_trip_and_filters(self):
        data = self.sample()
        self.assertEqual(Image.from_png(Image(7, 5, data).to_png()).data, data)
        for filters in ([1], [2], [3], [4], [0, 1, 2, 3, 4]):
            with self.subTest(filters=filters):
                self.assertEqual(Image.from_png(png_with_filters(7, 5, data, filters)).data, data)

    def test_xwd_decoding(self):
        width, height = 3, 2
        rgb = self.sample(width, height)
        cases = [  # byte order, bits per pixel, bytes per line (with padding)
            (0, 32, 12), (1, 32, 12), (0, 32, 16), (0, 24, 12),
        ]
        for byte_order, bits, bpl in cases:
            with self.subTest(byte_order=byte_order, bits=bits, bytes_per_line=bpl):
                bpp = bits // 8
                rows = []
                for y in range(height):
                    row = b""
                    for x in range(width):
                        r, g, b = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
                        value = (r << 16) | (g << 8) | b
                        row += value.to_bytes(bpp, "little" if byte_order == 0 else "big")
                    rows.append(row.ljust(bpl, b"\xee"))
                name = b"root\x00"
                header = struct.pack(">25I", 100 + len(name), 7, 2, 24, width, height, 0, byte_order,
                                     32, byte_order, 32, bits, bpl, 4, 0xFF0000, 0xFF00, 0xFF, 8,
                                     256, 1, width, height, 0, 0, 0)
                blob = header + name + b"\x00" * 12 + b"".join(rows)
                self.assertEqual(bytes(Image.from_xwd(blob).data), rgb)

    def test_template_search(self):
        screen = Image.filled(20, 10, (255, 255, 255))
        tile = Image(3, 2, self.sample(3, 2))
        screen.paste(4, 1, tile)
        screen.paste(15, 6, tile)
        self.assertEqual(screen.find(tile), [(4, 1), (15, 6)])
        # A first row found across the wrap from one screen row to the next,
        # or off a pixel boundary, is no occurrence.
        wrap = Image.filled(4, 3, (0, 0, 0))
        wrap.paste(3, 0, Image(1, 1, bytes([1, 2, 3])))
        wrap.paste(0, 1, Image(1, 1, bytes([4, 5, 6])))
        self.assertEqual(wrap.find(Image(2, 1, bytes([1, 2, 3, 4, 5, 6]))), [])
        shifted = Image(2, 1, bytes([0, 1, 2, 3, 0, 0]))
        self.assertEqual(wrap.find(shifted), [])
        self.assertEqual(screen.find(Image(30, 1)), [])

    def test_colour_places_on_the_whole_image(self):
        img = Image.filled(8, 8, (0, 0, 0))
        self.assertEqual(color_places(img, (0, 0, 0), 0), [(3, 3)])
        self.assertEqual(color_places(img, (0, 0, 0), 0, box=(0, 0, 0, 8)), [])


if __name__ == "__main__":
    unittest.main()
