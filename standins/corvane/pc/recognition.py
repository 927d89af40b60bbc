"""Finding the words on a screen the way a person reads it: window by window.

A whole-screen recognition misses what people see at once: small bitmap
fonts (an Athena dialog's 6x13 core font reads as nothing at screen size),
labels beside heavy outlines, a lone dialog on a dark screen.  So the
screen is read in pieces, each enlarged before recognition and its boxes
mapped back to screen pixels:

- each top-level window, and each small window inside one (a toolkit's
  buttons, labels and entries are windows of their own, and read alone they
  read best; a widget one line high is read as a line as well, without its
  border); the rest of the screen, with the windows blanked out;
- a big piece is cut into bands across its full width, at the rows where
  the least is drawn, so that the bands can be read at once on all cores
  (and the bands across, when there are too few of them); each part is
  read with a margin around it, and keeps only the words whose middle lies
  in its own rows and columns, so a word on a cut is read whole once.

Each piece's words are kept, keyed by the piece's pixels, for the next
search: a retry on an unchanged screen reads nothing again, and after a
change only the pieces that changed are read.  Matching runs on each
piece's words separately (one reading of a label never runs into another
reading of it); matches found in several pieces are reported once.
"""

import asyncio
import hashlib
import os

from corvane.pc import controls
from corvane.pc.cursor import mask_cursors
from corvane.pc.ocr import SINGLE_CHAR, SINGLE_LINE, SPARSE_TEXT
from corvane.pc.pixels import Image
from corvane.pc.textmatch import Word, _norm, find_in_lines, group_lines, inside

# How much larger pieces are read: the stock X fonts are 10 to 13 pixels
# high, and tesseract reads best at three times that.  Enlarging costs less
# than it seems (the line recogniser works on lines scaled to its own height
# whatever the input), but a window full of text still takes a third longer
# at three times than at twice its size: big pieces are read at twice.
SCALE = 3
BIG_SCALE = 2
# ... unless its lines of text are already this high (rows drawn on between
# rows with nothing across them), when it is read as it is, or lower than
# this (the small bitmap fonts), when it is read at three times.
TALL_LINES = 14
SHORT_LINES = 12
# Pieces up to this many pixels are read whole, at screen size as well as
# enlarged (two readings of a dialog cost a few milliseconds).
SMALL_PIECE = 400_000
# Windows inside a top-level window read on their own: widget-sized ones.
LEAF_MAX_AREA = 120_000
LEAF_MAX_HEIGHT = 120
LEAF_MIN_SIDE = 6
# A widget up to this high shows one line (a button, a label, an entry): it
# is also read as one line, enlarged, without the outermost LINE_INSET
# pixels (its border and relief, which read as "|" and hide a lone short
# label) and with LINE_PAD pixels of its own colour around it.
LINE_LEAF_MAX_HEIGHT = 48
LINE_INSET = 2
LINE_PAD = 6
# A label (what a control or a widget shows, its decorations taken away) is
# read enlarged until its drawing is about this many pixels high: a lone
# character is misread at other sizes ("5" as "]" at 30 pixels, "-" as
# "5"), and a single reading per label keeps one misreading from adding a
# match of another key.
LABEL_HEIGHT = 20
MAX_LABEL_SCALE = 3
# A label no wider than this share of its height is one character.
ONE_CHARACTER = 1.2
# Rows of margin above and below each band of a big piece where its cut runs
# through drawing (about a line: thinner margins there cost words).  Where
# the cut runs between lines, the margin is the empty rows beyond it, up to
# as many: the next line, read again only to be left out, would make each
# band of a few lines cost about twice as much.
BAND_MARGIN = 16
# A band is never thinner than this (rows of its own): about two lines.
MIN_BAND = 32
# The searches look this many rows around each even split for the row
# where least is drawn (four times as many columns).
CUT_SEARCH = 40
# A band may be cut across into this many parts, none narrower than
# MIN_COLUMN, each read with SIDE_MARGIN columns more on either side and
# keeping the words whose middle is its own (a word is narrower than
# twice the margin, or the cut, at the column of least ink, passes beside it).
MAX_ACROSS = 3
# Words further apart than this share of their line's height belong to
# different labels (word spaces are about a third of it; buttons, menu
# titles and columns stand further apart).
LABEL_GAP = 0.9
# A label whose middle lies further than this share of its control's width
# from the control's middle stands to a side of it.
OFF_CENTRE = 0.25
# Readings of a piece from this index on are labels, each read alone; from
# SECOND_CHOICE on, the other readings of a label at other scales.
LABELS = 3
SECOND_CHOICE = 1_000_000
MIN_COLUMN = 400
SIDE_MARGIN = 100


