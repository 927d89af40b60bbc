"""FileForgeTool.parameters: the JSON schema tree, compared whole, and built
anew on each access with nothing but its containers new."""

import gc
import json
import sys
import traceback
import unittest

from corvane.tools.file_forge import FileForgeTool
from file_forge_support import Manager, load_twin, raised

OPERATION_TEXT = "\n".join([
    "The file operation to perform:",
    "- read: Read file content (with optional line range)",
    "- write: Create or overwrite a file",
    "- append: Append content to a file",
    "- edit: Apply find/replace edits to a file",
    "- delete: Delete a file or directory",
    "- move: Move/rename a file",
    "- copy: Copy a file or directory",
    "- mkdir: Create directories",
    "- list: List directory contents",
    "- find: Find files by glob pattern",
    "- grep: Search file contents with regex",
    "- diff: Show diff between two files",
])

OPERATIONS = ["read", "write", "append", "edit", "delete", "move", "copy", "mkdir", "list",
              "find", "grep", "diff"]

# (property, type, description), in the schema's order; the two nested
# entries are filled in below.
PROPERTIES = [
    ("operation", "string", OPERATION_TEXT),
    ("path", "string", "File or directory path."),
    ("content", "string", "File content (for write/append operations)."),
    ("edits", "array", "List of find/replace edits (for 'edit' operation)."),
    ("start_line", "integer", "Start line number for read (1-indexed)."),
    ("end_line", "integer", "End line number for read."),
    ("src", "string", "Source path (for move/copy)."),
    ("dst", "string", "Destination path (for move/copy)."),
    ("pattern", "string", "Glob pattern (for find) or file filter (for list)."),
    ("regex", "string", "Regex pattern (for grep)."),
    ("recursive", "boolean", "Recursive listing (for list operation)."),
    ("file_pattern", "string", "File pattern filter for grep (e.g., '*.py')."),
    ("context_lines", "integer", "Context lines around grep matches."),
    ("file_a", "string", "First file path (for diff)."),
    ("file_b", "string", "Second file path (for diff)."),
]

EDIT = {
    "type": "object",
    "properties": {
        "find": {"type": "string", "description": "Text to find"},
        "replace": {"type": "string", "description": "Replacement text"},
        "all": {"type": "boolean", "description": "Replace all occurrences"},
    },
    "required": ["find", "replace"],
}


def expected_schema():
    props = {}
    for name, kind, about in PROPERTIES:
        if name == "operation":
            props[name] = {"type": kind, "enum": list(OPERATIONS), "description": about}
        elif name == "edits":
            props[name] = {"type": kind, "items": json.loads(json.dumps(EDIT)),
                           "description": about}
        else:
            props[name] = {"type": kind, "description": about}
    return {"type": "object", "properties": props, "required": ["operation"]}


def key_orders(tree, path=()):
    """Every dict's key order, by its path in the tree."""
    found = {}
    if isinstance(tree, dict):
        found[path] = list(tree)
        for key, value in tree.items():
            found.update(key_orders(value, path + (key,)))
    elif isinstance(tree, list):
        for i, value in enumerate(tree):
            found.update(key_orders(value, path + (i,)))
    return found


def walk(tree):
    """Every object of the tree, containers and leaves, depth first."""
    yield tree
    if isinstance(tree, dict):
        for key, value in tree.items():
            yield key
            yield from walk(value)
    elif isinstance(tree, list):
        for value in tree:
            yield from walk(value)


def blocks_held(make):
    """Memory blocks held by what make() returns."""
    make()
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        made = make()
        after = sys.getallocatedblocks()
    finally:
        gc.enable()
    del made
    return after - before


