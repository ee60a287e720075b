"""CInitialCallback.Callback called directly: its decision table, the debugger's own code,
suspension, the fork guard, errno and the failure path."""

import collections
import ctypes
import gc
import io
import itertools
import os
import signal
import sys
import threading
import time

import pytest

from quenvar_support import read_state, slot_record, write_state_i32

EVENTS = sys.monitoring.events
LINE, PY_START, PY_RETURN, PY_YIELD, PY_RESUME = (
    EVENTS.LINE, EVENTS.PY_START, EVENTS.PY_RETURN, EVENTS.PY_YIELD, EVENTS.PY_RESUME)

_libc = ctypes.CDLL(None)
_libc.__errno_location.restype = ctypes.POINTER(ctypes.c_int)


def errno_cell():
    """The calling thread's errno, as a ctypes int that reads and writes it directly."""
    return _libc.__errno_location().contents


def sample():
    a = 1
    return a


class Second:
    """The second callback: records its calls and answers with a fixed object."""

    result = object()

    def __init__(self):
        self.calls = []
        self.action = None

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.action:
            self.action()
        return self.result


@pytest.fixture(params=["made-without-frame", "made-with-frame"])
def setup(q, request):
    """A callback factory for a fresh copy of the sample code, whose record starts with no
    breakpoints. A record made with a frame is answered from the code object's extra slot on
    the fast LINE road; one made without is updated from the frame at every event."""
    code = sample.__code__.replace()
    if request.param == "made-with-frame":
        record = q.CPerCodeObject(code, sys._getframe())
    else:
        record = q.CPerCodeObject.GetPerCodeObject(code)
    assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is record
    record.fEnabledBpLinenos = None
    record.fSteppingEventsNeededCount = 0
    record.fReturnEventsNeededCount = 0
    thread = q.CPerThread.GetPerThread()
    second = Second()

    def make(event, can_disable=1):
        return q.CInitialCallback(event, second, can_disable)

    return code, record, thread, second, make


def event_args(code, event, line):
    if event == LINE:
        return (code,) if line is None else (code, line)
    if event in (PY_RETURN, PY_YIELD):
        return (code, 4, "value")
    if event in (PY_START, PY_RESUME):
        return (code, 4)
    return (code, 4, print, None)  # a CALL event: callable and first argument


NOT_FIVE = EVENTS.CALL
# The decision's log text, after "  CInitialCallback.SkipSecondCallback(): event id <id>; ".
SKIP = "returning True\n"
THREAD = "per_thread_body->fSteppingEventsNeeded is True, returning False\n"
CODE = "per_code_object.fSteppingEventsNeededCount != 0, returning False\n"
NO_SET = "per_code_object.fEnabledBpLinenos is None, returning False\n"
HIT = ""  # a breakpoint on the line: nothing more
RETURNS = "per_code_object.fReturnEventsNeededCount != 0, returning False\n"
OTHER = "early return of False\n"
POLICY_0 = "policy 0"  # no decision: the policy step answers
FAST_LINE = "fast line skip"  # no decision, no per-thread step

