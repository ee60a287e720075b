"""ZGuiIdleCallbackSupport: idle callables run from the event loop by priority."""

import ast
import gc
import sys
import textwrap
import threading
import weakref

import pytest

from gui_support import Harlune, QtCore, application, run_gui, sip, spin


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
    removed, hooks = [], []

    def owner(idle_id):
        removed.append(idle_id)
        for hook in hooks:
            hook(idle_id)

    support = Support(owner)
    support.removed = removed
    support.on_removed = hooks  # more for the owner to do, added by a test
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


def test_owner_removing_an_earlier_entry_does_not_skip_the_next(idle):
    ids = {}
    idle.on_removed.append(lambda idle_id: idle_id == ids["quits"] and idle.RemoveCallback(ids["first"]))
    ids["first"] = idle.AddCallback(counted(idle.log, "first", 2), 0)
    ids["quits"] = idle.AddCallback(counted(idle.log, "quits", 1), 0)
    idle.AddCallback(counted(idle.log, "next", 2), 0)
    spin(lambda: len(idle.removed) == 3)
    assert calls_by_event(idle.log) == [["first", "quits", "next"], ["next"]]
    assert idle.removed == [2, 1, 3]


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


# Python code run from the idle processing may delete the object or change what the pass
# walks. Each scenario runs in its own process, since getting it wrong means reading freed
# memory (an abort under AddressSanitizer, or worse without it).
SCENARIO = """
app = QtWidgets.QApplication([])
log, removed, on_removed = [], [], []

class Ticking(Harlune.ZGuiIdleCallbackSupport):
    def timerEvent(self, event):
        super().timerEvent(event)

def owner(idle_id):
    removed.append(idle_id)
    for hook in on_removed:
        hook(idle_id)

holder = [{kind}(owner)]  # the only reference, unless a scenario takes one
holder[0].destroyed.connect(lambda: log.append('destroyed'))

def add(fn, priority=0):
    return holder[0].AddCallback(fn, priority)

def kill():
    if not sip.isdeleted(holder[0]):
        sip.delete(holder[0])

def logged(name, result=True):
    return lambda: log.append(name) or result

{code}

for _ in range(30):
    app.processEvents()
print('RESULT', repr((log, removed)), flush=True)
"""


def run_scenario(code, kind="Harlune.ZGuiIdleCallbackSupport"):
    proc = run_gui(SCENARIO.format(kind=kind, code=textwrap.dedent(code)))
    out, _, result = proc.stdout.rpartition("RESULT ")
    log, removed = ast.literal_eval(result)
    return log, removed, out, proc.stderr


DELETING = """
    def doomed():
        log.append('doomed')
        {how}
        {answer}
    add(doomed)
    add(logged('same group'))
    add(logged('other group'), 1)
"""


@pytest.mark.parametrize("how, answer, kind", [
    ("kill()", "return True", None),
    ("kill()", "return False", None),
    ("holder.clear()", "return True", None),  # the last reference: deleted at once
    ("holder.clear()", "return None", None),
    ("kill()", "return True", "Ticking"),  # through a Python timerEvent calling the base
], ids=["delete-keep", "delete-false", "last-reference-keep", "last-reference-false",
        "python-timer-event"])
def test_callable_deleting_the_object_ends_the_pass(how, answer, kind):
    log, removed, _, err = run_scenario(DELETING.format(how=how, answer=answer),
                                        kind=kind or "Harlune.ZGuiIdleCallbackSupport")
    # Nothing runs after the deletion and the owner is not told: destruction releases quietly.
    assert log == ["doomed", "destroyed"] and removed == []
    assert "Traceback" not in err


def test_callable_deleting_the_object_then_raising_is_still_reported():
    log, removed, _, err = run_scenario(DELETING.format(
        how="kill()", answer="raise LookupError('after the deletion')"))
    assert log == ["doomed", "destroyed"] and removed == []
    assert "Traceback (most recent call last)" in err and "LookupError: after the deletion" in err


