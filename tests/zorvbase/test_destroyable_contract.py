"""Layout and capsule contracts of zorvbase.destroyable, its start-up, and reference leaks."""

import ctypes
import gc
import inspect
import logging
import sys
import tracemalloc

import pytest

from conftest import run_python
from destroyable_support import (CDestroyable, D, I, Item, Record, clean_state,  # noqa: F401
                                 make_class)
from zorvbase import pellacor

CAPSULES = [
    ("_gEmissionStack", "PyObject *"),
    ("_gClassSignalHandlers", "PyObject *"),
    ("_gSignalsForCls", "PyObject *"),
    ("_kEmptyFrozenset", "PyObject *"),
    ("_gLogAllEmissions", "int"),
    ("_gQObjectClass", "PyObject *"),
    ("_gTriedToImportQObject", "int"),
    ("_gQtMainloopMod", "PyObject *"),
    ("_gTriedToImportQtMainloopMod", "int"),
    ("GetLogAllEmissions", "PyObject *(int __pyx_skip_dispatch)"),
    ("SetLogAllEmissions", "PyObject *(int, int __pyx_skip_dispatch)"),
    ("_Emit", "int (PyObject *, PyObject *, PyObject *, PyObject *)"),
    ("_EmitStopByName", "int (PyObject *, PyObject *)"),
    ("_GetHandlers", "PyObject *(PyObject *, PyObject *, PyObject *)"),
    ("_EmitToSingleHandler",
     "PyObject *(struct __pyx_obj_11destroyable__CHandlerRecord *, PyObject *)"),
    ("_Disconnect",
     "int (PyObject *, PyObject *, struct __pyx_obj_11destroyable__CHandlerRecord *)"),
    ("_ClearWhileAlive", "PyObject *(struct __pyx_obj_11destroyable__CHandlerRecord *)"),
    ("_ClearHandler", "PyObject *(struct __pyx_obj_11destroyable__CHandlerRecord *)"),
    ("_RemoveFromDict", "int (PyObject *, struct __pyx_obj_11destroyable__CHandlerRecord *)"),
    ("_GetQObjectClass", "PyObject *(void)"),
    ("_GetQtMainloopMod", "PyObject *(void)"),
]

api = ctypes.pythonapi
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def word(obj, offset, ctype=ctypes.c_void_p):
    return ctype.from_address(id(obj) + offset).value


def obj_at(obj, offset):
    return ctypes.cast(word(obj, offset), ctypes.py_object).value


def test_capsule_table_names_order_and_signatures():
    table = D.__pyx_capi__
    assert [(k, api.PyCapsule_GetName(v).decode()) for k, v in table.items()] == CAPSULES


def test_variable_capsules_point_at_the_shared_variables():
    table = D.__pyx_capi__
    stack = ctypes.c_void_p.from_address(api.PyCapsule_GetPointer(table["_gEmissionStack"],
                                                                  b"PyObject *")).value
    assert stack == id(I.get_variable("_gEmissionStack"))
    flag = ctypes.c_int.from_address(api.PyCapsule_GetPointer(table["_gLogAllEmissions"], b"int"))
    flag.value = 3
    assert D.GetLogAllEmissions() is True and I.get_variable("_gLogAllEmissions") == 3
    flag.value = 0
    empty = ctypes.c_void_p.from_address(api.PyCapsule_GetPointer(table["_kEmptyFrozenset"],
                                                                  b"PyObject *")).value
    assert empty == id(CDestroyable.signals.__func__(type("U", (), {})))


@pytest.mark.parametrize("cls, size", [(Record, 56), (Item, 48), (CDestroyable, 40)])
def test_instance_sizes_and_names(cls, size):
    assert cls.__basicsize__ == size and cls.__itemsize__ == 0
    assert cls.__module__ == "destroyable" and f"destroyable.{cls.__name__}" in repr(cls)
    assert "__dict__" not in cls.__dict__ and cls.__flags__ & (1 << 10)  # base type
    assert ("__pyx_vtable__" in cls.__dict__) is (cls is CDestroyable)


def test_record_layout():
    extra, cls = (1,), int
    r = Record("sig", print, extra, cls)
    r.while_alive = wa = (r, "t")
    assert [obj_at(r, o) for o in (16, 24, 32, 40, 48)] == ["sig", print, extra, cls, wa]


