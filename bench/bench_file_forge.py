"""file_forge against plain_file_forge, on CPython 3.13 (bench/run.py runs it).

    PYTHONPATH=build/python:bench python3 bench/bench_file_forge.py [--out results.json] [--quick]

`parameters` is timed as a property read; `execute` as a read through a
manager whose spawn answers at once with a successful read.  Both versions
get the same manager.  The containers that one `parameters` access makes
are counted exactly with the 3.13 ref tracer (bench/alloc_counter.c, built
here on first use into build/bench/).
"""

import gc
import glob
import json
import os
import sys
import warnings

import common

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = common.BUILD

READ_EXPR = 'tool.execute(operation="read", path="a.py")'


def native_module_path():
    found = glob.glob(os.path.join(BUILD, "python", "corvane", "tools", "file_forge*.so"))
    return found[0] if found else None


def alloc_counter():
    return common.helper_module("_alloc_counter", "alloc_counter.c")


class Manager:
    def __init__(self, result):
        self.result = result

    async def spawn(self, task):
        return self.result


def containers(value):
    """(dicts, lists, set of ids of every container, strings met) in a schema tree."""
    dicts = lists = 0
    ids = set()
    strings = []
    stack = [value]
    while stack:
        v = stack.pop()
        if type(v) is dict:
            dicts += 1
            ids.add(id(v))
            strings.extend(v.keys())
            stack.extend(v.values())
        elif type(v) is list:
            lists += 1
            ids.add(id(v))
            stack.extend(v)
        elif type(v) is str:
            strings.append(v)
        else:
            raise AssertionError(f"unexpected {type(v).__name__} in the schema")
    return dicts, lists, ids, strings


def count_parameters(counter, tool):
    """Objects made by one `tool.parameters`, counted three ways."""
    gc.collect()
    gc.disable()
    try:
        first = tool.parameters  # warm: nothing lazy left
        tracked_before = len(gc.get_objects())
        counter.start()
        value = tool.parameters
        made = counter.stop()
        tracked_after = len(gc.get_objects())
    finally:
        gc.enable()
    dicts, lists, ids, strings = containers(value)
    _, _, first_ids, first_strings = containers(first)
    return {
        "ref_tracer": made,
        # the list that gc.get_objects() returns is itself tracked: -1
        "gc_tracked_delta": tracked_after - tracked_before - 1,
        "tree_dicts": dicts,
        "tree_lists": lists,
        "containers_shared_with_previous_access": len(ids & first_ids),
        "strings_shared_with_previous_access": sum(
            a is b for a, b in zip(strings, first_strings)
        ),
        "strings": len(strings),
    }


def main():
    args = common.driver_arguments()
    rounds = 3 if args.quick else 9

    report = {"interpreter": sys.version.split()[0], "executable": sys.executable}
    if native_module_path() is None:
        report["skipped"] = (
            "build/python/corvane/tools/file_forge*.so does not exist yet: "
            "build tools/ first (cmake --build build)"
        )
        print(report["skipped"], file=sys.stderr)
    else:
        from corvane.core.subprocess_manager import SubprocessResult
        import corvane.tools.file_forge as ours_module
        import plain_file_forge as plain_module

        manager = Manager(
            SubprocessResult(error=None, output={"path": "a.py", "total_lines": 3, "content": "x\ny\nz\n"})
        )
        ours = ours_module.FileForgeTool(manager)
        plain = plain_module.PlainFileForgeTool(manager)
        if ours.parameters != plain.parameters or json.dumps(ours.parameters) != json.dumps(
            plain.parameters
        ):
            raise SystemExit("the two schemas differ")
        got = common.run_once(READ_EXPR, {"tool": ours})
        expected = common.run_once(READ_EXPR, {"tool": plain})
        if got != expected:
            raise SystemExit(f"execute: ours gave {got!r}, plain {expected!r}")

        print("file_forge.parameters ...", file=sys.stderr, flush=True)
        report["timing"] = {
            "parameters": {
                "expr": "tool.parameters",
                "get": common.compare(
                    common.PLAIN_CALL_LOOP, "tool.parameters", [ours], [plain], ["tool"], rounds
                ),
            }
        }
        print("file_forge.execute ...", file=sys.stderr, flush=True)
        report["timing"]["execute"] = {
            "expr": READ_EXPR,
            "send": common.compare(common.SEND_LOOP, READ_EXPR, [ours], [plain], ["tool"], rounds),
            "await": common.compare(
                common.AWAIT_LOOP, READ_EXPR, [ours], [plain], ["tool"], rounds
            ),
        }

        counter = alloc_counter()
        report["allocations"] = {
            "ours": count_parameters(counter, ours),
            "plain": count_parameters(counter, plain),
        }

        manager = common.PendingService("spawn")
        ours_pending = ours_module.FileForgeTool(manager)
        plain_pending = plain_module.PlainFileForgeTool(manager)
        code = compile(READ_EXPR, "execute", "eval")
        memory = {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for state, ours_tool, plain_tool, start in (
                ("created", ours, plain, False),
                ("suspended", ours_pending, plain_pending, True),
            ):
                def maker(tool):
                    def make():
                        c = eval(code, {"tool": tool})
                        if start:
                            c.send(None)
                        return c
                    return make

                memory[state] = common.pending_memory(maker(ours_tool), maker(plain_tool))
        report["memory"] = {"execute": memory}
        report["import"] = common.import_times(
            ["json", "typing", "corvane.core.subprocess_manager", "corvane.tools.base"],
            {"ours": "corvane.tools.file_forge", "plain": "plain_file_forge"},
            5 if args.quick else 15)

    common.write_report(report, args.out)


if __name__ == "__main__":
    main()
