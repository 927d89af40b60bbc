"""Reading a screen window by window, without a display: the pieces, the
bands of a big window, the mapping of enlarged boxes back to the screen,
the readings kept by content, and the painting out of a text cursor.

The reader here is a fake that "reads" solid rectangles: each colour of
WORDS stands for a word, read with the box of the colour's pixels in the
picture it is given (so it sees what the pieces hand it: enlarged, cut by
a band, or blanked out).
"""

import asyncio
import unittest

from corvane.pc import controls
from corvane.pc.cursor import find_blocks, find_cursors, mask_cursors
from corvane.pc.pixels import Image
from corvane.pc.recognition import BIG_SCALE, SCALE, Recogniser, bands
from corvane.pc.textmatch import Word

WHITE, BLACK = (255, 255, 255), (0, 0, 0)
WORDS = {
    (200, 0, 0): "OK", (0, 0, 200): "Cancel", (0, 150, 0): "Save", (150, 0, 150): "Name",
    (150, 150, 0): "OK",
}


class FakeReader:
    def __init__(self, words=None):
        self.words = WORDS if words is None else words
        self.pictures = []  # (width, height) of each picture read, in order

    async def read_many(self, images, dpis, modes=None):
        self.pictures.extend((image.width, image.height) for image in images)
        return [self.read(image) for image in images]

    def read(self, image):
        found = []
        stride = image.width * 3
        data = bytes(image.data)
        for colour, text in self.words.items():
            needle = bytes(colour)
            rows, left, right = [], None, None
            for y in range(image.height):
                row = data[y * stride:(y + 1) * stride]
                first = row.find(needle)
                while first != -1 and first % 3:
                    first = row.find(needle, first + 1)
                if first == -1:
                    continue
                last = row.rfind(needle)
                while last % 3:
                    last = row.rfind(needle, 0, last + 2)
                rows.append(y)
                left = first // 3 if left is None else min(left, first // 3)
                right = last // 3 if right is None else max(right, last // 3)
            if rows:
                # Several places of one colour read as one word: the tests
                # never put two on one picture except where that is the point.
                found.append(Word(text, left, rows[0], right - left + 1, rows[-1] - rows[0] + 1))
        return found


def screen(width=800, height=600):
    return Image.filled(width, height, WHITE)


def run(coro):
    return asyncio.run(coro)


def boxes(matches):
    return [(m["text"], m["x"], m["y"], m["width"], m["height"]) for m in matches]


