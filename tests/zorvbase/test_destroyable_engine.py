"""The emission engine: handler collection, emission, stop, disconnection and neutralising,
tracing, the two callback wrappers and the lazy look-ups, through the Python faces and
through the capsule functions."""

import logging
import sys

import pytest

from conftest import run_python
from destroyable_support import (CDestroyable, D, I, Item, Record, calls, clean_state,  # noqa: F401
                                 emit_log, make_class)
from fanwick import belmaro, sorvanet


# ---- module functions -----------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [(1, True), ([], False), ("x", True), (None, False)])
def test_log_all_emissions_flag(value, expected):
    assert D.SetLogAllEmissions(value) is None
    assert D.GetLogAllEmissions() is expected
    assert I.get_variable("_gLogAllEmissions") == int(expected)


def test_log_all_emissions_shared_with_importers():
    I.SetLogAllEmissions(7)  # stored unchanged
    assert I.get_variable("_gLogAllEmissions") == 7 and D.GetLogAllEmissions() is True
    assert I.GetLogAllEmissions() is True
    I.set_variable("_gLogAllEmissions", 0)
    assert D.GetLogAllEmissions() is False


def test_set_log_all_emissions_truth_error_keeps_flag():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    D.SetLogAllEmissions(True)
    with pytest.raises(ZeroDivisionError):
        D.SetLogAllEmissions(Bad())
    assert D.GetLogAllEmissions() is True


def test_callback_wrappers():
    seen = []

    def cb(*args, **kw):
        seen.append(args)
        return "r"

    no_obj, no_arg = D.NoObjCallback(cb), D.NoArgCallback(cb)
    assert (no_obj.__name__, no_obj.__qualname__) == ("<lambda>", "NoObjCallback.<locals>.<lambda>")
    assert (no_arg.__name__, no_arg.__qualname__) == ("<lambda>", "NoArgCallback.<locals>.<lambda>")
    assert no_obj(1, 2, 3) == "r" and no_obj(_obj=1) == "r" and no_arg(1, 2) == "r" and no_arg() == "r"
    assert seen == [(2, 3), (), (), ()]
    with pytest.raises(TypeError, match=r"^<lambda>\(\) got an unexpected keyword argument 'x'$"):
        no_obj(1, x=2)
    with pytest.raises(TypeError, match=r"^<lambda>\(\) got an unexpected keyword argument 'x'$"):
        no_arg(x=2)
    with pytest.raises(TypeError, match=r"^<lambda>\(\) takes at least 1 positional argument \(0 given\)$"):
        no_obj()


def test_get_signals_for_cls_is_the_registry():
    cls, _ = make_class("a")
    reg = D._GetSignalsForCls()
    assert reg is D._GetSignalsForCls() and reg is I.get_variable("_gSignalsForCls")
    assert reg[cls] == {"a", "destroy"}


# ---- emission through the Python faces ------------------------------------------------------

def test_no_handlers_pushes_nothing(calls):
    cls, obj = make_class("a")
    stack = I.get_variable("_gEmissionStack")
    assert obj.emit("a", 1) is False and I.Emit(obj, None, "a", ()) == 0
    assert I.get_variable("_gEmissionStack") is stack and stack == []


def test_stack_item_while_emitting(calls):
    cls, obj = make_class("a")
    seen = []

    def h(*args):
        stack = I.get_variable("_gEmissionStack")
        seen.append([(it.obj, it.signal_name, list(it.handlers), it.stopped) for it in stack])
        seen.append(I.fields(stack[-1])[:2])

    rec = obj.connect("a", h)
    obj.emit("a")
    assert seen == [[(obj, "a", [rec], False)], (obj, "a")]


def test_instance_handlers_before_class_handlers(calls):
    base, _ = make_class("a", name="Base")
    derived = type("Derived", (base,), {})
    other = make_class("a", name="Other")[0]
    obj = derived(("a",))
    base.class_connect("a", calls.handler("base-1"))
    other.class_connect("a", calls.handler("other"))
    obj.connect("a", calls.handler("own-1"))
    derived.class_connect("a", calls.handler("derived"))
    obj.connect("a", calls.handler("own-2"))
    assert obj.emit("a", 5) is False
    assert calls.names() == ["own-1", "own-2", "base-1", "derived"]
    assert all(args == (5,) for _, args in calls.calls)


