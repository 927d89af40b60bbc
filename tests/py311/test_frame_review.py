"""What the frame's coroutine type and its await iterator show to
introspection, against the host's native coroutine type: the documentation
of their methods and attributes, as help() and IDEs read it."""

import unittest

from corvane.pc.seek_press import SeekPress
from fakes import Services


async def native():
    pass


def pair():
    """(ours, the host's): a coroutine of each kind, closed on cleanup."""
    services = Services()
    return SeekPress(services, services).click_text("OK"), native()


class Documentation(unittest.TestCase):
    def test_methods_and_attributes_as_the_host_documents_them(self):
        ours, host = pair()
        self.addCleanup(ours.close)
        self.addCleanup(host.close)
        for kind, o, h in (("coroutine", ours, host),
                           ("await iterator", ours.__await__(), host.__await__())):
            for name in sorted(n for n in dir(type(h)) if not n.startswith("__") or n in
                               ("__await__", "__sizeof__", "__next__")):
                with self.subTest(kind, name=name):
                    self.assertEqual(getattr(type(o), name).__doc__, getattr(type(h), name).__doc__)


if __name__ == "__main__":
    unittest.main()