# id, event, line, breakpoint lines, code stepping count, return count, thread stepping,
# every-thread stepping, any suspension, thread policy, expected, decision's log text
DECISIONS = [
    ("line-miss", LINE, 11, {10}, 0, 0, False, 0, 0, -1, "none", FAST_LINE),
    ("line-hit", LINE, 10, {10}, 0, 0, False, 0, 0, -1, "call", HIT),
    ("line-hit-frozenset", LINE, 10, frozenset({10}), 0, 0, False, 0, 0, -1, "call", HIT),
    ("line-no-set", LINE, 11, None, 0, 0, False, 0, 0, -1, "call", NO_SET),
    ("line-empty-set", LINE, 11, set(), 0, 0, False, 0, 0, -1, "none", FAST_LINE),
    ("line-without-number", LINE, None, {10}, 0, 0, False, 0, 0, -1, "none", SKIP),
    ("start-empty-set", PY_START, None, set(), 0, 0, False, 0, 0, -1, "none", SKIP),
    ("start-no-set", PY_START, None, None, 0, 0, False, 0, 0, -1, "call", NO_SET),
    ("start-list-of-lines", PY_START, None, [10], 0, 0, False, 0, 0, 1, "none", SKIP),
    ("return-needed", PY_RETURN, None, set(), 0, 1, False, 0, 0, -1, "call", RETURNS),
    ("yield-needed", PY_YIELD, None, set(), 0, 1, False, 0, 0, -1, "call", RETURNS),
    ("resume-return-needed", PY_RESUME, None, set(), 0, 1, False, 0, 0, -1, "none", SKIP),
    ("start-return-needed", PY_START, None, set(), 0, 1, False, 0, 0, 1, "none", SKIP),
    ("return-not-needed", PY_RETURN, None, {4}, 0, 0, False, 0, 0, -1, "none", SKIP),
    ("yield-not-needed", PY_YIELD, None, {4}, 0, 0, False, 0, 0, 1, "none", SKIP),
    ("resume-empty-set", PY_RESUME, None, set(), 0, 0, False, 0, 0, 1, "none", SKIP),
    ("resume-no-set", PY_RESUME, None, None, 0, 0, False, 0, 0, 1, "call", NO_SET),
    ("other-event", NOT_FIVE, None, set(), 0, 0, False, 0, 0, -1, "call", OTHER),
    ("code-stepping", LINE, 11, {10}, 1, 0, False, 0, 0, -1, "call", CODE),
    ("code-stepping-start", PY_START, None, set(), 2, 0, False, 0, 0, -1, "call", CODE),
    ("code-stepping-yield", PY_YIELD, None, set(), 1, 1, False, 0, 0, 1, "call", CODE),
    ("every-thread-flag-only", LINE, 11, {10}, 0, 0, False, 1, 0, -1, "none", SKIP),
    ("every-thread-and-thread-stepping", LINE, 11, {10}, 0, 0, True, 1, 0, -1, "call", THREAD),
    ("every-thread-flag-start", PY_START, None, set(), 0, 0, False, 1, 0, 1, "none", SKIP),
    ("thread-stepping-start", PY_START, None, set(), 0, 0, True, 0, 0, -1, "call", THREAD),
    ("thread-stepping-resume", PY_RESUME, None, set(), 0, 0, True, 0, 0, 1, "call", THREAD),
    ("thread-stepping-return", PY_RETURN, None, None, 1, 1, True, 0, 0, 1, "call", THREAD),
    # The fast LINE skip does not look at the thread's stepping flag.
    ("thread-stepping-line-fast-skip", LINE, 11, {10}, 0, 0, True, 0, 0, -1, "none", FAST_LINE),
    ("suspension-flag-without-lock", LINE, 11, {10}, 0, 0, False, 0, 1, -1, "none", SKIP),
    ("suspension-flag-hit", LINE, 10, {10}, 0, 0, False, 0, 1, -1, "call", HIT),
    ("suspension-flag-start", PY_START, None, set(), 0, 0, False, 0, 1, 1, "none", SKIP),
    ("suspension-flag-return-needed", PY_RETURN, None, set(), 0, 1, False, 0, 1, -1, "call", RETURNS),
    ("policy-0", LINE, 10, {10}, 0, 0, False, 0, 0, 0, "none", POLICY_0),
    ("policy-0-no-set", PY_START, None, None, 0, 0, True, 0, 0, 0, "none", POLICY_0),
    ("policy-0-return-needed", PY_RETURN, None, set(), 0, 1, False, 0, 0, 0, "none", POLICY_0),
    ("policy-0-yield-suspension-flag", PY_YIELD, None, None, 0, 0, False, 0, 1, 0, "none", POLICY_0),
    ("policy-0-fast-skip-first", LINE, 11, {10}, 0, 0, False, 0, 0, 0, "none", FAST_LINE),
    ("policy-2", LINE, 10, {10}, 0, 0, False, 0, 0, 2, "call", HIT),
    ("policy-2-resume-no-set", PY_RESUME, None, None, 0, 0, False, 0, 0, 2, "call", NO_SET),
    ("policy-minus-2-yield", PY_YIELD, None, set(), 0, 0, False, 0, 0, -2, "none", SKIP),
]


def expected_log(event, expected, reason):
    """The lines that the decision of a table row writes, and those it must not write."""
    decision = "  CInitialCallback.SkipSecondCallback(): event id %d; " % event
    if reason == FAST_LINE:
        return [], [decision, "CInitialCallback_Callback_CheckDebugPolicy()"]
    if reason == POLICY_0:
        return ["CInitialCallback_Callback_CheckDebugPolicy(): debug_policy is 0\n"
                "Initial callback -- return after debug policy check: "], [decision]
    outcome = "skipping" if expected == "none" else "invoking"
    return [decision + reason + "Initial callback -- %s second callback\n" % outcome], []


# Every row eight ways: with and without a thread-name callback, with the log off and on (the log
# takes every event through the full steps), for records made with a frame (found in the code
# object's slot and answered there) and without (updated from the frame at each event).
# Each event is sent twice: the first asks for the debug policy and the thread's name, the
# second finds both cached.
@pytest.mark.parametrize("logged", [False, True], ids=["log-off", "log-on"])
@pytest.mark.parametrize("named", [False, True], ids=["no-name-callback", "name-callback"])
@pytest.mark.parametrize("event, line, linenos, stepping, returns, thread_stepping, every, suspend, policy, expected, "
                         "reason", [row[1:] for row in DECISIONS], ids=[row[0] for row in DECISIONS])
