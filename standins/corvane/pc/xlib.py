"""The few libX11 calls the X11 desktop makes in-process, through ctypes.

Reading the screen with XGetImage costs a few milliseconds where running
`xwd` costs tens; the window tree, the pointer and the input focus come from
the same connection.  Xlib's default handlers end the process on any error,
which no agent can accept of its screen service: protocol errors are
recorded here and raised as XlibError by the call that caused them, and a
lost connection marks the display dead (the call raises; the next one
reconnects) instead of calling exit().

One connection per XDisplay, used under its lock, so the calls may come from
any thread.
"""

import ctypes
import threading

from corvane.pc.pixels import Image


class XlibError(RuntimeError):
    pass


Window = ctypes.c_ulong
Atom = ctypes.c_ulong

Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(-1).value
IS_VIEWABLE = 2
INPUT_ONLY = 2
REVERT_TO_POINTER_ROOT = 1
CURRENT_TIME = 0
POINTER_ROOT = 1


class _XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
    ]  # the obdata pointer and the function table follow; never read here


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class _XKeyboardState(ctypes.Structure):
    _fields_ = [
        ("key_click_percent", ctypes.c_int), ("bell_percent", ctypes.c_int), ("bell_pitch", ctypes.c_uint),
        ("bell_duration", ctypes.c_uint), ("led_mask", ctypes.c_ulong), ("global_auto_repeat", ctypes.c_int),
        ("auto_repeats", ctypes.c_char * 32),
    ]


class _XErrorEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
        ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
        ("minor_code", ctypes.c_ubyte),
    ]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))
_IO_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
_IO_EXIT_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)

_lib = None
_lib_failure = None
_load_lock = threading.Lock()
_errors: dict[int, list[tuple[int, int]]] = {}  # display pointer -> [error codes] since the last check
_dead = set()      # display pointers whose connection was lost
_previous_handler = None
_previous_io_handler = None


def _on_error(display, event):
    if display in _errors:
        _errors[display].append((event.contents.error_code, event.contents.request_code))
        return 0
    # Another library's display in this process: its own handler decides.
    if _previous_handler:
        return _previous_handler(display, event)
    return 0


def _on_io_error(display):
    # The default handler prints and exits; for our displays the exit
    # handler below takes over instead.
    if display in _errors:
        _dead.add(display)
        return 0
    if _previous_io_handler:
        return _previous_io_handler(display)
    return 0


def _on_io_exit(display, _data):
    # Returning (instead of exiting) makes the Xlib call that lost the
    # connection return; the display is never used again.
    _dead.add(display)


_on_error_c = _ERROR_HANDLER(_on_error)
_on_io_error_c = _IO_ERROR_HANDLER(_on_io_error)
_on_io_exit_c = _IO_EXIT_HANDLER(_on_io_exit)


