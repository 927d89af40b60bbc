"""Real programs of every X toolkit on a virtual display, each telling what
it received: for tests of the desktop services with programs nobody here
wrote (and three small ones of our own, in Qt, wxWidgets and Tk).

    with ToolkitScreen(wm=True) as screen:          # Xvfb (-displayfd), twm
        app = screen.launch(apps.zenity("--question", "--text=Proceed?"))
        window = app.wait_shown()                   # a Client: id, title, box
        ...                                         # click, type
        app.exit_status()                           # 0: zenity's OK

        app = screen.launch(apps.qt_form(buttons=["Apply", "Close"], fields=["name"]))
        app.wait_shown()
        app.wait_event(lambda e: e["event"] == "clicked")   # {"event", "label", "fields"}

How each program reacts, so that a test can check a click or a typing by
the program's own account (see each factory):

- zenity, yad, xmessage: their exit status and stdout (`exit_status`,
  `output`);
- qt_form, wx_form, tk_form (ours): one JSON line per event on stdout,
  {"event": "clicked", "label": ..., "fields": {...}} for a button and
  {"event": "text", "name": ..., "value": ...} for each change of a field
  (`wait_event`);
- terminal (xterm running bash): what the typed commands leave in files;
- editors (mousepad, featherpad, nedit): the files they save;
- everything: the windows on the screen, with their titles
  (`ToolkitScreen.clients`, `wait_client`, `wait_gone`).

Programs get a fresh home folder of their own (nothing read from or written
to the user's), no session bus, the C locale.  Every process started here is
ended by stop(), and the temporary folders removed.
"""

import ctypes
import json
import os
import queue
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

from corvane.pc import xlib

from desktop_support.xvfb import VirtualDisplay, end_process
from patience import factor, scaled

# Debian's own interpreter: the only one with PyQt5 and wxPython; our three
# form scripts run under it whatever interpreter runs the tests.
SYSTEM_PYTHON = "/usr/bin/python3"

SUBSTRUCTURE_REDIRECT_MASK = 1 << 20

TWM_CONFIG = """\
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
RandomPlacement
UsePPosition "on"
NoGrabServer
"""


def missing(*programs):
    """Why these programs cannot run here, or None (for skipIf)."""
    absent = [p for p in programs if shutil.which(p) is None and not os.path.exists(p)]
    return ("not installed: " + ", ".join(absent) + " (see .ci/packages.txt)") if absent else None


