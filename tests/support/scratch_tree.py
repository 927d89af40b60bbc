"""Snapshots of a scratch folder, to show that a failed file operation changed nothing."""

import os
import stat


def snapshot(root):
    """Map each path under ``root`` to what it is: type, mode, and bytes or link target."""
    state = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(top, name)
            rel = os.path.relpath(full, root)
            info = os.lstat(full)
            mode = stat.S_IMODE(info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                state[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(info.st_mode):
                state[rel] = ("dir", mode)
            else:
                with open(full, "rb") as f:
                    state[rel] = ("file", mode, f.read())
    return state
