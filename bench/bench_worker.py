"""The "file_edit" worker through the real subprocess manager, on CPython 3.13.

    PYTHONPATH=build/python python3 bench/bench_worker.py [--out results.json] [--quick]

Every figure is for a call of the compiled tool, ``FileForgeTool().execute``,
with its own default manager, in a scratch folder that is the workspace:

- a small read, one call at a time: median, 99th percentile, min, max, over
  all rounds and for each;
- 1,000 reads started at once (``asyncio.gather``): wall time, and the most
  processes seen alive under the fork server at any moment (sampled from a
  thread every millisecond), told apart as workers (given a task: they run
  in the workspace) and the one spare child the server forks ahead; once
  with the default cap and once with a manager capped at 4 workers;
- a write of 100 MB of text, and a read of the first lines back;
- hostile sizes, each in one worker process of its own (``python -P -m
  corvane.workers.file_edit``), timed from its start to its exit, with its
  peak resident memory (``wait4``): a read (of two lines, and of the whole)
  and a grep of a 2 GB sparse file, and list, find, grep, copy and delete of
  a tree 10,000 folders deep.

Nothing here is a test: the goals (3 ms median and 10 ms p99 serially, 2 s
for the 1,000, 1.5 s for 100 MB) are reported beside the figures.
"""

import asyncio
import os
import subprocess
import shutil
import statistics
import sys
import tempfile
import threading
import time

import common

GOALS = {"serial_median_ms": 3.0, "serial_p99_ms": 10.0, "concurrent_1000_s": 2.0,
         "write_100mb_s": 1.5}


def children_of(pid):
    """Pids of the live children of ``pid``."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        pass
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(name))
    return found


class Census(threading.Thread):
    """Counts the fork server's children, and those of them that run a task."""

    def __init__(self, server_pid, workspace):
        super().__init__(daemon=True)
        self.server_pid = server_pid
        self.workspace = workspace
        self.most_children = 0
        self.most_workers = 0
        self.samples = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            children = children_of(self.server_pid)
            tasked = set()
            for pid in children:
                try:
                    if os.readlink(f"/proc/{pid}/cwd") == self.workspace:
                        tasked.add(pid)
                except OSError:
                    pass  # gone meanwhile
            # The scan is not one instant: a worker read early may be reaped
            # and a spare read late may have been given a task meanwhile.
            # Those alive at the second listing, once seen with a task, all
            # hold a slot at that instant.
            alive = children_of(self.server_pid)
            self.most_children = max(self.most_children, len(alive))
            self.most_workers = max(self.most_workers, len(tasked.intersection(alive)))
            self.samples += 1
            time.sleep(0.001)