def library():
    """libX11 through ctypes, or None when it cannot be loaded (see why_unavailable)."""
    global _lib, _lib_failure, _previous_handler, _previous_io_handler
    with _load_lock:
        if _lib is not None or _lib_failure is not None:
            return _lib
        try:
            # By its soname: ctypes.util.find_library would run ldconfig.
            lib = ctypes.CDLL("libX11.so.6")
            lib.XSetIOErrorExitHandler  # libX11 1.8 and later: without it a lost server ends the process
        except (OSError, AttributeError) as exc:
            _lib_failure = f"libX11 (1.8 or later) cannot be loaded: {exc}"
            return None
        proto = [
            ("XOpenDisplay", ctypes.c_void_p, [ctypes.c_char_p]),
            ("XCloseDisplay", ctypes.c_int, [ctypes.c_void_p]),
            ("XDefaultRootWindow", Window, [ctypes.c_void_p]),
            ("XGetImage", ctypes.POINTER(_XImage),
             [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
              ctypes.c_ulong, ctypes.c_int]),
            ("XDestroyImage", ctypes.c_int, [ctypes.POINTER(_XImage)]),
            ("XGetWindowAttributes", ctypes.c_int,
             [ctypes.c_void_p, Window, ctypes.POINTER(_XWindowAttributes)]),
            ("XQueryTree", ctypes.c_int,
             [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
              ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]),
            ("XQueryPointer", ctypes.c_int,
             [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint)]),
            ("XTranslateCoordinates", ctypes.c_int,
             [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]),
            ("XSetInputFocus", ctypes.c_int, [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]),
            ("XGetInputFocus", ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]),
            ("XInternAtom", Atom, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
            ("XGetWindowProperty", ctypes.c_int,
             [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
              ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
              ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]),
            ("XSync", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
            ("XGetKeyboardControl", ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_XKeyboardState)]),
            ("XAutoRepeatOff", ctypes.c_int, [ctypes.c_void_p]),
            ("XAutoRepeatOn", ctypes.c_int, [ctypes.c_void_p]),
            ("XFree", ctypes.c_int, [ctypes.c_void_p]),
            ("XSetErrorHandler", ctypes.c_void_p, [_ERROR_HANDLER]),
            ("XSetIOErrorHandler", ctypes.c_void_p, [_IO_ERROR_HANDLER]),
            ("XSetIOErrorExitHandler", None, [ctypes.c_void_p, _IO_EXIT_HANDLER, ctypes.c_void_p]),
        ]
        for fname, restype, argtypes in proto:
            f = getattr(lib, fname)
            f.restype, f.argtypes = restype, argtypes
        previous = lib.XSetErrorHandler(_on_error_c)
        _previous_handler = _ERROR_HANDLER(previous) if previous else None
        previous = lib.XSetIOErrorHandler(_on_io_error_c)
        _previous_io_handler = _IO_ERROR_HANDLER(previous) if previous else None
        _lib = lib
        return lib


_xtst_lib = None
_xtst_failure = None


def _xtst():
    """libXtst through ctypes (xdotool's own dependency), or None."""
    global _xtst_lib, _xtst_failure
    with _load_lock:
        if _xtst_lib is None and _xtst_failure is None:
            try:
                lib = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
                lib.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                     ctypes.c_ulong]
                lib.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
                _xtst_lib = lib
            except OSError as exc:
                _xtst_failure = str(exc)
        return _xtst_lib


def why_unavailable():
    """What keeps libX11 from being used, or None."""
    library()
    return _lib_failure


