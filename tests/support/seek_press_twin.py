"""SeekPress.click_text written as a plain `async def`, step for step, so a
scenario can be run against the compiled method and this twin on the same
fakes and the two compared: result, exception type and text, and every
call made on the services, the clock and the sleep.

Only the awaited body is here; the checks at the call are the compiled
method's own and are tested against their texts.  `asyncio` is a module
global, as in seek_press, so a test patches both the same way.
"""

import asyncio


async def click_text(self, target, button="left", double=False, region=None, timeout=5.0,
                     retry_interval=1.0):
    import time
    start = time.time()
    attempts = 0
    while time.time() - start < timeout:
        attempts += 1
        result = await self._screen.find_text(target, region=region)
        if result.get("found") and result.get("matches"):
            match = result["matches"][0]
            cx = match.get("x", 0) + match.get("width", 0) // 2
            cy = match.get("y", 0) + match.get("height", 0) // 2
            if double:
                click_result = await self._mouse.double_click(cx, cy)
            else:
                click_result = await self._mouse.click(cx, cy, button=button)
            return {
                "success": True,
                "target": target,
                "clicked_at": (cx, cy),
                "match": match,
                "attempts": attempts,
                "click": click_result,
            }
        if time.time() - start + retry_interval < timeout:
            await asyncio.sleep(retry_interval)
    return {
        "success": False,
        "target": target,
        "error": f"Text '{target}' not found on screen after {attempts} attempts",
        "attempts": attempts,
    }
