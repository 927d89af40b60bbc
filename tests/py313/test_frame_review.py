"""The frame's member function objects on a 3.13 host, against the same
members written in Python: the attributes that host functions of this
version carry beyond those of 3.11."""

import functools
import unittest

from corvane.tools.file_forge import FileForgeTool
from file_forge_support import load_twin

TWIN = load_twin()["FileForgeTool"]
MEMBERS = ("__init__", "name", "description", "parameters", "execute")


def member(cls, name):
    f = cls.__dict__[name]
    return f.fget if isinstance(f, property) else f


class TypeParams(unittest.TestCase):
    def test_empty_tuple_as_for_host_functions(self):
        for name in MEMBERS:
            ours, twin = member(FileForgeTool, name), member(TWIN, name)
            with self.subTest(name):
                self.assertEqual(ours.__type_params__, twin.__type_params__)
                self.assertIs(type(ours.__type_params__), tuple)
                self.assertIn("__type_params__", dir(ours))

    def test_rebinding_as_for_host_functions(self):
        ours, twin = member(FileForgeTool, "description"), member(TWIN, "description")
        self.addCleanup(setattr, ours, "__type_params__", ())
        self.addCleanup(setattr, twin, "__type_params__", ())
        for value in ((1, 2), [1], None, "x"):
            with self.subTest(value=value):
                seen = []
                for f in (ours, twin):
                    try:
                        f.__type_params__ = value
                        seen.append(("set", f.__type_params__))
                    except TypeError as error:
                        seen.append((TypeError, str(error)))
                self.assertEqual(seen[0], seen[1])
        seen = []
        for f in (ours, twin):
            with self.assertRaises(TypeError) as caught:
                del f.__type_params__
            seen.append(str(caught.exception))
        self.assertEqual(seen[0], seen[1])

    def test_a_wrapper_copies_it(self):
        ours = member(FileForgeTool, "execute")
        wrapper = functools.wraps(ours)(lambda *a, **k: None)
        self.assertEqual(wrapper.__type_params__, ())
        self.assertIs(wrapper.__wrapped__, ours)


if __name__ == "__main__":
    unittest.main()