def test_decision_table(q, setup, request, named, logged, event, line, linenos, stepping, returns, thread_stepping,
                        every, suspend, policy, expected, reason):
    code, record, thread, second, make = setup
    if named:
        q.CPerThread.SetGetThreadNameCallback(lambda rec: "the-name")
    text = request.getfixturevalue("log") if logged else None
    record.fEnabledBpLinenos = linenos
    record.fSteppingEventsNeededCount = stepping
    record.fReturnEventsNeededCount = returns
    thread.fSteppingEventsNeeded = thread_stepping
    thread.fDebugPolicy = policy
    cb = make(event)
    cb.fSteppingEventsNeededEveryThread = every
    cb.fAnySuspendThread = suspend
    args = event_args(code, event, line)
    results = [cb.Callback(*args), cb.Callback(*args)]
    if expected == "call":
        assert results == [Second.result] * 2
        assert second.calls == [(args, {})] * 2
    else:
        assert results == [None, None]
        assert second.calls == []
    assert thread.fThreadName == ("the-name" if named and reason != FAST_LINE else None)
    assert thread.fDebugPolicy == (1 if policy == -1 and reason != FAST_LINE else policy)
    if logged:
        present, absent = expected_log(event, expected, reason)
        assert all(t in text() for t in present), text()
        assert not any(t in text() for t in absent), text()


# The road that answers function events from fields alone is taken when everything it reads is in
# place (the record in its slot, the thread's valid storage block, its name or no name callback,
# its cached policy) and nothing needs the full steps (a thread to suspend, the log). The full
# steps hold both records while the second callback runs, the road holds neither: the second
# callback tells the two apart by their reference counts.
def _log_on(q, cb, thread):
    q.set_dprintf_file(io.StringIO(), -1, 0)
    q.set_dprintf_mask(0x3ff)


def _log_on_other_domains(q, cb, thread):
    q.set_dprintf_file(io.StringIO(), -1, 0)
    q.set_dprintf_mask(0x3ff & ~q.kLogInitialMonitoringCallbacks)


ROAD = [
    ("everything-cached", None, True),
    ("name-known", lambda q, cb, thread: q.CPerThread.SetGetThreadNameCallback(lambda rec: "known"), True),
    ("name-callback-answers-none", lambda q, cb, thread: q.CPerThread.SetGetThreadNameCallback(lambda rec: None),
     False),
    ("policy-callback-answers-minus-1", lambda q, cb, thread: q.CPerThread.SetDebugPolicyCallback(lambda tid: -1),
     False),
    ("suspension-flag", lambda q, cb, thread: setattr(cb, "fAnySuspendThread", 1), False),
    ("log-on", _log_on, False),
    ("log-on-other-domains", _log_on_other_domains, True),
    ("record-made-without-frame", "without-frame", False),
]


@pytest.mark.parametrize("event", [PY_START, PY_RESUME, PY_RETURN, PY_YIELD],
                         ids=["PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD"])
@pytest.mark.parametrize("change, road", [row[1:] for row in ROAD], ids=[row[0] for row in ROAD])
def test_function_events_road(q, event, change, road):
    code = sample.__code__.replace()
    record = q.CPerCodeObject(code, None if change == "without-frame" else sys._getframe())
    record.fEnabledBpLinenos = None  # row 4: every event is passed on
    thread = q.CPerThread.GetPerThread()
    thread.fDebugPolicy = 1
    second = Second()
    cb = q.CInitialCallback(event, second, 1)
    if callable(change):
        change(q, cb, thread)
    cb.Callback(*event_args(code, event, None))  # the thread's name and policy asked for here
    counts = []
    base = sys.getrefcount(record), sys.getrefcount(thread)
    second.action = lambda: counts.append((sys.getrefcount(record), sys.getrefcount(thread)))
    assert cb.Callback(*event_args(code, event, None)) is Second.result
    held = 0 if road else 1
    assert counts == [(base[0] + held, base[1] + held)]


def _set_by_method(q, callback):
    q.CPerThread.SetGetThreadNameCallback(callback)


def _set_as_class_attribute(q, callback):
    q.CPerThread._fGetThreadNameCallback = callback


def _set_after_another_attribute(q, callback):
    q.CPerThread.unrelated = 1
    del q.CPerThread.unrelated
    q.CPerThread._fGetThreadNameCallback = callback


def _set_after_reset(q, callback):
    q.reset()
    q.CPerThread.SetGetThreadNameCallback(callback)


def _set_on_a_subclass(q, callback):
    # Only the module's own class holds the callback: a subclass's attribute is not asked.
    type("Sub", (q.CPerThread,), {})._fGetThreadNameCallback = callback
    return None


def _deleted(q, callback):
    del q.CPerThread._fGetThreadNameCallback
    return AttributeError


NAME_CHANGES = [_set_by_method, _set_as_class_attribute, _set_after_another_attribute, _set_after_reset,
                _set_on_a_subclass, _deleted]


@pytest.mark.parametrize("event", [PY_START, PY_RETURN], ids=["PY_START", "PY_RETURN"])
@pytest.mark.parametrize("change", NAME_CHANGES, ids=[f.__name__[1:] for f in NAME_CHANGES])
def test_thread_name_callback_seen_after_none(q, trisk, event, change):
    # Events answered while no thread-name callback is set; then one is set (or the attribute
    # goes) by any means, and the very next event sees it.
    code = sample.__code__.replace()
    q.CPerCodeObject(code, sys._getframe()).fEnabledBpLinenos = set()
    cb = q.CInitialCallback(event, Second(), 1)
    for _ in range(3):
        assert cb.Callback(*event_args(code, event, None)) is None
    assert q.CPerThread.GetPerThread().fThreadName is None
    outcome = change(q, lambda rec: "named")
    try:
        assert cb.Callback(*event_args(code, event, None)) is None
        thread = q.CPerThread.GetPerThread()
        if outcome is AttributeError:
            assert len(trisk.calls) == 1 and trisk.calls[0][1][0] is AttributeError
            assert thread.fThreadName is None
        else:
            assert trisk.calls == []
            assert thread.fThreadName == (None if change is _set_on_a_subclass else "named")
    finally:
        q.CPerThread._fGetThreadNameCallback = None


