"""CPerThread: records per thread, their links (thread-state capsule, thread-specific storage),
the lookup order, debug policies, thread names, callbacks and the thread steps of reset()."""

import _thread
import ctypes
import gc
import os
import sys
import threading

import pytest

from quenvar_support import read_state, run_scenario

HEAD = 2 * ctypes.sizeof(ctypes.c_void_p)
# Field offsets after the object head.
OFF_CAPSULE = 16
OFF_TSS = 128
FIELDS_SIZE = 136


def field_pointer(record, offset):
    return ctypes.c_void_p.from_address(id(record) + HEAD + offset).value or 0


def tss_block(record):
    """(record address, thread state address) of the record's storage block, or None."""
    block = field_pointer(record, OFF_TSS)
    if not block:
        return None
    return (ctypes.c_void_p.from_address(block).value or 0,
            ctypes.c_void_p.from_address(block + 8).value or 0)


def current_tstate():
    get = ctypes.pythonapi.PyThreadState_Get
    get.restype = ctypes.c_void_p
    return get()


def thread_state_entry(q):
    """What the calling thread's thread-state dictionary holds under the module's key."""
    get_dict = ctypes.pythonapi.PyThreadState_GetDict
    get_dict.restype = ctypes.c_void_p  # a borrowed reference: not a ctypes py_object result
    return ctypes.cast(get_dict(), ctypes.py_object).value.get(read_state(q)["thread_state_key"])


def in_thread(fn, start=threading.Thread):
    """Runs fn in a new thread (threading or _thread) and returns its result once it ended."""
    out = {}
    done = threading.Event()

    def body():
        try:
            out["value"] = fn()
        except BaseException as exc:  # handed back to the test
            out["error"] = exc
        finally:
            done.set()

    if start is threading.Thread:
        t = threading.Thread(target=body)
        t.start()
        t.join()
    else:
        _thread.start_new_thread(body, ())
        done.wait(10)
    if "error" in out:
        raise out["error"]
    return out.get("value")


def test_layout(q):
    assert q.CPerThread.__basicsize__ == HEAD + FIELDS_SIZE
    assert q.CPerThread.__flags__ & (1 << 10)  # subclassable
    assert not q.CPerThread.__flags__ & (1 << 14)  # no garbage-collection support