def test_extra_arguments_follow_emission_arguments(calls):
    _, obj = make_class("a")
    obj.connect("a", calls.handler("h"), 5, 6)
    obj.emit("a", 1, 2)
    assert calls.calls == [("h", (1, 2, 5, 6))]


def test_reentrant_connect_and_disconnect(calls):
    _, obj = make_class("a")
    records = {}

    def first(*args):
        calls.calls.append(("first", args))
        if "late" not in records:
            obj.disconnect(records["third"])
            records["late"] = obj.connect("a", calls.handler("late"))

    obj.connect("a", first)
    records["self"] = obj.connect("a", calls.handler(
        "self-disconnecting", lambda *a: obj.disconnect(records["self"])))
    records["third"] = obj.connect("a", calls.handler("third"))
    assert obj.emit("a") is False
    # the third was disconnected before its turn; the late one joined after the snapshot
    assert calls.names() == ["first", "self-disconnecting"]
    assert records["self"].proc is None and records["third"].proc is None
    assert obj.num_catchers("a") == 2
    calls.calls.clear()
    obj.emit("a")
    assert calls.names() == ["first", "late"]


def test_handler_appended_to_running_handler_list_is_called(calls):
    _, obj = make_class("a")
    extra = Record("a", calls.handler("appended"), (), None)
    obj.connect("a", lambda *a: I.get_variable("_gEmissionStack")[-1].handlers.append(extra))
    obj.emit("a")
    assert calls.names() == ["appended"]


def test_deleted_proc_is_skipped(calls):
    _, obj = make_class("a")
    r = obj.connect("a", calls.handler("x"))
    del r.proc
    obj.connect("a", calls.handler("y"))
    obj.emit("a")
    assert calls.names() == ["y"]


@pytest.mark.parametrize("signal", ["a", "destroy"])
def test_class_record_neutralised_through_a_destroyed_object_is_skipped(calls, signal):
    hooks = []
    cls = type("Obj", (CDestroyable,), {"_destroy_impl": hooks.append})
    first = cls(("a",))
    record = cls.class_connect(signal, calls.handler("class"))
    first.destroy()
    first.disconnect(record)  # a destroyed object only neutralises: the record stays listed
    assert (record.proc, record.cls) == (None, None)
    assert I.get_variable("_gClassSignalHandlers")[signal] == [record]
    calls.calls.clear()
    hooks.clear()

    obj = cls()
    own = obj.connect(signal, calls.handler("own"))
    assert I.GetHandlers(obj, I.fields(obj)[0], signal) == [own]
    if signal == "destroy":
        assert obj.destroy() is None and hooks == [obj]
    else:
        assert obj.emit(signal) is False
    assert calls.names() == ["own"]
    assert I.Emit(cls(), None, signal, ()) == 0


@pytest.mark.parametrize("exc", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3)])
def test_handler_exception_is_logged_and_emission_continues(calls, emit_log, exc):
    _, obj = make_class("a")

    def bad(*args):
        raise exc

    obj.connect("a", bad)
    obj.connect("a", calls.handler("next"))
    assert obj.emit("a") is False
    assert calls.names() == ["next"]
    [rec] = emit_log.records
    assert rec.levelno == logging.ERROR and rec.exc_info[1] is exc
    assert rec.getMessage() == "Error during emit(): %r" % repr(bad)
    assert rec.getMessage().startswith("Error during emit(): '<function ")


def test_handled_exception_is_restored(calls, emit_log):
    _, obj = make_class("a")

    def bad(*args):
        raise ValueError

    obj.connect("a", bad)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        obj.emit("a")
        assert sys.exception() is outer