def test_thread_name_callback_of_another_module_instance(q, fresh_module):
    # Each instance reads its own class: setting the other's callback changes nothing here, and
    # the other sees its own at once.
    code = sample.__code__.replace()
    q.CPerCodeObject(code, sys._getframe()).fEnabledBpLinenos = set()
    fresh_module.CPerCodeObject(code, sys._getframe()).fEnabledBpLinenos = set()
    mine, other = q.CInitialCallback(PY_START, Second(), 1), fresh_module.CInitialCallback(PY_START, Second(), 1)
    for cb in (mine, other, mine, other):
        assert cb.Callback(code, 0) is None
    fresh_module.CPerThread.SetGetThreadNameCallback(lambda rec: "other")
    try:
        for cb in (mine, other):
            assert cb.Callback(code, 0) is None
        assert q.CPerThread.GetPerThread().fThreadName is None
        assert fresh_module.CPerThread.GetPerThread().fThreadName == "other"
    finally:
        fresh_module.CPerThread.SetGetThreadNameCallback(None)


def test_second_callback_gets_keywords(setup):
    code, record, thread, second, make = setup
    assert make(LINE).Callback(code, 10, extra=1) is Second.result
    assert second.calls == [((code, 10), {"extra": 1})]


def test_members(q, setup):
    code, record, thread, second, make = setup
    cb = make(LINE, 0)
    assert cb._mod is q and cb._fSecondCallback is second and cb._fCanReturnDisable == 0
    assert (cb.fAnySuspendThread, cb.fSteppingEventsNeededEveryThread) == (0, 0)
    for name in ("_mod", "_fSecondCallback", "_fCanReturnDisable"):
        with pytest.raises(AttributeError):
            setattr(cb, name, 1)
    assert not hasattr(cb, "fEventId")
    other = object()
    cb.__init__(PY_START, other, 1)
    assert cb._fSecondCallback is other and cb._fCanReturnDisable == 1


@pytest.mark.parametrize("args, message", [
    ((), "CInitialCallback.__init__"),
    ((1, 2), "CInitialCallback.__init__"),
    (("x", 2, 3), None),
    ((1, 2, 3, 4), "CInitialCallback.__init__"),
])
def test_init_arguments(q, args, message):
    with pytest.raises(TypeError, match=message):
        q.CInitialCallback(*args)


@pytest.fixture
def internal_code(q, tmp_path):
    """A code object of a file in the internal-pathname dictionary, with its record made."""
    path = tmp_path / "debugger_own.py"
    path.write_text("x = 1\n")
    q.SetInternalPathnameDict({q.get_canonical_pathname(str(path)): True})
    code = compile(path.read_text(), str(path), "exec")
    record = q.CPerCodeObject.GetPerCodeObject(code)
    assert record.fIsInternal is True
    return code


@pytest.mark.parametrize("event, can_disable, disabled", [
    (LINE, 1, True), (PY_START, 1, True), (PY_RETURN, 1, True), (LINE, 0, False),
    # Events the interpreter refuses to disable answer None.
    (EVENTS.RAISE, 1, False), (EVENTS.EXCEPTION_HANDLED, 1, False), (LINE | PY_START, 1, False),
])
def test_internal_code(q, setup, internal_code, log, event, can_disable, disabled):
    second = setup[3]
    result = q.CInitialCallback(event, second, can_disable).Callback(*event_args(internal_code, event, 1))
    assert result is (sys.monitoring.DISABLE if disabled else None)
    assert second.calls == []
    text = log()
    assert ("Disabling monitoring callbacks for" in text) == disabled
    assert ("Ignoring callback for" in text) == (not disabled)
    assert "Initial callback -- return after check internal:" in text


def test_subclass_record_is_never_internal(q, setup, tmp_path):
    second, make = setup[3], setup[4]

    class Sub(q.CPerCodeObject):
        pass

    path = tmp_path / "own.py"
    path.write_text("y = 2\n")
    q.SetInternalPathnameDict({q.get_canonical_pathname(str(path)): 1})
    code = compile("y = 2\n", str(path), "exec")
    record = Sub(code, None)
    assert record.fIsInternal is True
    assert make(LINE).Callback(code, 1) is Second.result
    assert len(second.calls) == 1


def test_record_made_at_first_event(q, setup):
    second, make = setup[3], setup[4]
    made = []
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(made.append)
    code = compile("z = 3\n", "<made>", "exec")
    assert make(LINE).Callback(code, 1) is Second.result
    assert len(made) == 1 and made[0] is q.CPerCodeObject.GetPerCodeObject(code, create=False)
    assert make(LINE).Callback(code, 1) is Second.result
    assert len(made) == 1


