"""ZGuiIdleCallbackSupport: idle callables run from the event loop by priority."""

import gc
import sys
import threading
import weakref

import pytest

from gui_support import Harlune, QtCore, application, sip, spin


class Support(Harlune.ZGuiIdleCallbackSupport):
    """Records each timer event that reaches the object ("tick") before the idle processing."""

    def __init__(self, owner):
        super().__init__(owner)
        self.log = []

    def timerEvent(self, event):
        self.log.append("tick")
        super().timerEvent(event)


@pytest.fixture
def idle():
    application()
    removed = []
    support = Support(removed.append)
    support.removed = removed
    yield support
    support.SetBlocked(False)
    sip.delete(support)


def calls_by_event(log):
    """The calls of each timer event that called anything, in order."""
    passes, current = [], []
    for item in log + ["tick"]:
        if item == "tick":
            if current:
                passes.append(current)
            current = []
        else:
            current.append(item)
    return passes


def counted(log, name, times, result=True):
    """A callable that logs `name` and answers `result` for its first `times` calls, then False."""
    state = {"n": 0}

    def call():
        state["n"] += 1
        log.append(name)
        return result if state["n"] < times else False
    return call


def test_ids_count_from_one_and_are_never_reused(idle):
    assert [idle.AddCallback(lambda: True, 0) for _ in range(2)] == [1, 2]
    assert idle.RemoveCallback(2) is True
    assert idle.AddCallback(lambda: True, 0) == 3
    assert idle.RemoveCallback(2) is False


def test_lowest_priority_group_runs_alone_until_empty(idle):
    idle.AddCallback(counted(idle.log, "p5a", 2), 5)
    idle.AddCallback(counted(idle.log, "neg", 3), -3)
    idle.AddCallback(counted(idle.log, "p5b", 2), 5)
    spin(lambda: len(idle.removed) == 3)
    assert calls_by_event(idle.log) == [["neg"], ["neg"], ["neg"], ["p5a", "p5b"], ["p5a", "p5b"]]
    assert idle.removed == [2, 1, 3]


@pytest.mark.parametrize("result", [None, False, 0, ""])
def test_false_result_removes_after_one_call(idle, result):
    log = []
    idle_id = idle.AddCallback(lambda: log.append(1) or result, 0)
    spin(lambda: idle.removed)
    spin(limit=5)
    assert log == [1] and idle.removed == [idle_id]
    assert idle.RemoveCallback(idle_id) is False


class Falsy:
    def __bool__(self):
        raise ValueError("no truth here")


@pytest.mark.parametrize("callable_, error, traceback", [
    (lambda: 1 / 0, "ZeroDivisionError", True),
    (lambda: Falsy(), "ValueError: no truth here", True),
    (42, "TypeError: 'int' object is not callable", False),  # raised before any Python frame
], ids=["raises", "truth-test-raises", "not-callable"])
def test_failing_callable_is_printed_and_removed(idle, capsys, callable_, error, traceback):
    idle_id = idle.AddCallback(callable_, 0)
    keep = idle.AddCallback(counted(idle.log, "other", 3), 0)
    spin(lambda: len(idle.removed) == 2)
    err = capsys.readouterr().err
    assert ("Traceback (most recent call last)" in err) == traceback and error in err
    assert idle.removed == [idle_id, keep]
    assert idle.log.count("other") == 3  # the loop went on
    assert sys.last_value is not None


def test_owner_exception_is_printed_and_removal_stands(capsys):
    application()
    support = Harlune.ZGuiIdleCallbackSupport(lambda idle_id: 1 / 0)
    idle_id = support.AddCallback(lambda: True, 0)
    assert support.RemoveCallback(idle_id) is True
    assert "ZeroDivisionError" in capsys.readouterr().err
    assert support.RemoveCallback(idle_id) is False
    sip.delete(support)


def test_callable_removing_itself(idle):
    ids = {}

    def remove_self():
        idle.log.append("self")
        idle.RemoveCallback(ids["self"])
        return True  # ignored: the entry is gone

    ids["self"] = idle.AddCallback(remove_self, 0)
    idle.AddCallback(counted(idle.log, "next", 1), 0)
    spin(lambda: len(idle.removed) == 2)
    assert calls_by_event(idle.log) == [["self", "next"]]
    assert idle.removed == [1, 2]


def test_callable_added_during_a_pass_waits_for_the_next(idle):
    def adder():
        idle.log.append("adder")
        idle.AddCallback(counted(idle.log, "added", 1), 0)
        return False

    idle.AddCallback(adder, 0)
    idle.AddCallback(counted(idle.log, "second", 1), 0)
    spin(lambda: len(idle.removed) == 3)
    assert calls_by_event(idle.log) == [["adder", "second"], ["added"]]