def digest(image):
    return hashlib.sha1(bytes(image.data), usedforsecurity=False).digest() + b"%dx%d" % (image.width, image.height)


def row_costs(image):
    """Per row, how many bytes differ from the pixel to their left: ink."""
    data, stride = bytes(image.data), image.width * 3
    if not data:
        return []
    whole = int.from_bytes(data, "little")
    diff = (whole ^ (whole >> 24)).to_bytes(len(data), "little")
    return [stride - 3 - diff.count(0, r * stride + 3, (r + 1) * stride) for r in range(image.height)]


def identical_rows(image):
    """Whether every row of the image is the same as the first (nothing drawn across)."""
    stride = image.width * 3
    data = bytes(image.data)
    first = data[:stride]
    return data == first * image.height


def clear_cost(costs):
    """The cost of a row with nothing drawn across but the window's own
    edges (borders, a scroll bar): the lowest cost that a twentieth of the
    rows share (a lone horizontal rule costs less, but is no gap)."""
    counts = {}
    for cost in costs:
        counts[cost] = counts.get(cost, 0) + 1
    enough = max(2, len(costs) // 20)
    return min((c for c, n in counts.items() if n >= enough), default=min(costs, default=0))


def line_height(costs):
    """The median height of the runs of rows with something drawn across,
    between clear rows: about the height of its lines of text; 0 when there
    are none."""
    clear = clear_cost(costs)
    runs, n = [], 0
    for cost in costs:
        if cost > clear:
            n += 1
        elif n:
            runs.append(n)
            n = 0
    if n:
        runs.append(n)
    return sorted(runs)[len(runs) // 2] if runs else 0


def column_costs(image):
    """Per column, how many pixels differ from the one above them: ink."""
    from corvane.pc.cursor import same_as_below
    if image.height < 2:
        return [0] * image.width
    same, w = same_as_below(image), image.width
    rows = image.height - 1
    return [rows - same[c::w].count(0) for c in range(w)]


def columns(image, parts):
    """Cut the picture's columns into `parts` spans at the columns of least
    ink near each even split (between words), as [(start, end)]."""
    if parts <= 1 or image.width < 2 * MIN_COLUMN:
        return [(0, image.width)]
    costs = column_costs(image)
    edges = [0]
    for k in range(1, parts):
        aim = image.width * k // parts
        lo, hi = max(edges[-1] + MIN_COLUMN, aim - CUT_SEARCH * 4), min(image.width - MIN_COLUMN, aim + CUT_SEARCH * 4)
        if lo < hi:
            edges.append(min(range(lo, hi), key=lambda c: (costs[c], abs(c - aim))))
    edges.append(image.width)
    return list(zip(edges, edges[1:]))


def bands(costs, parts):
    """Cut rows 0..len(costs) into at most `parts` bands of about equal cost.

    Returns [(start, end)] covering every row; each cut is at the row of
    least cost near its even split (between lines of text, not through one).
    """
    height = len(costs)
    total = sum(costs)
    if parts <= 1 or height < 2 * MIN_BAND or total == 0:
        return [(0, height)]
    cuts, running, target_index = [], 0, 1
    step = total / parts
    for row, cost in enumerate(costs):
        running += cost
        if running >= step * target_index and target_index < parts:
            lo = max((cuts[-1] if cuts else 0) + MIN_BAND, row - CUT_SEARCH)
            hi = min(height - MIN_BAND, row + CUT_SEARCH)
            if lo < hi:
                best = min(range(lo, hi), key=lambda r: (costs[r], abs(r - row)))
                cuts.append(best)
            while target_index < parts and running >= step * target_index:
                target_index += 1
    edges = [0] + cuts + [height]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def empty_rows(image):
    """Per row, whether it shows nothing but what the window shows between
    its lines: the row that a twentieth of the rows repeat exactly (the
    window's background, with its borders or scroll bar); all False when
    no row is repeated that often."""
    stride = image.width * 3
    data = bytes(image.data)
    rows = [data[r * stride:(r + 1) * stride] for r in range(image.height)]
    counts = {}
    for row in rows:
        counts[row] = counts.get(row, 0) + 1
    blank, n = max(counts.items(), key=lambda item: item[1], default=(None, 0))
    if n < max(2, image.height // 20):
        return [False] * image.height
    return [row == blank for row in rows]


def band_margins(empty, start, end):
    """The rows (top, bottom) to read for the band of rows start..end.

    A cut at an empty row runs between lines: beyond it only the empty rows
    that follow, up to BAND_MARGIN, are read (the cut row belongs to the
    band below it).  A cut through drawing gets BAND_MARGIN rows.
    """
    height = len(empty)

    def reach(cut, step):
        if not empty[cut]:
            return BAND_MARGIN
        n, row = 0, cut if step > 0 else cut - 1
        while n < BAND_MARGIN and 0 <= row < height and empty[row]:
            n, row = n + 1, row + step
        return n

    top = max(0, start - reach(start, -1)) if start > 0 else 0
    bottom = min(height, end + reach(end, 1)) if end < height else height
    return top, bottom


def one_line(image):
    """The widget's picture as it is read as one line: without its outermost
    LINE_INSET pixels, with LINE_PAD pixels of the colour just inside them
    around it; None when nothing is drawn there."""
    inner = image.crop(LINE_INSET, LINE_INSET, image.width - 2 * LINE_INSET, image.height - 2 * LINE_INSET)
    if inner.width < LEAF_MIN_SIDE or inner.height < LEAF_MIN_SIDE or identical_rows(inner):
        return None
    out = Image.filled(inner.width + 2 * LINE_PAD, inner.height + 2 * LINE_PAD, inner.pixel(0, 0))
    out.paste(LINE_PAD, LINE_PAD, inner)
    return out


def label_readings(images, inset):
    """The pictures to read for the labels of controls or widgets `images`:
    per image, per label, ((dx, dy), glyphs, [(scale, mode, picture)]):
    its place in the image, how many characters it shows at most (its
    groups of columns), and the same label enlarged by each scale to try.

    The scales are the one that brings the median label (the labels' type:
    a "-" or "." is not a small font) to LABEL_HEIGHT, and the next one: a
    lone character read at one size only is often another one."""
    found = [controls.labels(image, inset) for image in images]
    heights = sorted(p.height - 2 * controls.PAD for labels in found for _, _, p in labels)
    if not heights:
        return [[] for _ in images]
    best = max(1, min(MAX_LABEL_SCALE, round(LABEL_HEIGHT / max(1, heights[len(heights) // 2]))))
    scales = [best, best + 1] if best < MAX_LABEL_SCALE else [best, best - 1]
    out = []
    for labels in found:
        out.append([])
        for x, y, picture in labels:
            height = picture.height - 2 * controls.PAD
            width = picture.width - 2 * controls.PAD
            mode = SINGLE_CHAR if width <= ONE_CHARACTER * height else SINGLE_LINE
            out[-1].append(((x, y), column_groups(picture), [(k, mode, controls.enlarged(picture, k)) for k in scales]))
    return out


def column_groups(picture):
    """How many runs of columns with drawing the picture has (its background
    is its corner's colour): at most as many characters as that."""
    blank = picture.pixel(0, 0)
    groups, inside = 0, False
    for c in range(picture.width):
        drawn = any(picture.pixel(c, r) != blank for r in range(picture.height))
        groups += drawn and not inside
        inside = drawn
    return groups


def best_reading(candidates, glyphs):
    """Of one label's readings [(words, scale rank)], the one a person would
    agree with: as many characters as the label has groups of columns
    before fewer (letters that touch) before more, then the most confident."""
    def key(candidate):
        words, order = candidate
        chars = sum(len(w.text) for w in words)
        conf = sum(getattr(w, "conf", None) or 50.0 for w in words) / len(words) if words else -1.0
        return (not words, 0 if chars == glyphs else 1 if chars < glyphs else 2, -conf, order)
    return min(candidates, key=key)[0]


class Piece:
    """A part of the screen read as a whole: its box, its pixels, its key."""

    __slots__ = ("x", "y", "image", "key", "widget", "leaves")

    def __init__(self, x, y, image, widget=False, leaves=()):
        self.x, self.y, self.image, self.widget = x, y, image, widget
        self.leaves = leaves  # the boxes of the widget windows inside it, in its own pixels
        self.key = digest(image) + (b"w" if widget else b"")


class Recogniser:
    """Reads screens with a Reader (corvane.pc.ocr), keeping the last readings."""

    def __init__(self, reader, workers=None):
        self.reader = reader
        self.workers = max(1, workers or os.cpu_count() or 1)
        self._kept = {}      # piece key -> readings (lists of Words, piece pixels)
        self._previous = {}  # the search before the last one: a blinking screen alternates
        self._last = (None, None)  # (what the last search looked at, its lines per reading)
        self.last_stats = {}

    def forget(self):
        """Drop every reading kept: the next search reads the whole screen afresh."""
        self._kept, self._previous, self._last = {}, {}, (None, None)

    # -- pieces -------------------------------------------------------------

    def pieces(self, shot, box, tops, leaves):
        """The pieces of the part box = (x0, y0, x1, y1) of the screenshot."""
        x0, y0, x1, y1 = box
        whole = (x0, y0, x1, y1) == (0, 0, shot.width, shot.height)
        widgets = []
        for (lx, ly, lw, lh) in leaves:
            if lw < LEAF_MIN_SIDE or lh < LEAF_MIN_SIDE or lw * lh > LEAF_MAX_AREA or lh > LEAF_MAX_HEIGHT:
                continue
            if lx < x0 or ly < y0 or lx + lw > x1 or ly + lh > y1:
                continue
            crop = shot.crop(lx, ly, lw, lh)
            if crop.width < LEAF_MIN_SIDE or crop.height < LEAF_MIN_SIDE or identical_rows(crop):
                continue
            widgets.append(Piece(lx, ly, crop, widget=True))
        labelled = [(p.x, p.y, p.image.width, p.image.height) for p in widgets
                    if p.image.height <= LINE_LEAF_MAX_HEIGHT]

        def piece(x, y, image):
            return Piece(x, y, image, leaves=tuple((lx - x, ly - y, lw, lh) for lx, ly, lw, lh in labelled))

        out = []
        if whole:
            rest = shot.copy()
            for (wx, wy, ww, wh) in tops:
                cx0, cy0, cx1, cy1 = shot.clip(wx, wy, ww, wh)
                if cx1 > cx0 and cy1 > cy0:
                    out.append(piece(cx0, cy0, shot.crop(cx0, cy0, cx1 - cx0, cy1 - cy0)))
                    rest.fill(cx0, cy0, cx1 - cx0, cy1 - cy0, rest.pixel(0, 0))
            if not tops or not identical_rows(rest) or rest.row(0) != bytes(rest.pixel(0, 0)) * rest.width:
                out.append(piece(0, 0, rest))
        else:
            # Read with a margin, so that a word the region's edge cuts is
            # seen whole, and then left out: only words wholly inside count.
            m = BAND_MARGIN
            ex0, ey0, ex1, ey1 = shot.clip(x0 - m, y0 - m, x1 - x0 + 2 * m, y1 - y0 + 2 * m)
            out.append(piece(ex0, ey0, shot.crop(ex0, ey0, ex1 - ex0, ey1 - ey0)))
        return out + widgets

    # -- reading ------------------------------------------------------------

    async def readings(self, pieces):
        """Per piece, its readings (lists of Words in screen pixels).

        Only the loop's own bookkeeping runs on its thread: the pictures are
        made and the words mapped back in a worker thread (a busy screen's
        pieces take tens of milliseconds to cut, mask and enlarge), and
        read in the reader's pool.
        """
        loop = asyncio.get_running_loop()
        prepared = await loop.run_in_executor(None, self._prepare, pieces)
        images, dpis, modes = prepared[1:4]
        read = await self.reader.read_many(images, dpis, modes)
        result, moved = await loop.run_in_executor(None, self._finish, pieces, prepared, read)
        self._previous, self._kept = self._kept, {p.key: r for p, r in zip(pieces, result)}
        self.last_stats = {"pieces": len(pieces), "kept": prepared[-1], "pictures_read": len(images)}
        return moved

    def _prepare(self, pieces):
        """The pictures to read for pieces not read before, and how to map their words back."""
        jobs = []     # (piece index, reading index, band and column spans or a shift, scale)
        images, dpis, modes = [], [], []
        pending = {}
        label_boxes = {}  # (piece index, reading index) -> (its control's box, whether found in the image)
        choices = {}      # (piece index, reading index) -> (glyphs, [(job index, scale rank)]) of a label
        result = [None] * len(pieces)
        hits = 0
        # The labels of the widget windows to read, enlarged alike (one type).
        fresh_widgets = [i for i, p in enumerate(pieces) if p.widget and p.image.height <= LINE_LEAF_MAX_HEIGHT
                         and p.key not in self._kept and p.key not in self._previous]
        widget_labels = dict(zip(fresh_widgets, label_readings(
            [mask_cursors(pieces[i].image) for i in fresh_widgets], LINE_INSET)))
        for i, piece in enumerate(pieces):
            kept = self._kept.get(piece.key) or self._previous.get(piece.key)
            if kept is not None:
                result[i] = kept
                hits += 1
                continue
            if piece.key in pending:
                continue  # the same pixels twice (a widget shown twice): read once
            pending[piece.key] = i
            result[i] = []  # nothing drawn: no words
            image = mask_cursors(piece.image)
            if image.width * image.height <= SMALL_PIECE:
                if identical_rows(image):
                    continue
                for reading, scale in enumerate((1, SCALE)):
                    jobs.append((i, reading, (0, 0), scale))
                    images.append(image.scaled(scale))
                    dpis.append(96 * scale)
                    modes.append(SPARSE_TEXT)
                line = one_line(image) if piece.widget and image.height <= LINE_LEAF_MAX_HEIGHT else None
                if line is not None:
                    jobs.append((i, 2, (LINE_INSET - LINE_PAD, LINE_INSET - LINE_PAD), SCALE))
                    images.append(line.scaled(SCALE))
                    dpis.append(96 * SCALE)
                    modes.append(SINGLE_LINE)
                # Each label its own reading (matched on its own, a whole label).
                if piece.widget:
                    labelled = [((0, 0, image.width, image.height), False, widget_labels[i])] \
                        if i in widget_labels else []
                else:
                    # Controls that are windows of their own are read as such.
                    boxes = [b for b in controls.controls(image) if not any(
                        lx <= b[0] + b[2] / 2 < lx + lw and ly <= b[1] + b[3] / 2 < ly + lh
                        for lx, ly, lw, lh in piece.leaves)]
                    labelled = list(zip(boxes, [True] * len(boxes),
                                        label_readings([image.crop(*box) for box in boxes], 1)))
                reading = LABELS
                for box, drawn, found in labelled:
                    for (dx, dy), glyphs, tries in found:
                        label_boxes[i, reading] = (box, drawn)
                        choices[i, reading] = (glyphs, [])
                        for order, (scale, mode, picture) in enumerate(tries):
                            choices[i, reading][1].append((len(jobs), order))
                            jobs.append((i, reading, (box[0] + dx, box[1] + dy), scale))
                            images.append(picture)
                            dpis.append(96 * scale)
                            modes.append(mode)
                        reading += 1
                continue
            costs = row_costs(image)
            height = line_height(costs)
            scale = 1 if height >= TALL_LINES else SCALE if height < SHORT_LINES else BIG_SCALE
            inked = []
            empty = empty_rows(image)
            for start, end in bands(costs, self.workers):
                top, bottom = band_margins(empty, start, end)
                band = image.crop(0, top, image.width, bottom - top)
                if not identical_rows(band):
                    inked.append((start, end, top, band))
            # Too few bands to keep every core busy (the text fills only some
            # rows): cut the bands across as well.
            across = min(MAX_ACROSS, -(-self.workers // max(1, len(inked))))
            for start, end, top, band in inked:
                for cstart, cend in columns(band, across):
                    left = max(0, cstart - SIDE_MARGIN)
                    right = min(band.width, cend + SIDE_MARGIN)
                    part = band if (left, right) == (0, band.width) else band.crop(left, 0, right - left, band.height)
                    jobs.append((i, 0, (start, end, top, cstart, cend, left), scale))
                    images.append(part.scaled(scale))
                    dpis.append(96 * scale)
                    modes.append(SPARSE_TEXT)
        return jobs, images, dpis, modes, pending, label_boxes, choices, result, hits

    def _finish(self, pieces, prepared, read):
        """Per piece, its readings in its own pixels and in the screen's."""
        jobs, images, dpis, modes, pending, label_boxes, choices, result, hits = prepared
        # A label read at several scales keeps one reading.
        # A label read at several scales: the best reading is its text, the
        # others stay as second choices (matched after every first choice).
        for glyphs, tries in choices.values():
            chosen = best_reading([(read[j], order) for j, order in tries], glyphs)
            for j, _ in tries:
                if read[j] is not chosen:
                    i, reading, shift, scale = jobs[j]
                    jobs[j] = (i, reading + SECOND_CHOICE, shift, scale)
        fresh = {}
        for (i, reading, rows, scale), words in zip(jobs, read):
            slots = fresh.setdefault(i, {})
            kept = slots.setdefault(reading, [])
            for w in words:
                left, top = w.x // scale, w.y // scale
                right, bottom = -(-(w.x + w.width) // scale), -(-(w.y + w.height) // scale)
                if len(rows) == 2:  # shifted, and kept within the piece
                    image = pieces[i].image
                    left, top = max(0, left + rows[0]), max(0, top + rows[1])
                    right, bottom = min(image.width, right + rows[0]), min(image.height, bottom + rows[1])
                    if right <= left or bottom <= top:
                        continue
                else:
                    start, end, offset, cstart, cend, shift = rows
                    top, bottom = top + offset, bottom + offset
                    left, right = left + shift, right + shift
                    if not (start <= (top + bottom) / 2 < end and cstart <= (left + right) / 2 < cend):
                        continue  # the next band's (or the last one's) word, read whole there
                kept.append(Word(w.text, left, top, right - left, bottom - top))
        for i, slots in fresh.items():
            result[i] = [Label(slots[k], *label_boxes[i, k % SECOND_CHOICE], k >= SECOND_CHOICE) if k >= LABELS
                         else slots[k] for k in sorted(slots)]
        for i, piece in enumerate(pieces):
            if result[i] is None:  # a repeat of a piece read in this search
                result[i] = result[pending[piece.key]]
        return result, [[_moved(reading, p.x, p.y) for reading in readings] for p, readings in zip(pieces, result)]

    async def find(self, shot, box, tops, leaves, target):
        """Matches of target inside box, best first (see rank), each rank in
        reading order, each place once.  Everything but the bookkeeping runs
        off the loop's thread."""
        loop = asyncio.get_running_loop()
        # The same screen, windows and box as the last search: its lines
        # serve as they are (the cost of a retry is then the screenshot).
        seen = (await loop.run_in_executor(None, digest, shot), tuple(tops), tuple(leaves), tuple(box))
        key, groups = self._last
        if key != seen:
            pieces = await loop.run_in_executor(None, self.pieces, shot, box, tops, leaves)
            groups = await loop.run_in_executor(None, _groups, pieces, await self.readings(pieces), box)
            self._last = (seen, groups)
        else:
            self.last_stats = {"pieces": 0, "kept": "all", "pictures_read": 0}
        return await loop.run_in_executor(None, _matches, groups, target)


def _groups(pieces, readings, box):
    """Each reading's words inside box, in lines, beside its Label (or None).

    Where the label of a control found in the picture was read alone,
    that reading is its text: the other readings of the same place (the
    whole window's, with the frame and the neighbours around it) are left
    out there.  A widget window's readings all stay: read whole, at other
    sizes, they find what its label's reading misses (a display's digits).
    """
    read_alone = [words.box for piece in readings for words in piece
                  if isinstance(words, Label) and words and words.drawn and not words.second]
    groups = []
    for piece, found in zip(pieces, readings):
        for words in found:
            kept = [w for w in words if inside(w, box) and (
                piece.widget or isinstance(words, Label) or not any(_centre_in(w, alone) for alone in read_alone))]
            if kept:
                groups.append((group_lines(kept), words if isinstance(words, Label) else None))
    return groups


def _matches(groups, target):
    ranked = sorted(((rank(match, line, label), match) for lines, label in groups for line in lines
                     for match in find_in_lines([line], target)), key=lambda pair: pair[0])
    matches, ranks = [], {}
    for r, match in ranked:
        if not any(_same_place(match, other) for other in matches):
            matches.append(match)
            ranks[id(match)] = r
    # As a person chooses: the best rank first, each rank in reading order.
    return sorted(reading_order(matches), key=lambda m: ranks[id(m)])


class Label(list):
    """The words of one label (a control's, a widget's), read on its own;
    `box` is the control's, `drawn` whether it was found in the picture
    (not a window of its own), `second` whether this is a second choice
    among the label's readings."""

    def __init__(self, words, box, drawn, second=False):
        super().__init__(words)
        self.box, self.drawn, self.second = box, drawn, second


def _moved(reading, dx, dy):
    words = [Word(w.text, w.x + dx, w.y + dy, w.width, w.height) for w in reading]
    if isinstance(reading, Label):
        x, y, w, h = reading.box
        return Label(words, (x + dx, y + dy, w, h), reading.drawn, reading.second)
    return words


def _centre_in(word, box):
    x, y, w, h = box
    return x <= word.x + word.width / 2 < x + w and y <= word.y + word.height / 2 < y + h


def label_runs(line):
    """A line's words cut where the gap is wider than LABEL_GAP of the
    line's height: the labels it shows (a sentence stays one)."""
    height = max(w.y + w.height for w in line) - min(w.y for w in line)
    runs = [[line[0]]]
    for previous, word in zip(line, line[1:]):
        if word.x - (previous.x + previous.width) > LABEL_GAP * height:
            runs.append([])
        runs[-1].append(word)
    return runs


def rank(match, line, label):
    """How a person would rank the match, best first: a whole label (all
    the words of a control's label, or of a run of words standing apart)
    before words inside a longer text; a label in the middle of its
    control (a button's) before one to a side (a text field's, a
    display's); a label's best reading before its second choices; words
    that read exactly as the target's before words that
    do so only with the punctuation at their edges left out ("Find:" for
    "Find")."""
    n = len(match["text"].split())
    x0, x1 = match["x"], match["x"] + match["width"]
    if label:
        whole = n == len(line)
    else:
        touched = [run for run in label_runs(line)
                   if any(x0 < w.x + w.width and w.x < x1 for w in run)]
        whole = sum(len(run) for run in touched) == n
    exact = all(_norm(t) == t.casefold() for t in match["text"].split())
    aside = second = False
    if label is not None:
        bx, _, bw, _ = label.box
        aside = abs((x0 + x1) / 2 - (bx + bw / 2)) > OFF_CENTRE * bw
        second = label.second
    return (0 if whole else 1, int(second), int(aside), 0 if exact else 1)


def _same_place(a, b):
    if _norm(a["text"]) != _norm(b["text"]):
        return False
    ax, ay = a["x"] + a["width"] / 2, a["y"] + a["height"] / 2
    bx, by = b["x"] + b["width"] / 2, b["y"] + b["height"] / 2
    return (b["x"] <= ax <= b["x"] + b["width"] and b["y"] <= ay <= b["y"] + b["height"]) or \
           (a["x"] <= bx <= a["x"] + a["width"] and a["y"] <= by <= a["y"] + a["height"])


def reading_order(matches):
    """Matches sorted by rows (boxes that share half their height), each row left to right."""
    rows = []
    for m in sorted(matches, key=lambda m: (m["y"], m["x"])):
        for row in rows:
            top, bottom = row[0], row[1]
            overlap = min(bottom, m["y"] + m["height"]) - max(top, m["y"])
            if overlap > 0 and overlap * 2 >= min(bottom - top, m["height"]):
                row[2].append(m)
                break
        else:
            rows.append([m["y"], m["y"] + m["height"], [m]])
    return [m for _, _, members in rows for m in sorted(members, key=lambda m: m["x"])]