def cpu_seconds(pid):
    """User and system CPU time of ``pid`` so far (children not included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


async def serial_reads(tool, path, n):
    times = []
    for _ in range(n):
        started = time.perf_counter()
        text = await tool.execute(operation="read", path=path)
        times.append(time.perf_counter() - started)
    if not text.startswith("File: "):
        raise SystemExit(f"read failed: {text}")
    return times


def summary(times):
    times = sorted(times)
    return {"calls": len(times), "median_ms": statistics.median(times) * 1e3,
            "p99_ms": percentile(times, 0.99) * 1e3, "min_ms": times[0] * 1e3,
            "max_ms": times[-1] * 1e3}


async def concurrent_reads(tool, paths, workspace):
    from corvane.core import subprocess_manager

    server = subprocess_manager._server.pid
    census = Census(server, workspace)
    census.start()
    server_cpu, agent_cpu = cpu_seconds(server), time.process_time()
    started = time.perf_counter()
    texts = await asyncio.gather(*(tool.execute(operation="read", path=p) for p in paths))
    elapsed = time.perf_counter() - started
    # The census thread's own time is in the agent's figure.
    server_cpu, agent_cpu = cpu_seconds(server) - server_cpu, time.process_time() - agent_cpu
    census.stop.set()
    census.join()
    failed = [t for t in texts if not t.startswith("File: ")]
    if failed:
        raise SystemExit(f"{len(failed)} concurrent reads failed, e.g. {failed[0]}")
    return {"seconds": elapsed, "most_workers_alive": census.most_workers,
            "most_children_alive": census.most_children, "samples": census.samples,
            "server_cpu_seconds": server_cpu, "agent_cpu_seconds": agent_cpu}


async def big_write(tool, path, megabytes):
    line = "0123456789abcdef" * 4 + "\n"
    content = line * (megabytes * 1024 * 1024 // len(line))
    started = time.perf_counter()
    text = await tool.execute(operation="write", path=path, content=content)
    elapsed = time.perf_counter() - started
    if text.startswith("[ERROR]") or os.path.getsize(path) != len(content):
        raise SystemExit(f"the big write failed: {text[:300]}")
    os.unlink(path)
    return elapsed


def worker_run(command, workspace):
    """(seconds, peak resident MB, answer) of one worker process."""
    env = dict(os.environ, CORVANE_WORKSPACE=workspace)
    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-P", "-m", "corvane.workers.file_edit"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    proc.stdin.write(json.dumps(command).encode())
    proc.stdin.close()
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    answer = json.loads(out)
    if answer["error"]:
        raise SystemExit(f"{command['action']} failed: {answer['error'][:300]}")
    return elapsed, usage.ru_maxrss / 1024, answer["output"]


def make_chain(top, depth):
    """``depth`` nested folders "d" below ``top``, a file at the bottom."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
    out = os.open("end.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(out, b"needle\n")
    os.close(out)
    os.close(fd)


def hostile(workspace):
    report = {}
    big = os.path.join(workspace, "big.txt")
    with open(big, "wb") as f:
        f.write(b"".join(b"line %d\n" % i for i in range(1, 11)))
        f.truncate(2 << 30)
    try:
        for label, command in (
                ("read_2gb_two_lines", {"action": "read", "path": "big.txt", "end_line": 2}),
                ("read_2gb_whole", {"action": "read", "path": "big.txt"}),
                ("grep_2gb_named", {"action": "grep", "path": "big.txt", "regex": "^line"})):
            seconds, peak, _ = worker_run(command, workspace)
            report[label] = {"seconds": round(seconds, 3), "peak_mb": round(peak, 1)}
    finally:
        os.unlink(big)
    deep = os.path.join(workspace, "deep")
    os.mkdir(deep)
    make_chain(deep, 10_000)
    bottom = "/".join(["d"] * 10_000) + "/end.txt"
    for label, command, check in (
            ("list_10000_deep", {"action": "list", "path": "deep", "recursive": True,
                                 "pattern": "end.txt"},
             lambda out: [e["name"] for e in out["entries"]] == [bottom]),
            ("find_10000_deep", {"action": "find", "path": "deep", "pattern": "**/end.txt"},
             lambda out: out["count"] == 1),
            ("grep_10000_deep", {"action": "grep", "path": "deep", "regex": "needle"},
             lambda out: out["count"] == 1),
            ("copy_10000_deep", {"action": "copy", "src": "deep", "dst": "deep_copy"},
             lambda out: out["type"] == "directory"),
            ("delete_10000_deep_copy", {"action": "delete", "path": "deep_copy"},
             lambda out: out["deleted"] == "directory"),
            ("delete_10000_deep", {"action": "delete", "path": "deep"},
             lambda out: out["deleted"] == "directory")):
        seconds, peak, out = worker_run(command, workspace)
        if not check(out):
            raise SystemExit(f"{label}: unexpected answer {str(out)[:300]}")
        report[label] = {"seconds": round(seconds, 3), "peak_mb": round(peak, 1)}
    small = os.path.join(workspace, "small.txt")
    seconds, peak, _ = worker_run({"action": "read", "path": small}, workspace)
    report["read_small_for_comparison"] = {"seconds": round(seconds, 3),
                                           "peak_mb": round(peak, 1)}
    return report


async def run(args, workspace):
    from corvane.tools.file_forge import FileForgeTool

    tool = FileForgeTool()
    manager = tool._manager
    small = os.path.join(workspace, "small.txt")
    with open(small, "w") as f:
        f.write("".join(f"line {i}\n" for i in range(20)))
    paths = []
    for i in range(100):
        path = os.path.join(workspace, f"f{i:03}.txt")
        with open(path, "w") as f:
            f.write(f"file {i}\n")
        paths.append(path)

    await tool.execute(operation="read", path=small)  # starts the fork server
    await serial_reads(tool, small, 50)  # warm
    report = {"max_workers": manager.max_workers}

    rounds = 3 if args.quick else 5
    serial = [await serial_reads(tool, small, 300 if args.quick else 1000)
              for _ in range(rounds)]
    report["serial_read"] = summary([t for r in serial for t in r])
    report["serial_read"]["rounds"] = [
        {k: round(v, 3) for k, v in summary(r).items() if k != "calls"} for r in serial]

    from corvane.core.subprocess_manager import SubprocessManager

    for label, concurrent_tool in (("concurrent_1000_reads", tool),
                                   ("concurrent_1000_reads_cap_4",
                                    FileForgeTool(SubprocessManager(max_workers=4)))):
        concurrent = [await concurrent_reads(concurrent_tool,
                                             [paths[i % 100] for i in range(1000)], workspace)
                      for _ in range(rounds)]
        report[label] = {
            "max_workers": concurrent_tool._manager.max_workers,
            "median_seconds": statistics.median(r["seconds"] for r in concurrent),
            "seconds": [round(r["seconds"], 3) for r in concurrent],
            "most_workers_alive": max(r["most_workers_alive"] for r in concurrent),
            "most_children_alive": max(r["most_children_alive"] for r in concurrent),
            "server_cpu_seconds": [round(r["server_cpu_seconds"], 2) for r in concurrent],
            "agent_cpu_seconds": [round(r["agent_cpu_seconds"], 2) for r in concurrent],
        }

    writes = [await big_write(tool, os.path.join(workspace, "big.txt"), 100)
              for _ in range(2 if args.quick else 3)]
    report["write_100mb"] = {"median_seconds": statistics.median(writes),
                             "seconds": [round(w, 3) for w in writes]}
    report["hostile"] = hostile(workspace)
    return report


def main():
    args = common.driver_arguments()

    workspace = os.path.realpath(tempfile.mkdtemp(prefix="bench_worker_"))
    old_cwd = os.getcwd()
    os.chdir(workspace)  # the default manager's workspace
    try:
        report = asyncio.run(run(args, workspace))
    finally:
        os.chdir(old_cwd)
        shutil.rmtree(workspace, ignore_errors=True)
    report["interpreter"] = sys.version.split()[0]
    report["cpus"] = len(os.sched_getaffinity(0))
    report["load_average"] = os.getloadavg()
    report["goals"] = GOALS
    common.write_report(report, args.out, echo=True)


if __name__ == "__main__":
    main()