def test_thread_name_filled_on_the_way(q, setup):
    code, record, thread, second, make = setup
    q.CPerThread.SetGetThreadNameCallback(lambda rec: "the-name")
    record.fEnabledBpLinenos = {10}
    make(LINE).Callback(code, 11)  # the fast skip touches no thread record
    assert thread.fThreadName is None
    make(LINE).Callback(code, 10)
    assert thread.fThreadName == "the-name"


def test_policy_asked_once_per_thread(q, setup):
    code, record, thread, second, make = setup
    asked = []
    q.CPerThread.SetDebugPolicyCallback(lambda tid: asked.append(tid) or 1)
    cb = make(PY_START)
    for _ in range(3):
        assert cb.Callback(code, 0) is Second.result
    assert asked == [threading.get_ident()]


def test_log_lines_of_the_decision(setup, log):
    code, record, thread, second, make = setup
    record.fEnabledBpLinenos = set()
    make(PY_START).Callback(code, 0)
    record.fEnabledBpLinenos = None
    make(PY_START).Callback(code, 0)
    text = log()
    assert "Initial callback called for " in text and "\n second callback is " in text
    assert "  CInitialCallback.SkipSecondCallback(): event id %d; returning True\n" % PY_START in text
    assert "Initial callback -- skipping second callback\n" in text
    assert ("  CInitialCallback.SkipSecondCallback(): event id %d; "
            "per_code_object.fEnabledBpLinenos is None, returning False\n" % PY_START) in text
    assert "Initial callback -- invoking second callback\n" in text


def test_fork_guard(q, setup):
    code, record, thread, second, make = setup
    record.fEnabledBpLinenos = {10}
    cb = make(LINE)
    pid = read_state(q)["pid"]
    write_state_i32(q, "pid", pid + 1)
    try:
        assert cb.Callback(code, 10) is None
        assert cb.Callback() is None  # not even the argument check runs
        assert second.calls == []
    finally:
        q.UpdateThisProcessPid()
    assert cb.Callback(code, 10) is Second.result


@pytest.mark.parametrize("event", [LINE, PY_RESUME], ids=["LINE", "PY_RESUME"])
def test_suspended_thread_waits_on_its_lock(q, setup, event):
    code, record, _, second, make = setup
    cb = make(event)
    cb.fAnySuspendThread = 1
    ready, done = threading.Event(), threading.Event()
    out = {}

    def worker():
        out["record"] = q.CPerThread.GetPerThread()
        ready.set()
        go.wait(10)
        out["result"] = cb.Callback(*event_args(code, event, 11))
        done.set()

    go = threading.Event()
    t = threading.Thread(target=worker)
    t.start()
    ready.wait(10)
    lock = out["record"].fSuspendLock
    lock.acquire()
    out["record"].fCheckSuspendLock = 1
    go.set()
    assert not done.wait(0.5)  # parked in the callback
    assert t.is_alive()
    lock.release()
    assert done.wait(10)
    t.join()
    assert out["result"] is Second.result  # no breakpoint set: row 4
    assert out["record"].fCheckSuspendLock == 1  # the debugger resets it, not the callback
    assert not lock.locked()


def test_suspension_log_lines(fresh):
    q, log = fresh
    code = sample.__code__.replace()
    q.CPerCodeObject(code, sys._getframe()).fEnabledBpLinenos = None
    thread = q.CPerThread.GetPerThread()
    cb = q.CInitialCallback(LINE, Second(), 1)
    cb.fAnySuspendThread = 1
    thread.fCheckSuspendLock = 1
    cb.Callback(code, 10)
    thread.fCheckSuspendLock = 0
    text = log()
    assert "fCheckSuspendLock is true; acquiring fSuspendLock: thread_id=" in text
    assert "acquired fSuspendLock: thread_id=%r\n" % threading.get_ident() in text
    assert "released fSuspendLock: thread_id=%r\n" % threading.get_ident() in text


@pytest.mark.parametrize("event", [LINE, PY_START, PY_YIELD], ids=["LINE", "PY_START", "PY_YIELD"])
@pytest.mark.parametrize("before, inside, after", [(5, 0, 5), (5, 9, 5), (0, 7, 7), (0, 0, 0)])
def test_errno_kept(setup, event, before, inside, after):
    code, record, thread, second, make = setup
    thread.fDebugPolicy = 1  # cached: a function event goes the road of field tests
    cell = errno_cell()
    second.action = lambda: setattr(errno_cell(), "value", inside)
    cb = make(event)
    cell.value = before
    cb.Callback(*event_args(code, event, 10))
    seen = cell.value
    assert seen == after
    assert len(second.calls) == 1


def test_errno_kept_through_suspension(q, setup):
    code, record, thread, second, make = setup
    cb = make(LINE)
    cb.fAnySuspendThread = 1
    thread.fCheckSuspendLock = 1
    thread.fSuspendLock = type("Lock", (), {"acquire": lambda self: setattr(errno_cell(), "value", 0),
                                            "release": lambda self: None})()
    cell = errno_cell()
    cell.value = 13
    cb.Callback(code, 10)
    assert cell.value == 13