class PiecesTest(unittest.TestCase):
    def setUp(self):
        self.reader = FakeReader()
        self.recogniser = Recogniser(self.reader, workers=4)

    def find(self, shot, target, tops=(), leaves=(), region=None):
        x, y, w, h = region or (0, 0, shot.width, shot.height)
        return run(self.recogniser.find(shot, (x, y, x + w, y + h), list(tops), list(leaves), target))

    def test_words_in_windows_leaves_and_the_rest_each_once_in_screen_pixels(self):
        shot = screen()
        shot.fill(100, 100, 300, 200, (217, 217, 217))   # a dialog
        shot.fill(120, 250, 20, 10, (200, 0, 0))          # its OK button's text
        shot.fill(150, 250, 40, 10, (0, 0, 200))          # Cancel
        shot.fill(600, 500, 30, 12, (0, 150, 0))          # Save, on the screen outside any window
        tops = [(100, 100, 300, 200)]
        leaves = [(110, 240, 35, 30), (146, 240, 50, 30)]  # the buttons, windows of their own
        cases = [
            ("ok", [("OK", 120, 250, 20, 10)]),
            ("Cancel", [("Cancel", 150, 250, 40, 10)]),
            ("save", [("Save", 600, 500, 30, 12)]),
            ("OK Cancel", [("OK Cancel", 120, 250, 70, 10)]),
            ("Name", []),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                self.assertEqual(boxes(self.find(shot, target, tops, leaves)), expected)

    def test_small_pieces_are_read_at_screen_size_and_enlarged(self):
        shot = screen()
        shot.fill(100, 100, 300, 200, (217, 217, 217))
        shot.fill(121, 251, 17, 7, (200, 0, 0))
        self.assertEqual(boxes(self.find(shot, "OK", [(100, 100, 300, 200)])), [("OK", 121, 251, 17, 7)])
        self.assertIn((300, 200), self.reader.pictures)
        self.assertIn((300 * SCALE, 200 * SCALE), self.reader.pictures)
        # The rest of the screen, with the window blanked out, holds nothing: not read.
        self.assertEqual(len(self.reader.pictures), 2)

    def test_a_widget_is_also_read_as_one_line_without_its_border(self):
        # A calculator key: a lone character inside a one-pixel frame, which
        # only a reading of the widget as one line finds (this reader reads
        # nothing in the sparse mode, and only pictures without the frame).
        from corvane.pc.ocr import SINGLE_LINE

        class LineReader(FakeReader):
            async def read_many(self, images, dpis, modes=None):
                modes = modes or [None] * len(images)
                self.pictures.extend((image.width, image.height) for image in images)
                return [self.read(image) if mode == SINGLE_LINE and image.pixel(0, 0) != BLACK else []
                        for image, mode in zip(images, modes)]

        shot = screen()
        shot.fill(100, 100, 300, 200, (217, 217, 217))
        key = (140, 150, 42, 28)
        shot.fill(*key, BLACK)
        shot.fill(141, 151, 40, 26, WHITE)
        shot.fill(158, 158, 6, 9, (200, 0, 0))  # the key's label, "OK" to this reader
        recogniser = Recogniser(LineReader(), workers=4)
        for leaves, expected in (([key], [("OK", 158, 158, 6, 9)]), ([], [])):
            with self.subTest(leaves=leaves):
                recogniser.forget()
                found = run(recogniser.find(shot, (0, 0, 800, 600), [(100, 100, 300, 200)], leaves, "OK"))
                self.assertEqual(boxes(found), expected)

    def test_a_window_on_a_dark_screen_is_read_on_its_own(self):
        shot = Image.filled(800, 600, BLACK)
        shot.fill(300, 250, 200, 100, (217, 217, 217))
        shot.fill(320, 300, 20, 10, (150, 150, 0))
        shot.fill(10, 10, 20, 10, (200, 0, 0))  # another "OK" on the screen itself
        found = self.find(shot, "OK", [(300, 250, 200, 100)])
        self.assertEqual(boxes(found), [("OK", 10, 10, 20, 10), ("OK", 320, 300, 20, 10)])

    def test_nothing_drawn_reads_nothing(self):
        cases = [
            ("an empty screen", screen(), [], []),
            ("an empty window filling the screen", screen(), [(0, 0, 800, 600)], []),
            ("an empty big window and an empty widget", Image.filled(800, 600, BLACK), [(100, 50, 600, 500)],
             [(120, 70, 50, 20)]),
        ]
        for name, shot, tops, leaves in cases:
            with self.subTest(name):
                self.reader.pictures.clear()
                self.recogniser.forget()
                self.assertEqual(self.find(shot, "OK", tops, leaves), [])
                self.assertEqual(self.reader.pictures, [])

    def test_region_keeps_screen_pixels_and_only_words_wholly_inside(self):
        shot = screen()
        shot.fill(100, 100, 20, 10, (200, 0, 0))
        shot.fill(300, 100, 40, 10, (0, 0, 200))
        cases = [
            ((90, 90, 200, 50), "OK", [("OK", 100, 100, 20, 10)]),
            ((90, 90, 200, 50), "Cancel", []),
            ((105, 90, 200, 50), "OK", []),  # cuts the word
            ((250, 50, 200, 200), "cancel", [("Cancel", 300, 100, 40, 10)]),
        ]
        for box, target, expected in cases:
            with self.subTest(box=box, target=target):
                self.assertEqual(boxes(self.find(shot, target, region=box)), expected)

    def test_readings_are_kept_by_content(self):
        shot = screen()
        for i, (x, y) in enumerate([(100, 100), (500, 100)]):
            shot.fill(x, y, 200, 150, (217, 217, 217))
        shot.fill(120, 120, 20, 10, (200, 0, 0))
        shot.fill(520, 120, 40, 10, (0, 0, 200))
        tops = [(100, 100, 200, 150), (500, 100, 200, 150)]
        self.assertEqual(len(self.find(shot, "OK", tops)), 1)
        first = len(self.reader.pictures)
        self.assertGreater(first, 0)
        # The same screen again: nothing is read, the answer is the same.
        self.assertEqual(boxes(self.find(shot, "Cancel", tops)), [("Cancel", 520, 120, 40, 10)])
        self.assertEqual(len(self.reader.pictures), first)
        # One window changes: only that window is read again.
        shot.fill(520, 120, 40, 10, (217, 217, 217))
        shot.fill(520, 160, 30, 10, (0, 150, 0))
        self.assertEqual(boxes(self.find(shot, "Save", tops)), [("Save", 520, 160, 30, 10)])
        self.assertEqual(self.reader.pictures[first:], [(200, 150), (200 * SCALE, 150 * SCALE)])
        # A window moved with its content unchanged is not read again either.
        moved = screen()
        moved.fill(150, 300, 200, 150, (217, 217, 217))
        moved.fill(170, 320, 20, 10, (200, 0, 0))
        count = len(self.reader.pictures)
        self.assertEqual(boxes(self.find(moved, "OK", [(150, 300, 200, 150)])), [("OK", 170, 320, 20, 10)])
        self.assertEqual(len(self.reader.pictures), count)


class BandsTest(unittest.TestCase):
    def test_cuts_fall_between_lines(self):
        # Lines of "ink" 12 rows high every 20 rows: every cut lands in a gap.
        costs = [0] * 1000
        for top in range(5, 995, 20):
            for r in range(top, top + 12):
                costs[r] = 50
        cut = bands(costs, 10)
        self.assertGreater(len(cut), 5)
        self.assertEqual(cut[0][0], 0)
        self.assertEqual(cut[-1][1], 1000)
        for (a, b), (c, d) in zip(cut, cut[1:]):
            self.assertEqual(b, c)
            self.assertEqual(costs[b], 0, (b, cut))

    def test_nothing_to_cut(self):
        for costs, parts in (([0] * 500, 8), ([5] * 60, 8), ([5] * 500, 1)):
            with self.subTest(rows=len(costs), parts=parts):
                self.assertEqual(bands(costs, parts), [(0, len(costs))])

    def test_every_word_of_a_big_window_is_read_once(self):
        # A full-screen window where words overlap from row to row, so that
        # no cut can pass between them: every band's edge runs through some.
        shot = screen(1000, 900)
        words = {}
        placed = []
        for i, y in enumerate(range(10, 880, 9)):
            colour, x = (i * 2, 100 + i % 2, 250 - i), 40 + (i % 8) * 110
            words[colour] = f"word{i}"
            shot.fill(x, y, 24, 14, colour)
            placed.append((f"word{i}", x, y, 24, 14))
        reader = FakeReader(words)
        recogniser = Recogniser(reader, workers=8)
        tops = [(0, 0, 1000, 900)]
        seen = []
        for text in sorted(words.values()):
            seen += boxes(run(recogniser.find(shot, (0, 0, 1000, 900), tops, [], text)))
        self.assertEqual(sorted(seen), sorted(placed))
        self.assertGreater(len(reader.pictures), 4)  # read in bands, not whole
        self.assertEqual({w for w, _ in reader.pictures} - {1000, 1000 * BIG_SCALE, 1000 * SCALE}, set())

    def test_a_cut_between_lines_reads_no_line_twice(self):
        # Lines 12 rows high with 8 empty rows between them, in a window
        # with a border: every cut falls between lines, and each band is
        # read without its neighbours' lines (a line read again only to be
        # left out is work for nothing).
        shot = screen(1000, 900)
        shot.fill(0, 0, 2, 900, BLACK)
        shot.fill(998, 0, 2, 900, BLACK)
        words, placed = {}, []
        for i, y in enumerate(range(10, 880, 20)):
            colour = (i * 5, 120, 250 - i * 5)
            words[colour] = f"line{i}"
            shot.fill(30 + (i % 5) * 150, y, 300, 12, colour)
            placed.append((f"line{i}", 30 + (i % 5) * 150, y, 300, 12))

        class CountingReader(FakeReader):
            def read(self, image):
                found = super().read(image)
                self.read_words.extend(w.text for w in found)
                return found

        reader = CountingReader(words)
        reader.read_words = []
        recogniser = Recogniser(reader, workers=8)
        seen = []
        for text in sorted(words.values()):
            seen += boxes(run(recogniser.find(shot, (0, 0, 1000, 900), [(0, 0, 1000, 900)], [], text)))
        self.assertEqual(sorted(seen), sorted(placed))
        self.assertGreater(len(reader.pictures), 4)  # read in bands
        self.assertEqual(sorted(reader.read_words), sorted(words.values()))

    def test_few_lines_are_cut_across_too(self):
        # Three lines at the top of a wide window: too few bands for the
        # cores, so they are cut across; the lines' gaps do not line up, so
        # every cut runs through a word.
        shot = screen(1760, 900)
        words, placed = {}, []
        for line in range(3):
            y = 10 + line * 16
            for k in range(10):
                x = 5 + line * 55 + k * 160
                colour = (line * 80, k * 25, 100)
                words[colour] = f"w{line}.{k}"
                shot.fill(x, y, 150, 14, colour)
                placed.append((f"w{line}.{k}", x, y, 150, 14))
        reader = FakeReader(words)
        recogniser = Recogniser(reader, workers=8)
        seen = []
        for text in sorted(words.values()):
            seen += boxes(run(recogniser.find(shot, (0, 0, 1760, 900), [(0, 0, 1760, 900)], [], text)))
        self.assertEqual(sorted(seen), sorted(placed))
        self.assertGreater(len(reader.pictures), 1)
        self.assertTrue(all(w < 1760 * BIG_SCALE for w, _ in reader.pictures), reader.pictures)

    def test_big_windows_are_enlarged_by_the_height_of_their_lines(self):
        cases = [(9, SCALE), (13, BIG_SCALE), (20, 1)]  # line height in rows, how much larger read
        for height, scale in cases:
            with self.subTest(height=height):
                shot = screen(1000, 900)
                shot.fill(0, 0, 2, 900, BLACK)  # a border: no row is empty
                for y in range(5, 880, height + 6):
                    shot.fill(20, y, 900, height, (200, 0, 0))
                reader = FakeReader()
                run(Recogniser(reader, workers=4).find(shot, (0, 0, 1000, 900), [(0, 0, 1000, 900)], [], "OK"))
                self.assertEqual({w for w, _ in reader.pictures}, {1000 * scale})


def letters(image, x, baseline, spec, colour=BLACK):
    """Draw blocky letters: 'x' an x-height box, 'l' a stem up to the ascender,
    'p' a stem down to the descender, '|' a cursor bar ('.' its place left
    blank), ' ' a gap."""
    for ch in spec:
        if ch == "x":
            image.fill(x, baseline - 8, 5, 8, colour)
            x += 7
        elif ch == "l":
            image.fill(x, baseline - 11, 2, 11, colour)
            x += 4
        elif ch == "p":
            image.fill(x, baseline - 8, 2, 12, colour)
            image.fill(x + 2, baseline - 8, 3, 5, colour)
            x += 7
        elif ch == ".":
            x += 3
        elif ch == "|":
            image.fill(x, baseline - 13, 2, 17, colour)
            x += 3
        else:
            x += 5
    return x


class RankTest(unittest.TestCase):
    """Which match comes first: what a person would click."""

    def find(self, shot, words, target):
        reader = FakeReader(words)
        return boxes(run(Recogniser(reader, workers=4).find(shot, (0, 0, shot.width, shot.height),
                                                             [(100, 100, 400, 200)], [], target)))

    def test_a_whole_label_before_the_same_word_in_a_longer_text(self):
        words = {(200, 0, 0): "Proceed", (0, 0, 200): "with", (0, 150, 0): "install?", (150, 0, 150): "Install",
                 (150, 150, 0): "Find:", (0, 150, 150): "Find"}
        shot = screen()
        shot.fill(100, 100, 400, 200, (217, 217, 217))
        # A sentence: words a space apart.
        shot.fill(110, 120, 60, 12, (200, 0, 0))
        shot.fill(174, 120, 30, 12, (0, 0, 200))
        shot.fill(208, 120, 50, 12, (0, 150, 0))
        # Below it, a button's label standing alone.
        shot.fill(300, 250, 50, 12, (150, 0, 150))
        self.assertEqual(self.find(shot, words, "install"),
                         [("Install", 300, 250, 50, 12), ("install?", 208, 120, 50, 12)])
        # Two labels alone: the one that reads as the target, without
        # punctuation read at its edge, first.
        shot.fill(110, 160, 40, 12, (150, 150, 0))
        shot.fill(110, 200, 40, 12, (0, 150, 150))
        self.assertEqual(self.find(shot, words, "find"), [("Find", 110, 200, 40, 12), ("Find:", 110, 160, 40, 12)])


class LabelTest(unittest.TestCase):
    def test_a_label_is_read_without_its_frames_icon_and_corners(self):
        grey, face, text, green = (217, 217, 217), (240, 240, 240), (30, 30, 30), (40, 180, 40)
        image = Image.filled(200, 60, grey)
        image.fill(20, 10, 90, 30, (120, 120, 120))   # a button's border
        image.fill(21, 11, 88, 28, face)
        for x, y in ((21, 11), (108, 11), (21, 38), (108, 38)):
            image.fill(x, y, 1, 1, grey)              # its rounded corners
        image.fill(24, 14, 82, 22, (60, 110, 200))    # a focus frame inside
        image.fill(25, 15, 80, 20, face)
        image.fill(34, 19, 11, 11, green)             # an icon
        image.fill(50, 20, 30, 10, text)              # the label
        self.assertEqual(controls.controls(image), [(20, 10, 90, 30)])
        ((x, y, picture),) = controls.labels(image.crop(20, 10, 90, 30), 1)
        pad = controls.PAD
        self.assertEqual((x, y, picture.width, picture.height), (30 - pad, 10 - pad, 30 + 2 * pad, 10 + 2 * pad))
        self.assertEqual({picture.pixel(c, r) for c in range(picture.width) for r in range(picture.height)},
                         {face, text})


class CursorTest(unittest.TestCase):
    def test_only_a_bar_taller_than_its_letters_at_both_ends_is_a_cursor(self):
        cases = [
            ("xx|xx", 1),    # inside a word
            ("xxxx|", 1),    # at the end of one
            ("xlx", 0),      # an l stem: ends at the baseline
            ("xpx", 0),      # a p stem: starts at the x height
            ("xx xx", 0),
            ("|", 0),        # nothing beside it: no text to split
        ]
        for spec, count in cases:
            with self.subTest(spec=spec):
                image = Image.filled(120, 40, WHITE)
                letters(image, 10, 25, spec)
                found = find_cursors(image)
                self.assertEqual(len(found), count, found)
                masked = mask_cursors(image)
                if count:
                    clean = Image.filled(120, 40, WHITE)
                    letters(clean, 10, 25, spec.replace("|", "."))  # the bar's place left blank
                    self.assertEqual(masked.data, clean.data)
                else:
                    self.assertIs(masked, image)

    def test_a_block_cursor_taller_than_the_letters_beside_it(self):
        cases = [
            ((9, 15), 1),    # a cell's height, the letters lower: a terminal's cursor
            ((9, 8), 0),     # as high as the letters: one of them
            ((30, 15), 0),   # wider than a character cell
        ]
        for (width, height), count in cases:
            with self.subTest(size=(width, height)):
                image = Image.filled(120, 40, WHITE)
                letters(image, 10, 25, "xxxx")
                image.fill(50, 14, width, height, BLACK)
                self.assertEqual(len(find_blocks(image)), count)
                if count:
                    clean = Image.filled(120, 40, WHITE)
                    letters(clean, 10, 25, "xxxx")
                    self.assertEqual(mask_cursors(image).data, clean.data)

    def test_a_cursor_in_a_coloured_field(self):
        image = Image.filled(100, 30, (240, 240, 200))
        letters(image, 5, 20, "xxx|xx", colour=(20, 20, 120))
        ((x, y, width, height, around),) = find_cursors(image)
        self.assertEqual((x, y, width, height, around), (5 + 21, 7, 2, 17, (240, 240, 200)))


if __name__ == "__main__":
    unittest.main()