class XDisplay:
    """One connection to an X display (":N"), opened at first use and again after a loss."""

    def __init__(self, name):
        self.name = name
        self._lib = library()
        if self._lib is None:
            raise XlibError(_lib_failure)
        self._dpy = None
        self._root = None
        self._lock = threading.Lock()

    # -- the connection -----------------------------------------------------

    def _connect(self):
        if self._dpy is not None and self._dpy in _dead:
            # Lost: the structure is left as it is (closing a dead connection
            # may touch it again); a new one is opened.
            _errors.pop(self._dpy, None)
            self._dpy = None
        if self._dpy is None:
            dpy = self._lib.XOpenDisplay(self.name.encode())
            if not dpy:
                raise XlibError(f"cannot open X display {self.name!r}")
            _errors[dpy] = []
            self._lib.XSetIOErrorExitHandler(dpy, _on_io_exit_c, None)
            self._dpy = dpy
            self._root = self._lib.XDefaultRootWindow(dpy)
        return self._dpy

    def _check(self, what):
        """Raise for a lost connection or for protocol errors since the last check."""
        dpy = self._dpy
        if dpy in _dead:
            raise XlibError(f"{what}: the connection to X display {self.name!r} was lost")
        self._lib.XSync(dpy, 0)
        if dpy in _dead:
            raise XlibError(f"{what}: the connection to X display {self.name!r} was lost")
        errors, _errors[dpy] = _errors[dpy], []
        if errors:
            code, request = errors[0]
            raise XlibError(f"{what}: X error {code} (request {request}) on display {self.name!r}")

    def close(self):
        with self._lock:
            if self._dpy is not None and self._dpy not in _dead:
                _errors.pop(self._dpy, None)
                self._lib.XCloseDisplay(self._dpy)
            self._dpy = None

    # -- reading ------------------------------------------------------------

    def _attributes(self, dpy, window, what):
        attrs = _XWindowAttributes()
        ok = self._lib.XGetWindowAttributes(dpy, window, ctypes.byref(attrs))
        self._check(what)
        if not ok:
            raise XlibError(f"{what}: no attributes for window {window:#x}")
        return attrs.x, attrs.y, attrs.width, attrs.height, attrs

    def screenshot(self, box=None):
        """The screen, or the part box = (x, y, width, height), as an RGB Image."""
        with self._lock:
            dpy = self._connect()
            if box is None:
                x, y, w, h, _ = self._attributes(dpy, self._root, "screenshot")
            else:
                x, y, w, h = box
            if w <= 0 or h <= 0:
                return Image(max(w, 0), max(h, 0))
            image = self._lib.XGetImage(dpy, self._root, x, y, w, h, ALL_PLANES, Z_PIXMAP)
            if not image:
                self._check("screenshot")
                raise XlibError(f"screenshot: XGetImage failed on display {self.name!r}")
            try:
                return _to_rgb(image.contents)
            finally:
                self._lib.XDestroyImage(image)

    def top_windows(self):
        """The viewable top-level windows as (x, y, width, height), bottom of the stack first.

        Under a window manager these are its frames, which is what a person
        sees as one window; the borders are included.
        """
        with self._lock:
            dpy = self._connect()
            out = [box for box in (self._viewable_box(dpy, c, 0, 0) for c in self._children(dpy, self._root))
                   if box is not None]
            self._settle("window list")
            return out

    def window_tree(self, limit=2000):
        """(tops, leaves): the viewable top-level windows, bottom of the stack
        first, and the viewable windows inside them that hold no other
        (a toolkit's widgets: buttons, labels, entries), all as
        (x, y, width, height) in screen pixels."""
        with self._lock:
            dpy = self._connect()
            tops, leaves = [], []
            for child in self._children(dpy, self._root):
                box = self._viewable_box(dpy, child, 0, 0)
                if box is None:
                    continue
                tops.append(box)
                stack = [(c, box[0], box[1]) for c in self._children(dpy, child)]
                while stack and len(leaves) < limit:
                    window, ox, oy = stack.pop()
                    inner = self._viewable_box(dpy, window, ox, oy)
                    if inner is None:
                        continue
                    kids = self._children(dpy, window)
                    if kids:
                        stack.extend((c, inner[0], inner[1]) for c in kids)
                    else:
                        leaves.append(inner)
            self._settle("window tree")
            return tops, leaves

    def _viewable_box(self, dpy, window, ox, oy):
        attrs = _XWindowAttributes()
        if not self._lib.XGetWindowAttributes(dpy, window, ctypes.byref(attrs)):
            return None  # gone since the tree was read
        if attrs.map_state != IS_VIEWABLE or attrs.class_ == INPUT_ONLY:
            return None
        b = attrs.border_width
        return ox + attrs.x, oy + attrs.y, attrs.width + 2 * b, attrs.height + 2 * b

    def _settle(self, what):
        # Windows that vanish while the tree is read give BadWindow: not a
        # failure of the reading, only fewer windows.
        self._lib.XSync(self._dpy, 0)
        if self._dpy in _dead:
            raise XlibError(f"{what}: the connection to X display {self.name!r} was lost")
        _errors[self._dpy] = []

    def _children(self, dpy, window):
        root, parent = Window(), Window()
        children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
        if not self._lib.XQueryTree(dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                    ctypes.byref(children), ctypes.byref(count)):
            return []
        try:
            return [children[i] for i in range(count.value)]
        finally:
            if children:
                self._lib.XFree(children)

    # -- pointer and focus --------------------------------------------------

    def top_window_at(self, x, y):
        """The top-level window (a child of the root) that shows the point, or None."""
        with self._lock:
            dpy = self._connect()
            dx, dy, child = ctypes.c_int(), ctypes.c_int(), Window()
            self._lib.XTranslateCoordinates(dpy, self._root, self._root, int(x), int(y),
                                            ctypes.byref(dx), ctypes.byref(dy), ctypes.byref(child))
            self._check("window at a point")
            return child.value or None

    def top_window_under_pointer(self):
        """The top-level window the pointer is over, or None (over the root, or elsewhere)."""
        with self._lock:
            dpy = self._connect()
            root, child = Window(), Window()
            rx, ry, wx, wy, mask = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint()
            on_screen = self._lib.XQueryPointer(dpy, self._root, ctypes.byref(root), ctypes.byref(child),
                                                ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx),
                                                ctypes.byref(wy), ctypes.byref(mask))
            self._check("pointer")
            return (child.value or None) if on_screen else None

    def focus(self):
        """The window that has the input focus: an id, or None / POINTER_ROOT."""
        with self._lock:
            dpy = self._connect()
            return self._focus(dpy)

    def _focus(self, dpy):
        window, revert = Window(), ctypes.c_int()
        self._lib.XGetInputFocus(dpy, ctypes.byref(window), ctypes.byref(revert))
        self._check("input focus")
        return window.value or None

    def give_focus(self, window):
        """Give window the input focus; the window that then has it.

        Under a window manager the frame passes the focus on to its client,
        so the focus may end in a descendant of window; the caller checks.
        """
        with self._lock:
            dpy = self._connect()
            target = self._client(dpy, window)
            self._lib.XSetInputFocus(dpy, target, REVERT_TO_POINTER_ROOT, CURRENT_TIME)
            self._check(f"giving the input focus to window {target:#x}")
            return self._focus(dpy)

    def _client(self, dpy, window):
        """The window a window manager's frame holds (the first below it with
        WM_STATE), else window itself: that is the one that takes keystrokes."""
        atom = self._lib.XInternAtom(dpy, b"WM_STATE", 1)
        if not atom:
            return window  # no window manager has ever run on this display
        queue = [window]
        while queue:
            w = queue.pop(0)
            kind, fmt, n, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            status = self._lib.XGetWindowProperty(dpy, w, atom, 0, 0, 0, 0, ctypes.byref(kind),
                                                  ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                                  ctypes.byref(data))
            if data:
                self._lib.XFree(data)
            if status == 0 and kind.value:
                return w
            queue.extend(self._children(dpy, w))
        return window

    def client_facts(self, window):
        """What the program behind a top-level window says of itself:
        (WM_CLASS as a tuple of texts, _NET_WM_PID or None, whether Motif's
        shell protocol is among its WM_PROTOCOLS); under a window manager,
        of the client inside the frame."""
        with self._lock:
            dpy = self._connect()
            client = self._client(dpy, window)
            raw = self._property(dpy, client, b"WM_CLASS")
            names = tuple(part.decode("latin-1") for part in raw[0].split(b"\0")[:2]) if raw else ()
            pid = self._property(dpy, client, b"_NET_WM_PID")
            protocols = self._property(dpy, client, b"WM_PROTOCOLS")
            motif = self._lib.XInternAtom(dpy, b"_MOTIF_WM_MESSAGES", 1)
            self._settle("window properties")
            return (names, pid[1][0] if pid and pid[1] else None,
                    bool(motif and protocols and motif in protocols[1]))

    def _property(self, dpy, window, name):
        """A property's bytes and, for 32-bit formats, its items; None when absent."""
        atom = self._lib.XInternAtom(dpy, name, 1)
        if not atom:
            return None
        kind, fmt, n, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = self._lib.XGetWindowProperty(dpy, window, atom, 0, 1024, 0, 0, ctypes.byref(kind),
                                              ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                              ctypes.byref(data))
        try:
            if status != 0 or not kind.value or not data:
                return None
            if fmt.value == 32:  # items of C longs, whatever their size
                items = list((ctypes.c_ulong * n.value).from_address(data.value))
                return b"", items
            return ctypes.string_at(data.value, n.value * fmt.value // 8), []
        finally:
            if data:
                self._lib.XFree(data)

    def window_at(self, x, y):
        """The innermost viewable window that shows the point, and its box
        (x, y, width, height) in screen pixels; (None, None) over the root."""
        with self._lock:
            dpy = self._connect()
            window, box = None, None
            parent, px, py = self._root, int(x), int(y)
            while True:
                dx, dy, child = ctypes.c_int(), ctypes.c_int(), Window()
                if not self._lib.XTranslateCoordinates(dpy, self._root, parent, px, py, ctypes.byref(dx),
                                                       ctypes.byref(dy), ctypes.byref(child)) or not child.value:
                    break
                attrs = _XWindowAttributes()
                if not self._lib.XGetWindowAttributes(dpy, child.value, ctypes.byref(attrs)) \
                        or attrs.class_ == INPUT_ONLY:
                    break
                ox, oy = ctypes.c_int(), ctypes.c_int()
                self._lib.XTranslateCoordinates(dpy, child.value, self._root, 0, 0, ctypes.byref(ox),
                                                ctypes.byref(oy), ctypes.byref(Window()))
                window, box = child.value, (ox.value, oy.value, attrs.width, attrs.height)
                parent = child.value
            self._settle("window at a point")
            return window, box

    def set_autorepeat(self, on):
        """Turn the server's key repeat on or off; whether it was on before.

        A key held down longer than the repeat delay (half a second or so)
        is typed again and again: a typing tool that is not scheduled
        between a press and its release, on a busy machine, would type a
        letter several times."""
        with self._lock:
            dpy = self._connect()
            state = _XKeyboardState()
            self._lib.XGetKeyboardControl(dpy, ctypes.byref(state))
            (self._lib.XAutoRepeatOn if on else self._lib.XAutoRepeatOff)(dpy)
            self._check("key repeat")
            return bool(state.global_auto_repeat)

    def press_at(self, x, y, button, times):
        """Move the pointer to (x, y) and press and release button `times`
        times, all in one burst through the XTEST extension: the server
        stamps the presses within a millisecond of each other, so a double
        click stays one however busy this process or the machine is (a
        tool that sleeps between the presses may wake too late)."""
        with self._lock:
            dpy = self._connect()
            xtst = _xtst()
            if xtst is None:
                raise XlibError(f"libXtst cannot be loaded: {_xtst_failure}")
            xtst.XTestFakeMotionEvent(dpy, -1, int(x), int(y), 0)
            for _ in range(times):
                xtst.XTestFakeButtonEvent(dpy, button, 1, 0)
                xtst.XTestFakeButtonEvent(dpy, button, 0, 0)
            self._check("pressing a mouse button")

    def is_within(self, window, top):
        """Whether window is top or one of its descendants."""
        with self._lock:
            dpy = self._connect()
            while window and window != self._root:
                if window == top:
                    return True
                root, parent = Window(), Window()
                children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
                if not self._lib.XQueryTree(dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                            ctypes.byref(children), ctypes.byref(count)):
                    # Gone since: its BadWindow is no failure of a later call.
                    self._settle("window ancestry")
                    return False
                if children:
                    self._lib.XFree(children)
                window = parent.value
            return False


def _to_rgb(image):
    w, h, bpp = image.width, image.height, image.bits_per_pixel // 8
    if image.format != Z_PIXMAP or bpp not in (3, 4) or image.depth not in (24, 32):
        raise XlibError(f"unsupported screen format: depth {image.depth}, {image.bits_per_pixel} bits per pixel")
    stride = image.bytes_per_line
    raw = ctypes.string_at(image.data, stride * h)
    if stride != w * bpp:
        raw = b"".join(raw[r * stride:r * stride + w * bpp] for r in range(h))
    out = bytearray(w * h * 3)
    for c, mask in enumerate((image.red_mask, image.green_mask, image.blue_mask)):
        shift = mask.bit_length() - 8
        if shift < 0 or shift % 8:
            raise XlibError("screen channel masks are not whole bytes")
        index = shift // 8 if image.byte_order == 0 else bpp - 1 - shift // 8
        out[c::3] = raw[index::bpp]
    return Image(w, h, out)