class RaisingList(list):
    def append(self, item):
        raise RuntimeError("LogException broke")


def _second_raises(q, setup):
    setup[3].action = lambda: (_ for _ in ()).throw(ValueError("second"))
    return setup[4](LINE), (setup[0], 10), ValueError, "CInitialCallback_Callback() failed"


def _policy_raises(q, setup):
    q.CPerThread.SetDebugPolicyCallback(lambda tid: 1 / 0)
    return setup[4](LINE), (setup[0], 10), ZeroDivisionError, "CInitialCallback_Callback_CheckDebugPolicy() failed"


def _name_raises(q, setup):
    q.CPerThread.SetGetThreadNameCallback(lambda rec: {}["x"])
    return setup[4](LINE), (setup[0], 10), KeyError, "CInitialCallback_GetPerThreadCalledFromCallback() failed"


def _bad_breakpoints(q, setup):
    setup[1].fEnabledBpLinenos = [10]
    return setup[4](LINE), (setup[0], 10), SystemError, "CInitialCallback_Callback() failed"


def _bad_breakpoints_in_table(q, setup):
    setup[1].fEnabledBpLinenos = [10]
    cb = setup[4](LINE)
    cb.fAnySuspendThread = 1  # no fast skip: the table's membership test fails
    return cb, (setup[0], 10), SystemError, "Exception in CInitialCallback.SkipSecondCallback():"


def _bad_lock(q, setup):
    setup[2].fCheckSuspendLock = 1
    setup[2].fSuspendLock = object()
    cb = setup[4](LINE)
    cb.fAnySuspendThread = 1
    return cb, (setup[0], 10), AttributeError, "CInitialCallback_SuspendIfNeeded_direct() failed"


def _no_arguments(q, setup):
    return setup[4](LINE), (), SystemError, "CInitialCallback_Callback() failed"


def _not_code(q, setup):
    return setup[4](LINE), (42, 1), TypeError, "CInitialCallback_GetPerCodeObjectCalledFromCallback() failed"


FAILURES = [_second_raises, _policy_raises, _name_raises, _bad_breakpoints, _bad_breakpoints_in_table, _bad_lock,
            _no_arguments, _not_code]


@pytest.mark.parametrize("log_exception_raises", [False, True], ids=["logged", "LogException-raises"])
@pytest.mark.parametrize("scenario", FAILURES, ids=[f.__name__[1:] for f in FAILURES])
def test_failure_path(q, setup, log, trisk, monkeypatch, scenario, log_exception_raises):
    cb, args, error, line = scenario(q, setup)
    if log_exception_raises:
        monkeypatch.setattr(trisk, "calls", RaisingList())
    cell = errno_cell()
    mine = KeyError("the program's own")
    try:
        raise mine
    except KeyError:
        cell.value = 21
        result = cb.Callback(*args)
        seen_errno = cell.value
        assert sys.exc_info()[1] is mine
    assert result is None
    assert seen_errno == 21
    text = log()
    assert line in text
    assert "CInitialCallback_Callback() failed and exception suppressed\n" in text
    assert "EXCEPTION IN DEBUG TRACER:\n" in text
    if log_exception_raises:
        assert "LogException() failed and exception suppressed\n" in text
    else:
        assert len(trisk.calls) == 1
        call_args, (exc_type, exc, _) = trisk.calls[0]
        assert call_args == (None, True)
        assert issubclass(exc_type, error)


# ---- the program's own exceptions ------------------------------------------------------------

def interrupt(*args):
    raise KeyboardInterrupt("Ctrl-C")


class InterruptedLock:
    acquire = interrupt

    def release(self):
        pass


def _interrupt_in_second(q, setup):
    setup[3].action = interrupt
    return setup[4](LINE), (setup[0], 10)


def _interrupt_in_policy(q, setup):
    q.CPerThread.SetDebugPolicyCallback(interrupt)
    return setup[4](LINE), (setup[0], 10)


def _interrupt_in_thread_name(q, setup):
    q.CPerThread.SetGetThreadNameCallback(interrupt)
    return setup[4](LINE), (setup[0], 10)


def _interrupt_while_suspended(q, setup):
    setup[2].fCheckSuspendLock = 1
    setup[2].fSuspendLock = InterruptedLock()
    cb = setup[4](LINE)
    cb.fAnySuspendThread = 1
    return cb, (setup[0], 10)


def _interrupt_in_new_record_callback(q, setup):
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(interrupt)
    return setup[4](LINE), (compile("w = 4\n", "<interrupted>", "exec"), 1)


def _interrupt_in_log_exception(q, setup):
    setup[3].action = lambda: 1 / 0
    from zorvbase import trisk
    trisk.calls = type("InterruptedList", (list,), {"append": interrupt})()
    return setup[4](LINE), (setup[0], 10)


