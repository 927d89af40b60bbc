"""Emptying a text field before typing, by the toolkit that draws it.

No one key empties a field everywhere.  Ctrl+A selects everything in GTK,
Qt, FLTK and FOX; in Tk and Athena it moves to the start of the line, and a
Motif text field inserts it as a character.  A terminal's line belongs to
the program reading it (bash's readline, or the terminal driver's own line
editing), which has no selection: Shift+End and Delete reach it as escape
sequences.  So the toolkit is told from the window clicked (its WM_CLASS,
the libraries of the process behind it, Motif's shell protocol) and its own
bindings are used, with a triple click (a whole line selected, in most
toolkits) and BackSpace as the fallback; what the field shows afterwards
is read to confirm that it is empty.
"""

from collections import Counter

TERMINAL_CLASSES = frozenset(name.casefold() for name in (
    "XTerm", "UXTerm", "URxvt", "Rxvt", "Gnome-terminal", "Xfce4-terminal", "konsole", "Mate-terminal",
    "Lxterminal", "Qterminal", "Tilix", "Terminator", "Sakura", "kitty", "Alacritty", "st-256color", "St",
    "Eterm", "Aterm", "mlterm", "Terminology", "Roxterm", "Kterm"))

# Programs that say nothing of their process (no _NET_WM_PID), by class:
# Tk's own default class, and stock programs of Motif, FOX and Athena.
CLASSES = {"tk": "tk", "nedit": "motif", "xfe": "fox", "xmessage": "athena", "xcalc": "athena", "xedit": "athena",
           "xfontsel": "athena", "editres": "athena"}

# Checked in this order: Qt loads GTK for its GTK theme, and wxWidgets
# draws with GTK (which is what its fields are).
LIBRARIES = (("libQt5Widgets.so", "qt"), ("libQt6Widgets.so", "qt"), ("libXm.so", "motif"),
             ("libFOX-", "fox"), ("libfltk", "fltk"), ("libtk8", "tk"), ("libgtk-3.so", "gtk"),
             ("libgtk-x11-2.0.so", "gtk"), ("libgtk-4.so", "gtk"), ("libXaw", "athena"))

# The keys (xdotool names) that empty the focused field of each toolkit.
CLEAR_KEYS = {
    "gtk": ("ctrl+a", "BackSpace"),
    "qt": ("ctrl+a", "BackSpace"),
    "fltk": ("ctrl+a", "BackSpace"),
    "fox": ("ctrl+a", "BackSpace"),
    # Tk's <<SelectAll>> (Ctrl+A is <<LineStart>> there).
    "tk": ("ctrl+slash", "BackSpace"),
    # Motif's osfSelectAll; BackSpace deletes a selection.
    "motif": ("ctrl+slash", "BackSpace"),
    # Athena's beginning-of-line and kill-to-end-of-line.
    "athena": ("ctrl+a", "ctrl+k"),
    # Readline's end-of-line and unix-line-discard; a terminal in its
    # driver's line mode takes ^E as a character and ^U (its kill
    # character) then empties the whole line with it.
    "terminal": ("ctrl+e", "ctrl+u"),
}
TRIPLE_CLICK = ("triple-click", "BackSpace")


def toolkit_of(wm_class, libraries, motif_protocol):
    """"terminal", a toolkit's name (a key of CLEAR_KEYS) or None when unknown.

    wm_class: the window's (instance, class) names; libraries: the paths of
    what the owning process has loaded (None when it cannot be known);
    motif_protocol: whether its shell speaks Motif's window protocol.
    """
    if any(name.casefold() in TERMINAL_CLASSES for name in wm_class):
        return "terminal"
    if libraries:
        for marker, kind in LIBRARIES:
            if any(marker in path for path in libraries):
                return kind
    if motif_protocol:
        return "motif"
    if len(wm_class) > 1 and wm_class[1].casefold() in CLASSES:
        return CLASSES[wm_class[1].casefold()]
    return None


def process_libraries(pid):
    """The files mapped by process pid (its shared libraries), or None when
    they cannot be read (another machine's program, another user's)."""
    if not pid:
        return None
    try:
        with open(f"/proc/{int(pid)}/maps", encoding="utf-8", errors="replace") as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    except OSError:
        return None


def ways_to_clear(kind):
    """What to try, in turn, until the field reads empty: key sequences, or
    TRIPLE_CLICK.  A terminal gets its keys alone (a triple click there
    selects for copying, and BackSpace would reach the shell)."""
    if kind == "terminal":
        return [CLEAR_KEYS["terminal"]]
    if kind in CLEAR_KEYS:
        return [CLEAR_KEYS[kind], TRIPLE_CLICK]
    return [TRIPLE_CLICK, CLEAR_KEYS["gtk"]]


# -- where the field shows ----------------------------------------------------

# A widget window of this shape is the field itself (a toolkit that makes a
# window per widget: Motif, Athena, Tk, FOX); otherwise its border is
# searched for in the picture.
FIELD_MIN_HEIGHT, FIELD_MAX_HEIGHT = 12, 80
BORDER_REACH = 40        # rows above and below the click searched for the border
BORDER_SPAN = 15         # a border row is ink this far to each side of the click
INK = 60                 # a pixel differs from the background by more than this (sum of channels)
FAINT = 0.55             # words whose strongest contrast is below this share of the most there can be


