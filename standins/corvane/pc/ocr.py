"""Reading words with tesseract: in-process through libtesseract's C API
when it loads, else by running the `tesseract` program.

In-process, each engine keeps its language model loaded, so a small picture
costs milliseconds instead of the program's start-up (a tenth of a second),
and ctypes lets go of the interpreter lock for the length of a recognition,
so several pictures are read at once on several cores: one engine per
worker thread, made on first need and kept.
"""

import asyncio
import concurrent.futures
import csv
import ctypes
import ctypes.util
import io
import os
import queue
import subprocess
import threading

from corvane.pc.textmatch import Word

# Sparse-text mode: a form is scattered labels, not a page of prose, and in
# the page modes tesseract skips short labels such as "OK" altogether.
SPARSE_TEXT = 11
# One line of text: what a widget shows.  A lone short label ("OK" aside)
# is read in no other mode: xmessage's buttons "Y" and "N", a calculator's
# keys.
SINGLE_LINE = 7
# One character: a calculator's key, a one-letter button.
SINGLE_CHAR = 10
LANGUAGE = "eng"
TESSERACT_ARGS = ("--psm", str(SPARSE_TEXT), "-l", LANGUAGE)

# Words tesseract is less sure of than this are noise (edges of widgets read
# as "|" or "_"), not text anyone would ask to click.
MIN_CONFIDENCE = 30.0


class OcrError(RuntimeError):
    pass


class ReadWord(Word):
    """A word as tesseract read it, with its confidence (0 to 100) beside
    (equal to the plain Word of its text and box)."""

    def __new__(cls, text, x, y, width, height, conf=None):
        self = super().__new__(cls, text, x, y, width, height)
        self.conf = conf
        return self


def parse_tsv(text):
    """Word boxes (level 5 rows) of tesseract's TSV output, as ReadWords."""
    words = []
    for row in csv.DictReader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") != "5":
            continue
        word = (row.get("text") or "").strip()
        conf = float(row.get("conf") or -1)
        if not word or conf < MIN_CONFIDENCE:
            continue
        words.append(ReadWord(word, int(row["left"]), int(row["top"]), int(row["width"]), int(row["height"]), conf))
    return words


_TSV_HEADER = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"

_lib = None
_lib_failure = None
_lib_lock = threading.Lock()


