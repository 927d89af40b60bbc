"""Runs agent tasks in isolated, short-lived worker processes.

Each task gets a fresh process of its worker type: the interpreter running the
agent, started without a shell as ``python -P -m <worker module>``.  The command
goes to the worker as one JSON document on stdin; the worker writes one JSON
answer, ``{"error": null | text, "output": ...}``, on stdout and exits 0.
Anything else (a crash, a non-zero exit, a stray answer, a timeout) becomes an
error result with a readable text, so that the caller only ever has to look at
``result.error``.
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import math
import os
import signal
import sys
from typing import Any

# Worker type -> module run with ``-m``.  Tests add their own entries.
WORKER_MODULES: dict[str, str] = {
    "file_edit": "corvane.workers.file_edit",
}

# How much of a failing worker's stderr goes into the error text.
STDERR_TAIL_CHARS = 2000


@dataclasses.dataclass
class SubprocessTask:
    """One unit of work: which worker, what to tell it, how long it may take.

    ``timeout`` is in seconds; None means no limit.
    """

    worker_type: str
    command: Any
    timeout: float | None = 30.0


@dataclasses.dataclass
class SubprocessResult:
    """What a worker run came to: ``error`` is None on success, else a text."""

    error: str | None
    output: Any = None
    returncode: int | None = None


class SubprocessManager:
    """Starts one worker process per task and collects its answer."""

    async def spawn(self, task: SubprocessTask) -> SubprocessResult:
        worker_type = task.worker_type
        module = (
            WORKER_MODULES.get(worker_type) if isinstance(worker_type, str) else None
        )
        if module is None:
            known = ", ".join(sorted(WORKER_MODULES))
            return SubprocessResult(
                error=f"Unknown worker type {worker_type!r} (known: {known})"
            )
        label = f"Worker '{worker_type}'"

        timeout = task.timeout
        if timeout is not None and (
            isinstance(timeout, bool)
            or not isinstance(timeout, (int, float))
            or math.isnan(timeout)
            or timeout <= 0
        ):
            return SubprocessResult(
                error=f"{label}: timeout must be a positive number of seconds "
                f"or None, not {timeout!r}"
            )

        try:
            # NaN and infinities are not JSON; a worker in another language
            # would choke on them, so they are refused here.
            payload = json.dumps(task.command, allow_nan=False).encode("utf-8")
        except (TypeError, ValueError, RecursionError) as exc:
            return SubprocessResult(
                error=f"{label}: the command cannot be sent as JSON: {exc}"
            )

        if not sys.executable:
            return SubprocessResult(
                error=f"{label} cannot be started: the interpreter's path "
                "(sys.executable) is unknown"
            )
        try:
            # -P keeps the working directory off the child's sys.path: the
            # agent works in arbitrary folders, and a json.py lying there must
            # not shadow the worker's own imports.
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-P", "-m", module,
                stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE,
                env=_child_environment(),
            )
        except OSError as exc:
            return SubprocessResult(error=f"{label} cannot be started: {exc}")

        try:
            stdout, stderr = await asyncio.wait_for(proc.communicate(payload), timeout)
        except TimeoutError:
            await _kill(proc)
            return SubprocessResult(
                error=f"{label} timed out after {timeout:g}s and was killed",
                returncode=proc.returncode,
            )
        except BaseException:
            # Cancelled by the caller (or worse): leave no orphan behind.
            await _kill(proc)
            raise

        return _interpret(label, proc.returncode, stdout, stderr)


def _child_environment() -> dict[str, str]:
    """The agent's environment, with its import path handed down.

    The parent may have found ``corvane`` through a path it added itself, so
    its sys.path, not its PYTHONPATH, decides what the worker can import.  The
    empty entry (the current directory) is left out for the reason given at -P.
    """
    env = dict(os.environ)
    entries = [os.path.abspath(p) for p in sys.path if isinstance(p, str) and p]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(entries))
    return env


async def _kill(proc: asyncio.subprocess.Process) -> None:
    if proc.returncode is None:
        try:
            proc.kill()
        except ProcessLookupError:
            pass
    await proc.wait()


def _interpret(label: str, returncode: int, stdout: bytes, stderr: bytes) -> SubprocessResult:
    if returncode != 0:
        if returncode < 0:
            try:
                how = f"was killed by signal {signal.Signals(-returncode).name}"
            except ValueError:
                how = f"was killed by signal {-returncode}"
        else:
            how = f"exited with code {returncode}"
        return SubprocessResult(
            error=f"{label} {how}{_stderr_tail(stderr)}", returncode=returncode
        )

    text = stdout.decode("utf-8", errors="replace").strip()
    try:
        answer = json.loads(text)
    except ValueError:
        answer = None
    if (
        not isinstance(answer, dict)
        or "error" not in answer
        or "output" not in answer
        or not (answer["error"] is None or isinstance(answer["error"], str))
    ):
        shown = text if len(text) <= 200 else text[:200] + "..."
        return SubprocessResult(
            error=f"{label} did not answer with the expected JSON object "
            f"{{\"error\": ..., \"output\": ...}}; it wrote {shown!r}"
            f"{_stderr_tail(stderr)}",
            returncode=returncode,
        )
    # An empty error text would read as success to a caller that tests truth.
    error = answer["error"]
    if error == "":
        error = f"{label} reported an error without a text"
    return SubprocessResult(error=error, output=answer["output"], returncode=returncode)


def _stderr_tail(stderr: bytes) -> str:
    text = stderr.decode("utf-8", errors="replace").strip()
    if not text:
        return ""
    if len(text) > STDERR_TAIL_CHARS:
        text = "..." + text[-STDERR_TAIL_CHARS:]
    return f"; stderr: {text}"
