"""What single C-API steps cost, the frame's way and a cheaper way
(bench/api_costs.c), on the interpreter that runs this script.

    PYTHONPATH=build/python:bench python3.11 bench/api_costs.py [--callgrind]

Prints nanoseconds per step (minimum of 7 rounds) and, with --callgrind,
instructions per step counted by valgrind (the script re-runs itself under
callgrind, collecting only inside the op_* loops).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import common

N = 200_000


class Service:
    pass


async def service():
    return 1


def operands(costs):
    d = {"found": True, "matches": [{"x": 1}], "x": 100, "width": 51, "y": 200, "height": 21}
    inst = Service()
    inst._mouse = object()
    inst._screen = object()
    coro = service()
    keys = ("success", "target", "clicked_at", "match", "attempts", "click")
    values = (True, "OK", (1, 2), {}, 1, None)
    template = dict.fromkeys(keys)
    names = ("path", "content", "edits", "start_line", "end_line", "src", "dst", "pattern",
             "regex", "recursive", "file_pattern", "context_lines", "file_a", "file_b")
    schema = None
    try:
        import plain_file_forge

        schema = plain_file_forge.PlainFileForgeTool(object()).parameters
        costs.set_schema(schema)
    except ImportError:  # no corvane.tools on this path: skip the schema ops
        pass
    table = {
        "get_method": (d, "x", "get", 0),
        "get_exact_dict": (d, "x", "get", 0),
        "subscript_generic": (d, "matches", 0),
        "subscript_exact": (d, "matches", 0),
        "getattr_instance": (inst, "_screen"),
        "cr_await_getattr": (coro, "cr_await"),
        "cr_await_getter": (coro,),
        "dict6_insert": (keys, values),
        "dict6_copy": (keys, values, template),
        "map14_insert": (names,),
        "map14_copy": (names, {k: k for k in names}),
        "stop_eager": ({"success": True},),
        "stop_lazy": ({"success": True},),
    }
    if schema is not None:
        table["schema_insert"] = ()
        table["schema_copy"] = ()
    return table, coro


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--under-callgrind", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    costs = common.helper_module("_api_costs", "api_costs.c")
    table, coro = operands(costs)
    n = 2000 if args.under_callgrind else N
    ns = {}
    for name, objs in table.items():
        costs.run(name, n // 10, *objs)
        if args.under_callgrind:
            costs.run(name, n, *objs)
            continue
        ns[name] = min(costs.run(name, n, *objs) for _ in range(7)) / n
    coro.close()
    if args.under_callgrind:
        return
    instructions = {}
    if args.callgrind:
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "cg.out")
            subprocess.run(
                ["valgrind", "--tool=callgrind", "--toggle-collect=op_*",
                 "--callgrind-out-file=" + out, sys.executable, os.path.abspath(__file__),
                 "--under-callgrind"],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            text = subprocess.run(
                ["callgrind_annotate", "--auto=no", "--inclusive=yes", "--threshold=100", out],
                capture_output=True, text=True, check=True,
            ).stdout
        for line in text.splitlines():
            m = re.match(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?\S*:op_(\w+)\b", line)
            if m:
                # Under callgrind each op runs 200 + 2000 times, all collected.
                # Code inlined from headers is listed again under the header's
                # name, as a part of the op's own line: keep the largest.
                value = int(m.group(1).replace(",", "")) / 2200
                instructions[m.group(2)] = max(value, instructions.get(m.group(2), 0))
    print(f"CPython {sys.version.split()[0]}: per step")
    for name in table:
        extra = f"  {instructions[name]:8,.0f} instructions" if name in instructions else ""
        print(f"  {name:20} {ns[name]:8.1f} ns{extra}")


if __name__ == "__main__":
    main()
