"""Painting out a text cursor that stands inside a word or beside one.

A toolkit draws its insertion cursor as a thin solid bar, one to three
pixels wide, as high as the line.  Standing between two letters it splits
the word for the recogniser, and it blinks (Tk shows it 600 ms, hides it
300 ms), so waiting for the other phase would cost most of a second.  A
bar is painted over with the colour around it when it:

- is one colour, at most three columns wide and 10 to 48 rows high, with
  neither the column beside it nor the pixel above or below of that colour;
- has drawing beside it within a quarter of its height (it stands in text);
- reaches at least two rows above and two below what is drawn beside it,
  with only the background next to it there (a cursor runs from the top
  to the bottom of the line; the stem of an "l" ends at the baseline, that
  of a "p" at the height of an "x").

A terminal draws its cursor as a solid block the size of a character
cell; right of a prompt it runs into the last word for the recogniser
("READY>" read as "REALY>" or not at all).  A block is painted over when it
is a rectangle of one colour, 4 to 16 columns wide and 8 to 30 rows high
(not wider than high), with one other colour all around it, and drawing
beside it within three widths, on its rows but for the first and the last
(a cell's full height; the letters beside it are lower).
"""

import re

MIN_HEIGHT = 10
MAX_HEIGHT = 48
MAX_WIDTH = 3
_NONZERO = bytes([0] + [1] * 255)
# Per pixel of rows 0..h-2, one letter: whether it equals the pixel below
# (a, b) or not (x, y), and whether it equals the pixel on its left (a, x)
# or not (b, y).  A candidate bar is a whole run of rows of one colour
# (a or b) from MIN_HEIGHT to MAX_HEIGHT rows high, with a row above it,
# ending above the last row, and not part of a wider area: its top or its
# bottom row differs from the pixel on its left.  One pattern finds those
# in C; a screen of text has tens of thousands of runs of one colour.
_LETTERS = bytes(b"abxy"[v] if v < 4 else 0 for v in range(256))
_BAR = re.compile(rb"(?<=[xy])(?:b[ab]{%d,%d}|[ab]{%d,%d}(?=y))(?=[xy])"
                  % (MIN_HEIGHT - 2, MAX_HEIGHT - 2, MIN_HEIGHT - 1, MAX_HEIGHT - 1))


def same_as_below(image):
    """Per pixel of rows 0..h-2, 0 where the pixel equals the one below it."""
    data, stride = bytes(image.data), image.width * 3
    upper = int.from_bytes(data[:-stride], "little")
    lower = int.from_bytes(data[stride:], "little")
    diff = (upper ^ lower).to_bytes(len(data) - stride, "little").translate(_NONZERO)
    a, b, c = diff[0::3], diff[1::3], diff[2::3]
    total = int.from_bytes(a, "little") + int.from_bytes(b, "little") + int.from_bytes(c, "little")
    return total.to_bytes(len(a), "little")


def differs_from_left(image):
    """Per pixel of rows 0..h-2, 1 where the pixel differs from the one on
    its left (the first column's, from the last of the row above)."""
    data, stride = bytes(image.data), image.width * 3
    body = data[:-stride]
    left = int.from_bytes(body[:-3], "little") << 24
    diff = (int.from_bytes(body, "little") ^ left).to_bytes(len(body), "little").translate(_NONZERO)
    a, b, c = diff[0::3], diff[1::3], diff[2::3]
    total = int.from_bytes(a, "little") | int.from_bytes(b, "little") | int.from_bytes(c, "little")
    return total.to_bytes(len(a), "little")


def _letters(image):
    below = int.from_bytes(same_as_below(image).translate(_NONZERO), "little")
    left = int.from_bytes(differs_from_left(image), "little")
    return (below * 2 + left).to_bytes(image.width * (image.height - 1), "little").translate(_LETTERS)


