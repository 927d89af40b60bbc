"""The agent's tool base: a subclass must supply every member before it can be made."""

import abc
import asyncio
import inspect
import unittest

from corvane.tools.base import Tool

MEMBERS = ("name", "description", "parameters", "execute")


def make_tool_class(leave_out=()):
    namespace = {
        "name": property(lambda self: "echo"),
        "description": property(lambda self: "Says back what it is given."),
        "parameters": property(lambda self: {"type": "object", "properties": {}}),
    }

    async def execute(self, **kwargs):
        return repr(sorted(kwargs.items()))

    namespace["execute"] = execute
    for member in leave_out:
        del namespace[member]
    return type("EchoTool", (Tool,), namespace)


class TestToolBase(unittest.TestCase):
    def test_it_is_an_abstract_base(self):
        self.assertIs(type(Tool), abc.ABCMeta)
        self.assertEqual(Tool.__abstractmethods__, frozenset(MEMBERS))
        with self.assertRaises(TypeError):
            Tool()

    def test_a_subclass_missing_any_member_cannot_be_made(self):
        for member in MEMBERS:
            with self.subTest(missing=member):
                cls = make_tool_class(leave_out=[member])
                with self.assertRaisesRegex(TypeError, f"abstract method '?{member}'?"):
                    cls()

    def test_a_complete_subclass_works_without_calling_up(self):
        tool = make_tool_class()()
        self.assertEqual(tool.name, "echo")
        self.assertEqual(asyncio.run(tool.execute(b=2, a=1)), "[('a', 1), ('b', 2)]")
        self.assertEqual(tool.to_schema(), {
            "name": "echo", "description": "Says back what it is given.",
            "parameters": {"type": "object", "properties": {}}})

    def test_the_members_read_as_the_agent_expects(self):
        for member in ("name", "description", "parameters"):
            self.assertIsInstance(inspect.getattr_static(Tool, member), property)
        self.assertTrue(inspect.iscoroutinefunction(Tool.execute))
        self.assertEqual(list(inspect.signature(Tool.execute).parameters), ["self", "kwargs"])

    def test_the_base_has_no_initialiser_of_its_own(self):
        self.assertIs(Tool.__init__, object.__init__)


if __name__ == "__main__":
    unittest.main()