def test_item_layout():
    handlers = []
    it = Item(print, "s", handlers)
    it.stopped = True
    assert [obj_at(it, o) for o in (16, 24, 32)] == [print, "s", handlers]
    assert word(it, 40, ctypes.c_int) == 1


def test_destroyable_layout_and_table():
    cls, obj = make_class("a")
    vtable = api.PyCapsule_GetPointer(CDestroyable.__dict__["__pyx_vtable__"], None)
    assert word(obj, 16) == vtable
    assert obj_at(obj, 24) is I.fields(obj)[0] and obj_at(obj, 24) == {}
    assert (word(obj, 32, ctypes.c_int), word(obj, 36, ctypes.c_int)) == (0, 1)
    obj.destroy()
    assert obj_at(obj, 24) is None and word(obj, 32, ctypes.c_int) == 1
    slots = (ctypes.c_void_p * 3).from_address(vtable)
    assert all(slots) and len(set(slots)) == 3
    assert word(CDestroyable.__new__(CDestroyable), 16) == vtable


@pytest.mark.parametrize("cls, existing", [("_CHandlerRecord", "proc"),
                                           ("_CEmissionStackItem", "stopped"),
                                           ("CDestroyable", "destroyed")])
def test_classes_are_immutable(cls, existing):
    # In a fresh interpreter: a class that let a change through would stay changed.
    out = run_python(f"""
import zorvbase.destroyable as D
cls = D.{cls}
before = dict(cls.__dict__)
refused = []
for change in (lambda: setattr(cls, {existing!r}, lambda self: True),
               lambda: setattr(cls, "added", 1), lambda: delattr(cls, {existing!r})):
    try:
        change()
    except TypeError as e:
        refused.append("immutable type" in str(e))
assert dict(cls.__dict__) == before, "changed"

class Sub(cls):  # a subclass is a mutable class of its own
    pass

Sub.added = 1
print(refused, Sub.added, hasattr(cls, "added"))
""").stdout
    assert out.split() == ["[True,", "True,", "True]", "1", "False"]


def test_override_assigned_to_a_subclass_reaches_the_method_table():
    cls, obj = make_class("a")
    obj.connect("a", print)
    cls.destroyed = lambda self: True
    assert obj.num_catchers("a") == 0 and I.vtable(1, obj, 0) is True
    assert CDestroyable.destroyed(obj) is False


@pytest.mark.parametrize("wrapper, signature", [
    (CDestroyable.__init__, "(self, /, signals=())"),
    (Record.__init__, "(self, /, signal_name, proc, extra, cls)"),
    (CDestroyable.__del__, "(self, /)"),
], ids=["init", "record-init", "finaliser"])
def test_slot_wrappers_have_docstrings_of_their_own(wrapper, signature):
    generic = {object.__init__.__doc__, "", None}
    assert wrapper.__doc__ not in generic and len(wrapper.__doc__) > 40
    assert str(inspect.signature(wrapper)) == signature
    # The generic description the wrappers shared is left alone.
    assert object.__init__.__doc__ == Item.__init__.__doc__ == int.__init__.__doc__
    assert str(inspect.signature(Item.__init__)) == "(self, /, *args, **kwargs)"


def test_module_contents():
    import collections, os, types
    assert D.os is os and D.collections is collections and D.types is types
    assert D.logging is logging and D.sys is sys and D.pellacor is pellacor
    assert D.__test__ == {} and sys.modules["destroyable"] is D and D.__doc__
    for name in ("_Emit", "_gEmissionStack", "_ClearHandler"):
        assert not hasattr(D, name)
    for name in ("GetLogAllEmissions", "SetLogAllEmissions", "NoObjCallback", "NoArgCallback",
                 "_GetSignalsForCls"):
        assert getattr(D, name).__module__ == D.__name__
    assert CDestroyable.connect.__qualname__ == "CDestroyable.connect"
    assert CDestroyable._CDestroyable__disconnect_on_destroy.__name__ == "__disconnect_on_destroy"
    assert [k for k in CDestroyable.__dict__ if not k.startswith("__") or k.startswith("_CD")][:3] \
        == ["_get_impl_list", "destroy", "destroyed"]


# ---- start-up -------------------------------------------------------------------------------

def test_imports_and_registration():
    out = run_python('''
import sys
import zorvbase.destroyable as D
import _destroyable_importer as I
assert sys.modules["destroyable"] is D
assert I.get_variable("_gEmissionStack") == [] and I.get_variable("_gSignalsForCls") == {}
assert I.get_variable("_kEmptyFrozenset") == frozenset()
del sys.modules["zorvbase.destroyable"], sys.modules["destroyable"]
import zorvbase.destroyable as D2
assert D2 is D
print("ok")
''').stdout
    assert out.strip() == "ok"


