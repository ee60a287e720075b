"""CDestroyable: signal declaration, connection and disconnection, while-alive links and the
method-table dispatch to Python overrides."""

import pytest

from conftest import run_python
from destroyable_support import (CDestroyable, D, I, Record, calls, clean_state,  # noqa: F401
                                 make_class)
from fanwick import belmaro, sorvanet


# ---- declaration ----------------------------------------------------------------------------

def test_first_instance_declares_signals():
    cls, obj = make_class("changed")
    assert cls.signals() == {"changed", "destroy"} and obj.signals() is cls.signals()
    later = cls()  # no names: accepted, the registered set stays
    assert later.signals() == {"changed", "destroy"}
    later.connect("destroy", print) and later.connect("changed", print)
    sub = type("Sub", (cls,), {})
    s = sub()
    assert sub.signals() == {"destroy"}
    with pytest.raises(TypeError, match="^Bad signal changed passed to connect$"):
        s.connect("changed", print)


def test_signals_of_an_unknown_class_is_the_empty_frozenset():
    cls = type("Never", (CDestroyable,), {})
    assert cls.signals() is I.get_variable("_kEmptyFrozenset") and cls.signals() == frozenset()


def test_bad_signal_message_uses_the_formatting_operator():
    _, obj = make_class("a")
    with pytest.raises(TypeError, match=r"^Bad signal 5 passed to connect$"):
        obj.connect(5, print)
    with pytest.raises(TypeError, match=r"^not all arguments converted"):
        obj.connect(("x", "y"), print)  # a tuple is the operator's argument list


def test_add_signal():
    cls, obj = make_class("a")
    assert cls.add_signal("b") is None
    assert cls.signals() == {"a", "b", "destroy"}
    obj.add_signal("c")  # a class method: the instance's class
    obj.connect("c", print)
    fresh = type("Fresh", (CDestroyable,), {})
    fresh.add_signal("x")
    assert D._GetSignalsForCls()[fresh] == frozenset({"x"})
    with pytest.raises(AssertionError):
        fresh()  # its entry lacks "destroy"


def test_later_instance_with_undeclared_names():
    cls, _ = make_class("a")
    with pytest.raises(AssertionError):
        cls(("a", "b"))
    assert cls.signals() == {"a", "destroy"}


def test_init_starts_over():
    _, obj = make_class("a")
    obj.connect("a", print)
    obj.__init__()
    assert obj.num_catchers("a") == 0 and I.fields(obj)[:2] == ({}, 0)


def test_init_arguments():
    cls = type("K", (CDestroyable,), {})
    cls(signals=["p"])
    assert cls.signals() == {"p", "destroy"}
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 1 positional argument \(2 given\)$"):
        cls((), ())
    with pytest.raises(TypeError):
        cls(5)  # not iterable


