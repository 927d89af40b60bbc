"""Packed 8-bit RGB images, the few file formats the desktop backends meet,
and the colour search shared by the in-memory and the X11 screen.

Everything is pure standard library: the agent's interpreters cannot import
Debian's imaging modules, and the images involved (one screen, a few small
pictures) are cheap enough to handle with bytes operations, which run in C.
"""

import os
import re
import struct
import zlib


class Image:
    """A width x height picture, three bytes (R, G, B) per pixel, rows top down."""

    __slots__ = ("width", "height", "data")

    def __init__(self, width: int, height: int, data: bytes | bytearray | None = None) -> None:
        if width < 0 or height < 0:
            raise ValueError("image size must not be negative")
        size = width * height * 3
        if data is None:
            data = bytearray(size)
        elif len(data) != size:
            raise ValueError(f"{width}x{height} RGB image needs {size} bytes, got {len(data)}")
        self.width = width
        self.height = height
        self.data = bytearray(data)

    @classmethod
    def filled(cls, width, height, color):
        return cls(width, height, bytes(color) * (width * height))

    def copy(self):
        return Image(self.width, self.height, self.data)

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"pixel ({x}, {y}) outside {self.width}x{self.height}")
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def row(self, y):
        start = y * self.width * 3
        return bytes(self.data[start:start + self.width * 3])

    def clip(self, x, y, width, height):
        """The part of the box (x, y, width, height) on this image, as (x0, y0, x1, y1)."""
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + width), min(self.height, y + height)
        return x0, y0, max(x0, x1), max(y0, y1)

    def crop(self, x, y, width, height):
        x0, y0, x1, y1 = self.clip(x, y, width, height)
        w = x1 - x0
        rows = [self.data[(r * self.width + x0) * 3:(r * self.width + x1) * 3] for r in range(y0, y1)]
        return Image(w, y1 - y0, b"".join(rows))

    def fill(self, x, y, width, height, color):
        x0, y0, x1, y1 = self.clip(x, y, width, height)
        run = bytes(color) * (x1 - x0)
        for r in range(y0, y1):
            start = (r * self.width + x0) * 3
            self.data[start:start + len(run)] = run

    def paste(self, x, y, picture):
        # Only the part that lands on this image is copied, so a picture may
        # hang over the edge.
        x0, y0, x1, y1 = self.clip(x, y, picture.width, picture.height)
        for r in range(y0, y1):
            src = ((r - y) * picture.width + (x0 - x)) * 3
            dst = (r * self.width + x0) * 3
            self.data[dst:dst + (x1 - x0) * 3] = picture.data[src:src + (x1 - x0) * 3]

    def scaled(self, factor):
        """The picture enlarged factor times (an int) in each direction, each
        pixel becoming a factor x factor block."""
        if factor == 1:
            return self.copy()
        w, k = self.width, factor
        wide = bytearray(len(self.data) * k)
        for c in range(3):
            plane = self.data[c::3]
            for j in range(k):
                wide[3 * j + c::3 * k] = plane
        stride = w * k * 3
        rows = [bytes(wide[r * stride:(r + 1) * stride]) * k for r in range(self.height)]
        return Image(w * k, self.height * k, b"".join(rows))

    def find(self, template):
        """Top-left corners of the exact occurrences of template, in reading order."""
        tw, th = template.width, template.height
        if tw == 0 or th == 0 or tw > self.width or th > self.height:
            return []
        data, width = bytes(self.data), self.width
        stride, first = width * 3, template.row(0)
        rest = [template.row(r) for r in range(1, th)]
        found = []
        # The first template row is looked for with bytes.find (in C); only its
        # hits that sit on a pixel boundary and leave room for the rest are
        # checked row by row.
        pos = data.find(first)
        while pos != -1:
            y, offset = divmod(pos, stride)
            x, rem = divmod(offset, 3)
            if y + th > self.height:
                break
            if rem == 0 and x + tw <= width:
                if all(data[pos + (r + 1) * stride:pos + (r + 1) * stride + tw * 3] == line
                       for r, line in enumerate(rest)):
                    found.append((x, y))
            pos = data.find(first, pos + 1)
        return found

    # -- file formats -------------------------------------------------------

    def to_ppm(self):
        return b"P6\n%d %d\n255\n" % (self.width, self.height) + bytes(self.data)

    def to_png(self):
        stride = self.width * 3
        raw = b"".join(b"\x00" + self.data[r * stride:(r + 1) * stride] for r in range(self.height))
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
                + _png_chunk(b"IDAT", zlib.compress(raw, 6)) + _png_chunk(b"IEND", b""))

    def save_png(self, path: str | os.PathLike[str]) -> None:
        with open(path, "wb") as f:
            f.write(self.to_png())

    @classmethod
    def from_png(cls, blob):
        return _decode_png(blob)

    @classmethod
    def load_png(cls, path: str | os.PathLike[str]) -> "Image":
        with open(path, "rb") as f:
            return _decode_png(f.read())

    @classmethod
    def from_xwd(cls, blob):
        return _decode_xwd(blob)


def parse_hex_color(text):
    """'#00ff00', '00ff00' or '#0f0' as an (r, g, b) tuple."""
    digits = text[1:] if text.startswith("#") else text
    if len(digits) == 3:
        digits = "".join(c * 2 for c in digits)
    if len(digits) != 6 or not all(c in "0123456789abcdefABCDEF" for c in digits):
        raise ValueError(f"not a hex colour: {text!r}")
    return tuple(int(digits[i:i + 2], 16) for i in (0, 2, 4))


_RUN = re.compile(rb"\x01+")


