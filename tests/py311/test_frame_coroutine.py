"""The coroutine objects of the frame, side by side with the host's own.

Each scenario drives SeekPress.click_text("OK") of the compiled module and
of its plain `async def` twin over fake services with the same answers, and
compares what each step gives (value, or exception type and text), what the
awaited objects saw, and the warnings.  Where the frame's text differs from
the host's on purpose, the expected text is written out.
"""

import asyncio
import collections.abc
import gc
import inspect
import pickle
import sys
import traceback
import types
import unittest
import warnings
import weakref

from fakes import (ClosingIterator, Gate, IteratorAwaitable, NativeGate, PlainIterator,
                   PlainSeekPress, Raise, Ready, Services, Unraisable, found, in_turn, outcome,
                   pair, run_native, seek_press)

SeekPress = seek_press()
FILE = "corvane/pc/seek_press"


# The one text where the frame differs from the host on purpose.
HOST_STOP = (RuntimeError, "coroutine raised StopIteration")
OUR_STOP = (RuntimeError, "generator raised StopIteration")


def _traceback():
    try:
        raise LookupError("for its traceback")
    except LookupError as error:
        return error.__traceback__


TRACEBACK = _traceback()


def normal(log):
    """An awaited object's log with exceptions as (type, text)."""
    if log is None:
        return None
    return [(entry[0], type(entry[1]), str(entry[1])) if entry[0] == "throw" else entry
            for entry in log]


def as_ours(result):
    """The host's outcome with the frame's StopIteration text."""
    return OUR_STOP if result == HOST_STOP else result


