"""Objects whose repr resets the module while a log line is being made of it: the line is
written with the fixed text in place of the repr that lost its buffer, and the log goes on."""

import io
import sys
import threading

import pytest

PY_START = sys.monitoring.events.PY_START
STR1_NO_BUFFER = "get_dprintf_repr_str1() failure: _repr_str1 is NULL"
STR2_NO_BUFFER = "<error generating repr: no buffer available>"


def sample():
    a = 1
    return a


class Resets:
    """A callable whose repr resets the module; any other repr text than its own is kept."""

    def __init__(self, q, result):
        self.q, self.result, self.armed = q, result, True

    def __call__(self, *args):
        return self.result

    def __repr__(self):
        if self.armed:
            self.armed = False
            self.q.reset()
        return "<Resets>"


def logged(q):
    buffer = io.StringIO()
    q.set_dprintf_file(buffer, -1, 0)
    q.set_dprintf_mask(0x3ff)
    return buffer


def second_callback_line(q, obj):
    # "Initial callback called for" formats the code and the second callback.
    code = sample.__code__.replace()
    q.CPerCodeObject.GetPerCodeObject(code).fEnabledBpLinenos = None
    result = q.CInitialCallback(PY_START, obj, 1).Callback(code, 0)
    return result, "Initial callback called for %r\n second callback is %%s\n" % code


def policy_line(q, obj):
    # The per-thread debug policy's line formats the policy callback and the thread id.
    q.CPerThread.SetDebugPolicyCallback(obj)
    result = q.CPerThread.GetPerThread().GetDebugPolicy()
    return result, ("CPerThread_GetDebugPolicy_direct(): calling %%s (per_thread.fThreadId=%d)\n"
                    % threading.get_ident())


@pytest.mark.parametrize("run, result, lost", [
    (second_callback_line, "answer", STR2_NO_BUFFER),
    (policy_line, 2, STR1_NO_BUFFER),
])
def test_repr_that_resets_the_module(q, run, result, lost):
    buffer = logged(q)
    resets = Resets(q, result)
    got, line = run(q, resets)
    assert got == result
    assert line % lost in buffer.getvalue()
    # The log is live again once it has a file: real repr texts.
    buffer = logged(q)
    got, line = run(q, resets)
    assert got == result
    assert line % "<Resets>" in buffer.getvalue()