def color_places(image, color, tolerance, box=None, limit=None):
    """Points inside the connected places whose colour is within tolerance.

    A pixel matches when each channel differs from color by at most tolerance.
    Matching pixels that touch side by side form one place; places are
    ordered by their first pixel in reading order, and each is reported by a
    point of its own: the pixel of its middle row nearest to the centre of
    its bounding box (a bounding-box centre alone can miss a ring or an L).
    """
    x0, y0, x1, y1 = image.clip(*box) if box else (0, 0, image.width, image.height)
    w, h = x1 - x0, y1 - y0
    if w == 0 or h == 0 or tolerance < 0:
        return []
    data = image.data if (w, h) == (image.width, image.height) else image.crop(x0, y0, w, h).data
    # One translate table per channel turns a channel into 0/1 bytes; the
    # three masks are combined as big integers, so the per-pixel work stays in C.
    mask = -1
    for channel, value in enumerate(color):
        table = bytes(1 if abs(b - value) <= tolerance else 0 for b in range(256))
        mask &= int.from_bytes(bytes(data[channel::3]).translate(table), "big")
    flat = mask.to_bytes(w * h, "big")

    parent = []
    runs = []  # (row, start, end) per run, in reading order

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    previous = []  # indexes of the runs on the row above
    last_row = -2
    pos = flat.find(b"\x01")
    while pos != -1:
        row = pos // w
        if row != last_row + 1:
            previous = []
        current = []
        k = 0
        for m in _RUN.finditer(flat, row * w, (row + 1) * w):
            s, e = m.start() - row * w, m.end() - row * w
            index = len(runs)
            runs.append((row, s, e))
            parent.append(index)
            while k < len(previous) and runs[previous[k]][2] <= s:
                k += 1
            j = k
            while j < len(previous) and runs[previous[j]][1] < e:
                a, b = root(previous[j]), root(index)
                if a != b:
                    parent[max(a, b)] = min(a, b)
                j += 1
            current.append(index)
        previous, last_row = current, row
        pos = flat.find(b"\x01", (row + 1) * w)

    places = {}
    for index, run in enumerate(runs):
        places.setdefault(root(index), []).append(run)
    points = []
    for key in sorted(places):
        members = places[key]
        top, bottom = members[0][0], max(r for r, _, _ in members)
        left, right = min(s for _, s, _ in members), max(e for _, _, e in members) - 1
        middle_row, middle_x = (top + bottom) // 2, (left + right) // 2
        best = min((abs(min(max(middle_x, s), e - 1) - middle_x), min(max(middle_x, s), e - 1))
                   for r, s, e in members if r == middle_row)[1]
        points.append((x0 + best, y0 + middle_row))
        if limit is not None and len(points) >= limit:
            break
    return points


def _png_chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def _decode_png(blob):
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(blob):
        length, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        payload = blob[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", payload)
        elif kind == b"IDAT":
            idat.append(payload)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("PNG without IHDR")
    width, height, depth, ctype, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(ctype)
    if depth != 8 or channels is None or interlace:
        raise ValueError("only 8-bit, non-interlaced grey, RGB and RGBA PNG files are read")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    prior = bytearray(stride)
    rows = []
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        _unfilter(kind, line, prior, channels)
        rows.append(bytes(line))
        prior = line
    pixels = b"".join(rows)
    if channels == 3:
        rgb = pixels
    else:
        out = bytearray(width * height * 3)
        # Grey spreads to three channels; alpha is dropped, since the screen
        # that pictures are compared with has none.
        for c in range(3):
            out[c::3] = pixels[(0 if channels < 3 else c)::channels]
        rgb = out
    return Image(width, height, rgb)


def _unfilter(kind, line, prior, bpp):
    n = len(line)
    if kind == 0:
        return
    if kind == 1:
        for i in range(bpp, n):
            line[i] = (line[i] + line[i - bpp]) & 0xFF
    elif kind == 2:
        for i in range(n):
            line[i] = (line[i] + prior[i]) & 0xFF
    elif kind == 3:
        for i in range(n):
            left = line[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + ((left + prior[i]) >> 1)) & 0xFF
    elif kind == 4:
        for i in range(n):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
    else:
        raise ValueError(f"unknown PNG filter {kind}")


def _decode_xwd(blob):
    # X Window Dump, version 7, as written by `xwd`: a big-endian header of
    # 25 CARD32 fields, the window name, the colour map, then the pixels.
    fields = struct.unpack(">25I", blob[:100])
    (header_size, version, pixmap_format, depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, visual_class,
     red_mask, green_mask, blue_mask, _bits_per_rgb, _entries, ncolors) = fields[:20]
    if version != 7 or pixmap_format != 2:
        raise ValueError("only ZPixmap dumps of XWD version 7 are read")
    if visual_class not in (4, 5) or bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported XWD visual: class {visual_class}, {bits_per_pixel} bits per pixel")
    start = header_size + ncolors * 12
    size = bytes_per_line * height
    pixels = blob[start:start + size]
    if len(pixels) < size:
        raise ValueError("truncated XWD pixel data")
    bpp = bits_per_pixel // 8
    if bytes_per_line != width * bpp:
        pixels = b"".join(pixels[r * bytes_per_line:r * bytes_per_line + width * bpp] for r in range(height))
    out = bytearray(width * height * 3)
    for c, mask in enumerate((red_mask, green_mask, blue_mask)):
        shift = mask.bit_length() - 8
        if shift < 0 or shift % 8:
            raise ValueError("XWD channel masks are not whole bytes")
        index = shift // 8 if byte_order == 0 else bpp - 1 - shift // 8
        out[c::3] = pixels[index::bpp]
    return Image(width, height, out)