def entries(exc):
    """(file, name, line) of each traceback entry of `exc`."""
    return [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


RUNNING = []  # the instance whose scenario runs, for answers that need it


def scenario(steps, answers, through_native=False, **arguments):
    """Runs `steps` (callables of the driven object) against ours and the
    twin; returns the two reports: each step's outcome, the logs of the
    awaitables the services handed out, and the warnings.  `answers` is
    the Services' answers, or a function that makes them afresh per side."""
    reports = []
    for cls in (SeekPress, PlainSeekPress):
        services = Services(**(answers() if callable(answers) else answers))
        sp = cls(services, services)
        RUNNING[:] = [sp]
        coro = sp.click_text("OK", **arguments)
        driven = run_native(coro) if through_native else coro
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results = [as_ours(result) for result in drive(driven, steps)]
            if through_native:
                driven.close()
            coro.close()
        logs = [normal(log) for log in sp._mouse.logs()]
        reports.append((results, logs, [(w.category, str(w.message)) for w in caught]))
    return reports


def frame_coroutine(**gate):
    """Answers under which the method awaits a coroutine of its own kind
    (ours one of ours, the twin a native one) that waits on a Gate."""
    def answers():
        return {"find_text": in_turn(lambda: Ready(found()), lambda: Gate("a", "b", result=found(), **gate)),
                "click": in_turn(lambda: RUNNING[0].click_text("inner"), lambda: Ready("clicked"))}
    return answers


def drive(coro, steps):
    """The outcomes of the steps, each a callable of `coro`."""
    return [outcome(lambda: step(coro)) for step in steps]


def raised_at_last_step(answers, steps, expected):
    """[ours, twin]: what each click_text coroutine raises (an `expected`)
    at the last of `steps`, the earlier ones run first."""
    caught = []
    for sp in pair(**answers):
        coro = sp.click_text("OK")
        for step in steps[:-1]:
            step(coro)
        try:
            steps[-1](coro)
        except expected as error:
            caught.append(error)
    return caught


def send(value=None):
    return lambda c: c.send(value)


def throw(*args):
    return lambda c: c.throw(*args)


def close(c):
    return c.close()


def fetch_cr_await(c):
    return type(c.cr_await).__name__


class SideBySide(unittest.TestCase):
    def assertSame(self, steps, answers, **kw):
        ours, twin = scenario(steps, answers, **kw)
        self.assertEqual(ours, twin)
        return ours


# throw(type, value, traceback) whose arguments name no exception, handed
# by a host coroutine to ours and by ours to a native coroutine that awaits
# further: the native one must see the three arguments as given, and so
# warns of the form (3.12 on) after the host coroutine above already did.
BAD_ARGUMENTS = ("bad value", "bad traceback")


class Protocol(SideBySide):
    """send, throw and close, directly and through a native awaiter."""

    def assertWarnedOnceMore(self, steps, answers):
        ours, twin = scenario(steps, answers, through_native=True)
        self.assertEqual(ours[:2], twin[:2])
        extra = twin[2] if sys.version_info >= (3, 12) else []
        self.assertEqual(ours[2], twin[2] + extra)

    def test_sending_and_yielding(self):
        cases = {
            "answers at once": ({}, [send()]),
            "suspends, the sent value goes on": ({"find_text": lambda: Gate("a", "b", result=found())},
                                                 [send(), send(5), send("x")]),
            "odd yielded values pass out unchanged": (
                {"find_text": lambda: Gate(None, 0, ("t",), result=found()),
                 "click": lambda: Gate(Ellipsis, result=(1, 2))},
                [send(), send(), send(), send(), send()]),
            "a plain iterator": ({"find_text": lambda: IteratorAwaitable(PlainIterator("i", result=found()))},
                                 [send(), send(7)]),
            "a native coroutine awaited": ({"find_text": lambda: NativeGate("n", result=found())},
                                           [send(), send(3)]),
            "a generator made awaitable by types.coroutine": (
                {"find_text": types.coroutine(lambda: (yield from Gate("g", result=found()).__await__()))},
                [send(), send(8)]),
        }
        for through_native in (False, True):
            for name, (answers, steps) in cases.items():
                with self.subTest(name, through_native=through_native):
                    results, _, _ = self.assertSame(steps, answers, through_native=through_native)
                    self.assertIs(results[-1][0], StopIteration)  # the run ended

    def test_return_value_is_one_argument_of_stop_iteration(self):
        # What the awaited object returns reaches the body whole (a tuple is
        # not taken apart), and the body's result is StopIteration's one
        # argument.
        cases = {
            "returned at once": ({"click": lambda: Ready((1, 2))}, [send()]),
            "an iterator's StopIteration": (
                {"click": lambda: IteratorAwaitable(PlainIterator("p", result=(3, 4)))}, [send(), send()]),
            "a throw that the awaited object ends": (
                {"click": lambda: IteratorAwaitable(ClosingIterator("p", swallow=True, thrown_result=(5, 6)))},
                [send(), throw(ValueError)]),
        }
        for name, (answers, steps) in cases.items():
            with self.subTest(name):
                ours, twin = raised_at_last_step(answers, steps, StopIteration)
                self.assertEqual(ours.args, twin.args)
                self.assertEqual(len(ours.args), 1)
                self.assertIs(ours.value, ours.args[0])
                self.assertIsInstance(ours.value["click"], tuple)

    def test_throw(self):
        def waiting_on(make):
            return lambda **kw: {"find_text": lambda: make(**kw)}

        awaited = {
            "generator": waiting_on(lambda **kw: Gate("a", "b", result=found(), **kw)),
            "native coroutine": waiting_on(lambda **kw: NativeGate("a", "b", result=found(), **kw)),
            "iterator without throw": waiting_on(
                lambda **kw: IteratorAwaitable(PlainIterator("a", "b", result=found()))),
            "iterator with throw": waiting_on(lambda swallow=False, swallowed=None: IteratorAwaitable(
                ClosingIterator("a", "b", result=found(), swallow=swallow, thrown_result=swallowed))),
            "frame coroutine": frame_coroutine,
        }
        actions = {
            "class": [send(), throw(KeyError), send()],
            "instance": [send(), throw(KeyError("k")), send()],
            "type and value": [send(), throw(KeyError, KeyError("v")), send()],
            "type and a value to make it of": [send(), throw(KeyError, "made"), send()],
            "type, value and traceback": [send(), throw(KeyError, KeyError("t"), TRACEBACK), send()],
            "GeneratorExit": [send(), throw(GeneratorExit), send()],
            "StopIteration": [send(), throw(StopIteration("s")), send()],
            "bad value": [send(), throw(KeyError("k"), 1), send()],
            "bad type": [send(), throw(5), send()],
            "bad traceback": [send(), throw(KeyError, None, 5), send()],
            "no argument": [send(), throw(), send()],
            "four arguments": [send(), throw(1, 2, 3, 4), send()],
        }
        for through_native in (False, True):
            for kind, make in awaited.items():
                for action, steps in actions.items():
                    with self.subTest(kind, action=action, through_native=through_native):
                        if through_native and kind == "native coroutine" and action in BAD_ARGUMENTS:
                            self.assertWarnedOnceMore(steps, make())
                        else:
                            self.assertSame(steps, make(), through_native=through_native)
                with self.subTest(kind, action="swallowed", through_native=through_native):
                    results, logs, _ = self.assertSame(
                        [send(), throw(ValueError("x")), send()], make(swallow=True, swallowed=found()),
                        through_native=through_native)
                    if kind != "iterator without throw":
                        # the awaited object took it and finished: the body went on
                        self.assertIs(results[1][0], StopIteration)

    def test_close(self):
        awaited = {
            "generator": lambda: Gate("a", result=found()),
            "native coroutine": lambda: NativeGate("a", result=found()),
            "iterator without close": lambda: IteratorAwaitable(PlainIterator("a", result=found())),
            "iterator with close": lambda: IteratorAwaitable(ClosingIterator("a", result=found())),
            "iterator whose close raises": lambda: IteratorAwaitable(
                ClosingIterator("a", result=found(), close_error=KeyError("close"))),
            "iterator whose close raises StopIteration": lambda: IteratorAwaitable(
                ClosingIterator("a", result=found(), close_error=StopIteration("close"))),
        }
        kinds = {kind: {"find_text": make} for kind, make in awaited.items()}
        kinds["frame coroutine"] = frame_coroutine()
        for through_native in (False, True):
            for kind, answers in kinds.items():
                with self.subTest(kind, through_native=through_native):
                    results, logs, _ = self.assertSame(
                        [send(), close, fetch_cr_await, send(), close], answers,
                        through_native=through_native)
                    if kind != "iterator without close":
                        self.assertIn(("close",), [entry for log in logs if log for entry in log])
        for state, steps in {"created": [close, send(), close],
                             "finished": [send(), close, send()]}.items():
            with self.subTest(state):
                self.assertSame(steps, {})

    def test_awaited_object_misuse(self):
        class NoAwait:
            pass

        class AwaitsCoroutine:
            def __await__(self):
                return asyncio.sleep(0)

        class AwaitsNonIterator:
            def __await__(self):
                return [1]

        def generator():
            yield "not awaitable"

        cases = {"no __await__": NoAwait, "plain value": lambda: 5, "a plain generator": generator,
                 "__await__ gives a coroutine": AwaitsCoroutine,
                 "__await__ gives a non-iterator": AwaitsNonIterator,
                 "the call raises": Raise(ValueError("at once")).__await__}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the sleep(0) left unawaited
            for name, make in cases.items():
                with self.subTest(name):
                    results, _, _ = self.assertSame([send()], {"find_text": make})
                    self.assertIn(results[0][0], (TypeError, ValueError))

    def test_stop_iteration_escaping_becomes_runtime_error(self):
        def raises_stop():
            raise StopIteration(1)

        class AwaitRaisesStop:
            def __await__(self):
                raise StopIteration(4)

        cases = {
            "raised by the service call": ([send()], {"find_text": raises_stop}),
            "raised by __await__": ([send()], {"find_text": AwaitRaisesStop}),
            "thrown in at an await": ([send(), throw(StopIteration(2))],
                                      {"find_text": lambda: IteratorAwaitable(PlainIterator("a"))}),
            "thrown in before the start": ([throw(StopIteration(3))], {}),
        }
        for name, (steps, answers) in cases.items():
            with self.subTest(name):
                if name.startswith("thrown") and sys.version_info >= (3, 12):
                    # From 3.12 one thrown in at an await is that await's value,
                    # and one thrown in before the start passes out unchanged.
                    results, _, _ = self.assertSame(steps, answers)
                    self.assertNotEqual(results[-1][0], RuntimeError)
                    continue
                ours, twin = raised_at_last_step(answers, steps, RuntimeError)
                self.assertEqual((RuntimeError, str(ours)), OUR_STOP)
                self.assertEqual((RuntimeError, str(twin)), HOST_STOP)
                for error in (ours, twin):
                    self.assertIs(type(error.__cause__), StopIteration)
                    self.assertIs(error.__cause__, error.__context__)
                self.assertEqual(ours.__cause__.args, twin.__cause__.args)


class Misuse(SideBySide):
    def test_running(self):
        # The body (or what it awaits) drives its own coroutine again.
        holder = []
        reentry = {"send": lambda c: c.send(None), "throw": lambda c: c.throw(KeyError),
                   "close": lambda c: c.close(),
                   "await": lambda c: run_native(c).send(None)}

        def calls_back(how):
            def answer():
                return Ready(outcome(lambda: reentry[how](holder[-1])))
            return answer

        def yields_then_calls_back(how):
            def awaited():
                yield "first"
                return outcome(lambda: reentry[how](holder[-1]))
            return lambda: IteratorAwaitable(awaited())

        for how in reentry:
            for name, make in [("in the service call", calls_back(how)),
                               ("in the awaited object", yields_then_calls_back(how))]:
                with self.subTest(how, where=name):
                    seen = []
                    for sp in pair(click=make):
                        holder.append(sp.click_text("OK"))
                        try:
                            while True:
                                holder[-1].send(None)
                        except StopIteration as stop:
                            seen.append(stop.value["click"])
                    ours, twin = seen
                    self.assertEqual(ours, twin)
                    self.assertEqual(ours, (ValueError, "coroutine already executing"))

    def test_seen_from_the_awaited_object_while_throw_or_close_go_on_to_it(self):
        # Sending on runs the coroutine; throwing or closing on also leaves
        # it waiting on the awaited object before 3.13, as the host's do.
        holder = []

        def look():
            coro = holder[-1]
            return (coro.cr_running, type(coro.cr_await).__name__, outcome(lambda: coro.send(None)),
                    outcome(lambda: run_native(coro).send(None)))

        class Looking(PlainIterator):
            def throw(self, *args):
                self.log.append(("throw", look()))
                raise StopIteration(found())

            def close(self):
                self.log.append(("close", look()))

        reports = []
        for sp in pair(find_text=lambda: IteratorAwaitable(Looking("a"))):
            for action in (lambda c: c.throw(KeyError), lambda c: c.close()):
                holder.append(sp.click_text("OK"))
                holder[-1].send(None)
                outcome(lambda: action(holder[-1]))
            reports.append(sp._mouse.logs())
        ours, twin = reports
        self.assertEqual(ours, twin)
        seen = (True, "Looking", (ValueError, "coroutine already executing"),
                (RuntimeError, "coroutine is being awaited already"))
        if sys.version_info >= (3, 13):
            seen = (True, "NoneType", (ValueError, "coroutine already executing"),
                    (ValueError, "coroutine already executing"))
        self.assertEqual(ours, [[("throw", seen)], None, [("close", seen)]])  # None: the click

    def test_reuse_after_finishing(self):
        async def await_again(c):
            return await c

        ways = {"send": [send(), send()], "throw": [send(), throw(KeyError)],
                "close is silent": [send(), close],
                "await from a native coroutine": [send(), lambda c: run_native(c).send(None)]}
        for name, steps in ways.items():
            with self.subTest(name):
                results, _, _ = self.assertSame(steps, {})
                if name != "close is silent":
                    self.assertEqual(results[-1], (RuntimeError, "cannot reuse already awaited coroutine"))
        with self.subTest("asyncio.run"):
            coro = SeekPress(Services(), Services()).click_text("OK")
            asyncio.run(await_again(coro))
            with self.assertRaisesRegex(RuntimeError, "^cannot reuse already awaited coroutine$"):
                asyncio.run(await_again(coro))

    def test_awaited_twice(self):
        # A coroutine suspended under one awaiter is awaited by another:
        # a native coroutine, or one of ours (the service hands it back).
        for second in ("native", "frame"):
            with self.subTest(second=second):
                texts = []
                for sp in pair(find_text=lambda: Gate("a", result=found())):
                    first = sp.click_text("OK")
                    first.send(None)
                    if second == "native":
                        texts.append(outcome(lambda: run_native(first).send(None)))
                    else:
                        other = type(sp)(Services(find_text=lambda: first), None)
                        other._screen = other._mouse
                        texts.append(outcome(lambda: other.click_text("X").send(None)))
                    first.close()
                ours, twin = texts
                self.assertEqual(ours, twin)
                self.assertEqual(ours, (RuntimeError, "coroutine is being awaited already"))

    def test_names(self):
        for sp in pair():
            coro = sp.click_text("OK")
            with self.subTest(type(sp).__module__):
                for attribute in ("__name__", "__qualname__"):
                    for bad in (None, 5, b"bytes"):
                        with self.assertRaises(TypeError) as caught:
                            setattr(coro, attribute, bad)
                        self.assertEqual(str(caught.exception), f"{attribute} must be set to a string object")
                    with self.assertRaises(TypeError) as caught:
                        delattr(coro, attribute)
                    self.assertEqual(str(caught.exception), f"{attribute} must be set to a string object")
                    setattr(coro, attribute, "renamed")
                    self.assertEqual(getattr(coro, attribute), "renamed")
                self.assertIn("renamed", repr(coro))
            coro.close()

    def test_pickling_and_the_await_iterator_type(self):
        for sp in pair():
            coro = sp.click_text("OK")
            with self.subTest(type(sp).__module__):
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    with self.assertRaises(TypeError) as caught:
                        pickle.dumps(coro, protocol)
                    self.assertEqual(str(caught.exception), "cannot pickle 'coroutine' object")
            coro.close()
        coro = SeekPress(Services(), Services()).click_text("OK")
        wrapper = coro.__await__()
        self.assertIs(iter(wrapper), wrapper)
        for args in ((), (coro,)):
            with self.assertRaises(TypeError) as caught:
                type(wrapper)(*args)
            self.assertEqual(str(caught.exception), "cannot instantiate type, use 'await coroutine' instead")
        coro.close()

    def test_await_iterator_forwards(self):
        # The iterator of __await__ drives the same run: __next__, send,
        # throw and close, as the host's coroutine_wrapper.
        steps = {
            "next and send": [lambda w: next(w), lambda w: w.send(4), lambda w: next(w)],
            "throw": [lambda w: next(w), lambda w: w.throw(KeyError("k")), lambda w: next(w)],
            "close": [lambda w: next(w), lambda w: w.close(), lambda w: next(w)],
            "next on a just-finished run": [lambda w: next(w), lambda w: next(w), lambda w: next(w)],
        }
        for name, actions in steps.items():
            with self.subTest(name):
                reports = []
                for sp in pair(find_text=lambda: Gate("a", result=found())):
                    coro = sp.click_text("OK")
                    wrapper = coro.__await__()
                    reports.append(([outcome(lambda: a(wrapper)) for a in actions],
                                    type(wrapper).__name__, coro.cr_await is None))
                self.assertEqual(reports[0], reports[1])


class Finalising(unittest.TestCase):
    def test_never_awaited_warning(self):
        seen = []
        for make in (lambda: SeekPress(Services(), None).click_text("OK"),
                     lambda: PlainSeekPress(Services(), None).click_text("OK")):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                coro = make(); del coro  # noqa: E702 - one line for both, to compare lineno
                gc.collect()
            self.assertEqual(len(caught), 1)
            seen.append(caught[0])
        ours, twin = seen
        self.assertIs(ours.category, RuntimeWarning)
        self.assertEqual(str(ours.message), "coroutine 'SeekPress.click_text' was never awaited")
        self.assertEqual(str(twin.message), str(ours.message))
        self.assertEqual((ours.category, ours.filename, ours.lineno), (twin.category, twin.filename, twin.lineno))
        # The dropped coroutine itself is the warning's source.
        for w in (ours, twin):
            self.assertEqual(type(w.source).__name__, "coroutine")
            self.assertEqual(w.source.__qualname__, "SeekPress.click_text")
            self.assertEqual(w.source.cr_code.co_name, "click_text")

    def test_never_awaited_name_is_the_current_qualname_cut_at_50(self):
        for qualname, shown in [("short", "short"), ("q" * 50, "q" * 50), ("é" * 49 + "xyz", "é" * 49 + "x")]:
            with self.subTest(qualname=qualname):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    coro = SeekPress(Services(), None).click_text("OK")
                    coro.__qualname__ = qualname
                    del coro
                self.assertEqual([str(w.message) for w in caught], [f"coroutine '{shown}' was never awaited"])

    def test_never_awaited_as_error_goes_to_the_unraisable_hook(self):
        for make in (lambda: SeekPress(Services(), None).click_text("OK"),
                     lambda: PlainSeekPress(Services(), None).click_text("OK")):
            with warnings.catch_warnings(), Unraisable() as hook:
                warnings.simplefilter("error", RuntimeWarning)
                coro = make()
                del coro
            self.assertEqual(len(hook.seen), 1)
            self.assertIs(hook.seen[0].exc_type, RuntimeWarning)
            self.assertIn("was never awaited", str(hook.seen[0].exc_value))

    def test_warning_while_an_exception_propagates(self):
        # The coroutine dies while the frame that made it unwinds: the
        # exception in flight passes unchanged beside the warning.
        def fails(sp):
            coro = sp.click_text("OK")  # noqa: F841 - dropped with the frame
            raise KeyError("in flight")

        reports = []
        for sp in pair():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                reports.append((outcome(lambda: fails(sp)), [w.category for w in caught]))
        self.assertEqual(reports[0], reports[1])
        self.assertEqual(reports[0], ((KeyError, "'in flight'"), [RuntimeWarning]))

    def test_started_coroutines_do_not_warn(self):
        for steps in ([send()], [send(), send()], [close], [throw(KeyError)]):
            with self.subTest(steps=steps):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    services = Services(find_text=lambda: Gate("a", result=found()))
                    coro = SeekPress(services, services).click_text("OK")
                    drive(coro, steps)
                    coro.close()
                    del coro
                self.assertEqual(caught, [])

    def test_destroyed_while_waiting_is_closed_first(self):
        cases = {
            "closes quietly": (lambda: Gate("a", result=found()), None),
            "the awaited close raises": (lambda: IteratorAwaitable(
                ClosingIterator("a", close_error=KeyError("from close"))), KeyError),
        }
        for name, (make, error) in cases.items():
            with self.subTest(name):
                reports = []
                for sp in pair(find_text=make):
                    coro = sp.click_text("OK")
                    coro.send(None)
                    with Unraisable() as hook:
                        del coro
                        gc.collect()
                    awaited = sp._mouse.returned[0]
                    log = getattr(awaited, "log", None) or awaited.iterator.log
                    reports.append((normal(log), [(h.exc_type, str(h.exc_value), h.err_msg,
                                                   type(h.object).__name__) for h in hook.seen]))
                ours, twin = reports
                self.assertEqual(ours, twin)
                self.assertIn(("close",), ours[0])
                self.assertEqual([h[0] for h in ours[1]], [error] if error else [])


    def test_every_new_coroutine_is_finalised_as_new(self):
        # Dropped one way or another (finished, or finalised by the
        # collector in a cycle, or on its last reference), each coroutine
        # made afterwards still warns once when it is never awaited, and
        # closes what it waits on when dropped while waiting.
        def finished():
            coro = SeekPress(Services(), None).click_text("OK")
            drive(coro, [send()])

        def collected_in_a_cycle():
            coro = SeekPress(Services(), None).click_text("OK")
            holder = [coro]
            holder.append(holder)
            del coro, holder
            gc.collect()

        def waiting_dropped():
            gate = Gate("a", result=found())
            services = Services(find_text=lambda: gate)
            coro = SeekPress(services, services).click_text("OK")
            coro.send(None)
            del coro
            return gate.log

        for name, before in (("finished", finished), ("collected in a cycle", collected_in_a_cycle),
                             ("closed while waiting", waiting_dropped)):
            with self.subTest(name):
                for _ in range(12):  # more than are ever kept for reuse
                    with warnings.catch_warnings(record=True):
                        warnings.simplefilter("always")
                        before()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    for _ in range(12):
                        coro = SeekPress(Services(), None).click_text("OK")
                        del coro
                self.assertEqual([str(w.message) for w in caught],
                                 ["coroutine 'SeekPress.click_text' was never awaited"] * 12)
                for _ in range(12):
                    self.assertEqual(waiting_dropped(), [("close",)])

    def test_a_cycle_through_a_waiting_coroutine_is_collected(self):
        # The instance keeps its own pending call: only the collector can
        # free them, and it closes the coroutine first.
        reports = []
        for cls in (SeekPress, PlainSeekPress):
            class Keeping(cls):
                pass

            gate = Gate("a", result=found())
            services = Services(find_text=lambda: gate)
            sp = Keeping(services, services)
            sp.pending = sp.click_text("OK")
            sp.pending.send(None)
            alive = weakref.ref(sp)
            del sp
            gc.collect()
            reports.append((alive() is None, gate.log))
        self.assertEqual(reports[0], reports[1])
        self.assertEqual(reports[0], (True, [("close",)]))


class Attributes(unittest.TestCase):
    def test_cr_attributes_through_the_run(self):
        # Read before the start, at the await, inside the service call and
        # inside the awaited object while the coroutine runs on into it,
        # and after the end.
        def snapshot(coro):
            return (coro.cr_running, type(coro.cr_await).__name__, coro.cr_frame is not None)

        def peeking():
            yield "suspended"
            return snapshot(holder[-1])

        def click():
            return IteratorAwaitable(peeking()) if holder[-1].__name__ == "peek" else Ready(snapshot(holder[-1]))

        reports = []
        for sp in pair(click=click):
            for name in ("call", "peek"):
                holder = [sp.click_text("OK")]
                coro = holder[0]
                coro.__name__ = name
                seen = [snapshot(coro)]
                try:
                    while True:
                        coro.send(None)
                        seen.append(snapshot(coro))
                except StopIteration as stop:
                    seen.append(stop.value["click"])  # read while the body ran
                seen.append(snapshot(coro))
                reports.append(seen)
        self.assertEqual(reports[:2], reports[2:])
        self.assertEqual(reports[:2], [
            [(False, "NoneType", True), (True, "NoneType", True), (False, "NoneType", False)],
            [(False, "NoneType", True), (False, "generator", True), (True, "NoneType", True),
             (False, "NoneType", False)]])

    def test_code_frame_and_names(self):
        coro = SeekPress(Services(), None).click_text("OK")
        function = SeekPress.click_text
        self.assertIs(coro.cr_code, function.__code__)
        self.assertIs(coro.cr_frame.f_code, coro.cr_code)
        self.assertEqual((coro.cr_code.co_filename, coro.cr_code.co_firstlineno), (FILE, 37))
        self.assertEqual((coro.__name__, coro.__qualname__), ("click_text", "SeekPress.click_text"))
        self.assertRegex(repr(coro), r"^<coroutine object SeekPress\.click_text at 0x[0-9a-f]+>$")
        coro.close()
        self.assertIsNone(coro.cr_frame)

    def test_each_call_has_its_own_names(self):
        sp = SeekPress(Services(), None)
        first, second = sp.click_text("A"), sp.click_text("B")
        first.__name__ = "changed"
        self.assertEqual((second.__name__, SeekPress.click_text.__name__), ("click_text", "click_text"))
        first.close(), second.close()

    def test_recognised_as_a_coroutine(self):
        coro = SeekPress(Services(), None).click_text("OK")
        self.assertTrue(asyncio.iscoroutine(coro))
        self.assertIsInstance(coro, collections.abc.Coroutine)
        self.assertIsInstance(coro, collections.abc.Awaitable)
        self.assertTrue(inspect.isawaitable(coro))
        self.assertFalse(isinstance(coro, collections.abc.Iterator))  # as the host's
        coro.close()


class WithAsyncio(unittest.TestCase):
    def test_run_create_task_wait_for_gather(self):
        def runs(sp):
            async def main():
                task = asyncio.create_task(sp.click_text("A"))
                return [await task, await asyncio.wait_for(sp.click_text("B"), 5),
                        await asyncio.gather(sp.click_text("C"), sp.click_text("D"))]
            return [asyncio.run(sp.click_text("Z")), asyncio.run(main())]

        def suspending():
            return Gate(None, result=found())  # a bare yield: the task goes round the loop

        for answers in ({}, {"find_text": suspending, "click": suspending}):
            with self.subTest(answers=answers):
                ours, twin = [runs(sp) for sp in pair(**answers)]
                self.assertEqual(ours, twin)
                self.assertEqual(ours[0]["target"], "Z")

    def test_cancelling_a_task_at_an_await(self):
        reports = []
        for sp in pair(find_text=lambda: asyncio.get_running_loop().create_future()):
            async def main():
                task = asyncio.create_task(sp.click_text("OK"))
                await asyncio.sleep(0)
                stack = task.get_stack()
                shown = repr(task)
                task.cancel("stop")
                try:
                    await task
                except asyncio.CancelledError as cancelled:
                    error = cancelled
                future = sp._mouse.returned[0]
                return (type(error), error.args, future.cancelled(), task.cancelled(),
                        len(stack), "running at" in shown)
            reports.append(asyncio.run(main()))
        ours, twin = reports
        self.assertEqual(ours, twin)
        self.assertEqual(ours, (asyncio.CancelledError, ("stop",), True, True, 1, True))

    def test_failure_inside_a_task_has_the_step_entry(self):
        async def main(sp):
            return await asyncio.create_task(sp.click_text("OK"))

        services = Services(find_text=lambda: Raise(LookupError("screen")))
        try:
            asyncio.run(main(SeekPress(services, services)))
        except LookupError as error:
            self.assertIn((FILE, "click_text", 62), entries(error))
        else:
            self.fail("no LookupError")

    def test_thrown_in_before_the_start_has_the_first_line(self):
        coro = SeekPress(Services(), None).click_text("OK")
        try:
            coro.throw(KeyError("early"))
        except KeyError as error:
            self.assertEqual(entries(error)[1:], [(FILE, "click_text", 37)])
        else:
            self.fail("no KeyError")


if __name__ == "__main__":
    unittest.main()