def test_main_thread_flag_and_on_main_thread_failure(monkeypatch):
    _, obj = make_class("a")
    assert I.fields(obj) == ({}, 0, 1)
    monkeypatch.setattr(sorvanet, "OnMainThread", lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        obj.__init__()
    assert I.fields(obj) == ({}, 0, 0)


# ---- connection and disconnection -----------------------------------------------------------

def test_connect_returns_a_new_record_each_time(calls):
    _, obj = make_class("a")
    h = calls.handler("h")
    r1, r2 = obj.connect("a", h, 1), obj.connect("a", h)
    assert r1 is not r2 and type(r1) is Record
    assert I.fields(r1) == ("a", h, (1,), None, None)
    obj.emit("a")
    assert calls.calls == [("h", (1,)), ("h", ())]
    assert obj.num_catchers("a") == 2 and obj.num_catchers("destroy") == 0


def test_class_connect_record():
    cls, _ = make_class("a")
    r = cls.class_connect("anything", print, 9)
    assert I.fields(r) == ("anything", print, (9,), cls, None)
    assert I.get_variable("_gClassSignalHandlers") == {"anything": [r]}


def test_disconnect_twice(calls):
    _, obj = make_class("a")
    r = obj.connect("a", calls.handler("h"))
    keep = obj.connect("a", calls.handler("k"))
    obj.disconnect(r)
    obj.disconnect(r)
    assert I.fields(obj)[0] == {"a": [keep]} and r.proc is None
    obj.disconnect(keep)
    assert I.fields(obj)[0] == {}


def test_disconnect_through_an_instance_removes_class_record():
    cls, obj = make_class("a")
    r = cls.class_connect("a", print)
    obj.disconnect(r)
    assert I.get_variable("_gClassSignalHandlers") == {} and r.proc is None
    r2 = cls.class_connect("a", print)
    assert cls.class_disconnect(r2) is None and I.get_variable("_gClassSignalHandlers") == {}


@pytest.mark.parametrize("call, exc, message", [
    (lambda o: o.disconnect(5), TypeError, "Cannot convert int to destroyable._CHandlerRecord"),
    (lambda o: type(o).class_disconnect("x"), TypeError,
     "Cannot convert str to destroyable._CHandlerRecord"),
    (lambda o: type(o).class_disconnect(None), AttributeError,
     "'NoneType' object has no attribute 'signal_name'"),
    (lambda o: o.disconnect(None), AssertionError, ""),
    (lambda o: o.connect("a"), TypeError, "connect() takes at least 3 positional arguments (2 given)"),
])
def test_disconnect_errors(call, exc, message):
    _, obj = make_class("a")
    with pytest.raises(exc) as e:
        call(obj)
    assert str(e.value) == message


def test_disconnect_by_func_removes_first_match(calls):
    cls, obj = make_class("a", "b")

    class Owner:
        def m(self, *a):
            calls.calls.append(("m", a))

    owner = Owner()
    r_b = obj.connect("b", owner.m)
    r_a1 = obj.connect("a", owner.m)
    r_a2 = obj.connect("a", owner.m)
    shared = cls.class_connect("a", owner.m)
    obj.disconnect_by_func(owner.m)  # a bound method equal to, not identical with, the proc
    assert r_b.proc is None and I.fields(obj)[0] == {"a": [r_a1, r_a2]}
    obj.disconnect_by_func(owner.m)
    obj.disconnect_by_func(owner.m)
    assert r_a1.proc is None and r_a2.proc is None and I.fields(obj)[0] == {}
    obj.disconnect_by_func(owner.m)  # own handlers gone: the class-wide one
    assert shared.proc is None and I.get_variable("_gClassSignalHandlers") == {}
    obj.disconnect_by_func(owner.m)  # no match: nothing


def test_disconnect_by_func_searches_every_class():
    _, obj = make_class("a")
    other, _ = make_class("a", name="Other")
    r = other.class_connect("a", len)
    obj.disconnect_by_func(len)
    assert r.proc is None


def test_disconnect_by_func_non_record_is_removed_then_refused():
    _, obj = make_class("a")

    class Fake:
        proc = len

    fake = Fake()
    I.fields(obj)[0]["a"] = [fake]
    with pytest.raises(TypeError, match="^Cannot convert Fake to destroyable._CHandlerRecord$"):
        obj.disconnect_by_func(len)
    assert I.fields(obj)[0] == {}


def test_disconnect_by_func_dict_changing_size():
    _, obj = make_class("a", "b", "c")

    class Grows:
        def __eq__(self, other):
            obj.connect("c", print)  # a new key while the dict is walked
            return False

        __hash__ = object.__hash__

    obj.connect("a", Grows())
    obj.connect("b", print)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        obj.disconnect_by_func(len)


class Scene:
    """Handlers of signal "a" on one object, by name, and what a comparison may do to them."""

    def __init__(self, obj, calls, names):
        self.obj, self.calls, self.records = obj, calls, {}
        for name in names:
            self.connect(name)

    def connect(self, name):
        self.records[name] = self.obj.connect("a", self.calls.handler(name))

    def disconnect(self, *names):
        for name in names:
            self.obj.disconnect(self.records[name])

    def move_first(self, name):
        handlers = I.fields(self.obj)[0]["a"]
        handlers.remove(self.records[name])
        handlers.insert(0, self.records[name])

    def listed(self):
        """The names of the records listed under "a", or None when the key is gone."""
        handlers = I.fields(self.obj)[0].get("a")
        if handlers is None:
            return None
        return "".join(next(n for n, r in self.records.items() if r is h) for h in handlers)


class EqualTo:
    """Equal to one callable only; the first comparison with it runs `during` first."""

    def __init__(self, proc, during):
        self.proc, self.during = proc, during

    def __eq__(self, other):
        if other is not self.proc:
            return False
        during, self.during = self.during, None
        if during:
            during()
        return True

    __hash__ = object.__hash__


# (handlers connected, what the comparison with B's proc does, listed after, neutralised after)
EQ_CHANGES = {
    "nothing": ("ABC", lambda s: None, "AC", "B"),
    "disconnects an earlier one": ("ABC", lambda s: s.disconnect("A"), "C", "AB"),
    "disconnects the match": ("ABC", lambda s: s.disconnect("B"), "AC", "B"),
    "disconnects a later one": ("ABC", lambda s: s.disconnect("C"), "A", "BC"),
    "connects another": ("ABC", lambda s: s.connect("D"), "ACD", "B"),
    "moves the match first": ("ABC", lambda s: s.move_first("B"), "AC", "B"),
    "disconnects all others": ("ABC", lambda s: s.disconnect("A", "C"), None, "ABC"),
    "match is last, an earlier one goes": ("AB", lambda s: s.disconnect("A"), None, "AB"),
    "replaces the list": ("B", lambda s: (I.fields(s.obj)[0].__setitem__("a", []), s.connect("D")),
                          "D", "B"),
}


@pytest.mark.parametrize("case", EQ_CHANGES.values(), ids=EQ_CHANGES.keys())
def test_disconnect_by_func_removes_the_match_after_eq_changed_the_list(calls, case):
    connected, during, listed, neutralised = case
    _, obj = make_class("a")
    scene = Scene(obj, calls, connected)
    obj.disconnect_by_func(EqualTo(scene.records["B"].proc, lambda: during(scene)))
    assert scene.listed() == listed
    assert "".join(n for n, r in scene.records.items() if r.proc is None) == neutralised
    assert obj.num_catchers("a") == len(listed or "")
    assert obj.emit("a") is False
    assert "".join(calls.names()) == (listed or "")


def test_uninitialised_object():
    cls, _ = make_class()
    obj = cls.__new__(cls)
    assert I.fields(obj) == (None, 0, 0)
    for call in (lambda: obj.connect("destroy", print), lambda: obj.num_catchers("x")):
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'get'$"):
            call()
    cls_rec = cls.class_connect("destroy", print)
    obj.disconnect(cls_rec)
    assert cls_rec.proc is None and I.get_variable("_gClassSignalHandlers") == {}
    lone = Record("x", print, (), None)
    obj.disconnect(lone)
    assert lone.proc is None
    assert obj.emit("destroy") is None and obj.destroyed() is False


def test_destroyed_object():
    _, obj = make_class("a")
    r = obj.connect("a", print)
    obj.destroy()
    assert obj.num_catchers("a") == 0
    obj.disconnect_by_func(print)
    other = Record("a", len, (1,), None)
    obj.disconnect(other)
    assert other.proc is None and other.extra == ()
    assert r.proc is print  # dropped with the dict, not neutralised
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'get'$"):
        obj.connect("a", print)


def test_class_methods_bind_the_class():
    cls, obj = make_class("a")
    assert type(CDestroyable.__dict__["signals"]) is classmethod
    r = obj.class_connect("a", print)
    assert r.cls is cls
    assert obj._CDestroyable__class_disconnect_on_destroy(None, r) is None and r.proc is None


# ---- while-alive links ----------------------------------------------------------------------

def test_connect_while_alive_destroyable(calls):
    _, obj = make_class("a")
    _, alive = make_class("x", name="Alive")
    r = obj.connect_while_alive("a", calls.handler("h"), alive, 7)
    link_obj, token = r.while_alive
    assert link_obj is alive and type(token) is Record and token.extra == (r,)
    assert token.proc == obj._CDestroyable__disconnect_on_destroy
    assert alive.num_catchers("destroy") == 1
    obj.emit("a", 1)
    assert calls.calls == [("h", (1, 7))]
    alive.destroy()
    assert r.proc is None and obj.num_catchers("a") == 0


def test_disconnecting_first_undoes_the_link():
    _, obj = make_class("a")
    _, alive = make_class(name="Alive")
    r = obj.connect_while_alive("a", print, alive)
    obj.disconnect(r)
    assert r.while_alive is None and alive.num_catchers("destroy") == 0
    alive.destroy()  # nothing left to disconnect


def test_connect_while_alive_qt(calls):
    _, obj = make_class("a")
    q = belmaro.QObject()
    r = obj.connect_while_alive("a", calls.handler("h"), q)
    alive, cb = r.while_alive
    assert alive is q and q.destroyed.slots == [cb]
    assert (cb.__name__, cb.__qualname__) == ("cb", "connect_while_alive.<locals>.cb")
    q.delete()
    assert r.proc is None and obj.num_catchers("a") == 0


def test_qt_link_disconnected_after_the_qt_object_died():
    _, obj = make_class("a")
    q = belmaro.QObject()
    r = obj.connect_while_alive("a", print, q)
    q.gone = True  # the Qt object died without telling us
    obj.disconnect(r)  # its disconnect raises RuntimeError: silent
    assert r.proc is None and r.while_alive is None
    q2 = belmaro.QObject()
    r2 = obj.connect_while_alive("a", print, q2)
    obj.disconnect(r2)
    assert q2.destroyed.slots == []


def test_class_connect_while_alive_destroyable():
    cls, obj = make_class("a")
    _, alive = make_class(name="Alive")
    h = cls.class_connect_while_alive("a", print, alive, 3)
    assert h.while_alive is None and h.extra == (3,) and h.cls is cls
    [token] = I.fields(alive)[0]["destroy"]
    assert token.extra == (h,)
    cls.class_disconnect(h)  # the alive object keeps its handler
    assert alive.num_catchers("destroy") == 1
    alive.destroy()  # looks the record up again, finds nothing, neutralises again
    assert h.proc is None


def test_class_connect_while_alive_qt():
    cls, obj = make_class("a")
    q = belmaro.QObject()
    h = cls.class_connect_while_alive("a", print, q)
    [cb] = q.destroyed.slots
    assert cb.__qualname__ == "class_connect_while_alive.<locals>.cb"
    with pytest.raises(TypeError, match=r"^cb\(\) got an unexpected keyword argument 'k'$"):
        cb(k=1)
    q.delete()
    assert h.proc is None and I.get_variable("_gClassSignalHandlers") == {}


def test_alive_object_without_connect():
    _, obj = make_class("a")
    with pytest.raises(AttributeError):
        obj.connect_while_alive("a", print, object())
    [r] = I.fields(obj)[0]["a"]
    assert r.proc is print and r.while_alive is None


# ---- dispatch to Python overrides -----------------------------------------------------------

def test_overridden_destroyed_is_honoured():
    class Stubborn(CDestroyable):
        def destroyed(self):
            return True

    obj = Stubborn(("a",))
    r = obj.connect("a", print)
    assert obj.num_catchers("a") == 0
    obj.disconnect(r)  # neutralised only: still listed
    assert r.proc is None and I.fields(obj)[0] == {"a": [r]}
    obj.destroy()  # "already destroyed": nothing happens
    assert I.fields(obj)[1] == 0
    assert I.vtable(1, obj, 0) is True and I.vtable(1, obj, 1) is False
    assert CDestroyable.destroyed(obj) is False


def test_methods_refuse_foreign_self():
    with pytest.raises(TypeError, match="^descriptor 'connect' for 'destroyable.CDestroyable' "
                                        "objects doesn't apply to a 'int' object$"):
        CDestroyable.connect(1, "a", print)
    with pytest.raises(TypeError, match="descriptor 'destroy'"):
        CDestroyable.destroy(None)


def test_assertions_follow_debug_flag():
    out = run_python('''
import zorvbase.destroyable as D
class A(D.CDestroyable): pass
a = A(("x",))
A(("x", "undeclared"))          # accepted and ignored
assert A.signals() == {"x", "destroy"}
assert a.disconnect(None) is None
F = type("F", (D.CDestroyable,), {})
F.add_signal("y")
F()                              # entry without "destroy": no assertion either
print("ok")
''', args=(), env={"PYTHONOPTIMIZE": "1"}).stdout
    assert out.strip() == "ok"
