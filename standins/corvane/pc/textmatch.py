"""Finding a target text among words with boxes, as both screens report it.

A target of several words matches consecutive words of one line; words are
compared without regard to case, and punctuation at a word's edges is
ignored, so an OCR reading "Username:" still matches "username".
"""

import string
from collections import namedtuple

Word = namedtuple("Word", "text x y width height")


def _norm(word):
    folded = word.casefold()
    # A target that is only punctuation (say "?") still has to match itself.
    return folded.strip(string.punctuation) or folded


def reading_order(lines):
    """Lines (non-empty lists of Words, left to right) sorted top down, then left to right."""
    return sorted(lines, key=lambda line: (min(w.y for w in line), line[0].x))


def find_in_lines(lines, target):
    """Match dictionaries for target in lines, in the order of the lines.

    Each match is the box around its words, in the lines' coordinates, with
    the words' own text joined by single spaces.
    """
    wanted = [_norm(w) for w in target.split()]
    if not wanted:
        return []
    n = len(wanted)
    matches = []
    for line in lines:
        words = [_norm(w.text) for w in line]
        i = 0
        while i + n <= len(line):
            if words[i:i + n] == wanted:
                hit = line[i:i + n]
                left, top = min(w.x for w in hit), min(w.y for w in hit)
                right = max(w.x + w.width for w in hit)
                bottom = max(w.y + w.height for w in hit)
                matches.append({"x": left, "y": top, "width": right - left,
                                "height": bottom - top, "text": " ".join(w.text for w in hit)})
                i += n
            else:
                i += 1
    return matches


def group_lines(words):
    """Arrange loose word boxes (as OCR gives them) into lines.

    Words belong to one line when their vertical extents overlap by at least
    half the smaller height; a line is split where the horizontal gap between
    neighbours exceeds one and a half times the line's height, so that texts
    in separate columns never run together into one line.
    """
    rows = []  # [top, bottom, [words]]
    for word in sorted(words, key=lambda w: (w.y, w.x)):
        for row in rows:
            overlap = min(row[1], word.y + word.height) - max(row[0], word.y)
            if overlap * 2 >= min(row[1] - row[0], word.height) and overlap > 0:
                row[0], row[1] = min(row[0], word.y), max(row[1], word.y + word.height)
                row[2].append(word)
                break
        else:
            rows.append([word.y, word.y + word.height, [word]])
    lines = []
    for top, bottom, members in rows:
        members.sort(key=lambda w: w.x)
        limit = 1.5 * (bottom - top)
        line = [members[0]]
        for word in members[1:]:
            previous = line[-1]
            if word.x - (previous.x + previous.width) > limit:
                lines.append(line)
                line = []
            line.append(word)
        lines.append(line)
    return reading_order(lines)


def inside(word, box):
    """Whether the word's box lies wholly within box = (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box
    return word.x >= x0 and word.y >= y0 and word.x + word.width <= x1 and word.y + word.height <= y1
