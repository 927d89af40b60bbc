"""The frame's own paths, run repeatedly under the debug interpreter: the
delegation of send/throw/close to every kind of awaited object (directly
and through a native awaiter), the misuse errors, the finaliser, the
iterator of __await__, cycles through a waiting call, the function
objects' attributes and the binding errors.  No reference or block may be
kept per run.

Every run makes its exceptions afresh: an exception object thrown again
and again grows its traceback, which would count as a leak."""

import gc
import unittest
import warnings

from fakes import (ClosingIterator, Gate, IteratorAwaitable, NativeGate, PlainIterator, Ready,
                   Services, Unraisable, found, in_turn, outcome, run_native, seek_press)
from leakcheck import LeakCheckMixin

SeekPress = seek_press()
BATCH = 10

AWAITED = {
    "generator": lambda: {"find_text": lambda: Gate("a", "b", result=found())},
    "generator that takes the throw": lambda: {
        "find_text": lambda: Gate("a", "b", result=found(), swallow=True, swallowed=found())},
    "native coroutine": lambda: {"find_text": lambda: NativeGate("a", "b", result=found())},
    "iterator without throw and close": lambda: {
        "find_text": lambda: IteratorAwaitable(PlainIterator("a", "b", result=found()))},
    "iterator whose close raises": lambda: {"find_text": lambda: IteratorAwaitable(
        ClosingIterator("a", "b", result=found(), close_error=KeyError("close")))},
    "iterator that takes the throw": lambda: {"find_text": lambda: IteratorAwaitable(
        ClosingIterator("a", "b", result=found(), swallow=True, thrown_result=found()))},
    "frame coroutine": None,  # filled per instance: see answers()
}

ACTIONS = {
    "send to the end": [lambda c: c.send(None), lambda c: c.send(5), lambda c: c.send(None)],
    "throw an instance": [lambda c: c.send(None), lambda c: c.throw(KeyError("k")), lambda c: c.send(None)],
    "throw type and value": [lambda c: c.send(None), lambda c: c.throw(KeyError, KeyError("v"))],
    "throw a bad value": [lambda c: c.send(None), lambda c: c.throw(KeyError("k"), 1)],
    "throw GeneratorExit": [lambda c: c.send(None), lambda c: c.throw(GeneratorExit)],
    "throw StopIteration": [lambda c: c.send(None), lambda c: c.throw(StopIteration(3))],
    "close while waiting": [lambda c: c.send(None), lambda c: c.close(), lambda c: c.send(None)],
    "throw before the start": [lambda c: c.throw(ValueError("early"))],
    "non-None first": [lambda c: c.send(1), lambda c: c.close()],
}


def answers(kind, holder):
    if kind != "frame coroutine":
        return AWAITED[kind]()
    return {"find_text": in_turn(lambda: Ready(found()), lambda: Gate("a", "b", result=found())),
            "click": in_turn(lambda: holder[0].click_text("inner"), lambda: Ready("clicked"))}


def scenario(kind, steps, through_native):
    def run():
        for _ in range(BATCH):
            holder = []
            services = Services(**answers(kind, holder))
            sp = SeekPress(services, services)
            holder.append(sp)
            coro = sp.click_text("OK")
            driven = run_native(coro) if through_native else coro
            for step in steps:
                outcome(lambda: step(driven))
            driven.close()
            coro.close()
    return run


