"""Finding the controls a toolkit draws itself, and the label inside each.

GTK3 and Qt draw a whole dialog in one window, so the window tree shows no
buttons; a person still sees them at once: a framed area a few lines high.
Read alone, without what surrounds its label (the frame, a focus frame
inside it, a default button's double border, an icon before the text), a
button's label reads as it reads to a person; read with the dialog, a short
label beside an icon or inside a heavy border is lost ("Yes" beside Qt's
icon, Motif's default "Find" read as "Find|") and a label of one character
("7", "=") is not read at all.

So a control is a connected area that differs from the window's
background, a framed rectangle (its outline drawn along most of each side)
of button size; and a label is what is drawn inside a control or a widget
window once the decorations are taken away:

- per row, the colour most of the row shows is its background (a button's
  face may be shaded from top to bottom);
- rows and columns drawn along most of the inside are frames (the focus
  frame, a second border): blanked;
- specks of a few pixels near the edges are what is left of rounded
  corners; in a bordered control, what still touches the inside's edges is
  border (the arcs of a rounded one): both left out;
- a group of columns at the left that stands apart from the rest, about
  as wide as high, as high as everything drawn and in colour, is an icon:
  left out (text is drawn in one grey).

A mnemonic's underline is not taken away.
"""

from corvane.pc.pixels import Image

# A control is at least this wide and high, and at most this high (a
# button of one line, with padding) and this many pixels.
MIN_SIDE = 12
MAX_HEIGHT = 80
MAX_AREA = 60_000
# Pixels whose every channel is within this of the background are background.
TOLERANCE = 24
# A side of the outline is drawn along at least this share of its length.
OUTLINE_SHARE = 0.7
# A row or column drawn along this share of the inside is a frame.
FRAME_SHARE = 0.8
# Drawing this small (in each direction) this near the inside's edges is
# what is left of a rounded corner, not a letter.
SPECK = 3
EDGE = 4
# Padding of background around a label, in pixels of the screen.
PAD = 6


def _mask(image, color, tolerance):
    """Per pixel, 1 where the pixel is within tolerance of color in every channel."""
    data = image.data
    mask = -1
    for channel, value in enumerate(color):
        table = bytes(1 if abs(b - value) <= tolerance else 0 for b in range(256))
        mask &= int.from_bytes(bytes(data[channel::3]).translate(table), "big")
    return mask.to_bytes(image.width * image.height, "big")


