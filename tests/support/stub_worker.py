"""A worker for the subprocess manager's tests: behaves as its command's "mode" says.

Modes: "echo" (answers with the command, its pid, parent's pid, cwd,
sys.path, the environment variables named in "env_keys", and its open
descriptors, as [fd, kind, close-on-exec], when "list_fds" is true, and
whether each process of "pids" exists, zombies included), "fail" (answers with an error), "crash" (raises), "exit"
(answers, then exits with "code"), "kill_self" (SIGKILLs itself), "garbage",
"silent", "raw" (writes "text" as is), "sleep" (appends "tag" and a line feed
to "log" when given, writes its pid to "pid_file", then sleeps "seconds", or
until the file "go_file" exists when that is given).
"""

import json
import os
import signal
import stat
import sys
import time


def answer(obj):
    sys.stdout.write(json.dumps(obj))
    sys.stdout.flush()


def open_fds():
    """[fd, kind, close-on-exec] of every open descriptor."""
    kinds = {stat.S_IFIFO: "fifo", stat.S_IFSOCK: "socket", stat.S_IFREG: "file",
             stat.S_IFDIR: "directory", stat.S_IFCHR: "device"}
    found = []
    # fstat opens nothing itself, unlike a listing of /proc/self/fd.
    for fd in range(min(os.sysconf("SC_OPEN_MAX"), 1 << 16)):
        try:
            mode = os.fstat(fd).st_mode
        except OSError:
            continue
        found.append([fd, kinds.get(stat.S_IFMT(mode), "other"), not os.get_inheritable(fd)])
    return found


def main():
    command = json.loads(sys.stdin.buffer.read())
    mode = command.get("mode")
    if mode == "echo":
        answer({"error": None, "output": {
            "command": command, "pid": os.getpid(), "ppid": os.getppid(), "cwd": os.getcwd(),
            "sys_path": sys.path, "fds": open_fds() if command.get("list_fds") else None,
            "env": {key: os.environ.get(key) for key in command.get("env_keys", [])},
            "exists": [os.path.exists(f"/proc/{pid}") for pid in command.get("pids", [])]}})
    elif mode == "fail":
        answer({"error": "asked to fail", "output": {"ignored": True}})
    elif mode == "crash":
        sys.stderr.write("stub worker: about to crash\n")
        raise RuntimeError("stub worker crashed on purpose")
    elif mode == "exit":
        answer({"error": None, "output": "fine"})
        sys.exit(command["code"])
    elif mode == "kill_self":
        os.kill(os.getpid(), signal.SIGKILL)
    elif mode == "garbage":
        sys.stdout.write("this is not JSON at all")
    elif mode == "silent":
        pass
    elif mode == "raw":
        sys.stdout.write(command["text"])
    elif mode == "sleep":
        if "log" in command:
            with open(command["log"], "a") as f:
                f.write(f"{command['tag']}\n")
        with open(command["pid_file"], "w") as f:
            f.write(str(os.getpid()))
        if "go_file" in command:
            while not os.path.exists(command["go_file"]):
                time.sleep(0.01)
        else:
            time.sleep(command["seconds"])
        answer({"error": None, "output": "woke up"})
    else:
        answer({"error": f"stub worker: unknown mode {mode!r}", "output": None})


if __name__ == "__main__":
    main()