def test_missing_pellacor_fails_the_import():
    proc = run_python('''
import sys, traceback
sys.modules["zorvbase.pellacor"] = None
try:
    import zorvbase.destroyable
except ImportError as e:
    print("ImportError")
    print("".join(traceback.format_tb(e.__traceback__)))
del sys.modules["zorvbase.pellacor"]
assert "destroyable" not in sys.modules
import zorvbase.destroyable as D
print(D.CDestroyable)
''')
    assert proc.stdout.startswith("ImportError")
    assert "init destroyable" in proc.stdout and "destroyable.CDestroyable" in proc.stdout


def test_gui_modules_absent_is_fine():
    out = run_python('''
import sys
sys.modules["fanwick.belmaro"] = None
sys.modules["fanwick.sorvanet"] = None
import zorvbase.destroyable as D
class A(D.CDestroyable): pass
a = A(("x",))
b = A()
r = b.connect_while_alive("x", print, a)
a.destroy()
assert r.proc is None
print("ok")
''').stdout
    assert out.strip() == "ok"


# ---- reference leaks ------------------------------------------------------------------------

def _steady(fn, rounds=2000):
    """Runs fn repeatedly; returns the growth of traced memory over the second half."""
    gc.collect()
    for _ in range(rounds // 2):
        fn()
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds // 2):
            fn()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def test_no_leaks_over_loops():
    cls, obj = make_class("a")
    _, alive = make_class(name="Alive")
    seen = []

    def handler(*args):
        seen.append(1)
        seen.clear()

    def failing(*args):
        raise ValueError

    sig, extra_val = "a", object()
    counts = lambda: (sys.getrefcount(handler), sys.getrefcount(sig), sys.getrefcount(extra_val),
                      sys.getrefcount(obj), sys.getrefcount(alive))

    def cycle():
        r = obj.connect(sig, handler, extra_val)
        r2 = obj.connect_while_alive(sig, handler, alive)
        c = cls.class_connect(sig, handler)
        obj.connect(sig, failing)
        obj.emit(sig, 1, 2)
        obj.emit(sig)
        obj.disconnect(r)
        obj.disconnect(r2)
        obj.disconnect_by_func(failing)
        cls.class_disconnect(c)
        obj.emit(sig)
        D.NoObjCallback(handler)(1, 2)
        D.NoArgCallback(handler)(1)
        o = cls()
        o.connect("destroy", handler)
        o.destroy()
        dropped = cls()
        dropped.connect(sig, handler, extra_val)
        del dropped  # finalised: destroyed at once on the main thread

    logging.disable(logging.CRITICAL)
    try:
        cycle()
        before = counts()
        growth = _steady(cycle)
        assert counts() == before
    finally:
        logging.disable(logging.NOTSET)
    assert growth < 10_000, growth
    assert obj.num_catchers("a") == 0 and alive.num_catchers("destroy") == 0


def test_no_leaks_in_error_paths():
    _, obj = make_class("a")
    bad = {"a": [5]}

    def errors():
        for call in (lambda: I.Emit(obj, bad, "a", ()), lambda: obj.connect("zz", print),
                     lambda: obj.disconnect(7), lambda: I.RemoveFromDict(None, None),
                     lambda: Record(1, 2, [], 3)):
            try:
                call()
            except (TypeError, AttributeError):
                pass

    errors()
    before = sys.getrefcount(bad)
    assert _steady(errors) < 10_000
    assert sys.getrefcount(bad) == before


def test_importer_binds_without_size_warnings():
    out = run_python('''
import _destroyable_importer as I
print(I.get_variable("_gTriedToImportQtMainloopMod"), type(I.get_variable("_gClassSignalHandlers")).__name__)
''', env={"PYTHONWARNINGS": "error"}).stdout
    assert out.split() == ["0", "dict"]


def test_deep_chains_deallocate():
    r = None
    for _ in range(200_000):
        r = Record("s", r, (), None)
    it = None
    for _ in range(200_000):
        it = Item(it, "s", None)
    cls, _ = make_class()
    obj = None
    for _ in range(50_000):
        nxt = cls()
        nxt.connect("destroy", lambda *a: None, obj)  # each object holds the previous one
        obj = nxt
    del r, it, obj, nxt
