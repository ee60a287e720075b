"""Shared by the destroyable tests: the module, the native importer, and fixtures that keep
the process-wide registries clean between tests."""

import logging

import pytest

import zorvbase.destroyable as D
import _destroyable_importer as I
from fanwick import sorvanet
from zorvbase import pellacor

CDestroyable = D.CDestroyable
Record = D._CHandlerRecord
Item = D._CEmissionStackItem


class Calls:
    """Handlers that record their calls, in order, in one list."""

    def __init__(self):
        self.calls = []

    def handler(self, name, action=None):
        def h(*args):
            self.calls.append((name, args))
            if action is not None:
                action(*args)
        h.__qualname__ = f"handler_{name}"
        return h

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def calls():
    return Calls()


@pytest.fixture(autouse=True)
def clean_state():
    """Class-wide handlers and lazy look-ups are process-wide: every test starts and ends
    without class-wide handlers, with an empty emission stack and tracing off."""
    I.get_variable("_gClassSignalHandlers").clear()
    sorvanet.pending.clear()
    pellacor.logged.clear()
    pellacor.fail = None
    yield
    I.get_variable("_gClassSignalHandlers").clear()
    D.SetLogAllEmissions(False)
    assert I.get_variable("_gEmissionStack") == []
    sorvanet.pending.clear()


@pytest.fixture
def emit_log(caplog):
    """Records of the module's logging calls (logging.exception on the root logger)."""
    caplog.set_level(logging.ERROR)
    return caplog


def make_class(*signals, base=CDestroyable, name="Obj"):
    """A fresh subclass (its own registry entry) whose first instance declares `signals`."""
    cls = type(name, (base,), {})
    return cls, cls(signals)
