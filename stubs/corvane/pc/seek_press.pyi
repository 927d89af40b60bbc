"""Seek press: find UI elements by text, image or colour and click them.

The mouse and screen services are whatever the agent passes; the protocols
below are what the methods call on them (each call's awaited value is what
the method reads). The keyboard (corvane.pc.keyboard.KeyboardController) and
PyAutoGUI are imported by type_into and click_image when they run.
"""

import logging
from collections.abc import Awaitable, Mapping
from typing import Any, Protocol

logger: logging.Logger
__test__: dict[str, Any]  # doctest's hook, always empty

# corvane.pc.screen.ScreenRegion, or whatever region the screen service
# takes: passed on to it unchanged.
_Region = Any

class _MouseService(Protocol):
    # The awaited values are stored unchanged under "click".
    def click(self, x: Any, y: Any, /, *, button: str) -> Awaitable[Any]: ...
    def double_click(self, x: Any, y: Any, /) -> Awaitable[Any]: ...

class _ScreenService(Protocol):
    # A mapping whose "found" and "matches" are tested for truth; the first
    # of "matches" is a mapping with "x", "y" (and, for text, "width" and
    # "height") in screen pixels.
    def find_text(self, target: str, /, *, region: _Region) -> Awaitable[Mapping[str, Any]]: ...
    def find_color(
        self, hex_color: str, /, *, tolerance: int, region: _Region, max_results: int
    ) -> Awaitable[Mapping[str, Any]]: ...

class SeekPress:
    """Find-and-click: locate UI elements by text or image, then click them."""

    _mouse: _MouseService
    _screen: _ScreenService
    def __init__(self, mouse: _MouseService, screen: _ScreenService) -> None: ...
    async def click_text(
        self,
        target: str,
        button: str = "left",
        double: bool = False,
        region: _Region | None = None,
        timeout: float = 5.0,
        retry_interval: float = 1.0,
    ) -> dict[str, Any]: ...
    async def click_near_text(
        self,
        target: str,
        offset_x: int = 0,
        offset_y: int = 0,
        button: str = "left",
        region: _Region | None = None,
    ) -> dict[str, Any]: ...
    async def click_color(
        self,
        hex_color: str,
        tolerance: int = 20,
        button: str = "left",
        region: _Region | None = None,
    ) -> dict[str, Any]: ...
    async def click_image(
        self, image_path: str, button: str = "left", confidence: float = 0.8
    ) -> dict[str, Any]: ...
    async def type_into(
        self,
        label_text: str,
        value: str,
        offset_x: int = 200,
        offset_y: int = 0,
        clear_first: bool = True,
        region: _Region | None = None,
    ) -> dict[str, Any]: ...
