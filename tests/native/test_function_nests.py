"""Deep nests of the functions that package modules make at run time.

Each level is a function of the shared type whose closure record holds the level below. A
nest is freed one level inside the other and called one level inside the other; as with the
plain-Python twin (first row), a nest of any depth is freed, and calling a deep one raises
RecursionError. Run in a fresh interpreter each: a failure here is a crash.
"""

import pytest

from conftest import SANITIZE, run_python

DEPTH = 1_000_000

SCRIPT = '''
import functools, sys
import zorvbase.destroyable as D
import zorvutils.sandrip as S
from fanwick.belmaro import QObject

kind, action, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])


def bottom(*args):
    return "bottom"


class Sink:
    """The alive object's `destroyed` signal: keeps only the last `cb` connected to it."""

    def connect(self, cb):
        self.last = cb


alive = QObject()
alive.destroyed = Sink()


class Owner(D.CDestroyable):
    """An object whose `cb` calls the level below: the method it calls is that level."""
    __slots__ = ("_CDestroyable__disconnect_on_destroy",)

    def connect(self, signal_name, proc):
        return D._CHandlerRecord(signal_name, proc, None, None)


class ClassOwner:
    __slots__ = ("_CDestroyable__class_disconnect_on_destroy",)

    def class_connect(self, signal_name, proc):
        return D._CHandlerRecord(signal_name, proc, None, None)


def connect_cb(f):
    owner = Owner.__new__(Owner)
    owner._CDestroyable__disconnect_on_destroy = f
    record = owner.connect_while_alive("x", f, alive)
    record.while_alive = None  # its link to `cb`, a cycle that only the collector would free
    return alive.destroyed.last


class_connect_while_alive = D.CDestroyable.__dict__["class_connect_while_alive"].__func__


def class_connect_cb(f):
    owner = ClassOwner()
    owner._CDestroyable__class_disconnect_on_destroy = f
    class_connect_while_alive(owner, "x", f, alive)
    return alive.destroyed.last


LEVELS = {
    "python": lambda f: lambda *args: f(),
    "NoArgCallback": D.NoArgCallback,
    "NoObjCallback": lambda f: functools.partial(D.NoObjCallback(f), None),
    "connect_while_alive cb": connect_cb,
    "class_connect_while_alive cb": class_connect_cb,
    "chained": S.ChainSingleArgCallables,
    "or_callable": S.AnyTestCallableFromCallables,
}

wrap = LEVELS[kind]
held = sys.getrefcount(bottom)
f = bottom
for _ in range(depth):
    f = wrap(f)
alive.destroyed = Sink()
if action == "call":
    try:
        f(1)
    except RecursionError:
        print("RecursionError")
    shallow = bottom  # and every call leaves the depth as it found it
    for _ in range(50):
        shallow = wrap(shallow)
    for _ in range(2000):
        shallow(1)
else:
    del f
    print("freed" if sys.getrefcount(bottom) == held else "kept")
'''

KINDS = ["python", "NoArgCallback", "NoObjCallback", "connect_while_alive cb",
         "class_connect_while_alive cb", "chained", "or_callable"]


@pytest.mark.parametrize("action, outcome", [("free", "freed"), ("call", "RecursionError")])
@pytest.mark.parametrize("kind", KINDS)
def test_deep_nest(kind, action, outcome):
    proc = run_python(SCRIPT, args=(kind, action, str(DEPTH)), timeout=600 if SANITIZE else 180)
    assert proc.stdout == outcome + "\n"