def find_cursors(image):
    """The cursor bars standing in text, as (x, y, width, height, colour around)."""
    w, h = image.width, image.height
    if w < 3 or h < MIN_HEIGHT + 2:
        return []
    letters = _letters(image)
    data = bytes(image.data)

    def px(x, y):  # the pixel's three bytes (every caller stays on the image)
        i = (y * w + x) * 3
        return data[i:i + 3]

    bars = []
    taken = set()
    for c in range(1, w - 1):
        column = letters[c::w]
        for m in _BAR.finditer(column):
            top, bottom = m.start(), m.end()  # rows top..bottom (inclusive) are one colour
            height = bottom - top + 1
            if (c, top) in taken:
                continue
            colour = px(c, top)
            middle = (top + bottom) // 2
            if px(c + 1, top - 1) == colour:
                continue  # part of a longer line
            # The bar's own columns: c and the ones right of it with the same run.
            right = c
            while right + 1 < w and right - c + 1 <= MAX_WIDTH and all(
                    px(right + 1, r) == colour for r in (top, middle, bottom)) and \
                    px(right + 1, top - 1) != colour and px(right + 1, bottom + 1) != colour:
                right += 1
            width = right - c + 1
            if width > MAX_WIDTH or right + 1 >= w:
                continue
            background = px(c, top - 1)
            if background == colour:
                continue
            reach = max(3, height // 4)
            sides = list(range(max(0, c - reach), c - 1)) + list(range(right + 2, min(w, right + 2 + reach)))
            # Drawing beside its two top or two bottom rows: not taller than
            # the letters beside it (the stem of a letter, mostly).  The
            # cheapest test first: text is full of stems.
            if any(px(x, r) != background for r in (top, top + 1, bottom - 1, bottom) for x in sides):
                continue
            if sum(px(c - 1, r) == colour for r in range(top, bottom + 1)) * 10 > height * 3:
                continue
            if sum(px(right + 1, r) == colour for r in range(top, bottom + 1)) * 10 > height * 3:
                continue
            ink_rows = {r for x in sides for r in range(top, bottom + 1) if px(x, r) != background}
            if not ink_rows:
                continue  # nothing beside it: a lone line, not a cursor in text
            ink_top, ink_bottom = min(ink_rows), max(ink_rows)
            if ink_top < top + 2 or ink_bottom > bottom - 2:
                continue  # not taller than the letters beside it at both ends
            beyond = [r for r in range(top, bottom + 1) if not ink_top <= r <= ink_bottom]
            if any(px(c - 1, r) != background or px(right + 1, r) != background for r in beyond):
                continue  # where it stands out, a cursor has nothing else beside it
            for x in range(c, right + 1):
                taken.add((x, top))
            bars.append((c, top, width, height, tuple(background)))
    return bars


BLOCK_WIDTH = (4, 16)
BLOCK_HEIGHT = (8, 30)
# Whole runs of rows of one colour in one column, as high as a block.
_RUN = re.compile(rb"(?<=[xy])[ab]{%d,%d}(?=[xy])" % (BLOCK_HEIGHT[0] - 1, BLOCK_HEIGHT[1] - 1))


def find_blocks(image):
    """The solid block cursors beside text, as (x, y, width, height, colour around)."""
    w, h = image.width, image.height
    if w < BLOCK_WIDTH[0] + 2 or h < BLOCK_HEIGHT[0] + 2:
        return []
    letters = _letters(image)
    data = bytes(image.data)

    def px(x, y):
        i = (y * w + x) * 3
        return data[i:i + 3]

    # Columns whose run of one colour spans the same rows, side by side.
    runs = {}
    for c in range(1, w - 1):
        for m in _RUN.finditer(letters[c::w]):
            runs.setdefault((m.start(), m.end()), []).append(c)
    blocks = []
    for (top, bottom), cols in runs.items():
        height = bottom - top + 1
        start = 0
        while start < len(cols):
            end = start
            while end + 1 < len(cols) and cols[end + 1] == cols[end] + 1:
                end += 1
            left, right = cols[start], cols[end]
            start = end + 1
            width = right - left + 1
            if not (BLOCK_WIDTH[0] <= width <= BLOCK_WIDTH[1] and width <= height) or right + 1 >= w:
                continue
            colour = px(left, top)
            if any(px(c, top) != colour for c in range(left, right + 1)):
                continue
            around = px(left - 1, top - 1)
            if around == colour:
                continue
            ring = [(c, top - 1) for c in range(left - 1, right + 2)] + \
                [(c, bottom + 1) for c in range(left - 1, right + 2)] + \
                [(x, r) for r in range(top, bottom + 1) for x in (left - 1, right + 1)]
            if any(px(x, y) != around for x, y in ring):
                continue
            sides = (*range(max(0, left - 1 - 3 * width), left - 1), *range(right + 2, min(w, right + 2 + 3 * width)))
            ink = [r for r in range(max(0, top - 2), min(h, bottom + 3)) if any(px(x, r) != around for x in sides)]
            if not ink:
                continue  # alone: no line of text it stands in
            if ink[0] < top + 1 or ink[-1] > bottom - 1:
                continue  # not taller than what is beside it: a letter, a box
            blocks.append((left, top, width, height, tuple(around)))
    return blocks


def mask_cursors(image):
    """The image with every cursor bar standing in text, and every block
    cursor beside text, painted over (or the image itself)."""
    bars = find_cursors(image) + find_blocks(image)
    if not bars:
        return image
    out = image.copy()
    for x, y, width, height, background in bars:
        out.fill(x, y, width, height, background)
    return out