@pytest.mark.parametrize("stdout, expected_out, expected_log", [
    ("sys.stdout", "Calling idle: <doomed>\n", ["doomed", "destroyed"]),
    # The first debug write deletes the object: the callable is not called any more.
    ("Deleting()", "Calling idle: ", ["destroyed"]),
], ids=["in-the-call", "in-a-debug-write"])
def test_deleting_the_object_with_debug_logging(stdout, expected_out, expected_log):
    log, removed, out, _ = run_scenario(f"""
        class Doomed:
            def __repr__(self):
                return '<doomed>'

            def __call__(self):
                log.append('doomed')
                kill()
                return True

        class Deleting:
            def write(self, text):
                kill()
                return sys.__stdout__.write(text)

            def flush(self):
                sys.__stdout__.flush()
        holder[0].SetEnableDebugLogging(True)
        sys.stdout = {stdout}
        add(Doomed())
        add(logged('after'))
    """)
    # The object that asked for the lines is gone, so nothing more is logged.
    assert out == expected_out
    assert log == expected_log and removed == []


@pytest.mark.parametrize("code, expected_log, expected_removed", [
    # The owner, told of an automatic removal, deletes the object.
    ("""
     on_removed.append(lambda idle_id: kill())
     add(logged('quits', False))
     add(logged('same group'))
     """, ["quits", "destroyed"], [1]),
    # Releasing a removed callable runs a __del__ that deletes the object.
    ("""
     class Doomed:
         def __call__(self):
             log.append('never')
         def __del__(self):
             log.append('released')
             kill()
     def remover():
         log.append('remover')
         holder[0].RemoveCallback(victim)
         return True
     add(remover)
     victim = add(Doomed())
     add(logged('after'))
     """, ["remover", "released", "destroyed"], [2]),
    # A callable deletes the object from a nested event loop that an outer callable runs.
    ("""
     def modal():
         log.append('modal start')
         loop = QtCore.QEventLoop()

         def doomed():
             log.append('doomed')
             kill()
             loop.quit()
             return True
         add(doomed, 1)
         QtCore.QTimer.singleShot(5000, loop.quit)  # a guard, not the expected way out
         loop.exec()
         log.append('modal end')
         return True
     add(modal)
     """, ["modal start", "doomed", "destroyed", "modal end"], []),
], ids=["owner-deletes", "release-deletes", "nested-loop-deletes"])
def test_python_code_deleting_the_object_mid_pass(code, expected_log, expected_removed):
    log, removed, _, err = run_scenario(code)
    assert log == expected_log and removed == expected_removed
    assert "Traceback" not in err


@pytest.mark.parametrize("code, expected_log, expected_removed", [
    # A callable removes itself and the next entry of its group; the pass goes on after both.
    ("""
     def remover():
         log.append('remover')
         log.append(holder[0].RemoveCallback(1))
         log.append(holder[0].RemoveCallback(2))
         return True
     add(remover)
     add(logged('victim'))
     add(logged('after', False))
     """, ["remover", True, True, "after"], [1, 2, 3]),
    # ... itself and the only entry of another group, which goes with it.
    ("""
     def remover():
         log.append('remover')
         log.append(holder[0].RemoveCallback(2))
         log.append(holder[0].RemoveCallback(1))
         return True
     add(remover)
     add(logged('victim'), 1)
     """, ["remover", True, True], [2, 1]),
    # The owner, told of one removal, removes the rest of the group, which is then deleted
    # under the first removal's feet; the object stays usable.
    ("""
     on_removed.append(lambda idle_id: idle_id == 1 and holder[0].RemoveCallback(2))
     add(logged('never'))
     add(logged('never'))
     log.append(holder[0].RemoveCallback(1))
     add(logged('again', False))
     """, [True, "again"], [1, 2, 3]),
    # Likewise from the __del__ of the removed callable.
    ("""
     class Removing:
         def __call__(self):
             log.append('never')
         def __del__(self):
             holder[0].RemoveCallback(2)
     add(Removing())
     add(logged('never'))
     log.append(holder[0].RemoveCallback(1))
     add(logged('again', False))
     """, [True, "again"], [1, 2, 3]),
], ids=["self-and-next", "self-and-other-group", "owner-empties-group", "release-empties-group"])
def test_removals_from_python_code_during_removal_or_pass(code, expected_log, expected_removed):
    log, removed, _, err = run_scenario(code)
    assert log == expected_log and removed == expected_removed
    assert "Traceback" not in err
