"""The base every agent tool derives from.

A tool names itself, describes itself to the model, publishes the JSON schema of
its keyword arguments, and performs its action when its ``execute`` coroutine is
awaited.  The base holds no state and has no initialiser of its own, so a
subclass (a native one included) never has to call up to it.
"""

from __future__ import annotations

import abc
from typing import Any


class Tool(abc.ABC):
    """Abstract agent tool: a subclass that leaves out any member cannot be made."""

    @property
    @abc.abstractmethod
    def name(self) -> str:
        """The name the model calls the tool by."""

    @property
    @abc.abstractmethod
    def description(self) -> str:
        """What the tool does, in words for the model."""

    @property
    @abc.abstractmethod
    def parameters(self) -> dict[str, Any]:
        """JSON schema of the keyword arguments that ``execute`` accepts."""

    @abc.abstractmethod
    async def execute(self, **kwargs: Any) -> str:
        """Perform the action and return one text for the model."""

    def to_schema(self) -> dict[str, Any]:
        """The tool as the agent advertises it to the model."""
        return {
            "name": self.name,
            "description": self.description,
            "parameters": self.parameters,
        }
