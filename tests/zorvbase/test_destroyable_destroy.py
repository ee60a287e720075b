"""CDestroyable: emission, destroy(), the clean-up hooks and the finaliser, on the main thread
and on other threads."""

import gc
import logging
import sys
import threading
import weakref

import pytest

from conftest import run_python
from destroyable_support import (CDestroyable, D, I, Record, calls, clean_state,  # noqa: F401
                                 emit_log, make_class)
from fanwick import sorvanet
from zorvbase import pellacor


def test_emit_results(calls):
    _, obj = make_class("a")
    assert obj.emit("a") is False
    obj.connect("a", lambda *a: obj.emit_stop_by_name("a"))
    obj.connect("a", calls.handler("skipped"))
    assert obj.emit("a") is True and calls.calls == []
    assert obj.emit("undeclared-is-fine") is False
    obj.destroy()
    assert obj.emit("a") is None


def test_destroy_runs_once_and_emits_self_first(calls):
    cls, obj = make_class("a")
    seen = []

    def on_destroy(o, *extra):
        seen.append((o, extra, o.destroyed(), o.num_catchers("destroy")))

    obj.connect("destroy", on_destroy, "x")
    cls.class_connect("destroy", calls.handler("class-wide"))
    assert obj.destroy() is None and obj.destroy() is None
    assert seen == [(obj, ("x",), True, 0)]
    assert calls.calls == [("class-wide", (obj,))]
    assert I.fields(obj)[:2] == (None, 1)


def test_destroy_impl_order(emit_log):
    order = []

    class B(CDestroyable):
        def _destroy_impl(self):
            order.append("B")

    class Between(B):
        pass

    class C(Between):
        def _destroy_impl(self):
            order.append("C")
            raise ValueError("hook failed")

    class D2(C):  # inherits C's hook without redefining it
        pass

    obj = D2()
    assert obj._get_impl_list() == [C.__dict__["_destroy_impl"], B.__dict__["_destroy_impl"]]
    obj.destroy()
    assert order == ["C", "B"]
    [rec] = emit_log.records
    assert rec.getMessage() == "Exception raised while calling: " + repr(C.__dict__["_destroy_impl"])
    assert rec.levelno == logging.ERROR and isinstance(rec.exc_info[1], ValueError)


def test_destroy_empties_the_object_but_keeps_records_callable(calls):
    cls, obj = make_class("a")
    _, alive = make_class(name="Alive")
    obj.payload = [1]
    plain = obj.connect("a", calls.handler("h"), 1)
    linked = obj.connect_while_alive("a", print, alive)
    obj.destroy()
    assert obj.__dict__ == {} and not hasattr(obj, "payload")
    assert plain.proc is not None and plain.extra == (1,)
    assert linked.proc is print and linked.while_alive is None
    assert alive.num_catchers("destroy") == 0  # the link was undone


def test_handler_destroys_the_emitter(calls):
    _, obj = make_class("a")
    obj.connect("a", lambda *a: obj.destroy())
    obj.connect("a", calls.handler("after"))
    assert obj.emit("a") is False  # the snapshot's records were not neutralised
    assert calls.names() == ["after"] and obj.destroyed() is True


def test_handler_drops_the_last_reference(calls):
    cls, obj = make_class("a")
    holder = [obj]
    ref = weakref.ref(obj)
    obj.connect("a", lambda *a: holder.clear())
    obj.connect("a", calls.handler("after"))
    emit = obj.emit
    del obj
    assert emit("a") is False
    del emit
    gc.collect()
    assert ref() is None and calls.names() == ["after"]


