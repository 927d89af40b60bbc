"""Instructions per call of one benchmark case, ours, lean and plain, by callgrind.

    python3 bench/callgrind_counts.py seek_press click_text [--n 2000] [--top 30]
    python3 bench/callgrind_counts.py file_forge parameters

Runs bench/callgrind_driver.py under `valgrind --tool=callgrind` twice per
version, with N and 2N iterations, and divides the difference by N: what
remains is the steady-state cost of one call (start-up, imports and warm-up
cancel out).  Prints instructions per call of ours, of the lean C version
where there is one (click_color, click_text, parameters: bench/lean/lean.c),
of plain and of the floor (callgrind_driver.py says what they are), then the
self cost of each function per call, ours beside lean (where there is one)
and plain (--inclusive: also ours by inclusive cost).  --await awaits each call from a host coroutine instead of sending
to it; --call makes the coroutines and closes them unstarted.  Hash
randomisation is off so that runs repeat.  Needs valgrind (Debian package
valgrind).
"""

import argparse
import os
import re
import subprocess
import tempfile

import common

# The operations that bench/lean/lean.c has a version of.
LEAN = ("click_color", "click_text", "parameters")

LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$")


def costs(python, args, n, inclusive, workdir):
    out = os.path.join(workdir, f"cg.{n}.{'.'.join(args[2:])}.out")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(common.BUILD, "python"), common.BENCH])
    env["CORVANE_DESKTOP"] = "memory"
    env["PYTHONHASHSEED"] = "0"
    if not os.path.exists(out):
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, python,
             os.path.join(common.BENCH, "callgrind_driver.py"), *args[:3], str(n), *args[3:]],
            env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
    text = subprocess.run(
        ["callgrind_annotate", "--auto=no", "--threshold=100", "--inclusive=" + ("yes" if inclusive else "no"), out],
        capture_output=True, text=True, check=True,
    ).stdout
    total, table = 0, {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = value
        elif ":" in name and not name.startswith("=>"):
            table[name] = table.get(name, 0) + value
    return total, table


def per_call(python, args, n, inclusive, workdir):
    t1, a = costs(python, args, n, inclusive, workdir)
    t2, b = costs(python, args, 2 * n, inclusive, workdir)
    rows = {k: (b.get(k, 0) - a.get(k, 0)) / n for k in set(a) | set(b)}
    return (t2 - t1) / n, rows


def function_name(name):
    """'file:function [object]' -> 'function', its arguments dropped."""
    name = re.sub(r" \[[^\]]*\]$", "", name)
    name = name.split(":", 1)[1] if re.match(r"^[^ (]*:", name) else name
    return name.replace("(anonymous namespace)::", "")


def short(name):
    name = re.sub(r" \[[^\]]*\]$", "", name)
    return name if len(name) < 110 else name[:107] + "..."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module", choices=["seek_press", "file_forge"])
    parser.add_argument("operation")
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--top", type=int, default=30)
    parser.add_argument("--inclusive", action="store_true", help="also ours by inclusive cost")
    parser.add_argument("--call", action="store_true",
                        help="only the call: coroutines made and closed unstarted")
    parser.add_argument("--await", dest="awaited", action="store_true",
                        help="each call awaited by a host coroutine instead of sent to")
    args = parser.parse_args()
    python = common.interpreter("PY311_EXECUTABLE" if args.module == "seek_press" else "PY313_EXECUTABLE")
    phase = ["call"] if args.call else ["await"] if args.awaited else []
    lean = args.operation in LEAN
    if lean:
        # Compiled now, outside callgrind, so that both runs only load it.
        subprocess.run([python, "-c", "import common; common.helper_module('lean', 'lean/lean.c')"],
                       cwd=common.BENCH, env=dict(os.environ, PYTHONPATH=common.BENCH), check=True)
    with tempfile.TemporaryDirectory() as workdir:
        totals = {}
        for version in ("ours", *(["lean"] if lean else []), "plain", "floor"):
            totals[version], _ = per_call(python, [args.module, args.operation, version, *phase],
                                          args.n, False, workdir)
        beside_lean = (f"lean {totals['lean']:,.0f}, ours/lean {totals['ours'] / totals['lean']:.3f}; "
                       if lean else "")
        print(f"{args.module}.{args.operation}{' (' + phase[0] + ')' if phase else ''}: instructions per call: ours {totals['ours']:,.0f}; "
              f"{beside_lean}"
              f"plain {totals['plain']:,.0f}, ours/plain {totals['ours'] / totals['plain']:.2f}; "
              f"floor (harness, one coroutine, the services) {totals['floor']:,.0f}, "
              f"floor/plain {totals['floor'] / totals['plain']:.2f}")
        # Self cost by function (files merged: inlined code is reported
        # under the file it came from), ours beside lean and plain.
        self_cost = {}
        shown = ("ours", "lean", "plain") if lean else ("ours", "plain")
        for version in shown:
            _, rows = per_call(python, [args.module, args.operation, version, *phase], args.n,
                               False, workdir)
            merged = {}
            for name, value in rows.items():
                key = function_name(name)
                merged[key] = merged.get(key, 0) + value
            self_cost[version] = merged
        names = set().union(*self_cost.values())
        table = [([self_cost[v].get(k, 0) for v in shown], k) for k in names]
        other = shown[1]
        print(f"\nself instructions per call, by function: {', '.join(shown)}, ours - {other}")
        for values, k in sorted(table, key=lambda r: -max(r[0]))[: args.top]:
            if max(values) >= 1:
                print("".join(f"{v:8,.0f} " for v in values)
                      + f"{values[0] - values[1]:+8,.0f}  {short(k)}")
        if args.inclusive:
            _, rows = per_call(python, [args.module, args.operation, "ours", *phase], args.n, True,
                               workdir)
            print("\nours, inclusive instructions per call:")
            for name, value in sorted(rows.items(), key=lambda kv: -kv[1])[: args.top]:
                if value >= 1:
                    print(f"{value:10,.0f}  {short(name)}")


if __name__ == "__main__":
    main()