def background(image):
    """The colour the most pixels show."""
    data = bytes(image.data)
    counts = {}
    step = 3 * max(1, (image.width * image.height) // 20_000)  # a sample is enough
    for i in range(0, len(data), step):
        c = data[i:i + 3]
        counts[c] = counts.get(c, 0) + 1
    return tuple(max(counts, key=counts.get)) if counts else (0, 0, 0)


def components(flat, width, height):
    """Bounding boxes (x0, y0, x1, y1) of the 8-connected places of 1 bytes in flat."""
    return [box for box, _ in places(flat, width, height)]


def places(flat, width, height):
    """The 8-connected places of 1 bytes in flat: [(bounding box, runs)],
    each run (row, start, end)."""
    import re
    run = re.compile(rb"\x01+")
    parent, runs = [], []

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    previous = []
    for row in range(height):
        current, k = [], 0
        for m in run.finditer(flat, row * width, (row + 1) * width):
            s, e = m.start() - row * width, m.end() - row * width
            index = len(runs)
            runs.append((row, s, e))
            parent.append(index)
            # Eight-connected: a run touching the one above at a corner
            # joins it (the antialiased corners of a rounded frame are
            # background, and would cut the frame's sides from its top).
            while k < len(previous) and runs[previous[k]][2] < s:
                k += 1
            j = k
            while j < len(previous) and runs[previous[j]][1] <= e:
                a, b = root(previous[j]), root(index)
                if a != b:
                    parent[max(a, b)] = min(a, b)
                j += 1
            current.append(index)
        previous = current
    boxes, members = {}, {}
    for index, (row, s, e) in enumerate(runs):
        r = root(index)
        box = boxes.get(r)
        boxes[r] = (min(box[0], s), min(box[1], row), max(box[2], e), max(box[3], row + 1)) if box else (s, row, e, row + 1)
        members.setdefault(r, []).append((row, s, e))
    return [(boxes[r], members[r]) for r in boxes]


def controls(image):
    """The framed areas of button size in image, as (x, y, width, height)."""
    w, h = image.width, image.height
    if w < MIN_SIDE or h < MIN_SIDE:
        return []
    bg = _mask(image, background(image), TOLERANCE)
    ink = bg.translate(bytes([1, 0] + [0] * 254))
    found = []
    for x0, y0, x1, y1 in components(ink, w, h):
        cw, ch = x1 - x0, y1 - y0
        if cw < MIN_SIDE or ch < MIN_SIDE or ch > MAX_HEIGHT or cw * ch > MAX_AREA or (cw, ch) == (w, h):
            continue
        top = ink[y0 * w + x0:y0 * w + x1].count(1)
        bottom = ink[(y1 - 1) * w + x0:(y1 - 1) * w + x1].count(1)
        left = ink[y0 * w + x0:y1 * w:w].count(1)
        right = ink[y0 * w + x1 - 1:y1 * w:w].count(1)
        if min(top, bottom) >= OUTLINE_SHARE * cw and min(left, right) >= OUTLINE_SHARE * ch:
            found.append((x0, y0, cw, ch))
    # A frame inside a control (its focus frame) is part of it.
    return [a for a in found if not any(b != a and b[0] <= a[0] and b[1] <= a[1] and
                                        a[0] + a[2] <= b[0] + b[2] and a[1] + a[3] <= b[1] + b[3] for b in found)]


def _row_ink(image):
    """Per pixel, 1 where it differs from its row's background by more than TOLERANCE."""
    w = image.width
    out = bytearray()
    for r in range(image.height):
        row = image.crop(0, r, w, 1)
        out += _mask(row, background(row), TOLERANCE).translate(bytes([1, 0] + [0] * 254))
    return bytes(out)


def labels(image, inset):
    """The label drawn inside a control (or a widget window) `image`, its
    outermost `inset` pixels (its border) left out, then inner frames (a
    focus frame, a default button's second border) and the specks of
    rounded corners: [(x, y, picture)] with the picture's place in image
    (the picture padded by PAD pixels of background, so its place may lie
    outside image); without an icon that stands apart before the text;
    none when nothing is drawn inside."""
    w, h = image.width - 2 * inset, image.height - 2 * inset
    if w < 4 or h < 4:
        return []
    inner = image.crop(inset, inset, w, h)
    ink = bytearray(_row_ink(inner))
    for r in range(h):
        if ink[r * w:(r + 1) * w].count(1) >= FRAME_SHARE * w:
            ink[r * w:(r + 1) * w] = bytes(w)
    for c in range(w):
        if ink[c::w].count(1) >= FRAME_SHARE * h:
            ink[c::w] = bytes(h)
    parts = places(bytes(ink), w, h)
    # In a bordered control, what still touches the edges of the inside is
    # border (the arcs of a rounded one), as long as something stands free
    # of it: the label.
    touching = [p for p in parts if p[0][0] == 0 or p[0][1] == 0 or p[0][2] == w or p[0][3] == h]
    drop = touching if len(touching) < len(parts) and _bordered(image, inset) else []
    drop += [p for p in parts if p[0][2] - p[0][0] <= SPECK and p[0][3] - p[0][1] <= SPECK and (
        p[0][0] < EDGE or p[0][1] < EDGE or p[0][2] > w - EDGE or p[0][3] > h - EDGE)]
    for _, runs in drop:
        for r, a, b in runs:
            ink[r * w + a:r * w + b] = bytes(b - a)
    return [(x + inset, y + inset, picture) for x, y, picture in _pictures(inner, ink)]


def _bordered(image, inset):
    """Whether anything is drawn in the outermost `inset` pixels (a border;
    a plain label's text may come close to its window's edge)."""
    w, h = image.width, image.height
    ring = [image.crop(0, 0, w, inset), image.crop(0, h - inset, w, inset),
            image.crop(0, 0, inset, h), image.crop(w - inset, 0, inset, h)]
    colour = bytes(background(image))
    return any(bytes(part.data) != colour * (part.width * part.height) for part in ring)


def _pictures(image, ink):
    w, h = image.width, image.height
    rows = [r for r in range(h) if 1 in ink[r * w:(r + 1) * w]]
    if not rows:
        return []
    cols_ink = [1 in ink[c::w] for c in range(w)]
    cols = [c for c in range(w) if cols_ink[c]]
    top, bottom, left, right = rows[0], rows[-1] + 1, cols[0], cols[-1] + 1
    height = bottom - top
    # Column groups, split at blank columns.
    groups, start = [], None
    for c in range(left, right + 1):
        if c < right and cols_ink[c]:
            if start is None:
                start = c
        elif start is not None:
            groups.append((start, c))
            start = None
    colour = background(image)
    pictures = [(left, right)]
    if len(groups) > 1 and groups[1][0] - groups[0][1] >= 1:
        g0, g1 = groups[0]
        icon_rows = [r for r in range(top, bottom) if 1 in ink[r * w + g0:r * w + g1]]
        icon_height = icon_rows[-1] - icon_rows[0] + 1
        if 0.6 * icon_height <= g1 - g0 <= 1.6 * icon_height and icon_height >= 0.7 * height \
                and _colourful(image, ink, g0, g1, top, bottom):
            pictures = [(groups[1][0], right)]
    out = []
    for a, b in pictures:
        sub_rows = [r for r in range(top, bottom) if 1 in ink[r * w + a:r * w + b]]
        t, u = sub_rows[0], sub_rows[-1] + 1
        picture = Image.filled(b - a + 2 * PAD, u - t + 2 * PAD, colour)
        # Only what is ink, on the label's own colour: frames and shading gone.
        for r in range(t, u):
            line = ink[r * w + a:r * w + b]
            if 1 not in line:
                continue
            src = image.data[(r * w + a) * 3:(r * w + b) * 3]
            dst_start = ((r - t + PAD) * picture.width + PAD) * 3
            row = bytearray(picture.data[dst_start:dst_start + (b - a) * 3])
            for i, v in enumerate(line):
                if v:
                    row[i * 3:i * 3 + 3] = src[i * 3:i * 3 + 3]
            picture.data[dst_start:dst_start + len(row)] = row
        out.append((a - PAD, t - PAD, picture))
    return out


def _colourful(image, ink, a, b, top, bottom):
    """Whether a third of the drawing in columns a..b is in colour (an
    icon; text is drawn in one grey)."""
    w, n, coloured = image.width, 0, 0
    for r in range(top, bottom):
        for c in range(a, b):
            if ink[r * w + c]:
                i = (r * w + c) * 3
                px = image.data[i:i + 3]
                n += 1
                coloured += max(px) - min(px) > 40
    return n > 0 and coloured * 3 >= n


def enlarged(picture, factor):
    """The picture enlarged factor times and smoothed by a 3x3 box: the
    steps of a small bitmap font's strokes, grown into blocks, read as
    other letters ("7" as "?", "9" as "q") where smooth strokes do not."""
    big = picture.scaled(factor)
    if factor == 1:
        return big
    d, stride = bytes(big.data), big.width * 3
    across = bytes((a + b + c) // 3 for a, b, c in zip(d, d[3:], d[6:]))
    across = d[:3] + across + d[-3:]
    down = bytes((a + b + c) // 3 for a, b, c in zip(across, across[stride:], across[2 * stride:]))
    return Image(big.width, big.height, across[:stride] + down + across[-stride:])
