"""File Forge Tool: file creation and editing through a file_edit worker.

The subprocess manager is whatever the agent passes (or a new
corvane.core.subprocess_manager.SubprocessManager() when none is); the
protocol below is what execute calls on it.
"""

from collections.abc import Awaitable
from typing import Any, Protocol

from corvane.tools.base import Tool

__test__: dict[str, Any]  # doctest's hook, always empty

class _SpawnResult(Protocol):
    # error is tested for truth; output is read only when error is false.
    @property
    def error(self) -> Any: ...
    @property
    def output(self) -> Any: ...

class _SubprocessManager(Protocol):
    # task: SubprocessTask(worker_type="file_edit", command=..., timeout=30.0)
    def spawn(self, task: Any, /) -> Awaitable[_SpawnResult]: ...

class FileForgeTool(Tool):
    """Create, read, and edit files with surgical precision."""

    _manager: _SubprocessManager
    def __init__(self, subprocess_manager: _SubprocessManager | None = None) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def parameters(self) -> dict[str, Any]: ...
    async def execute(self, **kwargs: Any) -> str: ...