class FrameLeaks(LeakCheckMixin, unittest.TestCase):
    def test_delegation(self):
        for through_native in (False, True):
            for kind in AWAITED:
                for action, steps in ACTIONS.items():
                    with self.subTest(kind, action=action, through_native=through_native):
                        self.assertNoLeak(scenario(kind, steps, through_native))

    def test_misuse(self):
        def running():
            holder = []

            def again():
                return Ready(outcome(lambda: holder[0].send(None)))
            services = Services(click=again)
            holder.append(SeekPress(services, services).click_text("OK"))
            outcome(lambda: holder[0].send(None))

        def reused():
            services = Services()
            coro = SeekPress(services, services).click_text("OK")
            outcome(lambda: coro.send(None))
            outcome(lambda: coro.send(None))
            outcome(lambda: run_native(coro).send(None))

        def awaited_twice():
            services = Services(find_text=lambda: Gate("a", result=found()))
            coro = SeekPress(services, services).click_text("OK")
            coro.send(None)
            outcome(lambda: run_native(coro).send(None))
            other = SeekPress(Services(find_text=lambda: coro), None)
            other._screen = other._mouse
            outcome(lambda: other.click_text("X").send(None))
            coro.close()

        def stop_iteration():
            def raises():
                raise StopIteration(1)
            services = Services(find_text=raises)
            outcome(lambda: SeekPress(services, services).click_text("OK").send(None))

        def bad_awaitables():
            for make in (object, lambda: 5, lambda: AwaitsList()):
                services = Services(find_text=make)
                outcome(lambda: SeekPress(services, services).click_text("OK").send(None))

        for case in (running, reused, awaited_twice, stop_iteration, bad_awaitables):
            with self.subTest(case.__name__):
                self.assertNoLeak(lambda: [case() for _ in range(BATCH)])

    def test_finaliser(self):
        def dropped(kind, started):
            def run():
                with warnings.catch_warnings(), Unraisable():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    for _ in range(BATCH):
                        services = Services(**answers(kind, [None]))
                        coro = SeekPress(services, services).click_text("OK")
                        if started:
                            coro.send(None)
                        del coro
            return run

        for kind in ("generator", "iterator whose close raises", "native coroutine"):
            for started in (False, True):
                with self.subTest(kind, started=started):
                    self.assertNoLeak(dropped(kind, started))
        with self.subTest("the warning raised as an error"):
            def as_error():
                with warnings.catch_warnings(), Unraisable():
                    warnings.simplefilter("error", RuntimeWarning)
                    for _ in range(BATCH):
                        SeekPress(Services(), None).click_text("OK")
            self.assertNoLeak(as_error)

    def test_await_iterator(self):
        operations = {
            "next to the end": [next, next, next],
            "send": [next, lambda w: w.send(3), next],
            "throw": [next, lambda w: w.throw(KeyError("x"))],
            "close": [next, lambda w: w.close(), next],
            "instantiate its type": [lambda w: type(w)()],
        }
        for name, ops in operations.items():
            with self.subTest(name):
                def run():
                    for _ in range(BATCH):
                        services = Services(find_text=lambda: Gate("a", result=found()))
                        coro = SeekPress(services, services).click_text("OK")
                        wrapper = coro.__await__()
                        for op in ops:
                            outcome(lambda: op(wrapper))
                        coro.close()
                self.assertNoLeak(run)

    def test_cycles_through_a_waiting_call(self):
        class Keeping(SeekPress):
            pass

        def run():
            for _ in range(BATCH):
                services = Services(find_text=lambda: Gate("a", result=found()))
                sp = Keeping(services, services)
                sp.pending = sp.click_text("OK")
                sp.pending.send(None)
            gc.collect()
        self.assertNoLeak(run)

    def test_function_attributes_and_binding_errors(self):
        sp = SeekPress(None, None)

        def reads():
            for name in ("__init__", "click_text", "type_into"):
                f = getattr(SeekPress, name)
                for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__",
                                  "__kwdefaults__", "__annotations__", "__code__", "__globals__",
                                  "__builtins__", "__closure__", "__dict__", "_is_coroutine"):
                    getattr(f, attribute)
                repr(f), f.__reduce__(), getattr(sp, name)

        def errors():
            for call in (lambda: sp.click_text(), lambda: sp.click_text(*"abcdefg"),
                         lambda: sp.click_text("OK", nope=1), lambda: sp.click_text("OK", target="x"),
                         lambda: sp.click_text("OK", **{f"k{i}": i for i in range(40)}),
                         lambda: sp.click_text(None), lambda: sp.click_near_text("L", offset_x="x"),
                         lambda: sp.click_near_text("L", offset_x=float("inf")),
                         lambda: sp.click_image("a", confidence="x"), lambda: SeekPress(1)):
                outcome(call)

        for case in (reads, errors):
            with self.subTest(case.__name__):
                self.assertNoLeak(lambda: [case() for _ in range(BATCH)])


class AwaitsList:
    def __await__(self):
        return [1]


if __name__ == "__main__":
    unittest.main()
