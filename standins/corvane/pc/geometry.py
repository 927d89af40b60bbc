"""Rectangles of the screen, shared by every desktop backend."""


def region_box(region, width, height):
    """The region, clipped to a width x height screen, as (x0, y0, x1, y1).

    None means the whole screen; besides a ScreenRegion, anything with the
    attributes x, y, width and height, or a 4-sequence in that order, serves.
    """
    if region is None:
        return 0, 0, width, height
    if all(hasattr(region, name) for name in ("x", "y", "width", "height")):
        x, y, w, h = region.x, region.y, region.width, region.height
    else:
        x, y, w, h = region
    x, y, w, h = int(x), int(y), int(w), int(h)
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(height, y + h)
    return x0, y0, max(x0, x1), max(y0, y1)