def library():
    """libtesseract through ctypes, or None (see why_no_library)."""
    global _lib, _lib_failure
    with _lib_lock:
        if _lib is not None or _lib_failure is not None:
            return _lib
        try:
            lib = _load_first(_load_single_threaded, "tesseract", "libtesseract.so.5")
            proto = [
                ("TessBaseAPICreate", ctypes.c_void_p, []),
                ("TessBaseAPIDelete", None, [ctypes.c_void_p]),
                ("TessBaseAPIInit3", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
                ("TessBaseAPISetPageSegMode", None, [ctypes.c_void_p, ctypes.c_int]),
                ("TessBaseAPISetVariable", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
                ("TessBaseAPISetImage", None,
                 [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
                ("TessBaseAPISetSourceResolution", None, [ctypes.c_void_p, ctypes.c_int]),
                ("TessBaseAPIRecognize", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p]),
                ("TessBaseAPIGetTsvText", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]),
                ("TessBaseAPIClear", None, [ctypes.c_void_p]),
                ("TessDeleteText", None, [ctypes.c_void_p]),
            ]
            for name, restype, argtypes in proto:
                f = getattr(lib, name)
                f.restype, f.argtypes = restype, argtypes
        except (OSError, AttributeError) as exc:
            _lib_failure = f"libtesseract cannot be loaded: {exc}"
            return None
        _quiet_leptonica()
        _lib = lib
        return lib


def _quiet_leptonica():
    # Tesseract's image library reports on stderr what it copes with itself
    # ("Error in boxClipToRectangle: box outside rectangle" for a part of a
    # picture that is all margin); in the agent's process that is noise.
    try:
        lept = _load_first(ctypes.CDLL, "lept", "liblept.so.5", "libleptonica.so.6")
        lept.setMsgSeverity.restype = ctypes.c_int
        lept.setMsgSeverity.argtypes = [ctypes.c_int]
        lept.setMsgSeverity(6)  # L_SEVERITY_NONE
    except (OSError, AttributeError):
        pass


def _load_first(load, short, *sonames):
    """load() of the first of the known sonames that the loader finds, else
    of what ctypes.util.find_library finds (it runs ldconfig, so it comes
    last); raises OSError when none loads."""
    for soname in sonames:
        try:
            return load(soname)
        except OSError:
            continue
    found = ctypes.util.find_library(short)
    if found is None:
        raise OSError(f"none of {', '.join(sonames)} found, nor any lib{short}")
    return load(found)


def _load_single_threaded(name):
    """Load libtesseract with its OpenMP threads limited to one per recognition.

    Tesseract parallelises inside a recognition with OpenMP; with one
    engine per core already, that only makes the cores fight (a fifteen
    core machine ran ten times slower).  libgomp reads its limit from the
    environment when it is loaded, so the limit is set just for the load
    and the agent's own environment is left as it was.
    """
    saved = os.environ.get("OMP_THREAD_LIMIT")
    if saved is None:
        os.environ["OMP_THREAD_LIMIT"] = "1"
    try:
        return ctypes.CDLL(name)
    finally:
        if saved is None:
            del os.environ["OMP_THREAD_LIMIT"]


def why_no_library():
    library()
    return _lib_failure


class _Engine:
    """One TessBaseAPI with the language loaded; used by one thread at a time."""

    def __init__(self, lib):
        self._lib = lib
        self._api = lib.TessBaseAPICreate()
        if lib.TessBaseAPIInit3(self._api, None, LANGUAGE.encode()) != 0:
            lib.TessBaseAPIDelete(self._api)
            raise OcrError(f"tesseract has no {LANGUAGE!r} data (Debian package tesseract-ocr-{LANGUAGE})")
        lib.TessBaseAPISetPageSegMode(self._api, SPARSE_TEXT)
        # Quiet: without this each picture of unknown resolution is reported on stderr.
        lib.TessBaseAPISetVariable(self._api, b"debug_file", b"/dev/null")

    def read(self, image, dpi, mode=SPARSE_TEXT):
        lib = self._lib
        lib.TessBaseAPISetPageSegMode(self._api, mode)
        lib.TessBaseAPISetImage(self._api, bytes(image.data), image.width, image.height, 3, image.width * 3)
        lib.TessBaseAPISetSourceResolution(self._api, dpi)
        if lib.TessBaseAPIRecognize(self._api, None) != 0:
            lib.TessBaseAPIClear(self._api)
            raise OcrError("tesseract failed to recognise a picture")
        text = lib.TessBaseAPIGetTsvText(self._api, 0)
        try:
            tsv = ctypes.string_at(text).decode("utf-8", errors="replace") if text else ""
        finally:
            if text:
                lib.TessDeleteText(text)
            lib.TessBaseAPIClear(self._api)
        return parse_tsv(_TSV_HEADER + tsv)


_shared = None
_shared_lock = threading.Lock()


def shared_reader():
    """The process's one Reader: engines are big (a language model each,
    about 15 MB), so every desktop of the process reads with the same ones."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = Reader()
        return _shared


class Reader:
    """Reads pictures on up to `workers` threads, each with its own engine.

    read_many(images, dpis, modes) -> one list of words per image, boxes in
    that image's pixels; modes (tesseract's page segmentation modes, by
    default SPARSE_TEXT for each) say how each picture is laid out.  Falls back to running the tesseract program (one process per
    picture, as many at once as workers) when libtesseract does not load.
    """

    def __init__(self, workers=None):
        self.workers = max(1, workers or os.cpu_count() or 1)
        self._pool = None
        self._idle = queue.SimpleQueue()

    def _engine(self):
        try:
            return self._idle.get_nowait()
        except queue.Empty:
            return _Engine(library())

    def _read_one(self, image, dpi, mode):
        engine = self._engine()
        try:
            return engine.read(image, dpi, mode)
        finally:
            self._idle.put(engine)

    async def read_many(self, images, dpis, modes=None):
        if not images:
            return []
        modes = [SPARSE_TEXT] * len(images) if modes is None else modes
        if library() is None:
            return await self._read_by_program(images, modes)
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(self.workers, thread_name_prefix="corvane-ocr")
        loop = asyncio.get_running_loop()
        # The biggest pictures first, so that the last to finish is a small one.
        order = sorted(range(len(images)), key=lambda i: -images[i].width * images[i].height)
        futures = {i: loop.run_in_executor(self._pool, self._read_one, images[i], dpis[i], modes[i])
                   for i in order}
        return [await futures[i] for i in range(len(images))]

    async def _read_by_program(self, images, modes):
        limit = asyncio.Semaphore(self.workers)
        env = dict(os.environ, OMP_THREAD_LIMIT="1")

        async def one(image, mode):
            async with limit:
                proc = await asyncio.create_subprocess_exec(
                    "tesseract", "stdin", "stdout", "--psm", str(mode), "-l", LANGUAGE, "tsv", env=env,
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = await proc.communicate(image.to_ppm())
            if proc.returncode != 0:
                raise OcrError(f"tesseract failed ({proc.returncode}): {err.decode(errors='replace').strip()}")
            return parse_tsv(out.decode("utf-8", errors="replace"))

        return list(await asyncio.gather(*(one(image, mode) for image, mode in zip(images, modes))))