def test_destroy_emission_failure_keeps_handlers(monkeypatch):
    _, obj = make_class("a")
    obj.payload = 1
    obj.connect("destroy", lambda *a: 1 / 0)
    monkeypatch.setattr(logging, "exception", lambda *a, **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        obj.destroy()
    assert obj.destroyed() is True and obj.num_catchers("a") == 0
    assert I.fields(obj)[0] == {"destroy": I.fields(obj)[0]["destroy"]} and obj.payload == 1
    obj.destroy()  # already destroyed: returns at once


def test_dict_that_cannot_be_cleared():
    class Odd(CDestroyable):
        @property
        def __dict__(self):
            raise LookupError("no dict")

    obj = Odd()
    obj.connect("destroy", print)
    with pytest.raises(LookupError):
        obj.destroy()
    assert I.fields(obj)[:2] == (None, 1)


def test_overrides_used_by_destroy_and_finaliser(calls):
    class Custom(CDestroyable):
        def _get_impl_list(self):
            return (calls.handler("custom-hook"),)

        def destroy(self):
            calls.calls.append(("override", ()))
            return CDestroyable.destroy(self)

    obj = Custom()
    assert I.vtable(2, obj, 1) == [] and len(I.vtable(2, obj, 0)) == 1
    del obj
    gc.collect()
    assert calls.names() == ["override", "custom-hook"]


def test_table_calls_through_the_importer():
    _, obj = make_class()
    assert I.vtable(1, obj, 0) is False and I.vtable(0, obj, 0) is None
    assert I.vtable(1, obj, 1) is True and I.vtable(0, obj, 1) is None


# ---- finaliser ------------------------------------------------------------------------------

def test_dropped_object_is_destroyed(calls):
    cls, obj = make_class("a")
    cls.class_connect("destroy", calls.handler("destroy"))
    ident = id(obj)
    del obj
    assert [id(args[0]) for _, args in calls.calls] == [ident]


def test_uninitialised_and_destroyed_objects_finalise_quietly(calls):
    cls, _ = make_class()
    cls.class_connect("destroy", calls.handler("destroy"))
    obj = cls.__new__(cls)
    del obj
    obj = cls()
    obj.destroy()
    del obj
    assert len(calls.calls) == 1


def _drop_on_worker(obj_list):
    t = threading.Thread(target=obj_list.clear)
    t.start()
    t.join()


def test_finalised_on_worker_thread_is_destroyed_on_main_thread(calls):
    cls, obj = make_class("a")
    threads = []
    cls.class_connect("destroy", lambda o: threads.append(threading.current_thread()))
    ref = weakref.ref(obj)
    holder = [obj]
    del obj
    _drop_on_worker(holder)
    assert threads == [] and len(sorvanet.pending) == 1 and ref() is not None
    sorvanet.run_pending()
    assert threads == [threading.main_thread()]
    gc.collect()
    assert ref() is None and threads == [threading.main_thread()]  # not destroyed twice


def test_created_on_worker_thread_is_destroyed_where_it_dies(calls):
    cls, _ = make_class()
    threads = []
    cls.class_connect("destroy", lambda o: threads.append(threading.current_thread()))
    made = []
    t = threading.Thread(target=lambda: made.append(cls()))
    t.start()
    t.join()
    assert I.fields(made[0])[2] == 0
    _drop_on_worker(made)
    assert len(threads) == 1 and threads[0] is not threading.main_thread()
    assert sorvanet.pending == []


def test_finaliser_in_a_collected_cycle(calls):
    cls, obj = make_class("a")
    cls.class_connect("destroy", calls.handler("destroy"))
    obj.me = obj
    obj.connect("a", obj.emit)
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None and calls.names() == ["destroy"]


def test_finaliser_failure_goes_to_log_exception(monkeypatch):
    class Broken(CDestroyable):
        def destroyed(self):
            raise KeyError("in finaliser")

    obj = Broken()
    Broken.destroyed = CDestroyable.destroyed
    obj.destroy()
    obj2 = Broken()
    Broken.destroyed = lambda self: 1 / 0
    del obj2
    [(kind, exc)] = pellacor.logged
    assert kind is ZeroDivisionError
    del Broken.destroyed


def test_finaliser_log_exception_failure_is_unraisable(monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, u.object)))
    pellacor.fail = OSError("log down")

    class Broken(CDestroyable):
        def destroyed(self):
            raise KeyError

    obj = Broken()
    del obj
    assert seen == [(OSError, "destroyable.CDestroyable.__del__")]
    assert "OSError: log down" in capsys.readouterr().err


def test_finaliser_keeps_the_pending_exception():
    cls, obj = make_class()
    cls.class_connect("destroy", lambda o: 1 / 0)
    try:
        raise KeyError("pending")
    except KeyError as outer:
        del obj
        assert sys.exception() is outer


def test_unraisable_report_without_assertions():
    proc = run_python('''
import logging, sys
import zorvbase.destroyable as D
seen = []
sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, u.object))
class C(D.CDestroyable):
    def _destroy_impl(self):
        raise ValueError("hook")
def broken(*a, **k):
    raise OSError("log down")
logging.exception = broken
obj = C()
del obj
print(seen)
''', env={"PYTHONOPTIMIZE": "1"})
    assert proc.stdout.strip() == "[('OSError', 'destroyable.CDestroyable.__del__')]"
    assert "OSError: log down" in proc.stderr


def test_system_exit_in_finaliser_does_not_end_the_process():
    proc = run_python('''
import sys
import zorvbase.destroyable as D
from zorvbase import pellacor
pellacor.fail = SystemExit(5)
sys.unraisablehook = lambda u: print("unraisable", u.exc_type.__name__)
class C(D.CDestroyable):
    def destroyed(self):
        raise KeyError
obj = C()
del obj
print("still running")
''')
    assert proc.stdout.split() == ["unraisable", "SystemExit", "still", "running"]