class SchemaTreeTest(unittest.TestCase):
    def setUp(self):
        self.tool = FileForgeTool(Manager())

    def test_the_whole_tree(self):
        schema = self.tool.parameters
        self.assertEqual(schema, expected_schema())
        # Equality ignores key order; the order is part of the interface.
        self.assertEqual(key_orders(schema), key_orders(expected_schema()))

    def test_only_plain_dicts_lists_and_strings(self):
        kinds = {type(o) for o in walk(self.tool.parameters)}
        self.assertEqual(kinds, {dict, list, str})

    def test_json_text_writes_keys_in_order(self):
        text = json.dumps(self.tool.parameters)
        self.assertEqual(text, json.dumps(expected_schema()))
        self.assertTrue(text.startswith('{"type": "object", "properties": {"operation": '
                                        '{"type": "string", "enum": ["read", '))
        self.assertTrue(text.endswith('"required": ["operation"]}'))
        self.assertLess(text.index('"items"'), text.index('"List of find/replace'))

    def test_operation_entry(self):
        operation = self.tool.parameters["properties"]["operation"]
        self.assertEqual(list(operation), ["type", "enum", "description"])
        self.assertEqual(len(operation["enum"]), 12)
        self.assertEqual(operation["enum"][-1], "diff")
        text = operation["description"]
        self.assertEqual(len(text), 465)
        self.assertEqual(len(text.split("\n")), 13)
        self.assertFalse(text.endswith("\n"))
        # Lines 2 to 13 follow the enum's order.
        self.assertEqual([line[2:].split(":")[0] for line in text.split("\n")[1:]], OPERATIONS)

    def test_types_and_required(self):
        schema = self.tool.parameters
        types = {name: entry["type"] for name, entry in schema["properties"].items()}
        self.assertEqual({n for n, t in types.items() if t == "integer"},
                         {"start_line", "end_line", "context_lines"})
        self.assertEqual({n for n, t in types.items() if t == "boolean"}, {"recursive"})
        self.assertEqual({n for n, t in types.items() if t == "array"}, {"edits"})
        self.assertEqual(len([t for t in types.values() if t == "string"]), 10)
        self.assertEqual(schema["required"], ["operation"])
        edit = schema["properties"]["edits"]["items"]
        self.assertEqual(edit["required"], ["find", "replace"])
        self.assertEqual(edit["properties"]["all"]["type"], "boolean")


class BuiltAnewTest(unittest.TestCase):
    def setUp(self):
        self.tool = FileForgeTool(Manager())

    def containers(self, tree):
        return [o for o in walk(tree) if isinstance(o, (dict, list))]

    def test_exactly_22_dicts_and_3_lists(self):
        found = self.containers(self.tool.parameters)
        self.assertEqual(len({id(o) for o in found}), len(found))  # none repeated in the tree
        self.assertEqual(sum(type(o) is dict for o in found), 22)
        self.assertEqual(sum(type(o) is list for o in found), 3)

    def test_nothing_shared_between_accesses(self):
        first = self.tool.parameters
        second = self.tool.parameters
        self.assertEqual(first, second)
        self.assertIsNot(first, second)
        first_ids = {id(o) for o in self.containers(first)}
        self.assertFalse(first_ids & {id(o) for o in self.containers(second)})

    def test_every_text_is_shared_between_accesses(self):
        # Built from the module's constants: the strings are the same objects
        # every time, so an access allocates no string.
        first = [o for o in walk(self.tool.parameters) if isinstance(o, str)]
        second = [o for o in walk(FileForgeTool(Manager()).parameters) if isinstance(o, str)]
        self.assertEqual(len(first), len(second))
        for a, b in zip(first, second):
            self.assertIs(a, b)

    @unittest.skipUnless(sys.getallocatedblocks() > 0, "no block counts without pymalloc")
    def test_holds_no_more_memory_than_the_same_literal_in_python(self):
        # The twin's literal builds the same containers around strings that
        # are constants of its code: an access of ours that made a string
        # would hold more blocks.
        twin = load_twin()["FileForgeTool"](None)
        self.assertEqual(blocks_held(lambda: self.tool.parameters),
                         blocks_held(lambda: twin.parameters))

    def test_changes_to_one_result_do_not_reach_the_next(self):
        first = self.tool.parameters
        first["extra"] = 1
        first["required"].append("path")
        first["properties"]["edits"]["items"]["required"].append("all")
        first["properties"]["operation"]["enum"].clear()
        first["properties"]["path"]["type"] = "integer"
        del first["properties"]["file_b"]
        self.assertEqual(self.tool.parameters, expected_schema())

    def test_independent_of_the_instance(self):
        bare = object.__new__(FileForgeTool)
        other = FileForgeTool(Manager())
        other._manager = None
        for tool in (bare, other):
            self.assertEqual(tool.parameters, expected_schema())

    def test_direct_call_of_the_getter_with_extra_arguments(self):
        getter = FileForgeTool.parameters.fget
        cases = [
            ((self.tool, 1), {}, "parameters() takes exactly 1 positional argument (2 given)"),
            ((), {}, "parameters() takes exactly 1 positional argument (0 given)"),
            ((self.tool,), {"x": 1}, "parameters() got an unexpected keyword argument 'x'"),
            ((self.tool,), {"self": 1},
             "parameters() got multiple values for keyword argument 'self'"),
        ]
        for args, kwargs, text in cases:
            with self.subTest(text):
                exc = raised(getter, *args, **kwargs)
                self.assertIs(type(exc), TypeError)
                self.assertEqual(str(exc), text)
                last = traceback.extract_tb(exc.__traceback__)[-1]
                self.assertEqual((last.name, last.filename, last.lineno),
                                 ("corvane.tools.file_forge.FileForgeTool.parameters",
                                  "corvane/tools/file_forge", 42))
        self.assertEqual(getter(self.tool), expected_schema())
        self.assertEqual(getter(self=self.tool), expected_schema())


if __name__ == "__main__":
    unittest.main()
