"""Starting and stopping a virtual X display (Xvfb) for tests and demos."""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from patience import scaled

# What a live-display test needs beyond the interpreter (and libX11, which
# the X11 desktop loads itself).  tesseract also needs its English data,
# which Debian ships separately.
TOOLS = ("Xvfb", "xdotool", "tesseract")


def end_process(proc, grace=5.0):
    """Terminate proc if it still runs, killing it after grace seconds, and reap it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class XvfbExited(RuntimeError):
    pass


def missing_tools():
    """Why a virtual-display session cannot run here, or None when it can."""
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    if absent:
        return "display tools not installed: " + ", ".join(absent) + " (see .ci/packages.txt)"
    from corvane.pc import xlib
    if xlib.why_unavailable():
        return xlib.why_unavailable()
    langs = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True)
    if "eng" not in langs.stdout.split():
        return "tesseract has no English data (Debian package tesseract-ocr-eng)"
    try:
        import tkinter  # noqa: F401
    except ImportError as exc:
        return f"this interpreter has no tkinter: {exc}"
    return None


def display_numbers():
    """The display numbers CORVANE_XVFB_DISPLAYS allows ("N" or "N-M"), in
    order; None when it is unset: then Xvfb takes the lowest free one."""
    text = os.environ.get("CORVANE_XVFB_DISPLAYS", "").strip()
    if not text:
        return None
    first, _, last = text.partition("-")
    try:
        numbers = range(int(first), int(last or first) + 1)
    except ValueError:
        numbers = range(0)
    if not numbers or numbers.start < 0:
        raise RuntimeError(f"CORVANE_XVFB_DISPLAYS must be a display number or a range "
                           f"such as 200-249, not {text!r}")
    return numbers


class VirtualDisplay:
    """An Xvfb server on a free display number: the lowest, or the first of
    CORVANE_XVFB_DISPLAYS that is free."""

    def __init__(self, width=1280, height=800, depth=24):
        self.size = (width, height, depth)
        self.display = None
        self.proc = None
        self._log = None

    def start(self, timeout=60.0):
        numbers = display_numbers()
        if numbers is None:
            self.display = ":" + self._start([], timeout)
            return self
        for number in numbers:
            # A number in use makes Xvfb exit before it is ready.
            try:
                self.display = ":" + self._start([f":{number}"], timeout)
                return self
            except XvfbExited:
                continue
        raise RuntimeError(f"Xvfb found no free display in CORVANE_XVFB_DISPLAYS "
                           f"({numbers.start}-{numbers.stop - 1})")

    def _start(self, where, timeout):
        """Starts Xvfb and returns its display number once it accepts
        connections: -displayfd tells when, and which number it took."""
        width, height, depth = self.size
        self._log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", *where, "-displayfd", str(write_end),
                 "-screen", "0", f"{width}x{height}x{depth}", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        finally:
            os.close(write_end)
        # Only a bound against a server that hangs: it is told when ready.
        timeout = scaled(timeout)
        try:
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError(f"Xvfb did not become ready within {timeout:g} s: {self._log_text()}")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise XvfbExited(f"Xvfb exited before it was ready: {self._log_text()}")
                number += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        return number.decode().strip()

    def _log_text(self):
        self._log.seek(0)
        return self._log.read().decode(errors="replace").strip()[-2000:]

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)
            self.proc = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _x_socket(number):
    # The abstract socket that every X server on Linux listens on, and that
    # libX11 tries first; a server that cannot bind it takes another number.
    return f"\0/tmp/.X11-unix/X{number}"


class RelayedDisplay:
    """A display number of its own that relays every connection to another
    display, until cut: then its connections end and new ones are closed at
    once, and the number stays taken, so that no other server can appear
    under its name (as one could on a freed number, while a test expects it
    to be gone)."""

    def __init__(self, target):
        self._target = _x_socket(int(target.lstrip(":").partition(".")[0]))
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        numbers = display_numbers() or range(0, 1 << 16)
        for number in numbers:
            try:
                self._listener.bind(_x_socket(number))
                break
            except OSError:
                continue
        else:
            self._listener.close()
            raise RuntimeError(f"no free display number in {numbers.start}-{numbers.stop - 1}")
        self._listener.listen(16)
        self.display = f":{number}"
        self._lock = threading.Lock()
        self._cut = False
        self._open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            with self._lock:
                if self._cut:
                    client.close()
                    continue
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    server.connect(self._target)
                except OSError:
                    client.close()
                    server.close()
                    continue
                self._open += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(1 << 16):
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        """Ends every relayed connection and refuses new ones from now on."""
        with self._lock:
            self._cut = True
            for end in self._open:
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.cut()
        self._listener.close()
        with self._lock:
            for end in self._open:
                end.close()
            self._open.clear()