def test_nested_event_loop_gets_a_timer_of_its_own(idle):
    inner = []

    def modal():
        idle.log.append("modal-start")
        loop = QtCore.QEventLoop()
        ids["other"] = idle.AddCallback(counted(inner, "inner", 3), 0)

        def check():
            if len(inner) >= 3 and ids["other"] in idle.removed:
                loop.quit()
            return True
        idle.AddCallback(check, 1)
        QtCore.QTimer.singleShot(5000, loop.quit)  # a guard, not the expected way out
        loop.exec()
        idle.log.append("modal-end")
        return False

    ids = {}
    ids["modal"] = idle.AddCallback(modal, 0)
    spin(lambda: "modal-end" in idle.log)
    # The modal callable was entered once; the other ran inside its loop and was removed
    # there while the modal callable's group lived on.
    assert idle.log.count("modal-start") == 1 and inner == ["inner"] * 3
    assert idle.removed[:2] == [ids["other"], ids["modal"]]


def test_blocked_keeps_timers_but_calls_nothing(idle):
    idle.AddCallback(counted(idle.log, "call", 100), 0)
    idle.SetBlocked(True)
    assert idle.GetBlocked() is True
    spin(limit=20)
    assert "call" not in idle.log and idle.log.count("tick") >= 5
    idle.SetBlocked(False)
    spin(lambda: "call" in idle.log)
    assert idle.GetBlocked() is False


def test_removing_the_last_entry_stops_all_timers(idle):
    idle_id = idle.AddCallback(lambda: True, 0)
    spin(limit=10)
    assert idle.RemoveCallback(idle_id) is True
    idle.log.clear()
    spin(limit=20)
    assert idle.log == []
    idle.AddCallback(counted(idle.log, "again", 1), 0)
    spin(lambda: "again" in idle.log)


def test_python_timer_event_replaces_idle_processing():
    application()

    class Quiet(Harlune.ZGuiIdleCallbackSupport):
        ticks = 0

        def timerEvent(self, event):
            Quiet.ticks += 1

    support = Quiet(None)
    log = []
    support.AddCallback(lambda: log.append(1), 0)
    spin(lambda: Quiet.ticks >= 5)
    assert log == []
    sip.delete(support)


def test_debug_logging_on_stdout(idle, capsys):
    class Named:
        def __init__(self, result):
            self.result = result

        def __repr__(self):
            return f"<idle {self.result!r}>"

        def __call__(self):
            if self.result == "raise":
                raise KeyError("x")
            return self.result

    assert idle.GetEnableDebugLogging() is False
    idle.AddCallback(Named(True), 0)
    spin(limit=3)
    assert capsys.readouterr().out == ""
    idle.SetEnableDebugLogging(True)
    assert idle.GetEnableDebugLogging() is True
    spin(lambda: "Idle returned" in capsys.readouterr().out)
    idle.RemoveCallback(1)
    spin(limit=3)
    assert capsys.readouterr().out == ""
    idle.AddCallback(Named(True), 0)
    spin(lambda: idle.log.count("tick") > 1)
    idle.RemoveCallback(2)
    kept = capsys.readouterr().out
    assert kept and kept == "Calling idle: <idle True>\nIdle returned 1\n" * kept.count("Calling")
    for result in (False, "raise"):
        idle.AddCallback(Named(result), 0)
        spin(lambda: len(idle.removed) >= 3 + (result == "raise"))
    out = capsys.readouterr().out
    assert out == ("Calling idle: <idle False>\nIdle returned 0\n"
                   "Calling idle: <idle 'raise'>\nIdle returned -1\n")


def test_debug_logging_survives_missing_or_failing_stdout(idle, monkeypatch, capsys):
    class Broken:
        def write(self, text):
            raise OSError("full")

    idle.SetEnableDebugLogging(True)
    for stdout in (None, Broken()):
        monkeypatch.setattr(sys, "stdout", stdout)
        idle.AddCallback(counted(idle.log, "call", 2), 0)
    spin(lambda: len(idle.removed) == 2)
    monkeypatch.undo()
    assert idle.log.count("call") == 4
    assert "OSError: full" in capsys.readouterr().err


def test_destruction_releases_callables_without_telling_the_owner():
    application()

    class Target:
        def __call__(self):
            return True

    removed = []
    support = Harlune.ZGuiIdleCallbackSupport(removed.append)
    target = Target()
    ref = weakref.ref(target)
    support.AddCallback(target, 0)
    del target
    sip.delete(support)
    assert ref() is None and removed == []


@pytest.mark.parametrize("on_own_thread", [True, False])
def test_dropping_the_wrapper_deletes_on_the_object_thread(on_own_thread):
    application()
    destroyed = []
    support = Harlune.ZGuiIdleCallbackSupport(None)
    support.destroyed.connect(lambda: destroyed.append(threading.get_ident()))
    if on_own_thread:
        del support
        gc.collect()
        assert destroyed == [threading.get_ident()]
    else:
        holder = [support]
        del support
        thread = threading.Thread(target=holder.clear)
        thread.start()
        thread.join()
        assert destroyed == []
        QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.Type.DeferredDelete.value)
        assert destroyed == [threading.get_ident()]


def test_repeated_use_does_not_leak_references(idle):
    target = lambda: False  # noqa: E731
    before = sys.getrefcount(target)
    for _ in range(20):
        idle.AddCallback(target, 0)
    spin(lambda: len(idle.removed) == 20)
    assert sys.getrefcount(target) == before