def test_logging_failure_propagates_after_pop(calls, monkeypatch):
    _, obj = make_class("a")

    def broken(msg, *a, **k):
        raise OSError("log down")

    monkeypatch.setattr(logging, "exception", broken)
    obj.connect("a", lambda *a: 1 / 0)
    obj.connect("a", calls.handler("never"))
    with pytest.raises(OSError, match="log down"):
        obj.emit("a")
    assert calls.calls == [] and I.get_variable("_gEmissionStack") == []


def test_stop_by_name_nested(calls):
    _, obj = make_class("a")
    depth = []

    def outer_first(*a):
        calls.calls.append(("outer_first", a))
        if not depth:
            depth.append(1)
            depth.append(obj.emit("a", "inner"))

    def stopper(*a):
        calls.calls.append(("stopper", a))
        if a == ("inner",):
            obj.emit_stop_by_name("a")

    obj.connect("a", outer_first)
    obj.connect("a", stopper)
    obj.connect("a", calls.handler("last"))
    assert obj.emit("a", "outer") is False
    assert depth == [1, True]
    assert calls.calls == [("outer_first", ("outer",)), ("outer_first", ("inner",)),
                           ("stopper", ("inner",)), ("stopper", ("outer",)), ("last", ("outer",))]


class Twin:
    """Compares equal to the object it names."""

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return other is self.obj

    __hash__ = object.__hash__


def test_stop_by_name_uses_equality(calls):
    _, obj = make_class("a")
    obj.connect("a", lambda *a: I.EmitStopByName(Twin(obj), "a"))
    obj.connect("a", calls.handler("never"))
    assert obj.emit("a") is True and calls.calls == []
    assert obj.emit_stop_by_name("a") is None  # nothing running: nothing happens


def test_stop_by_name_only_named_signal(calls):
    _, obj = make_class("a", "b")
    obj.connect("a", lambda *a: obj.emit_stop_by_name("b"))
    obj.connect("a", calls.handler("runs"))
    assert obj.emit("a") is False and calls.names() == ["runs"]


def test_tracing_prints_two_lines(calls, capsys):
    _, obj = make_class("a")
    h = calls.handler("h")
    obj.connect("a", h)
    D.SetLogAllEmissions(True)
    obj.emit("a")
    assert capsys.readouterr().out.splitlines() == [
        f"Calling handler for signal a: {h!r}", f"Handler finished: {h!r}"]


def test_tracing_switched_on_inside_handler(capsys):
    _, obj = make_class("a")
    obj.connect("a", lambda *a: D.SetLogAllEmissions(True))
    obj.emit("a")
    assert capsys.readouterr().out.splitlines() == ["Handler finished: None"]


# ---- capsule functions ----------------------------------------------------------------------

def test_get_handlers_is_a_new_list():
    cls, obj = make_class("a")
    own = {"a": [Record("a", print, (), None)]}
    shared = cls.class_connect("a", print)
    got = I.GetHandlers(obj, own, "a")
    assert got == own["a"] + [shared] and got is not own["a"]
    assert I.GetHandlers(obj, None, "a") == [shared] and I.GetHandlers(obj, {}, "zz") == []


@pytest.mark.parametrize("catchers, exc, message", [
    ({"a": (1,)}, TypeError, "Expected list, got tuple"),
    ({"a": [5]}, TypeError, "Cannot convert int to destroyable._CHandlerRecord"),
    ({"a": [None]}, AttributeError, "'NoneType' object has no attribute 'proc'"),
])
def test_emit_errors(catchers, exc, message):
    with pytest.raises(exc) as e:
        I.Emit(object(), catchers, "a", ())
    assert str(e.value) == message


def test_class_list_cls_lookup_error_propagates():
    class BadMeta(type):
        def __instancecheck__(cls, obj):
            raise LookupError("no")

    I.get_variable("_gClassSignalHandlers")["a"] = [Record("a", print, (), BadMeta("K", (), {}))]
    with pytest.raises(LookupError):
        I.GetHandlers(object(), None, "a")


