"""What the benchmark drivers share: the tree's paths and interpreters, the
drivers' command line and report, and the timing and memory helpers.

A case is one call expression, e.g. ``sp.click_text("OK")``, evaluated with
``sp`` bound to our instance and then to the plain one.  The loops are
generated from the expression so that the timed code is just the call and
its driving, with no helper function call per iteration: whatever the
harness costs is the same for both versions and only dilutes the ratio.
"""

import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import time
import tracemalloc

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
BUILD = os.path.join(REPO, os.environ.get("BUILD_DIR", "build"))

FALLBACK = {
    "PY311_EXECUTABLE": "/root/.pyenv/versions/3.11.7/bin/python3",
    "PY313_EXECUTABLE": "/root/.pyenv/versions/3.13.0/bin/python3",
}


def interpreter(entry):
    """The interpreter CMake found for `entry` (build/CMakeCache.txt)."""
    cache = os.path.join(BUILD, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith(entry + ":"):
                    return line.split("=", 1)[1].strip()
    return FALLBACK[entry]


def driver_arguments():
    """A driver's command line: --out FILE, --quick."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    return parser.parse_args()


def write_report(report, out, echo=False):
    """The driver's report as JSON, into `out`; printed when there is no
    `out`, or also when `echo`."""
    text = json.dumps(report, indent=2)
    if out:
        with open(out, "w") as f:
            f.write(text)
    if echo or not out:
        print(text)

SEND_LOOP = """
def loop(n, {names}):
    for _ in range(n):
        c = {expr}
        try:
            c.send(None)
        except StopIteration:
            pass
        else:
            raise RuntimeError("the call suspended; its services must answer at once")
"""

AWAIT_LOOP = """
async def drive(n, {names}):
    for _ in range(n):
        await {expr}

def loop(n, {names}):
    asyncio.run(drive(n, {names}))
"""

# Each call awaited by a host coroutine, that one driven by send(): the
# await path without asyncio's own overhead.
AWAIT_SEND_LOOP = """
async def drive(n, {names}):
    for _ in range(n):
        await {expr}

def loop(n, {names}):
    c = drive(n, {names})
    try:
        c.send(None)
    except StopIteration:
        pass
"""

# Only the call: the coroutine is made, then closed unstarted.
CALL_CLOSE_LOOP = """
def loop(n, {names}):
    for _ in range(n):
        {expr}.close()
"""

PLAIN_CALL_LOOP = """
def loop(n, {names}):
    for _ in range(n):
        {expr}
"""


class Pending:
    """An awaitable that never finishes, shared by every await: a coroutine
    suspended on it holds nothing that the other version does not."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return None

    def send(self, value):
        return None

    def close(self):
        pass


PENDING = Pending()


class PendingService:
    """A service each of whose `methods` returns PENDING, so that a method
    awaiting it stays suspended at its first await."""

    def __init__(self, *methods):
        for name in methods:
            setattr(self, name, self._pending)

    @staticmethod
    def _pending(*args, **kwargs):
        return PENDING


def make_loop(template, expr, names):
    namespace = {"asyncio": asyncio}
    exec(template.format(expr=expr, names=", ".join(names)), namespace)
    return namespace["loop"]


def per_call_ns(loop, env, n):
    gc.collect()
    started = time.perf_counter_ns()
    loop(n, *env)
    return (time.perf_counter_ns() - started) / n


def calibrate(loop, env, target_ns=40_000_000):
    """Iterations that take about target_ns per round."""
    n = 200
    while True:
        ns = per_call_ns(loop, env, n) * n
        if ns > target_ns / 4 or n >= 10_000_000:
            return max(200, int(n * target_ns / max(ns, 1)))
        n *= 4


def compare(template, expr, ours_env, plain_env, names, rounds=9):
    """Per-call ns of ours and of plain: (min, median) each, rounds interleaved."""
    ours_loop = make_loop(template, expr, names)
    plain_loop = make_loop(template, expr, names)
    n = calibrate(plain_loop, plain_env)
    per_call_ns(ours_loop, ours_env, n // 10 + 1)  # warm both
    per_call_ns(plain_loop, plain_env, n // 10 + 1)
    ours, plain = [], []
    for i in range(rounds):
        # Alternate who goes first, so that drift falls on both.
        if i % 2:
            plain.append(per_call_ns(plain_loop, plain_env, n))
            ours.append(per_call_ns(ours_loop, ours_env, n))
        else:
            ours.append(per_call_ns(ours_loop, ours_env, n))
            plain.append(per_call_ns(plain_loop, plain_env, n))
    return {
        "n": n,
        "rounds": rounds,
        "ours_min": min(ours),
        "ours_median": statistics.median(ours),
        "plain_min": min(plain),
        "plain_median": statistics.median(plain),
    }


def retained_per_object(make, dispose=None, n=2000):
    """Bytes (tracemalloc) and blocks (sys.getallocatedblocks) that stay
    allocated per object while n objects made by make() are kept alive.

    The list that holds them is made beforehand, so it does not count;
    dispose(obj), when given, is called on each before it is dropped (to
    close coroutines that would otherwise warn that they were never awaited).
    The two measurements run in separate passes: tracemalloc's own records
    are allocated blocks too.
    """
    held = [None] * n

    def drop():
        if dispose is not None:
            for obj in held:
                if obj is not None:
                    dispose(obj)
        held[:] = [None] * n

    for i in range(50):  # warm caches and free lists
        held[i] = make()
    drop()
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        for i in range(n):
            held[i] = make()
        blocks = (sys.getallocatedblocks() - before) / n
        drop()
        gc.collect()

        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for i in range(n):
                held[i] = make()
            size = (tracemalloc.get_traced_memory()[0] - before) / n
        finally:
            tracemalloc.stop()
        drop()
    finally:
        gc.enable()
        gc.collect()
    return {"tracemalloc_bytes": size, "blocks": blocks}


def run_once(expr, env):
    """The result of the coroutine that `expr` makes (names from env), sent
    to once: every service answers at once, so it must finish."""
    c = eval(expr, env)
    try:
        c.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError(f"{expr} suspended")


def pending_memory(make_ours, make_plain):
    """sys.getsizeof of one coroutine of each version, and what keeping
    many alive holds per coroutine (retained_per_object); each closed."""
    one_ours, one_plain = make_ours(), make_plain()
    memory = {
        "ours_sizeof": sys.getsizeof(one_ours),
        "plain_sizeof": sys.getsizeof(one_plain),
        "ours": retained_per_object(make_ours, lambda c: c.close()),
        "plain": retained_per_object(make_plain, lambda c: c.close()),
    }
    one_ours.close()
    one_plain.close()
    return memory


def import_times(setup, modules, rounds):
    """Import time of each of `modules` ({label: module}), `setup` imported
    before, each sample in a fresh interpreter: {label: {min, median}}."""
    out = {}
    for label, module in modules.items():
        script = import_time_script(setup, module)
        times = []
        for _ in range(rounds):
            done = subprocess.run(
                [sys.executable, "-c", script], capture_output=True, text=True, check=True
            )
            times.append(float(done.stdout))
        out[label] = {"min": min(times), "median": sorted(times)[len(times) // 2]}
    return out


def import_time_script(setup, module):
    """Source for a fresh interpreter that pre-imports `setup` and prints the
    seconds spent importing `module` alone."""
    return (
        "import time, importlib\n"
        + "".join(f"import {name}\n" for name in setup)
        + "t = time.perf_counter()\n"
        + f"importlib.import_module({module!r})\n"
        + "print(time.perf_counter() - t)\n"
    )


def helper_module(name, source):
    """Import bench helper `name` built from bench/`source` for this
    interpreter into build/bench/, compiling it when missing or stale."""
    source = os.path.join(BENCH, source)
    out_dir = os.path.join(BUILD, "bench")
    target = os.path.join(out_dir, name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(out_dir, exist_ok=True)
        subprocess.run(
            [
                os.environ.get("CC", "cc"), "-O2", "-g", "-shared", "-fPIC", "-Wall",
                "-I" + sysconfig.get_paths()["include"], source, "-o", target,
            ],
            check=True,
        )
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
    return __import__(name)
