"""Comparisons of the frame's objects with the host's own, shared by the
3.11 and 3.13 suites (each runs them against its own host)."""

COROUTINE_ATTRIBUTES = ("cr_await", "cr_running", "cr_frame", "cr_code", "cr_origin",
                        "cr_suspended")


def assert_writes_refused_alike(test, ours, host, attributes, value=1):
    """Setting and deleting each attribute fails on ours with the host's
    AttributeError text."""
    for attribute in attributes:
        for action, change in (("set", lambda o: setattr(o, attribute, value)),
                               ("del", lambda o: delattr(o, attribute))):
            with test.subTest(attribute, action=action):
                seen = []
                for o in (ours, host):
                    with test.assertRaises(AttributeError) as caught:
                        change(o)
                    seen.append(str(caught.exception))
                test.assertEqual(seen[0], seen[1])


def assert_documented_alike(test, ours, host, dunders):
    """Every public member (and the named dunders) of the host coroutine's
    type and of its await iterator's type has the same __doc__ on ours."""
    for kind, o, h in (("coroutine", ours, host),
                       ("await iterator", ours.__await__(), host.__await__())):
        for name in sorted(n for n in dir(type(h)) if not n.startswith("__") or n in dunders):
            with test.subTest(kind, name=name):
                test.assertEqual(getattr(type(o), name).__doc__, getattr(type(h), name).__doc__)