INTERRUPTED = [_interrupt_in_second, _interrupt_in_policy, _interrupt_in_thread_name, _interrupt_while_suspended,
               _interrupt_in_new_record_callback, _interrupt_in_log_exception]


@pytest.mark.parametrize("scenario", INTERRUPTED, ids=[f.__name__[len("_interrupt_"):] for f in INTERRUPTED])
def test_keyboard_interrupt_reaches_the_program(q, setup, log, trisk, monkeypatch, scenario):
    monkeypatch.setattr(trisk, "calls", trisk.calls)  # put back what a scenario replaces
    cb, args = scenario(q, setup)
    cell = errno_cell()
    mine = KeyError("the program's own")
    try:
        raise mine
    except KeyError:
        cell.value = 21
        with pytest.raises(KeyboardInterrupt, match="^Ctrl-C$"):
            cb.Callback(*args)
        assert cell.value == 21
        assert sys.exc_info()[1] is mine
    assert not any(issubclass(exc_info[0], KeyboardInterrupt) for _, exc_info in trisk.calls)
    # Only the ZeroDivisionError that LogException was reporting is the debugger's failure.
    assert ("CInitialCallback_Callback() failed and exception suppressed\n" in log()) == \
        (scenario is _interrupt_in_log_exception)
    assert "LogException() failed and exception suppressed\n" not in log()
    # The callback goes on working.
    setup[3].action = None
    q.CPerThread.SetDebugPolicyCallback(None)
    q.CPerThread.SetGetThreadNameCallback(None)
    setup[2].fCheckSuspendLock = 0
    assert setup[4](LINE).Callback(setup[0], 10) is Second.result


def _alarm_raise():
    raise TimeoutError("the program's alarm")


def first_event_of_a_new_file(q, path, entry):
    """What runs the checksum callback: the first event of code from a file without records, the
    file's record asked for, or its checksum asked again."""
    if entry == "Callback":
        q.CInitialCallback(LINE, Second(), 1).Callback(compile("v = 5\n", path, "exec"), 1)
    elif entry == "GetPerFile":
        q.CPerFile.GetPerFile(path)
    else:
        q.CPerFile.GetPerFile(path).UpdateChecksum()


@pytest.mark.parametrize("entry", ["Callback", "GetPerFile"])
def test_keyboard_interrupt_in_the_checksum_callback_reaches_the_program(q, trisk, tmp_path, entry):
    # The very exception, at the event itself. (No log here: the log's own reports run Python
    # code, which would meet a pending signal and lose it.)
    q.set_checksum_callback(interrupt)
    with pytest.raises(KeyboardInterrupt, match="^Ctrl-C$"):
        first_event_of_a_new_file(q, str(tmp_path / "interrupted.py"), entry)
    assert trisk.calls == []


class ProgramStop(Exception):
    pass


@pytest.fixture
def program_handler():
    """Installs a handler of the program's for a signal, raising `exc` from a helper of its own;
    gives the list of the signals it ran for."""
    installed, ran = {}, []

    def install(signum, exc):
        def handler(number, frame):
            ran.append(number)
            _raise_from_handler(exc)

        installed.setdefault(signum, signal.signal(signum, handler))
        return ran

    yield install
    for signum, old in installed.items():
        signal.signal(signum, old)


def _raise_from_handler(exc):
    raise exc("the program's handler")


@pytest.mark.parametrize("signum, exc", [(signal.SIGINT, ProgramStop), (signal.SIGINT, KeyboardInterrupt),
                                         (signal.SIGALRM, TimeoutError)], ids=["own-sigint", "counting-sigint", "sigalrm"])
@pytest.mark.parametrize("entry", ["Callback", "GetPerFile", "UpdateChecksum"])
def test_signal_during_the_checksum_callback_runs_its_handler_once(q, trisk, tmp_path, program_handler, entry,
                                                                  signum, exc):
    ran = program_handler(signum, exc)
    path = str(tmp_path / "new.py")
    if entry == "UpdateChecksum":
        q.CPerFile.GetPerFile(path)  # made while there is no callback: no checksum yet
    calls = []

    def checksum(pathname):
        calls.append(pathname)
        if len(calls) == 1:
            signal.raise_signal(signum)  # arrives while the debugger's callback runs
        return "sum"

    q.set_checksum_callback(checksum)
    with pytest.raises(exc, match="^the program's handler$"):
        first_event_of_a_new_file(q, path, entry)
    sum(range(1000))  # a signal simulated again would run the handler here
    assert ran == [signum]
    assert trisk.calls == []
    # Nothing half made stays behind: the next event makes the records, checksum and all.
    first_event_of_a_new_file(q, path, entry)
    assert q.CPerFile.GetPerFile(path).fChecksum == "sum" and ran == [signum]


@pytest.fixture
def alarm_handler():
    """The program's SIGALRM handler, which raises TimeoutError (from a helper of its own)."""
    def alarm(signum, frame):
        _alarm_raise()

    old = signal.signal(signal.SIGALRM, alarm)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def _deep(depth, action):
    return _deep(depth - 1, action) if depth else action()


def _debuggers_own_timeout():
    raise TimeoutError("the debugger's own")