def _distance(a, b):
    return abs(a[0] - b[0]) + abs(a[1] - b[1]) + abs(a[2] - b[2])


def background_at(image, x, y, reach=4):
    """The commonest colour around (x, y): the field's own, whatever the click landed on."""
    colours = Counter(image.pixel(cx, cy)
                      for cy in range(max(0, y - reach), min(image.height, y + reach + 1))
                      for cx in range(max(0, x - reach), min(image.width, x + reach + 1)))
    return colours.most_common(1)[0][0]


def field_sized(box):
    return box is not None and FIELD_MIN_HEIGHT <= box[3] <= FIELD_MAX_HEIGHT and box[2] >= 2 * box[3]


def bordered_box(image, x, y):
    """The inside of the bordered box around (x, y), as (x, y, width, height),
    or None when no field's border surrounds the point (a text view, a
    canvas): a row of ink BORDER_SPAN pixels each side of the point above
    and below it, within BORDER_REACH rows, and a column of ink left and
    right of it over the middle of that height."""
    w, h = image.width, image.height
    if not (BORDER_SPAN <= x < w - BORDER_SPAN and 0 <= y < h):
        return None
    bg = background_at(image, x, y)

    def row_is_border(r):
        return all(_distance(image.pixel(c, r), bg) > INK for c in range(x - BORDER_SPAN, x + BORDER_SPAN + 1))

    top = next((r for r in range(y, max(-1, y - BORDER_REACH), -1) if row_is_border(r)), None)
    bottom = next((r for r in range(y, min(h, y + BORDER_REACH)) if row_is_border(r)), None)
    if top is None or bottom is None or bottom - top < FIELD_MIN_HEIGHT:
        return None
    rise = max(2, (bottom - top) // 4)  # rounded corners
    rows = range(top + rise, bottom - rise + 1)

    def column_is_border(c):
        return all(_distance(image.pixel(c, r), bg) > INK for r in rows)

    left = next((c for c in range(x, -1, -1) if column_is_border(c)), None)
    right = next((c for c in range(x, w) if column_is_border(c)), None)
    if left is None or right is None or right - left < 2 * (bottom - top):
        return None
    return left + 1, top + 1, right - left - 1, bottom - top - 1


def paint_out_bars(image, bg):
    """The image with each thin upright stroke that stands alone (at most
    three columns of ink with background on both sides) painted over:
    the insertion cursor of an empty field, which a reader takes for "|"
    or "I".  A lone "l" or "I" left in the field goes with it."""
    w, h = image.width, image.height
    inked = [any(_distance(image.pixel(c, r), bg) > INK for r in range(h)) for c in range(w)]
    out = None
    c = 0
    while c < w:
        if not inked[c]:
            c += 1
            continue
        start = c
        while c < w and inked[c]:
            c += 1
        if c - start <= 3 and (start == 0 or not inked[start - 1]) and (c == w or not inked[c]):
            if not any(inked[max(0, start - 4):start]) and not any(inked[c:c + 4]):
                out = out or image.copy()
                out.fill(start, 0, c - start, h, bg)
    return out or image


def plain_words(words, image, bg):
    """The words drawn with the contrast of text, not of a placeholder (a
    hint drawn faint in an empty field: "Search…")."""
    # The most contrast anything can have on bg: black or white.
    most = max(sum(bg), 3 * 255 - sum(bg))
    kept = []
    for word in words:
        contrast = max((_distance(image.pixel(cx, cy), bg)
                        for cy in range(max(0, word.y), min(image.height, word.y + word.height))
                        for cx in range(max(0, word.x), min(image.width, word.x + word.width))), default=0)
        if contrast >= FAINT * most:
            kept.append(word)
    return kept


def terminal_line_empty(image):
    """Whether a terminal's input line is empty: True when nothing is drawn
    right of its block cursor, False when something is, None when no
    cursor is seen (unfocused, or a terminal that draws another shape).

    The cursor is a solid block of one colour, a cell's size (3 to 24
    pixels wide, 8 to 48 high, higher than wide), standing alone.
    """
    w, h = image.width, image.height
    data, stride = bytes(image.data), image.width * 3
    bg = Counter(data[i:i + 3] for i in range(0, len(data), 3 * 97)).most_common(1)[0][0]
    found = []
    for y in range(1, h - 8):
        row = data[y * stride:(y + 1) * stride]
        above = data[(y - 1) * stride:y * stride]
        x = 0
        while x < w:
            colour = row[x * 3:x * 3 + 3]
            if colour == bg:
                x += 1
                continue
            end = x
            while end < w and row[end * 3:end * 3 + 3] == colour:
                end += 1
            width = end - x
            if 3 <= width <= 24 and above[x * 3:end * 3] != colour * width:
                block = colour * width
                height = 1
                while y + height < h and data[(y + height) * stride + x * 3:(y + height) * stride + end * 3] == block:
                    height += 1
                if 8 <= height <= 48 and height > width:
                    found.append((x, y, width, height, colour))
            x = end
    if len(found) != 1:
        return None
    x, y, width, height, _ = found[0]
    right = (x + width) * 3
    return all(data[r * stride + right:(r + 1) * stride] == bg * (w - x - width) for r in range(y, y + height))
