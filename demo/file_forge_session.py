"""A short scripted FileForgeTool session on a scratch folder.

Makes a temporary folder, works in it through the compiled
corvane.tools.file_forge (every operation once, each one a real "file_edit"
worker process started by the subprocess manager), and prints each call and
the text it returned.  The folder is removed at the end.
"""

import asyncio
import os
import shutil
import tempfile

from corvane.tools.file_forge import FileForgeTool

CALLS = [
    dict(operation="write", path="notes/a.txt", content="one\ntwo\nthree\n"),
    dict(operation="read", path="notes/a.txt"),
    dict(operation="append", path="notes/a.txt", content="four\n"),
    dict(operation="mkdir", path="notes/old"),
    dict(operation="copy", src="notes/a.txt", dst="notes/b.txt"),
    dict(operation="move", src="notes/b.txt", dst="notes/old/b.txt"),
    dict(operation="edit", path="notes/a.txt", edits=[{"find": "two", "replace": "2"}]),
    dict(operation="list", path="notes", recursive=True),
    dict(operation="find", path="notes", pattern="**/*.txt"),
    dict(operation="grep", path="notes", regex="^t", context_lines=1),
    dict(operation="diff", file_a="notes/old/b.txt", file_b="notes/a.txt"),
    dict(operation="delete", path="notes/old"),
    dict(operation="read", path="notes/old/b.txt"),
]


def shown(call):
    return ", ".join(f"{key}={value!r}" for key, value in call.items())


async def main():
    tool = FileForgeTool()
    print(f"tool {tool.name!r}: {tool.description}")
    print(f"parameters: {len(tool.parameters['properties'])} properties, "
          f"required {tool.parameters['required']}")
    for call in CALLS:
        print(f"\n>>> await tool.execute({shown(call)})")
        print(await tool.execute(**call))


if __name__ == "__main__":
    folder = tempfile.mkdtemp(prefix="file_forge_session_")
    here = os.getcwd()
    os.chdir(folder)  # the worker works relative to the agent's folder
    try:
        print(f"scratch folder: {folder}")
        asyncio.run(main())
    finally:
        os.chdir(here)
        shutil.rmtree(folder, ignore_errors=True)