def missing_python_module(module):
    """Why Debian's python3 cannot import module (PyQt5, wx, tkinter), or None."""
    if not os.path.exists(SYSTEM_PYTHON):
        return f"{SYSTEM_PYTHON} not installed"
    done = subprocess.run([SYSTEM_PYTHON, "-c", f"import {module}"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"{SYSTEM_PYTHON} cannot import {module}: {done.stderr.strip()[-200:]}"


@dataclass(frozen=True)
class Client:
    """A program's top-level window as a person sees it: under a window
    manager `box` is the frame (title bar included), `inner` the client."""

    id: int
    title: str
    wm_class: tuple
    box: tuple
    inner: tuple
    override_redirect: bool


class _ClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


class _Windows(xlib.XDisplay):
    """The window tree read for tests: titles and classes beside the boxes."""

    def __init__(self, name):
        super().__init__(name)
        lib = ctypes.CDLL(self._lib._name)  # own prototypes, the same library and error handler
        lib.XFetchName.argtypes = [ctypes.c_void_p, xlib.Window, ctypes.POINTER(ctypes.c_void_p)]
        lib.XGetClassHint.argtypes = [ctypes.c_void_p, xlib.Window, ctypes.POINTER(_ClassHint)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        self._extra = lib

    def _title(self, dpy, window):
        name = ctypes.c_void_p()
        if not self._extra.XFetchName(dpy, window, ctypes.byref(name)) or not name.value:
            return None
        try:
            return ctypes.string_at(name.value).decode("utf-8", errors="replace")
        finally:
            self._extra.XFree(name)

    def _class(self, dpy, window):
        hint = _ClassHint()
        if not self._extra.XGetClassHint(dpy, window, ctypes.byref(hint)):
            return None
        names = []
        for p in (hint.res_name, hint.res_class):
            names.append(ctypes.string_at(p).decode(errors="replace") if p else "")
            if p:
                self._extra.XFree(p)
        return tuple(names)

    def clients(self):
        with self._lock:
            dpy = self._connect()
            out = []
            for top in self._children(dpy, self._root):
                attrs = xlib._XWindowAttributes()
                if not self._lib.XGetWindowAttributes(dpy, top, ctypes.byref(attrs)):
                    continue
                if attrs.map_state != xlib.IS_VIEWABLE or attrs.class_ == xlib.INPUT_ONLY:
                    continue
                box = (attrs.x, attrs.y, attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width)
                # The client: the top itself, or under a frame the first
                # window below it with a class (breadth first).
                found, queue_ = None, [(top, 0, 0)]
                while queue_ and found is None:
                    window, ox, oy = queue_.pop(0)
                    wa = xlib._XWindowAttributes()
                    if not self._lib.XGetWindowAttributes(dpy, window, ctypes.byref(wa)):
                        continue
                    x, y = (ox, oy) if window == top else (ox + wa.x, oy + wa.y)
                    hint = self._class(dpy, window)
                    if hint is not None:
                        inner = (box[0] + x, box[1] + y, wa.width, wa.height) if window != top else box
                        found = Client(window, self._title(dpy, window) or "", hint, box, inner,
                                       bool(attrs.override_redirect))
                        break
                    queue_.extend((c, x, y) for c in self._children(dpy, window))
                if found is None:
                    found = Client(top, self._title(dpy, top) or "", ("", ""), box, box, bool(attrs.override_redirect))
                out.append(found)
            self._settle("window list")
            return out

    def managed(self):
        """Whether a window manager holds the root (redirects its children's mapping)."""
        with self._lock:
            dpy = self._connect()
            attrs = xlib._XWindowAttributes()
            self._lib.XGetWindowAttributes(dpy, self._root, ctypes.byref(attrs))
            return bool(attrs.all_event_masks & SUBSTRUCTURE_REDIRECT_MASK)


def _wait(what, condition, timeout, step=0.05):
    """condition()'s first true value within timeout seconds (scaled for the
    machine's load), else AssertionError."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(step)


def _changed(a, b):
    """How many bytes differ between two pictures of one size."""
    if len(a) != len(b):
        return len(b)
    diff = (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")
    return len(diff) - diff.count(0)


class ToolkitScreen:
    """A 1920x1080 Xvfb on a display it picks itself, with twm when wm=True."""

    def __init__(self, width=1920, height=1080, wm=False):
        self.size = (width, height)
        self.wm = wm
        self.display = None
        self.tmp = None
        self._xvfb = None
        self._twm = None
        self._windows = None
        self._apps = []

    def start(self, timeout=120.0):
        try:
            self.tmp = tempfile.mkdtemp(prefix="corvane-toolkits-")
            self._xvfb = VirtualDisplay(*self.size).start()
            self.display = self._xvfb.display
            self._windows = _Windows(self.display)
            if self.wm:
                config = os.path.join(self.tmp, "twmrc")
                with open(config, "w") as f:
                    f.write(TWM_CONFIG)
                self._twm = subprocess.Popen(["twm", "-f", config], env=self.environment(),
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                _wait("twm holding the root window",
                      lambda: self._windows.managed() or self._twm.poll() is not None, timeout)
                if self._twm.poll() is not None:
                    raise AssertionError(f"twm exited at once ({self._twm.returncode})")
        except BaseException:
            self.stop()
            raise
        return self

    def environment(self, home=None):
        """The environment of a program on this screen: its own home, no
        session bus or accessibility bus, the C locale, X11 for every toolkit."""
        # Nor the sanitizers that a sanitized run of the tests preloads:
        # they are there for our code, not for the programs.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "XDG_", "GTK_", "QT_", "WAYLAND", "SESSION_MANAGER"))
               and k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
        home = home or self.tmp
        runtime = os.path.join(home, ".runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update(DISPLAY=self.display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                   DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1", GTK_A11Y="none",
                   QT_ACCESSIBILITY="0", QT_QPA_PLATFORM="xcb", GDK_BACKEND="x11", GSETTINGS_BACKEND="memory",
                   LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return env

    def launch(self, app):
        """Start app (a factory's App) on this screen; stop() ends it."""
        self._apps.append(app)
        app.start(self)
        return app

    def clients(self):
        """The top-level windows on the screen now, bottom of the stack first."""
        return self._windows.clients()

    def wait_client(self, title=None, wm_class=None, timeout=120.0, exclude=()):
        """The first window (topmost) whose title matches the regular
        expression `title` (and whose class name or class is wm_class),
        not among the ids in exclude."""
        def find():
            for c in reversed(self.clients()):
                if c.id in exclude or c.box[2] < 2 or c.box[3] < 2:
                    continue
                if title is not None and not re.search(title, c.title):
                    continue
                if wm_class is not None and wm_class not in c.wm_class:
                    continue
                return c
            return None
        return _wait(f"a window titled {title!r} (class {wm_class!r}) on {self.display}", find, timeout)

    def wait_gone(self, title, timeout=120.0):
        """Wait until no window's title matches `title`."""
        _wait(f"the window {title!r} closing", lambda: not any(re.search(title, c.title) for c in self.clients()),
              timeout)

    def screenshot(self, box=None):
        return self._windows.screenshot(box)

    def selection(self, name="PRIMARY"):
        """The text of the X selection `name` (PRIMARY, CLIPBOARD) as its
        owner gives it now, or None when nobody owns it: what a program
        selected or copied."""
        script = ("import sys, tkinter\nroot = tkinter.Tk()\nroot.withdraw()\n"
                  "try:\n    text = root.selection_get(selection=sys.argv[1])\n"
                  "except tkinter.TclError:\n    sys.exit(3)\nsys.stdout.write(text)\n")
        done = subprocess.run([SYSTEM_PYTHON, "-c", script, name], env=self.environment(), capture_output=True,
                              text=True, timeout=60)
        if done.returncode == 3:
            return None
        if done.returncode != 0:
            raise AssertionError(f"reading the {name} selection failed: {done.stderr.strip()[-500:]}")
        return done.stdout

    def wait_drawn(self, box, timeout=120.0, quiet=0.3, follow=None):
        """Wait until the part box of the screen shows something and stays
        the same for `quiet` seconds, but for a blinking cursor (at most a
        hundredth of its pixels changing).  With follow (a callable giving
        the box as it is now), a window that moves or grows after it
        appears is watched where it is.  On a loaded machine a program may
        stop drawing for longer: both times are stretched."""
        timeout, quiet = scaled(timeout), quiet * factor()
        deadline = time.monotonic() + timeout
        previous, since = None, None
        while True:
            box = follow() or box if follow else box
            data = bytes(self.screenshot(box).data)
            now = time.monotonic()
            plain = data[:3] * (len(data) // 3) == data
            if not plain and previous is not None and _changed(previous, data) * 100 <= len(data):
                if now - since >= quiet:
                    return
            else:
                since = now
            previous = data
            if now > deadline:
                raise AssertionError(f"nothing drawn in {box} on {self.display} within {timeout} s")
            time.sleep(0.05)

    def stop(self):
        for app in reversed(self._apps):
            app.stop()
        self._apps = []
        if self._twm is not None:
            end_process(self._twm)
            self._twm = None
        if self._windows is not None:
            self._windows.close()
            self._windows = None
        if self._xvfb is not None:
            self._xvfb.stop()
            self._xvfb = None
        if self.tmp is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class App:
    """One program on a ToolkitScreen (made by the factories below)."""

    def __init__(self, argv, title=None, wm_class=None, stdin_text=None, json_events=False, files=None):
        self.argv = list(argv)
        self.files = dict(files or {})
        self.title = title
        self.wm_class = wm_class
        self.stdin_text = stdin_text
        self.json_events = json_events
        self.screen = None
        self.home = None
        self.proc = None
        self.lines = []
        self.events = []
        self._queue = queue.Queue()
        self._reader = None
        self._stderr = None
        self._before = set()

    def start(self, screen):
        self.screen = screen
        self.home = tempfile.mkdtemp(prefix="home-", dir=screen.tmp)
        for name, content in self.files.items():
            with open(os.path.join(self.home, name), "w") as f:
                f.write(content)
        argv = [a.replace("{home}", self.home) for a in self.argv]
        self._before = {c.id for c in screen.clients()}
        self._stderr = tempfile.TemporaryFile(dir=screen.tmp)
        # A session of its own, so that stop() also ends what it started
        # (a terminal's shell, a program's helpers).
        self.proc = subprocess.Popen(argv, env=screen.environment(self.home), cwd=self.home,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                     text=True, start_new_session=True)
        if self.stdin_text is not None:
            self.proc.stdin.write(self.stdin_text)
        self.proc.stdin.close()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def stderr_text(self):
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace").strip()[-2000:]

    def wait_shown(self, title=None, timeout=120.0):
        """This program's window (a Client), once it is on the screen and drawn.

        The window is the first new one since the start whose title matches
        `title` (or the factory's): a regular expression, any when None.
        """
        title = title if title is not None else self.title

        def find():
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.argv[0]} exited ({self.proc.returncode}) before showing a window: "
                                     f"{self.stderr_text()}")
            for c in reversed(self.screen.clients()):
                if c.id in self._before or c.override_redirect or c.box[2] < 20 or c.box[3] < 20:
                    continue
                if title is not None and not re.search(title, c.title):
                    continue
                if self.wm_class is not None and self.wm_class not in c.wm_class:
                    continue
                return c
            return None

        client = _wait(f"{self.argv[0]} showing a window titled {title!r}", find, timeout)
        # A program may move or resize its window after mapping it (Qt
        # does, under a window manager): the box is read anew at each look.
        self.screen.wait_drawn(client.box, timeout, follow=lambda: next(
            (c.box for c in self.screen.clients() if c.id == client.id), None))
        # Placed and drawn: its box (and title) as they are now.
        return next((c for c in self.screen.clients() if c.id == client.id), client)

    # -- what the program said ------------------------------------------------

    def _next(self, timeout):
        try:
            line = self._queue.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return False
        if line is None:
            self._queue.put(None)  # every later read sees the end too
            return None
        self.lines.append(line)
        if self.json_events:
            try:
                self.events.append(json.loads(line))
            except ValueError:
                pass
        return line

    def read_line(self, timeout=120.0):
        """The next line the program prints (AssertionError if none comes or it exits)."""
        line = self._next(timeout)
        if line is False:
            raise AssertionError(f"{self.argv[0]} printed nothing within {timeout} s")
        if line is None:
            raise AssertionError(f"{self.argv[0]} exited: {self.stderr_text()}")
        return line

    def wait_event(self, predicate, timeout=120.0):
        """The first event not yet seen by wait_event that satisfies predicate
        (our form scripts); events passed over stay in self.events."""
        start = getattr(self, "_seen", 0)
        deadline = time.monotonic() + timeout
        while True:
            for i in range(start, len(self.events)):
                if predicate(self.events[i]):
                    self._seen = i + 1
                    return self.events[i]
            start = len(self.events)
            got = self._next(deadline - time.monotonic())
            if got is False:
                raise AssertionError(f"{self.argv[0]} reported nothing of the kind within {timeout} s; "
                                     f"its last events: {self.events[-5:]}")
            if got is None:
                raise AssertionError(f"{self.argv[0]} exited; its last events: {self.events[-5:]}; "
                                     f"{self.stderr_text()}")

    def quiet(self, settle=0.5):
        """The lines printed until the program is quiet for settle seconds."""
        got = []
        while True:
            line = self._next(settle)
            if not line:
                return got
            got.append(line)

    def exit_status(self, timeout=120.0):
        """The program's exit status, once it has ended by itself."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.argv[0]} is still running after {timeout} s") from None

    def output(self, timeout=120.0):
        """Everything printed on stdout, once the program has ended by itself."""
        self.exit_status(timeout)
        self._reader.join(10)
        while self._next(0) not in (False, None):
            pass
        return "\n".join(self.lines)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def path(self, *names):
        """A path inside the program's own home folder."""
        return os.path.join(self.home, *names)

    def wait_file(self, path, predicate=lambda content: bool(content), timeout=120.0):
        """The text of the file at path, once it exists and satisfies predicate."""
        def read():
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    content = f.read()
            except OSError:
                return None
            return (content,) if predicate(content) else None
        return _wait(f"{path} written by {self.argv[0]}", read, timeout)[0]

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    os.killpg(self.proc.pid, 15)
                except ProcessLookupError:
                    pass
            end_process(self.proc)
            try:
                os.killpg(self.proc.pid, 9)  # whatever it started and left behind
            except (ProcessLookupError, PermissionError):
                pass
            if self._reader is not None:
                self._reader.join(5)
            self.proc.stdout.close()
            self.proc = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None


# -- the programs -----------------------------------------------------------

def zenity(*args, title="Corvane test"):
    """zenity (GTK3) with its arguments, e.g. "--question", "--text=Proceed?":
    reacts by its exit status and stdout."""
    return App(["zenity", f"--title={title}", *args], title=re.escape(title))


def yad(*args, title="Corvane test"):
    """yad (GTK3), e.g. "--button=Install:0", "--button=Cancel:1": its exit
    status is the number of the button pressed; --entry prints the text."""
    return App(["yad", f"--title={title}", *args], title=re.escape(title))


def xmessage(message, buttons, *args):
    """xmessage (Athena): prints the label of the button pressed."""
    return App(["xmessage", "-print", "-buttons", ",".join(buttons), *args, message], wm_class="Xmessage")


def xcalc(*args):
    """xcalc (Athena): what its keys did shows only in its display."""
    return App(["xcalc", *args], wm_class="XCalc")


def galculator(*args):
    """galculator (GTK3)."""
    return App(["galculator", *args], wm_class="Galculator")


def nedit(*files):
    """nedit (Motif); files opened relative to its home folder."""
    return App(["nedit", "-geometry", "80x24+100+80", *files], wm_class="NEdit")


def flsudoku():
    """FLTK's sudoku: menus Game, Difficulty, Help drawn in one window."""
    return App(["/usr/games/flsudoku"], title="Sudoku")


def xfe(folder=None):
    """xfe (FOX), showing folder (its home folder by default)."""
    return App(["xfe", *([folder] if folder else [])], wm_class="Xfe")


def mousepad(*files):
    """mousepad (GTK3 editor): check what it saved with wait_file."""
    return App(["mousepad", "--disable-server", *files], wm_class="Mousepad")


def featherpad(*files):
    """featherpad (Qt5 editor): check what it saved with wait_file."""
    return App(["featherpad", "--standalone", *files], wm_class="featherpad")


TERMINAL_RC = r'''
PS1=%s
PROMPT_COMMAND=
unset HISTFILE
'''


def terminal(*args, prompt="READY> "):
    """xterm running bash in the home folder with the prompt `prompt` and
    no user start-up files: what the typed commands do shows in files there."""
    rc = TERMINAL_RC % shlex.quote(prompt)
    return App(["xterm", "-geometry", "100x30+100+100", *args, "-e", "bash", "--noprofile", "--rcfile",
                "{home}/.test-bashrc", "-i"], wm_class="XTerm", files={".test-bashrc": rc})


# -- our own windows, one per toolkit, reporting what they receive ----------

QT_FORM = r'''
import json, sys
from PyQt5 import QtWidgets
spec = json.loads(sys.argv[1])
app = QtWidgets.QApplication(sys.argv[:1])

def say(**event):
    print(json.dumps(event), flush=True)

if spec.get("message"):
    Box = QtWidgets.QMessageBox
    buttons = {"Yes": Box.Yes, "No": Box.No, "Cancel": Box.Cancel, "OK": Box.Ok, "Save": Box.Save,
               "Discard": Box.Discard, "Retry": Box.Retry, "Abort": Box.Abort, "Ignore": Box.Ignore}
    chosen = [buttons[b] for b in spec["buttons"]]
    flags = Box.NoButton
    for b in chosen:
        flags |= b
    box = Box(Box.Question, spec["title"], spec["message"], flags)
    box.setDefaultButton(chosen[0])
    box.move(*spec.get("at", (400, 300)))
    box.show()
    box.exec_()
    say(event="clicked", label=box.clickedButton().text().replace("&", ""), fields={})
    sys.exit(0)

window = QtWidgets.QWidget()
window.setWindowTitle(spec["title"])
grid = QtWidgets.QGridLayout(window)
edits = {}
row = 0
if spec.get("message"):
    grid.addWidget(QtWidgets.QLabel(spec["message"]), row, 0, 1, 2)
    row += 1
for name in spec.get("fields", []):
    grid.addWidget(QtWidgets.QLabel(name.capitalize() + ":"), row, 0)
    edit = QtWidgets.QLineEdit(spec.get("values", {}).get(name, ""))
    edit.textChanged.connect(lambda text, name=name: say(event="text", name=name, value=text))
    grid.addWidget(edit, row, 1)
    edits[name] = edit
    row += 1
buttons = QtWidgets.QHBoxLayout()
for label in spec.get("buttons", []):
    button = QtWidgets.QPushButton(label)
    button.clicked.connect(lambda _=False, label=label: say(
        event="clicked", label=label.replace("&", ""), fields={n: e.text() for n, e in edits.items()}))
    buttons.addWidget(button)
grid.addLayout(buttons, row, 0, 1, 2)
window.move(*spec.get("at", (400, 300)))
window.show()
app.exec_()
'''

WX_FORM = r'''
import json, sys
import wx
spec = json.loads(sys.argv[1])
app = wx.App(False)

def say(**event):
    print(json.dumps(event), flush=True)

frame = wx.Frame(None, title=spec["title"], pos=tuple(spec.get("at", (400, 300))))
panel = wx.Panel(frame)
sizer = wx.BoxSizer(wx.VERTICAL)
edits = {}
if spec.get("message"):
    sizer.Add(wx.StaticText(panel, label=spec["message"]), 0, wx.ALL, 8)
for name in spec.get("fields", []):
    line = wx.BoxSizer(wx.HORIZONTAL)
    line.Add(wx.StaticText(panel, label=name.capitalize() + ":"), 0, wx.ALL | wx.ALIGN_CENTER_VERTICAL, 6)
    edit = wx.TextCtrl(panel, value=spec.get("values", {}).get(name, ""), size=(260, -1))
    edit.Bind(wx.EVT_TEXT, lambda e, name=name, edit=edit: say(event="text", name=name, value=edit.GetValue()))
    line.Add(edit, 1, wx.ALL, 6)
    sizer.Add(line, 0, wx.EXPAND)
    edits[name] = edit
row = wx.BoxSizer(wx.HORIZONTAL)
for label in spec.get("buttons", []):
    button = wx.Button(panel, label=label)
    button.Bind(wx.EVT_BUTTON, lambda e, label=label: say(
        event="clicked", label=label.replace("&", ""), fields={n: c.GetValue() for n, c in edits.items()}))
    row.Add(button, 0, wx.ALL, 6)
sizer.Add(row, 0, wx.ALL, 4)
panel.SetSizer(sizer)
sizer.Fit(frame)
frame.Show()
app.MainLoop()
'''

TK_FORM = r'''
import json, sys
import tkinter as tk
spec = json.loads(sys.argv[1])
root = tk.Tk()
root.title(spec["title"])
root.geometry("+%d+%d" % tuple(spec.get("at", (400, 300))))

def say(**event):
    print(json.dumps(event), flush=True)

edits = {}
row = 0
if spec.get("message"):
    tk.Label(root, text=spec["message"]).grid(row=row, column=0, columnspan=2, padx=8, pady=8)
    row += 1
for name in spec.get("fields", []):
    tk.Label(root, text=name.capitalize() + ":").grid(row=row, column=0, padx=6, pady=6, sticky="e")
    var = tk.StringVar(value=spec.get("values", {}).get(name, ""))
    var.trace_add("write", lambda *_, name=name, var=var: say(event="text", name=name, value=var.get()))
    tk.Entry(root, textvariable=var, width=30).grid(row=row, column=1, padx=6, pady=6)
    edits[name] = var
    row += 1
bar = tk.Frame(root)
bar.grid(row=row, column=0, columnspan=2, pady=6)
for label in spec.get("buttons", []):
    tk.Button(bar, text=label, command=lambda label=label: say(
        event="clicked", label=label, fields={n: v.get() for n, v in edits.items()})).pack(side="left", padx=6)
root.mainloop()
'''


def _form(script, title, buttons, fields, message, at, values=None):
    spec = {"title": title, "buttons": list(buttons), "fields": list(fields), "message": message, "at": list(at),
            "values": dict(values or {})}
    return App([SYSTEM_PYTHON, "-c", script, json.dumps(spec)], title=re.escape(title), json_events=True)


def qt_form(title="Qt form", buttons=("OK", "Cancel"), fields=(), message=None, at=(400, 300), values=None):
    """Our PyQt5 window: a line edit per field, a push button per label; values: text some fields hold at the start."""
    return _form(QT_FORM, title, buttons, fields, message, at, values)


def qt_message_box(message, buttons=("Yes", "No", "Cancel"), title="Qt question", at=(400, 300)):
    """A stock QMessageBox (question icon), the first button the default."""
    spec = {"title": title, "buttons": list(buttons), "message": message, "at": list(at)}
    return App([SYSTEM_PYTHON, "-c", QT_FORM, json.dumps(spec)], title=re.escape(title), json_events=True)


def wx_form(title="wx form", buttons=("OK", "Cancel"), fields=(), message=None, at=(400, 300), values=None):
    """Our wxPython (GTK3) frame: a text control per field, a button per label; values: text some fields hold at the start."""
    return _form(WX_FORM, title, buttons, fields, message, at, values)


def tk_form(title="Tk form", buttons=("OK", "Cancel"), fields=(), message=None, at=(400, 300), values=None):
    """Our Tk window: an entry per field, a button per label; values: text some fields hold at the start."""
    return _form(TK_FORM, title, buttons, fields, message, at, values)