@pytest.mark.parametrize("name, value, exc, message", [
    ("_gEmissionStack", None, AttributeError, "'NoneType' object has no attribute 'append'"),
    ("_gClassSignalHandlers", None, AttributeError, "'NoneType' object has no attribute 'get'"),
])
def test_replaced_registries(name, value, exc, message):
    old = I.set_variable(name, value)
    try:
        with pytest.raises(exc) as e:
            I.Emit(object(), {"a": [Record("a", print, (), None)]}, "a", ())
        assert str(e.value) == message
    finally:
        I.set_variable(name, old)


def test_emission_stack_replaced_by_none_during_emission():
    # Removing the finished emission's item then finds no list to delete it from.
    old = I.get_variable("_gEmissionStack")
    try:
        with pytest.raises(TypeError) as e:
            I.Emit(object(), {"a": [Record("a", lambda: I.set_variable("_gEmissionStack", None),
                                           (), None)]}, "a", ())
        assert str(e.value) == "'NoneType' object is not subscriptable"
        assert len(old) == 1  # the item stays on the list that was replaced
    finally:
        old.clear()
        I.set_variable("_gEmissionStack", old)


def test_add_signal_with_registry_replaced_by_none():
    class K(CDestroyable):
        @classmethod
        def signals(cls):
            return frozenset()

    old = I.set_variable("_gSignalsForCls", None)
    try:
        with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
            K.add_signal("x")
    finally:
        I.set_variable("_gSignalsForCls", old)


@pytest.mark.parametrize("stack, exc, message", [
    (None, TypeError, "'NoneType' object is not iterable"),
    ([5], TypeError, "Cannot convert int to destroyable._CEmissionStackItem"),
    ([None], AttributeError, "'NoneType' object has no attribute 'obj'"),
])
def test_emit_stop_by_name_errors(stack, exc, message):
    old = I.set_variable("_gEmissionStack", stack)
    try:
        with pytest.raises(exc) as e:
            I.EmitStopByName(object(), "a")
        assert str(e.value) == message
    finally:
        I.set_variable("_gEmissionStack", old)


def test_emit_stop_by_name_walks_from_the_innermost():
    obj = object()

    class Boom:
        def __eq__(self, other):
            raise ArithmeticError

    outer, inner, other = Item(obj, "a", []), Item(obj, "a", []), Item(Boom(), "a", [])
    old = I.set_variable("_gEmissionStack", [other, outer, inner])
    try:
        assert I.EmitStopByName(obj, "a") == 0
        assert (outer.stopped, inner.stopped) == (False, True)
        inner.signal_name = "b"
        with pytest.raises(ArithmeticError):
            I.EmitStopByName(obj, "zz")
    finally:
        I.set_variable("_gEmissionStack", old)


def test_emit_to_single_handler(calls, emit_log):
    r = Record("a", calls.handler("h"), (3,), None)
    assert I.EmitToSingleHandler(r, (1,)) is None and calls.calls == [("h", (1, 3))]
    r.extra = None
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        I.EmitToSingleHandler(r, (1,))
    r.extra = ()
    assert I.EmitToSingleHandler(r, None) is None  # logged, not raised
    assert emit_log.records[0].exc_info[0] is TypeError
    assert str(emit_log.records[0].exc_info[1]) == "'NoneType' object is not iterable"
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'extra'"):
        I.EmitToSingleHandler(None, ())


def test_remove_from_dict():
    r1, r2 = Record("a", print, (), None), Record("a", len, (), None)
    d = {"a": [r1, r2]}
    assert I.RemoveFromDict(d, Record("a", print, (), None)) == 0 and d == {"a": [r1, r2]}
    assert I.RemoveFromDict(d, r1) == 1 and d == {"a": [r2]}
    assert I.RemoveFromDict(d, r2) == 1 and d == {}
    assert I.RemoveFromDict(d, r2) == 0


