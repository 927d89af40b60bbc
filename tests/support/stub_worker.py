"""A worker for the subprocess manager's tests: behaves as its command's "mode" says.

Modes: "echo" (answers with the command, its pid, cwd and sys.path), "fail"
(answers with an error), "crash" (raises), "exit" (answers, then exits with
"code"), "kill_self" (SIGKILLs itself), "garbage", "silent", "raw" (writes
"text" as is), "sleep" (writes its pid to "pid_file", then sleeps "seconds").
"""

import json
import os
import signal
import sys
import time


def answer(obj):
    sys.stdout.write(json.dumps(obj))
    sys.stdout.flush()


def main():
    command = json.loads(sys.stdin.buffer.read())
    mode = command.get("mode")
    if mode == "echo":
        answer({"error": None, "output": {"command": command, "pid": os.getpid(),
                                          "cwd": os.getcwd(), "sys_path": sys.path}})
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
        with open(command["pid_file"], "w") as f:
            f.write(str(os.getpid()))
        time.sleep(command["seconds"])
        answer({"error": None, "output": "woke up"})
    else:
        answer({"error": f"stub worker: unknown mode {mode!r}", "output": None})


if __name__ == "__main__":
    main()