@pytest.mark.parametrize("action, programs", [
    (lambda: signal.raise_signal(signal.SIGALRM), True),  # the handler runs inside the debugger's code
    (lambda: _deep(5, lambda: signal.raise_signal(signal.SIGALRM)), True),
    (_debuggers_own_timeout, False),
], ids=["handler", "handler-deeper", "debuggers-own"])
def test_signal_handler_exceptions_reach_the_program(setup, alarm_handler, trisk, log, action, programs):
    code, record, thread, second, make = setup
    second.action = action
    cb = make(LINE)
    if programs:
        with pytest.raises(TimeoutError, match="^the program's alarm$"):
            cb.Callback(code, 10)
        assert trisk.calls == []
    else:
        assert cb.Callback(code, 10) is None
        assert len(trisk.calls) == 1 and trisk.calls[0][1][0] is TimeoutError
        assert "CInitialCallback_Callback() failed and exception suppressed\n" in log()


def test_due_signal_handlers_run_before_the_second_callback(q, alarm_handler):
    code = sample.__code__.replace()
    record = q.CPerCodeObject(code, sys._getframe())
    record.fEnabledBpLinenos = {10}
    calls = []
    # A second callback of C: no Python code of the debugger's runs in which the handler could.
    cb = q.CInitialCallback(LINE, calls.append, 1)
    every = 1000
    events = 20_000_000
    lines = itertools.cycle([11] * (every - 1) + [10])
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    with pytest.raises(TimeoutError, match="^the program's alarm$"):
        # Consumed in C: nothing but the callback looks for due signals between events.
        collections.deque(map(cb.Callback, itertools.repeat(code, events), lines), maxlen=0)
    assert len(calls) < events // every


def test_due_signal_handlers_run_before_the_checksum_callback(q, alarm_handler, tmp_path):
    # A checksum callback of C and a thread whose debug policy is 0: while the first events of
    # new files make their records, only the pathname layer can run a due handler.
    q.set_checksum_callback(os.fspath)
    q.CPerThread.GetPerThread().fDebugPolicy = 0
    cb = q.CInitialCallback(LINE, print, 1)
    codes = [sample.__code__.replace(co_filename=str(tmp_path / ("f%d.py" % i))) for i in range(20000)]
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    with pytest.raises(TimeoutError, match="^the program's alarm$"):
        collections.deque(map(cb.Callback, codes, itertools.repeat(1)), maxlen=0)
    made = sum(slot_record(q, code) is not None for code in codes)
    assert 0 < made < len(codes)


def test_no_log_exception_drops_the_exception(q, setup, trisk):
    import ctypes as c
    from quenvar_support import STATE_FIELDS, state_address
    offset = dict((n, o) for n, o, _ in STATE_FIELDS)["log_exception"]
    cell = c.c_void_p.from_address(state_address(q) + offset)
    saved = cell.value
    cell.value = None
    try:
        assert setup[4](LINE).Callback() is None
    finally:
        cell.value = saved
    assert trisk.calls == []


def test_membership_test_running_python_code(setup):
    # A breakpoint set whose element compares equal by Python code, which drops the set and
    # clears errno: the set lives on to the end of the test, and errno is the program's again.
    code, record, thread, second, make = setup
    seen = []

    class Collider:
        def __hash__(self):
            return hash(11)

        def __eq__(self, other):
            seen.append(other)
            record.fEnabledBpLinenos = {10}
            errno_cell().value = 0
            return False

    record.fEnabledBpLinenos = {Collider()}
    cell = errno_cell()
    cell.value = 17
    assert make(LINE).Callback(code, 11) is None
    assert cell.value == 17
    assert seen and record.fEnabledBpLinenos == {10}
    assert second.calls == []


def test_no_leaks_on_the_fast_paths(setup):
    code, record, thread, second, make = setup
    record.fEnabledBpLinenos = {10}
    cb = make(LINE)
    gc.collect()  # leftovers of earlier tests may hold the record
    before = (sys.getrefcount(record), sys.getrefcount(thread), sys.getrefcount(record.fEnabledBpLinenos))
    for line in (10, 11) * 500:
        cb.Callback(code, line)
    make(PY_START).Callback(code, 0)
    assert (sys.getrefcount(record), sys.getrefcount(thread), sys.getrefcount(record.fEnabledBpLinenos)) == before
    assert len(second.calls) == 500


def test_reset_from_the_second_callback(q, setup):
    # The second callback empties the records under the callback's feet.
    code, record, thread, second, make = setup
    second.action = q.reset
    cb = make(LINE)
    cb.fAnySuspendThread = 1
    assert cb.Callback(code, 10) is Second.result
    with pytest.raises(AttributeError):
        thread.fThreadId
    assert cb.Callback(code, 10) is Second.result


def test_reset_from_the_policy_callback(q, setup):
    code, record, thread, second, make = setup
    q.CPerThread.SetDebugPolicyCallback(lambda tid: q.reset() or 1)
    cb = make(LINE)
    cb.fAnySuspendThread = 1
    thread.fCheckSuspendLock = 1
    assert cb.Callback(code, 10) is Second.result