def test_defaults_and_members(q):
    r = q.CPerThread.GetPerThread()
    assert r.mod is q
    assert r.fThreadId == threading.get_ident()
    assert r.fSteppingEventsNeeded is False
    assert (r.fOuterMostFrame, r.fStopFrame, r.fDontStopLinenoRange, r.fReturnFrame) == (None,) * 4
    assert r.fStopAtNextLine is False
    assert r.fDebugPolicy == -1
    assert type(r.fSuspendLock) is type(threading.Lock()) and not r.fSuspendLock.locked()
    assert (r.fCheckSuspendLock, r.fExitingWithException) == (0, 0)
    assert r.fThreadName is None
    assert r.fSteppingCodeObjects == set()
    for name in ("mod", "fThreadId", "fThreadName"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    r.fSteppingEventsNeeded = True
    r.fCheckSuspendLock = 7
    del r.fStopFrame
    with pytest.raises(AttributeError):
        r.fStopFrame
    with pytest.raises(TypeError):
        r.fSteppingEventsNeeded = 1


def test_lookup_creates_links_and_notifies_once(q):
    made = []
    q.CPerThread.SetNewPerThreadCreatedCallback(made.append)
    r = q.CPerThread.GetPerThread()
    assert made == [r]
    assert q.CPerThread.GetAllPerThreads() == [r]
    assert q.CPerThread._fPerThreadDict == {threading.get_ident(): r}
    capsule = thread_state_entry(q)
    assert type(capsule).__name__ == "PyCapsule"
    assert field_pointer(r, OFF_CAPSULE) == id(capsule)
    assert tss_block(r) == (id(r), current_tstate())
    assert q.CPerThread.GetPerThread() is r
    assert q.CPerThread.GetPerThread(thread_id=threading.get_ident()) is r
    assert made == [r]


def test_create_false_makes_nothing(q):
    assert q.CPerThread.GetPerThread(create=False) is None
    assert q.CPerThread.GetPerThread(None, False) is None
    assert q.CPerThread.GetAllPerThreads() == []
    assert thread_state_entry(q) is None


def test_new_thread_callback_runs_untraced(q):
    # The callback runs with the thread's tracing count raised: a profile function sees none
    # of its calls.
    seen = []

    def callback(record):
        seen.append(sys.getprofile())

    q.CPerThread.SetNewPerThreadCreatedCallback(callback)
    q.CPerThread.GetPerThread()
    assert seen == [None]


def test_failing_new_thread_callback_keeps_registration(q, log):
    def callback(record):
        raise KeyError("cb")

    q.CPerThread.SetNewPerThreadCreatedCallback(callback)
    with pytest.raises(KeyError):
        q.CPerThread.GetPerThread()
    assert len(q.CPerThread.GetAllPerThreads()) == 1
    text = log()
    for line in ("Exception in CPerThread_RegisterPerThread_direct()", "Exception in CPerThread.__init__",
                 "Exception in CPerThread_SlowGetPerThread_direct ()",
                 "Exception in CPerThread_GetPerThread_direct()"):
        assert line in text


@pytest.mark.parametrize("start", [threading.Thread, _thread.start_new_thread], ids=["threading", "_thread"])
def test_records_per_thread_and_discarded_at_thread_end(q, start):
    main = q.CPerThread.GetPerThread()

    def body():
        r = q.CPerThread.GetPerThread()
        return r, r.fThreadId, threading.get_ident(), tss_block(r) == (id(r), current_tstate())

    record, thread_id, ident, linked = in_thread(body, start)
    assert linked and thread_id == ident and record is not main
    for _ in range(100):
        if len(q.CPerThread.GetAllPerThreads()) == 1:
            break
        threading.Event().wait(0.01)  # a _thread thread ends a moment after its body
    assert q.CPerThread.GetAllPerThreads() == [main]
    with pytest.raises(AttributeError):
        record.fThreadId
    with pytest.raises(AttributeError):
        record.mod
    assert tss_block(record) is None and field_pointer(record, OFF_CAPSULE) == 0


def test_record_for_another_thread_links_when_that_thread_asks(q):
    go, asked = threading.Event(), threading.Event()
    out = {}

    def body():
        go.wait(10)
        out["own"] = q.CPerThread.GetPerThread()
        out["linked"] = tss_block(out["own"]) == (id(out["own"]), current_tstate())
        asked.set()
        go2.wait(10)

    go2 = threading.Event()
    t = threading.Thread(target=body)
    t.start()
    made = []
    q.CPerThread.SetNewPerThreadCreatedCallback(made.append)
    other = q.CPerThread.GetPerThread(thread_id=t.ident)
    assert made == [other] and other.fThreadId == t.ident
    assert field_pointer(other, OFF_CAPSULE) == 0 and tss_block(other) is None
    assert q.CPerThread.GetPerThread(t.ident, False) is other
    go.set()
    asked.wait(10)
    assert out["own"] is other and out["linked"]
    assert field_pointer(other, OFF_CAPSULE) != 0
    go2.set()
    t.join()
    assert other not in q.CPerThread.GetAllPerThreads()


def test_other_thread_without_record_and_create_false(q):
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()
    assert q.CPerThread.GetPerThread(thread_id=t.ident, create=False) is None
    assert q.CPerThread.GetAllPerThreads() == []


@pytest.mark.parametrize("thread_id, error", [("x", TypeError), (1.5, TypeError), (1 << 70, OverflowError)])
def test_bad_thread_id(q, log, thread_id, error):
    with pytest.raises(error):
        q.CPerThread.GetPerThread(thread_id=thread_id)
    assert "Exception in CPerThread_GetPerThread_direct()" in log()
    with pytest.raises(error):
        q.CPerThread(thread_id)


def test_argument_errors(q, log):
    with pytest.raises(TypeError, match="Excess positional"):
        q.CPerThread.GetPerThread(None, True, 3)
    assert "Exception in CPerThread_GetPerThread()" in log()
    with pytest.raises(TypeError, match="Excess keyword"):
        q.CPerThread.GetAllPerThreads(x=1)
    with pytest.raises(TypeError, match="CPerThread.__init__"):
        q.CPerThread()
    r = q.CPerThread.GetPerThread()
    with pytest.raises(TypeError):
        r.GetDebugPolicy(1)
    with pytest.raises(TypeError):
        r.FindThreadName(1)
    text = log()
    for line in ("Exception in CPerThread_GetAllPerThreads()", "Exception in CPerThread_GetDebugPolicy()",
                 "Exception in CPerThread_FindThreadName()"):
        assert line in text


def test_replaced_dictionary_is_made_again(q):
    r = q.CPerThread.GetPerThread()
    del q.CPerThread._fPerThreadDict
    assert q.CPerThread.GetAllPerThreads() == []
    assert q.CPerThread._fPerThreadDict == {}
    # The thread still finds its record through its own links.
    assert q.CPerThread.GetPerThread() is r


def test_debug_policy(q):
    asked = []

    main = threading.get_ident()

    def policy(thread_id):
        asked.append(thread_id)
        return 3 if thread_id == main else 0

    r = q.CPerThread.GetPerThread()
    assert r.GetDebugPolicy() == 1 and r.fDebugPolicy == 1  # no callback
    q.CPerThread.SetDebugPolicyCallback(policy)
    assert r.fDebugPolicy == -1
    assert r.GetDebugPolicy() == 3 and r.GetDebugPolicy() == 3
    assert asked == [threading.get_ident()]
    assert in_thread(lambda: q.CPerThread.GetPerThread().GetDebugPolicy()) == 0
    r.fDebugPolicy = -1
    assert r.GetDebugPolicy() == 3 and len(asked) == 3


def test_debug_policy_minus_one_is_asked_again(q):
    asked = []
    q.CPerThread.SetDebugPolicyCallback(lambda tid: asked.append(tid) or -1)
    r = q.CPerThread.GetPerThread()
    assert r.GetDebugPolicy() == -1 and r.GetDebugPolicy() == -1
    assert len(asked) == 2


@pytest.mark.parametrize("callback, error", [
    (lambda tid: 1 / 0, ZeroDivisionError),
    (lambda tid: "x", TypeError),
    (42, TypeError),
])
def test_debug_policy_failures(q, log, callback, error):
    q.CPerThread.SetDebugPolicyCallback(callback)
    r = q.CPerThread.GetPerThread()
    with pytest.raises(error):
        r.GetDebugPolicy()
    assert r.fDebugPolicy == -1
    text = log()
    assert "Exception in CPerThread_GetDebugPolicy_direct()" in text
    assert "Exception in CPerThread_GetDebugPolicy()" in text


def test_policy_reset_spares_subclass_records(q):
    class Sub(q.CPerThread):
        pass

    r = in_thread(lambda: q.CPerThread.GetPerThread())  # gone with its thread: not in the walk
    mine = q.CPerThread.GetPerThread()
    other = Sub(12345)
    mine.fDebugPolicy = other.fDebugPolicy = 5
    q.CPerThread.SetDebugPolicyCallback(None)
    assert mine.fDebugPolicy == -1 and other.fDebugPolicy == 5
    assert r is not mine


def test_missing_policy_callback_attribute_is_made_again(q):
    del q.CPerThread._fDebugPolicyCallback
    r = q.CPerThread.GetPerThread()
    assert r.GetDebugPolicy() == 1
    assert q.CPerThread._fDebugPolicyCallback is None


def test_thread_name(q, log):
    r = q.CPerThread.GetPerThread()
    assert r.FindThreadName() == 0 and r.fThreadName is None
    calls = []
    q.CPerThread.SetGetThreadNameCallback(lambda rec: calls.append(rec) or "main")
    assert r.FindThreadName() == 0 and r.fThreadName == "main"
    assert r.FindThreadName() == 0 and calls == [r]
    r2 = in_thread(lambda: q.CPerThread.GetPerThread())
    assert r2 is not r
    q.CPerThread.SetGetThreadNameCallback(lambda rec: 1 / 0)
    r3 = q.CPerThread(99)
    with pytest.raises(ZeroDivisionError):
        r3.FindThreadName()
    assert "Exception in CPerThread_FindThreadName_direct()" in log()
    del q.CPerThread._fGetThreadNameCallback
    with pytest.raises(AttributeError):
        r3.FindThreadName()


def test_explicit_record_for_current_thread_replaces_the_old_one(q):
    old = q.CPerThread.GetPerThread()
    new = q.CPerThread(threading.get_ident())
    # The old capsule went with its record; the new record owns the thread's entry.
    with pytest.raises(AttributeError):
        old.fThreadId
    assert q.CPerThread.GetAllPerThreads() == [new]
    assert field_pointer(new, OFF_CAPSULE) == id(thread_state_entry(q))
    assert q.CPerThread.GetPerThread() is new
    assert tss_block(new) == (id(new), current_tstate())


def test_capsule_destructor_discards_only_its_own_record(q):
    # A record registered under a thread's id from elsewhere survives the end of that thread's
    # own (older) record.
    ready, leave = threading.Event(), threading.Event()
    out = {}

    def body():
        out["own"] = q.CPerThread.GetPerThread()
        ready.set()
        leave.wait(10)

    t = threading.Thread(target=body)
    t.start()
    ready.wait(10)
    replacement = q.CPerThread(t.ident)
    leave.set()
    t.join()
    gc.collect()
    assert q.CPerThread.GetAllPerThreads() == [replacement]
    assert replacement.fThreadId == t.ident


def test_subclass_records(q):
    class Sub(q.CPerThread):
        pass

    r = Sub(threading.get_ident())
    assert r.mod is q and q.CPerThread.GetPerThread() is r
    assert r.GetDebugPolicy() == 1


def test_dropped_record_unlinks_its_storage(q):
    r = q.CPerThread.GetPerThread()
    assert tss_block(r)
    quenvar_dict = q.CPerThread._fPerThreadDict
    quenvar_dict.clear()
    # Still reachable through the thread's own links.
    assert q.CPerThread.GetPerThread() is r


def test_reset_thread_steps(q):
    ready, leave = threading.Event(), threading.Event()
    out = {}

    def body():
        out["before"] = q.CPerThread.GetPerThread()
        ready.set()
        leave.wait(10)
        out["after"] = q.CPerThread.GetPerThread()

    t = threading.Thread(target=body)
    t.start()
    ready.wait(10)
    mine = q.CPerThread.GetPerThread()
    for name in ("SetDebugPolicyCallback", "SetNewPerThreadCreatedCallback", "SetGetThreadNameCallback"):
        getattr(q.CPerThread, name)(print)
    q.reset()
    with pytest.raises(AttributeError):
        mine.fThreadId
    assert tss_block(mine) is None and thread_state_entry(q) is None
    assert q.CPerThread.GetAllPerThreads() == []
    assert (q.CPerThread._fDebugPolicyCallback, q.CPerThread._fNewPerThreadCreatedCallback,
            q.CPerThread._fGetThreadNameCallback) == (None, None, None)
    leave.set()
    t.join()
    # The other thread kept its record through its own links.
    assert out["after"] is out["before"]
    fresh = q.CPerThread.GetPerThread()
    assert fresh is not mine and q.CPerThread.GetAllPerThreads() == [fresh]


def test_repeated_lookups_do_not_leak(q):
    r = q.CPerThread.GetPerThread()
    before = sys.getrefcount(r)
    for _ in range(1000):
        q.CPerThread.GetPerThread()
        r.GetDebugPolicy()
    assert sys.getrefcount(r) == before


CHURN_THREADS = 4000
CHURN_BOUND = 50  # traced blocks; the churn itself leaves about 13


@pytest.mark.parametrize("setup, body", [
    pytest.param("", "quenvar.CPerThread.GetPerThread()", id="lookup"),
    pytest.param("", "quenvar.CPerThread(threading.get_ident())", id="init"),
    pytest.param("c = quenvar.CPerThread; c.SetNewPerThreadCreatedCallback(lambda r: None); "
                 "c.SetDebugPolicyCallback(lambda t: 1); c.SetGetThreadNameCallback(lambda r: 'worker')",
                 "r = quenvar.CPerThread.GetPerThread(); r.GetDebugPolicy(); r.FindThreadName()", id="callbacks"),
])
def test_thread_churn_frees_blocks_and_records(setup, body):
    # Many short threads: each record goes with its thread state and nothing stays behind,
    # not even now and then (a leak of one small block per tenth thread is far over the
    # bound). The warm-up is only long enough for the first-use objects: memory that a
    # bounded cache of the interpreter holds on our behalf stops growing after a few hundred
    # threads, and a long warm-up would hide it. Traced blocks rather than
    # sys.getallocatedblocks(), which the sanitizer configuration's plain malloc leaves at 0.
    run_scenario(f"""
        import gc, threading, tracemalloc, quenvar
        {setup}
        def body():
            {body}
        def churn(n):
            for _ in range(n):
                t = threading.Thread(target=body); t.start(); t.join()
        def live_blocks():
            gc.collect()
            snap = tracemalloc.take_snapshot()
            return len(snap.filter_traces([tracemalloc.Filter(False, tracemalloc.__file__)]).traces)
        tracemalloc.start()
        churn(5)
        before = live_blocks()
        churn({CHURN_THREADS})
        growth = live_blocks() - before
        assert growth < {CHURN_BOUND}, growth
        assert quenvar.CPerThread.GetAllPerThreads() == []
    """, timeout=300)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_child_keeps_its_record():
    run_scenario("""
        import os, threading, quenvar
        r = quenvar.CPerThread.GetPerThread()
        hold = threading.Event()
        t = threading.Thread(target=lambda: (quenvar.CPerThread.GetPerThread(), hold.wait(10)))
        t.start()
        while len(quenvar.CPerThread.GetAllPerThreads()) < 2:
            pass
        pid = os.fork()
        if pid == 0:
            ok = quenvar.CPerThread.GetPerThread() is r and r.fThreadId == threading.get_ident()
            t2 = threading.Thread(target=quenvar.CPerThread.GetPerThread)
            t2.start(); t2.join()
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        hold.set(); t.join()
        assert os.waitstatus_to_exitcode(status) == 0, status
    """, timeout=60)


def test_records_alive_at_shutdown_and_after_module_clear():
    # Thread records still linked when the interpreter ends, and a capsule destructor running
    # after the module state was cleared: both end quietly.
    proc = run_scenario("""
        import threading, quenvar
        from quenvar_support import module_clear_function
        hold = threading.Event()
        started = threading.Event()
        def body():
            quenvar.CPerThread.GetPerThread(); started.set(); hold.wait(10)
        t = threading.Thread(target=body, daemon=True)
        t.start(); started.wait(10)
        quenvar.CPerThread.GetPerThread()
        module_clear_function(quenvar)(quenvar)
        hold.set(); t.join()
        print("done")
    """, timeout=60)
    assert proc.stdout.strip() == "done"
    assert proc.stderr == ""