@pytest.mark.parametrize("d, record, exc, message", [
    (None, Record("a", None, (), None), AttributeError, "'NoneType' object has no attribute 'get'"),
    ({}, None, AttributeError, "'NoneType' object has no attribute 'signal_name'"),
    ({"a": "xy"}, Record("a", None, (), None), TypeError, "Expected list, got str"),
])
def test_remove_from_dict_errors(d, record, exc, message):
    with pytest.raises(exc) as e:
        I.RemoveFromDict(d, record)
    assert str(e.value) == message


def test_disconnect_neutralises_found_or_not():
    r = Record("a", print, (1,), int)
    first, second = {"a": [r]}, {"a": [r]}
    assert I.Disconnect(first, second, r) == 1 and first == {} and second == {"a": [r]}
    assert (r.signal_name, r.proc, r.extra, r.cls) == ("a", None, (), None)
    r2 = Record("b", print, (1,), None)
    assert I.Disconnect(None, second, r2) == 0 and r2.proc is None and r2.extra == ()
    assert I.Disconnect(None, second, r) == 1 and second == {}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        I.Disconnect(None, None, r)


def test_clear_handler_and_while_alive():
    r = Record("a", print, (1,), int)
    assert I.ClearHandler(r) is None and I.ClearHandler(r) is None
    assert I.fields(r) == ("a", None, (), None, None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'while_alive'"):
        I.ClearWhileAlive(None)
    r.while_alive = (object(), "token")  # neither destroyable nor Qt: only unlinked
    assert I.ClearWhileAlive(r) is None and r.while_alive is None


def test_clear_while_alive_qt_runtime_error_is_silent():
    q = belmaro.QObject()
    r = Record("a", print, (), None)
    q.destroyed.connect("cb")
    r.while_alive = (q, "cb")
    q.gone = True
    assert I.ClearWhileAlive(r) is None and r.while_alive is None
    q2 = belmaro.QObject()
    r.while_alive = (q2, "not-connected")  # ValueError from list.remove is no RuntimeError
    with pytest.raises(ValueError):
        I.ClearWhileAlive(r)


# ---- lazy look-ups --------------------------------------------------------------------------

def test_lazy_lookups_with_gui_modules():
    assert I.GetQObjectClass() is belmaro.QObject
    assert I.GetQtMainloopMod() is sorvanet
    assert I.get_variable("_gTriedToImportQObject") == 1
    assert I.get_variable("_gQObjectClass") is belmaro.QObject
    assert I.get_variable("_gTriedToImportQtMainloopMod") == 1


LOOKUP_PROBE = '''
import sys
attempts = []
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("fanwick."):
            attempts.append(name)
            if MODE == "interrupt" and len(attempts) == 1:
                raise KeyboardInterrupt
            raise ImportError("gone: " + name)
sys.meta_path.insert(0, Finder())
import zorvbase.destroyable as D
import _destroyable_importer as I
'''


def test_lazy_lookups_without_gui_modules():
    out = run_python("MODE = 'absent'" + LOOKUP_PROBE + '''
results = [I.GetQObjectClass(), I.GetQObjectClass(), I.GetQtMainloopMod(), I.GetQtMainloopMod()]
assert results == [None] * 4, results
assert attempts == ["fanwick.belmaro", "fanwick.sorvanet"], attempts
assert I.get_variable("_gTriedToImportQObject") == 1
obj = D.CDestroyable()
assert I.fields(obj)[2] == 0   # no main-loop module: no main-thread flag
I.set_variable("_gTriedToImportQObject", 0)  # an importer may force a new look-up
assert I.GetQObjectClass() is None and attempts.count("fanwick.belmaro") == 2
print("ok")
''').stdout
    assert out.strip() == "ok"


def test_lazy_lookup_interrupted_is_retried():
    out = run_python("MODE = 'interrupt'" + LOOKUP_PROBE + '''
try:
    I.GetQObjectClass()
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("no KeyboardInterrupt")
assert I.get_variable("_gTriedToImportQObject") == 0
assert I.GetQObjectClass() is None and I.get_variable("_gTriedToImportQObject") == 1
print("ok")
''').stdout
    assert out.strip() == "ok"
