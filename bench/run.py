"""Performance table of both modules against their plain Python twins.

    python3 bench/run.py [--quick] [--instructions] [--write-results]

Runs bench_seek_press.py under CPython 3.11 and bench_file_forge.py under
CPython 3.13 (the interpreters CMake found, read from build/CMakeCache.txt),
each with PYTHONPATH=build/python:bench, and prints the table; with
--write-results it also writes it to bench/results.md (committed), keeping
the instruction counts already there when --instructions is not given.
Build first:

    cmake -S . -B build && cmake --build build -j8

Times are per call, the minimum over interleaved rounds (median in
brackets); the ratio is ours/plain of the minima.  "send" drives each
coroutine with coro.send(None) in a tight loop and is the figure the goals
apply to; "asyncio" awaits the calls one after another inside one task of
asyncio.run, which adds the cost of the await in the caller.
--instructions adds callgrind's exact instruction counts per call
(bench/callgrind_counts.py) of every operation and both constructors.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import subprocess
import sys
import tempfile

from common import BENCH, BUILD, REPO, interpreter

GOALS = {
    "click_text": 0.6, "click_near_text": 0.6, "click_color": 0.6, "click_image": 0.6,
    "type_into": 0.6, "parameters": 0.4, "execute": 0.6,
}


def run_part(entry, script, quick):
    python = interpreter(entry)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(BUILD, "python"), BENCH])
    env["CORVANE_DESKTOP"] = "memory"
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "part.json")
        command = [python, os.path.join(BENCH, script), "--out", out]
        if quick:
            command.append("--quick")
        subprocess.run(command, env=env, check=True, cwd=REPO)
        with open(out) as f:
            return json.load(f)


def ns(t, key):
    return f"{t[key + '_min']:,.0f} ({t[key + '_median']:,.0f})"


def ratio(t):
    return t["ours_min"] / t["plain_min"]


def verdict(value, goal):
    return f"**{value:.2f}** ✓" if value <= goal else f"**{value:.2f}** ✗"


def timing_rows(name, entry, figures):
    rows = []
    goal = GOALS[name]
    for label, key in figures:
        t = entry[key]
        shown = verdict(ratio(t), goal) if key in ("send", "get") else f"{ratio(t):.2f}"
        rows.append(
            f"| `{name}` | {label} | {ns(t, 'ours')} | {ns(t, 'plain')} | {shown} | ≤ {goal} |"
        )
    return rows


def memory_rows(name, memory):
    rows = []
    for state in ("created", "suspended"):
        m = memory[state]
        ok = "✓" if m["ours"]["tracemalloc_bytes"] <= m["plain"]["tracemalloc_bytes"] else "✗"
        rows.append(
            f"| `{name}` | {state} | {m['ours_sizeof']} / {m['plain_sizeof']} "
            f"| {m['ours']['tracemalloc_bytes']:.0f} / {m['plain']['tracemalloc_bytes']:.0f} {ok} "
            f"| {m['ours']['blocks']:.1f} / {m['plain']['blocks']:.1f} |"
        )
    return rows


def import_row(module, data):
    o, p = data["ours"], data["plain"]
    return (
        f"| `{module}` | {o['min'] * 1e6:,.0f} ({o['median'] * 1e6:,.0f}) "
        f"| {p['min'] * 1e6:,.0f} ({p['median'] * 1e6:,.0f}) |"
    )


TIMING_HEAD = [
    "| Operation | Driven by | ours ns/call | plain ns/call | ours/plain | goal |",
    "|---|---|---:|---:|---:|---:|",
]
MEMORY_HEAD = [
    "| Method | Coroutine | sys.getsizeof ours / plain | bytes held per coroutine "
    "(tracemalloc) ours / plain | blocks per coroutine (getallocatedblocks) ours / plain |",
    "|---|---|---:|---:|---:|",
]
IMPORT_HEAD = [
    "| Module | ours µs | plain µs |",
    "|---|---:|---:|",
]


PROFILED = [
    ("seek_press", "click_text"), ("seek_press", "click_near_text"), ("seek_press", "click_color"),
    ("seek_press", "click_image"), ("seek_press", "type_into"), ("seek_press", "__init__"),
    ("file_forge", "parameters"), ("file_forge", "execute"), ("file_forge", "__init__"),
]
CONSTRUCTOR = {"seek_press": "`SeekPress(mouse, screen)`", "file_forge": "`FileForgeTool(manager)`"}


def instruction_counts(n=2000):
    """{(module, operation): {"ours", "plain", "floor"}}: instructions per call."""
    import tempfile as _tempfile

    import callgrind_counts

    jobs = {}
    with _tempfile.TemporaryDirectory() as workdir, \
            concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        for module, operation in PROFILED:
            python = interpreter("PY311_EXECUTABLE" if module == "seek_press" else "PY313_EXECUTABLE")
            for version in ("ours", "plain", "floor"):
                own = os.path.join(workdir, f"{module}.{operation}.{version}")
                os.makedirs(own)
                jobs[module, operation, version] = pool.submit(
                    callgrind_counts.per_call, python, [module, operation, version], n, False, own)
        return {(m, o): {v: jobs[m, o, v].result()[0] for v in ("ours", "plain", "floor")}
                for m, o in PROFILED}


INSTRUCTIONS_HEAD = "## Instructions per call"


def instruction_rows(counts):
    out = [
        INSTRUCTIONS_HEAD,
        "",
        "callgrind's exact counts (`bench/callgrind_counts.py`, N and 2N calls, the difference",
        "divided by N), services answering at once; the methods send-driven, `parameters`",
        "as a property read, the constructors called with the benchmark's services. \"floor\"",
        "is an `async def` that makes only the operation's service calls (for a",
        "constructor: the plain class).",
        "",
        "| Operation | ours | plain | ours/plain | floor |",
        "|---|---:|---:|---:|---:|",
    ]
    for (module, operation), c in counts.items():
        label = CONSTRUCTOR[module] if operation == "__init__" else f"`{operation}`"
        out.append(f"| {label} | {c['ours']:,.0f} | {c['plain']:,.0f} | {c['ours'] / c['plain']:.2f} "
                   f"| {c['floor']:,.0f} |")
    return out + [""]


# What bench/api_costs (single C-API steps timed in a loop, retired once its
# findings were in the frame) measured, per step, with the instructions
# callgrind counted (the step's deallocations included).
API_STEPS = [
    "## Single C-API steps",
    "",
    "Measured once, the frame's way beside a cheaper one, each step alone in a loop",
    "(nanoseconds; instructions by callgrind, deallocation included); the cheaper way",
    "is what the frame now does wherever it gives the same answer.",
    "",
    "| Step | 3.11 ns | 3.11 instr. | 3.13 ns | 3.13 instr. |",
    "|---|---:|---:|---:|---:|",
    "| `d.get(key, 0)` through the method | 28.7 | 353 | 21.9 | 441 |",
    "| the same, an exact dict read by lookup (its `get` cannot be replaced) | 11.9 | 133 | 6.0 | 133 |",
    "| `d[key][0]` by the generic subscript | 21.7 | 263 | 13.8 | 295 |",
    "| the same, exact dict and list read directly | 12.2 | 142 | 8.8 | 161 |",
    "| `instance.attr` (`PyObject_GetAttr`) | 17.4 | 201 | 12.0 | 238 |",
    "| a host coroutine's `cr_await` by attribute lookup | 15.1 | 165 | 14.1 | 225 |",
    "| the same through the host type's own getter | 2.7 | 17 | 3.1 | 24 |",
    "| a six-entry result dict, presized and inserted | 175.2 | 1,701 | 107.1 | 2,123 |",
    "| the same, copied from a template of its keys and set | 181.0 | 1,836 | 111.4 | 2,273 |",
    "| execute's 14-entry keyword map, inserted | 391.3 | 3,626 | 237.7 | 4,452 |",
    "| the same, copied from a template | 63.0 | 735 | 50.4 | 989 |",
    "| a return value as StopIteration, the exception made at once | 81.6 | 807 | 59.4 | 1,078 |",
    "| the same, left to the host's normalisation | 14.8 | 142 | 59.1 | 1,069 |",
    "| the parameter schema, every dict presized and inserted | 1,215.5 | 20,850 | 1,531.3 | 25,259 |",
    "| the same, each container copied from its template | 1,405.4 | 16,280 | 1,449.9 | 20,695 |",
    "",
]


def tree_state():
    """The commit measured, and the files of the modules that differ from it."""
    def git(*args):
        done = subprocess.run(["git", "-C", REPO, *args], capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""

    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    changed = [line.split(maxsplit=1)[1] for line in
               git("status", "--porcelain", "--", "frame", "pc", "tools").splitlines() if line]
    return commit + (f", with uncommitted changes to {', '.join(changed)}" if changed else "")


def render(sp, ff, state):
    out = ["# Benchmark results", ""]
    out += [
        f"Tree: commit {state}.",
        "",
        "Generated by `python3 bench/run.py`. Every service answers at once; the plain",
        "versions are bench/plain_seek_press.py and bench/plain_file_forge.py, run on the",
        "same interpreter with the same service objects. Times: minimum over interleaved",
        "rounds, median in brackets. The goal applies to the send-driven figure",
        "(`coro.send(None)` in a tight loop: the method, not asyncio); the asyncio row",
        "awaits each call in turn inside one `asyncio.run` task.",
        "",
        f"## seek_press (CPython {sp['interpreter']})",
        "",
    ]
    out += TIMING_HEAD
    for name, entry in sp["timing"].items():
        out += timing_rows(name, entry, [(f"send: `{entry['expr']}`", "send"), ("asyncio", "await")])
    out += [
        "",
        "Memory of one pending coroutine. *created*: returned by the call, not started;",
        "*suspended*: waiting at its first await on a shared awaitable that never",
        "finishes (so the awaited object adds nothing to either). Bytes and blocks are",
        "the deltas of keeping 2000 such coroutines alive, divided by 2000. Goal: ours",
        "no larger than the native coroutine of the plain version.",
        "",
    ]
    out += MEMORY_HEAD
    for name, memory in sp["memory"].items():
        out += memory_rows(name, memory)
    out += ["", "Import time of the module alone, its dependencies already imported",
            "(fresh interpreter per sample; min, median in brackets):", ""]
    out += IMPORT_HEAD + [import_row("corvane.pc.seek_press", sp["import"]), ""]

    out += [f"## file_forge (CPython {ff['interpreter']})", ""]
    if "skipped" in ff:
        out += [f"Skipped: {ff['skipped']}", ""]
        return "\n".join(out)
    out += TIMING_HEAD
    out += timing_rows("parameters", ff["timing"]["parameters"], [("property read: `tool.parameters`", "get")])
    entry = ff["timing"]["execute"]
    out += timing_rows("execute", entry, [(f"send: `{entry['expr']}`", "send"), ("asyncio", "await")])

    a = ff["allocations"]
    out += [
        "",
        "Objects made by one `tool.parameters` (the 3.13 ref tracer, bench/alloc_counter.c,",
        "counts every object creation, free-list reuse included, so it is exact;",
        "`gc.get_objects()` sees only the containers the collector tracks, and a dict",
        "holding only strings is never tracked):",
        "",
        "| Count | ours | plain |",
        "|---|---:|---:|",
        f"| objects made, by type (ref tracer) | {fmt_counts(a['ours']['ref_tracer'])} "
        f"| {fmt_counts(a['plain']['ref_tracer'])} |",
        f"| dicts / lists in the result tree | {a['ours']['tree_dicts']} / {a['ours']['tree_lists']} "
        f"| {a['plain']['tree_dicts']} / {a['plain']['tree_lists']} |",
        f"| containers shared with the previous access | "
        f"{a['ours']['containers_shared_with_previous_access']} "
        f"| {a['plain']['containers_shared_with_previous_access']} |",
        f"| strings that are the same objects as in the previous access | "
        f"{a['ours']['strings_shared_with_previous_access']} of {a['ours']['strings']} "
        f"| {a['plain']['strings_shared_with_previous_access']} of {a['plain']['strings']} |",
        f"| gc.get_objects() delta (misses untracked dicts) | {a['ours']['gc_tracked_delta']} "
        f"| {a['plain']['gc_tracked_delta']} |",
        "",
    ]
    exact = a["ours"]["ref_tracer"] == {"dict": 22, "list": 3}
    out += [
        "`parameters` makes exactly 22 dictionaries and 3 lists and nothing else: "
        + ("yes." if exact else "**no**."),
        "",
    ]
    out += MEMORY_HEAD
    out += memory_rows("execute", ff["memory"]["execute"])
    out += ["", "Import time, as above:", ""]
    out += IMPORT_HEAD + [import_row("corvane.tools.file_forge", ff["import"]), ""]
    return "\n".join(out)


def fmt_counts(counts):
    return ", ".join(f"{n} {t}" for t, n in sorted(counts.items())) or "nothing"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run")
    parser.add_argument("--instructions", action="store_true",
                        help="also instruction counts per call under callgrind (needs valgrind)")
    parser.add_argument("--write-results", action="store_true",
                        help="also write the table to bench/results.md (a committed file)")
    args = parser.parse_args()
    if not glob.glob(os.path.join(BUILD, "python", "corvane", "pc", "seek_press*.so")):
        sys.exit("build/python/corvane/pc/seek_press*.so is missing: build first "
                 "(cmake -S . -B build && cmake --build build -j8)")
    sp = run_part("PY311_EXECUTABLE", "bench_seek_press.py", args.quick)
    ff = run_part("PY313_EXECUTABLE", "bench_file_forge.py", args.quick)
    text = render(sp, ff, tree_state())
    results = os.path.join(BENCH, "results.md")
    if args.instructions:
        text += "\n" + "\n".join(instruction_rows(instruction_counts()))
    elif args.write_results:
        kept = earlier_instructions(results)
        if kept:
            text += "\n" + kept
    text += "\n" + "\n".join(API_STEPS)
    if args.write_results:
        with open(results, "w") as f:
            f.write(text)
    print(text)


def earlier_instructions(path):
    """The instruction table of an earlier results.md, marked as such, or ""."""
    try:
        with open(path) as f:
            old = f.read()
    except FileNotFoundError:
        return ""
    head = INSTRUCTIONS_HEAD + "\n"
    start = old.find(head)
    if start < 0:
        return ""
    end = old.find("\n## ", start + len(head))
    section = old[start + len(head):end if end >= 0 else len(old)].strip("\n")
    note = "Kept from an earlier run (`bench/run.py --instructions` measures them again)."
    if not section.startswith(note):
        section = note + "\n\n" + section
    return f"{head}\n{section}\n"


if __name__ == "__main__":
    main()
