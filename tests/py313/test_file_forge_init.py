"""FileForgeTool(subprocess_manager=None): the truth test of the given
manager, the default manager made at each construction, and failures."""

import unittest

import corvane.tools.base as base
import corvane.tools.file_forge as file_forge
from corvane.tools.file_forge import FileForgeTool
from file_forge_support import entries, patched, raised


class Counted:
    """Stands in for SubprocessManager: counts its constructions."""

    made = []

    def __init__(self, *args, **kwargs):
        Counted.made.append((self, args, kwargs))


class Falsy:
    """A manager whose truth test says false through __len__."""

    def __len__(self):
        return 0

    def spawn(self, task):
        raise AssertionError("never used")


class TruthCounting:
    def __init__(self, answer):
        self.answer = answer
        self.asked = 0

    def __bool__(self):
        self.asked += 1
        return self.answer


class UntestableTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class ConstructorTest(unittest.TestCase):
    def setUp(self):
        Counted.made.clear()
        self.enterContext(patched(file_forge, "SubprocessManager", Counted))

    def test_no_true_manager_makes_a_new_one_each_time(self):
        for args, kwargs in [((), {}), ((None,), {}), ((), {"subprocess_manager": None})]:
            with self.subTest(args=args, kwargs=kwargs):
                Counted.made.clear()
                first = FileForgeTool(*args, **kwargs)
                second = FileForgeTool(*args, **kwargs)
                self.assertEqual(len(Counted.made), 2)
                self.assertEqual([(a, k) for _, a, k in Counted.made], [((), {}), ((), {})])
                self.assertIs(first._manager, Counted.made[0][0])
                self.assertIs(second._manager, Counted.made[1][0])
                self.assertIsNot(first._manager, second._manager)

    def test_false_objects_are_replaced(self):
        for given in [False, 0, 0.0, "", [], {}, Falsy(), TruthCounting(False)]:
            with self.subTest(given=given):
                Counted.made.clear()
                tool = FileForgeTool(given)
                self.assertEqual(len(Counted.made), 1)
                self.assertIs(type(tool._manager), Counted)

    def test_true_objects_are_kept_whatever_their_type(self):
        for given in [True, 1, "manager", [0], object(), TruthCounting(True), Counted]:
            with self.subTest(given=given):
                Counted.made.clear()
                tool = FileForgeTool(subprocess_manager=given)
                self.assertIs(tool._manager, given)
                self.assertEqual(Counted.made, [])

    def test_truth_is_asked_once(self):
        given = TruthCounting(True)
        FileForgeTool(given)
        self.assertEqual(given.asked, 1)

    def test_rebinding_the_class_in_the_module_changes_later_tools_only(self):
        earlier = FileForgeTool()

        class Other:
            pass

        with patched(file_forge, "SubprocessManager", Other):
            later = FileForgeTool()
        self.assertIs(type(earlier._manager), Counted)
        self.assertIs(type(later._manager), Other)

    def test_the_real_default_manager(self):
        from corvane.core.subprocess_manager import SubprocessManager

        with patched(file_forge, "SubprocessManager", SubprocessManager):
            tool = FileForgeTool()
        self.assertIs(type(tool._manager), SubprocessManager)

    def test_only_manager_is_set_and_init_returns_none(self):
        tool = object.__new__(FileForgeTool)
        self.assertIsNone(FileForgeTool.__init__(tool, Falsy()))
        self.assertEqual(list(vars(tool)), ["_manager"])

    def test_setattr_of_the_class_takes_part(self):
        seen = []

        class Watched(FileForgeTool):
            def __setattr__(self, name, value):
                seen.append((name, value))
                super().__setattr__(name, value)

        manager = object()
        tool = Watched(manager)
        self.assertEqual(seen, [("_manager", manager)])
        self.assertIs(tool._manager, manager)

    def test_the_base_initialiser_does_not_run(self):
        called = []
        with _temporary_attribute(base.Tool, "__init__", lambda self, *a, **k: called.append(self)):
            FileForgeTool(object())
            FileForgeTool()
        self.assertEqual(called, [])


class _temporary_attribute:
    def __init__(self, owner, name, value):
        self.owner, self.name, self.value = owner, name, value

    def __enter__(self):
        self.had = self.name in vars(self.owner)
        self.old = vars(self.owner).get(self.name)
        setattr(self.owner, self.name, self.value)

    def __exit__(self, *exc):
        if self.had:
            setattr(self.owner, self.name, self.old)
        else:
            delattr(self.owner, self.name)


class ConstructorFailureTest(unittest.TestCase):
    """A failing step propagates unchanged, named as the constructor at its
    one statement, and leaves no _manager behind."""

    def check_fails(self, kind, text, *args, inner=()):
        """`inner`: the names of the Python frames that raised, inside ours."""
        tool = object.__new__(FileForgeTool)
        exc = raised(FileForgeTool.__init__, tool, *args)
        self.assertIs(type(exc), kind)
        self.assertEqual(str(exc), text)
        found = entries(exc)
        self.assertEqual(found[len(found) - 1 - len(inner)],
                         ("corvane.tools.file_forge.FileForgeTool.__init__",
                          "corvane/tools/file_forge", 28))
        self.assertEqual([e[0] for e in found[len(found) - len(inner):]], list(inner))
        self.assertNotIn("_manager", vars(tool))

    def test_truth_test_raises(self):
        self.check_fails(ZeroDivisionError, "no truth here", UntestableTruth(), inner=["__bool__"])

    def test_manager_class_missing(self):
        with patched(file_forge, "SubprocessManager", None, delete=True):
            self.check_fails(NameError, "name 'SubprocessManager' is not defined")

    def test_manager_class_in_the_builtins_serves(self):
        import builtins

        with patched(file_forge, "SubprocessManager", None, delete=True), \
                patched(builtins, "SubprocessManager", Counted):
            tool = FileForgeTool()
        self.assertIs(type(tool._manager), Counted)

    def test_manager_class_raises(self):
        def refuse():
            raise OSError("no manager today")

        with patched(file_forge, "SubprocessManager", refuse):
            self.check_fails(OSError, "no manager today", inner=["refuse"])

    def test_assignment_refused(self):
        class Frozen(FileForgeTool):
            def __setattr__(self, name, value):
                raise AttributeError(f"frozen: {name}")

        exc = raised(Frozen, object())
        self.assertIs(type(exc), AttributeError)
        self.assertEqual(str(exc), "frozen: _manager")
        names = [e[0] for e in entries(exc)]
        self.assertEqual(names[-2:], ["corvane.tools.file_forge.FileForgeTool.__init__",
                                      "__setattr__"])


if __name__ == "__main__":
    unittest.main()
