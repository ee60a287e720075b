"""The handler record and the emission stack item: construction, properties, subclassing and
collection."""

import gc
import weakref

import pytest

from destroyable_support import I, Item, Record, clean_state  # noqa: F401


def test_fresh_allocation_holds_none():
    r = Record.__new__(Record)
    assert (r.signal_name, r.proc, r.extra, r.cls, r.while_alive) == (None,) * 5
    i = Item.__new__(Item)
    assert (i.obj, i.signal_name, i.handlers, i.stopped) == (None, None, None, False)


def test_construction_by_position_and_keyword():
    f = print
    r = Record("sig", f, (1,), int)
    assert (r.signal_name, r.proc, r.extra, r.cls, r.while_alive) == ("sig", f, (1,), int, None)
    r = Record(cls=None, extra=None, proc=f, signal_name="s")
    assert (r.signal_name, r.proc, r.extra, r.cls) == ("s", f, None, None)
    lst = []
    i = Item(obj=r, signal_name="s", handlers=lst)
    assert (i.obj, i.signal_name, i.stopped) == (r, "s", False) and i.handlers is lst
    assert Item(1, 2, None).handlers is None


@pytest.mark.parametrize("cls, args, kwargs, message", [
    (Record, (1, 2, ()), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
    (Record, (1, 2, (), None, 5), {}, "__init__() takes exactly 4 positional arguments (5 given)"),
    (Record, (1, 2, (), None), {"proc": 3}, "__init__() got multiple values for keyword argument 'proc'"),
    (Record, (1, 2, (), None), {"klass": 3}, "__init__() got an unexpected keyword argument 'klass'"),
    (Item, (), {}, "__init__() takes exactly 3 positional arguments (0 given)"),
    (Item, (1, 2, []), {"handler": []}, "__init__() got an unexpected keyword argument 'handler'"),
])
def test_argument_errors(cls, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        cls(*args, **kwargs)
    assert str(e.value) == message


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize("value, type_name", [([], "list"), (TupleSub(), "TupleSub"), ("ab", "str")])
def test_extra_must_be_exactly_a_tuple(value, type_name):
    r = Record("old", "old", (), "old")
    with pytest.raises(TypeError) as e:
        r.__init__("new", "newproc", value, "newcls")
    assert str(e.value) == f"Expected tuple, got {type_name}"
    # The fields before extra are stored; the rest keep their values.
    assert (r.signal_name, r.proc, r.extra, r.cls) == ("new", "newproc", (), "old")
    with pytest.raises(TypeError, match=f"^Expected tuple, got {type_name}$"):
        r.extra = value
    assert r.extra == ()


@pytest.mark.parametrize("value, type_name", [((), "tuple"), (ListSub(), "ListSub"), ({}, "dict")])
def test_handlers_must_be_exactly_a_list(value, type_name):
    i = Item("o", "s", None)
    with pytest.raises(TypeError, match=f"^Expected list, got {type_name}$"):
        Item.__init__(i, "o2", "s2", value)
    assert (i.obj, i.signal_name, i.handlers) == ("o2", "s2", None)
    with pytest.raises(TypeError, match=f"^Expected list, got {type_name}$"):
        i.handlers = value


@pytest.mark.parametrize("attr", ["signal_name", "proc", "cls", "while_alive", "extra"])
def test_record_properties_set_and_delete(attr):
    r = Record("s", print, (1,), int)
    value = (7,) if attr == "extra" else object()
    setattr(r, attr, value)
    assert getattr(r, attr) is value
    delattr(r, attr)
    assert getattr(r, attr) is None


@pytest.mark.parametrize("attr", ["obj", "signal_name", "handlers"])
def test_item_properties_set_and_delete(attr):
    i = Item(1, 2, [])
    value = [] if attr == "handlers" else object()
    setattr(i, attr, value)
    assert getattr(i, attr) is value
    delattr(i, attr)
    assert getattr(i, attr) is None


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize("value, expected", [([], False), (2, True), ("x", True), (0, False), (None, False)])
def test_stopped_takes_truth_value(value, expected):
    i = Item(1, 2, None)
    i.stopped = value
    assert i.stopped is expected
    assert I.fields(i)[3] == int(expected)


def test_stopped_errors():
    i = Item(1, 2, None)
    i.stopped = True
    with pytest.raises(ZeroDivisionError):
        i.stopped = BadBool()
    assert i.stopped is True
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del i.stopped
    i.__init__(1, 2, None)
    assert i.stopped is False


def test_reinitialising_resets_while_alive():
    r = Record("s", print, None, None)
    r.while_alive = (1, 2)
    r.__init__("t", len, (), None)
    assert (r.signal_name, r.proc, r.while_alive) == ("t", len, None)


def test_subclasses():
    class R(Record):
        pass

    class It(Item):
        pass

    r = R("s", print, (), None)
    it = It(r, "s", [r])
    assert isinstance(r, Record) and I.fields(r)[:2] == ("s", print)
    assert I.fields(it)[2] == [r]
    r.note = 1  # a Python subclass gets a dictionary; the base class has none
    with pytest.raises(AttributeError):
        Record("s", print, (), None).note = 1


def test_traversal_and_cycle_collection():
    class R(Record):
        pass

    r = R("s", None, (), None)
    link = (r, object())
    r.proc, r.while_alive = r, link
    assert {id(x) for x in gc.get_referents(r)} >= {id(r), id(link), id(R)}
    ref = weakref.ref(r)
    del r, link
    gc.collect()
    assert ref() is None

    class It(Item):
        pass

    i = It(None, "s", [])
    i.handlers.append(i)
    i.obj = i
    ref = weakref.ref(i)
    del i
    gc.collect()
    assert ref() is None
