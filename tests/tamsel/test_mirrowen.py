"""tamsel.mirrowen: CMirrowen against its OrderedDict twin on seeded random operation sequences,
the documented edge cases, the error messages, and the node and iterator classes."""

import inspect
import random

import pytest

from mirrowen_model import ModelMirrowen, check_structure

from tamsel.mirrowen import CMirrowen, _CMirrowenItem, _CMirrowenIter

ITEM_NAME = "tamsel.mirrowen._CMirrowenItem"


def filled(keys, max_length=-1):
    """A dictionary holding `keys` in this order (first = most recent)."""
    d = CMirrowen(max_length)
    for k in reversed(keys):
        d.Set(k, k.upper() if isinstance(k, str) else k)
    assert d.keys() == list(keys)
    return d


# ---- against the model ----------------------------------------------------------------------

KEYS = list(range(12)) + ["a", "b", "c", 2.0, (1, 2), b"x"]  # 2.0 and 2 are one key


def random_op(rng):
    k = rng.choice(KEYS)
    v = rng.randrange(1000)
    return rng.choices([
        ("Set", (k, v)), ("Set", (k, v, rng.random() < 0.5)), ("setitem", (k, v)),
        ("get", (k,)), ("get", (k, -1, rng.random() < 0.5)), ("pop", (k, "absent")),
        ("delitem", (k,)), ("contains", (k,)), ("Trim", (rng.randrange(8),)),
        ("PopLastItem", ()), ("DifferenceUpdate", (rng.sample(KEYS, 3),)),
        ("DifferenceUpdate", (iter(rng.sample(KEYS, 2)),)), ("clear", ()), ("Clear", ()),
        ("length", ()),
    ], weights=[12, 8, 6, 10, 6, 4, 3, 3, 2, 2, 1, 1, 0.3, 0.3, 1])[0]


def apply(d, name, args):
    if name == "setitem":
        d[args[0]] = args[1]
        return None
    if name == "delitem":
        del d[args[0]]
        return None
    if name == "contains":
        return args[0] in d
    if name == "DifferenceUpdate":
        return d._DifferenceUpdate(*args)
    return getattr(d, name)(*args)


@pytest.mark.parametrize("max_length", [-1, 0, 1, 2, 5, 9])
@pytest.mark.parametrize("seed", range(6))
def test_random_operations_match_the_model(max_length, seed):
    rng = random.Random(seed * 100 + max_length)
    d, m = CMirrowen(max_length), ModelMirrowen(max_length)
    for step in range(1500):
        name, args = random_op(rng)
        if name == "DifferenceUpdate" and not isinstance(args[0], list):
            keys = list(args[0])
            got, want = apply(d, name, (iter(keys),)), apply(m, name, (iter(keys),))
        else:
            got, want = apply(d, name, args), apply(m, name, args)
        assert got == want, (step, name, args)
        assert d.keys() == m.keys(), (step, name, args)
        if step % 50 == 0:
            check_structure(d)
            assert d.items() == m.items()
            assert list(reversed(d)) == list(reversed(m))
    check_structure(d)


@pytest.mark.parametrize("seed", range(3))
def test_native_table_matches_python_faces(seed):
    """The same sequence through the method table (as tamsel.ostrima calls it) and the faces."""
    I = pytest.importorskip("_mirrowen_importer")
    rng = random.Random(seed)
    a, b = CMirrowen(4), CMirrowen(4)
    for _ in range(800):
        k, v, flag = rng.choice(KEYS), rng.randrange(9), rng.random() < 0.5
        op = rng.randrange(6)
        if op == 0:
            assert I.vt_Set(a, k, v, (flag,)) is b.Set(k, v, flag) is None
        elif op == 1:
            assert I.vt_get(a, k, (-1, int(flag))) == b.get(k, -1, flag)
        elif op == 2:
            assert I.vt_pop(a, k, "x") == b.pop(k, "x")
        elif op == 3:
            assert I.vt_PopLastItem(a) == b.PopLastItem()
        elif op == 4:
            assert I.vt_Trim(a, rng.randrange(5)) is None
            b.Trim(len(a))
        else:
            assert I.vt_Set(a, k, v, None) is b.Set(k, v) is None
        assert a.keys() == b.keys() and a.items() == b.items()
        assert I.vt_length(a) == len(b)


# ---- edge cases -----------------------------------------------------------------------------

def test_bounded_dictionary_keeps_the_most_recent():
    d = CMirrowen(2)
    for k in "abc":
        d.Set(k, k)
    assert d.keys() == ["c", "b"] and d._fMaxLength == 2
    one = CMirrowen(1)
    for k in "abcab":
        one.Set(k, k)
        assert one.keys() == [k]


@pytest.mark.parametrize("max_length", [0, -1, -5])
def test_no_limit_without_positive_max_length(max_length):
    d = CMirrowen(max_length)
    for i in range(300):
        d[i] = i
    assert len(d) == 300 and d._fMaxLength == max_length


def test_default_max_length_and_reinitialisation():
    d = CMirrowen()
    assert d._fMaxLength == -1 and len(d) == 0 and d._fFirst is None and d._fLast is None
    d.Set("a", 1)
    d.__init__(3)
    assert len(d) == 0 and d._fFirst is None and d._fLast is None and d._fMaxLength == 3
    d.Set("b", 2)
    assert d.keys() == ["b"]
    assert CMirrowen(max_length=7)._fMaxLength == 7


@pytest.mark.parametrize("op, expected", [
    (lambda d: d.get("a"), ["a", "c", "b"]),
    (lambda d: d.get("a", None, False), ["c", "b", "a"]),
    (lambda d: d.get("a", move_to_first=False), ["c", "b", "a"]),
    (lambda d: "a" in d, ["c", "b", "a"]),
    (lambda d: len(d), ["c", "b", "a"]),
    (lambda d: d.get("c"), ["c", "b", "a"]),
    (lambda d: d.Set("b", 9, first=False), ["c", "b", "a"]),
    (lambda d: d.Set("x", 1, first=False), ["c", "b", "a", "x"]),
    (lambda d: d.__setitem__("a", 0), ["a", "c", "b"]),
    (lambda d: d.__delitem__("missing"), ["c", "b", "a"]),
    (lambda d: d._DifferenceUpdate(["missing"]), ["c", "b", "a"]),
    (lambda d: d._DifferenceUpdate(("a", "c", "zz")), ["b"]),
    (lambda d: d._DifferenceUpdate(k for k in "ab"), ["c"]),
    (lambda d: d.Trim(0), []),
    (lambda d: d.Trim(2), ["c", "b"]),
    (lambda d: d.Trim(5), ["c", "b", "a"]),
], ids=["get-moves", "get-no-move", "get-no-move-kw", "in", "len", "get-first", "Set-keep",
        "Set-append", "setitem-moves", "del-missing", "diff-missing", "diff-tuple",
        "diff-generator", "Trim0", "Trim2", "Trim5"])
def test_use_marks_and_order(op, expected):
    d = filled(["c", "b", "a"])
    op(d)
    assert d.keys() == expected
    check_structure(d)


def test_set_values_and_keys():
    d = filled(["c", "b", "a"])
    d.Set("b", 9, first=False)
    assert d.get("b", None, False) == 9
    full = filled(["c", "b", "a"], max_length=3)
    full.Set("x", 1, first=False)
    assert full.keys() == ["c", "b", "x"]
    # The key object stored first stays.
    k1, k2 = (1, 2), (1, 2)
    e = CMirrowen()
    e[k1] = "one"
    e[k2] = "two"
    assert e._fFirst.key is k1 and e.get(k2) == "two"


def test_pop_popitem_and_clear():
    d = filled(["c", "b", "a"])
    assert d.pop("missing", 7) == 7
    assert d.pop("b", 7) == "B" and d.keys() == ["c", "a"]
    d = filled(["c", "b", "a"])
    assert d.PopLastItem() == ("a", "A") and d.keys() == ["c", "b"]
    assert CMirrowen().PopLastItem() is None
    d.clear()
    assert len(d) == 0 and d._fFirst is None and d._fLast is None and d.keys() == []
    d.Set("n", 1)
    d.Set("m", 2)
    assert d.keys() == ["m", "n"]
    check_structure(d)
    d.Clear()
    assert list(d) == []


def test_removed_item_keeps_its_links():
    d = filled(["c", "b", "a"])
    b = d._fFirst.next
    d.pop("b", None)
    assert b.prev.key == "c" and b.next.key == "a"
    assert d._fFirst.next.key == "a" and d._fLast.prev.key == "c"


def test_clear_leaves_items_linked():
    d = filled(["c", "b", "a"])
    first = d._fFirst
    d.Clear()
    assert first.next.key == "b" and first.next.next.key == "a"


# ---- iteration ------------------------------------------------------------------------------

def test_iterators():
    d = filled(["c", "b", "a"])
    assert list(d) == list(d.iterkeys()) == d.keys() == ["c", "b", "a"]
    assert list(reversed(d)) == ["a", "b", "c"]
    assert list(d.iteritems()) == d.items() == [("c", "C"), ("b", "B"), ("a", "A")]
    values = _CMirrowenIter(d, False, _CMirrowenIter.kValueIterKind)
    assert list(values) == ["C", "B", "A"]
    assert list(_CMirrowenIter(d, 1, _CMirrowenIter.kItemIterKind)) == d.items()[::-1]
    assert list(CMirrowen()) == [] and list(reversed(CMirrowen())) == []


def test_iterator_protocol():
    d = filled(["c", "b", "a"])
    it = iter(d)
    assert iter(it) is it and type(it) is _CMirrowenIter
    assert it.__next__() == "c" and it.next() == "b" and next(it) == "a"
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.args == ()
    with pytest.raises(StopIteration):
        it.__next__()
    assert it.__length_hint__() == 3  # the dictionary's length, not what is left


def test_iterator_follows_links_as_they_are():
    d = filled(["c", "b", "a"])
    it = iter(d)
    assert next(it) == "c"
    d.get("a")  # [a, c, b]: the iterator holds b
    assert list(it) == ["b"]

    d = filled(["c", "b", "a"])
    it = iter(d)
    d.get("a")  # the iterator still starts at c
    assert list(it) == ["c", "b"]

    d = filled(["c", "b", "a"])
    it = iter(d)
    next(it)
    d.pop("b", None)  # the next item is removed: still returned, then its old links
    assert list(it) == ["b", "a"]

    d = filled(["c", "b", "a"])
    it = iter(d)
    next(it)
    d.Clear()
    assert list(it) == ["b", "a"]


class FakeOrdered:
    def __init__(self, first, last):
        self._fFirst, self._fLast = first, last

    def __len__(self):
        return 42


def test_iterator_over_any_object_with_ends():
    a, b = _CMirrowenItem("a", 1), _CMirrowenItem("b", 2)
    a.next, b.prev = b, a
    fake = FakeOrdered(a, b)
    assert list(_CMirrowenIter(fake, False, 1)) == ["a", "b"]
    assert list(_CMirrowenIter(fake, True, 3)) == [("b", 2), ("a", 1)]
    assert _CMirrowenIter(fake, False, 1).__length_hint__() == 42
    assert list(_CMirrowenIter(FakeOrdered(None, None), False, 1)) == []


@pytest.mark.parametrize("odict, exc, message", [
    (FakeOrdered(3, None), TypeError, f"Cannot convert int to {ITEM_NAME}"),
    (object(), AttributeError, None),
])
def test_iterator_start_item_errors(odict, exc, message):
    with pytest.raises(exc) as info:
        _CMirrowenIter(odict, False, 1)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("kind", [2 ** 31, -2 ** 31 - 1, 2 ** 70])
def test_iterator_kind_range(kind):
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        _CMirrowenIter(CMirrowen(), False, kind)


def test_iterator_kind_assertion():
    d = filled(["c"])
    it = _CMirrowenIter(d, False, 5)
    if __debug__:
        with pytest.raises(AssertionError) as info:
            next(it)
        assert info.value.args == ()
        assert list(it) == []  # the step advanced before it failed
    else:
        assert list(it) == [("c", "C")]


def test_iterator_class_constants():
    assert (_CMirrowenIter.kKeyIterKind, _CMirrowenIter.kValueIterKind,
            _CMirrowenIter.kItemIterKind) == (1, 2, 3)
    assert _CMirrowenIter.next is _CMirrowenIter.__next__
    it = iter(CMirrowen())
    assert not hasattr(it, "_fNext") and not hasattr(it, "_fODict")


# ---- the node class -------------------------------------------------------------------------

def test_item_attributes():
    item = _CMirrowenItem("k", "v")
    assert (item.key, item.val, item.next, item.prev) == ("k", "v", None, None)
    other = _CMirrowenItem(1, 2)
    item.next, item.prev = other, other
    assert item.next is other and item.prev is other
    item.key, item.val = 5, 6
    assert (item.key, item.val) == (5, 6)
    for name in ("key", "val", "next", "prev"):
        delattr(item, name)
        assert getattr(item, name) is None
    item.next = None
    assert item.next is None


@pytest.mark.parametrize("name", ["next", "prev"])
@pytest.mark.parametrize("value, type_name", [(1, "int"), ("x", "str"),
                                              (CMirrowen(), "tamsel.mirrowen.CMirrowen")])
def test_item_link_types(name, value, type_name):
    item = _CMirrowenItem(1, 2)
    with pytest.raises(TypeError) as info:
        setattr(item, name, value)
    assert str(info.value) == f"Cannot convert {type_name} to {ITEM_NAME}"
    assert getattr(item, name) is None


@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3)])
def test_item_needs_two_arguments(args):
    with pytest.raises(TypeError):
        _CMirrowenItem(*args)
    assert _CMirrowenItem(key=1, val=2).val == 2


# ---- errors ---------------------------------------------------------------------------------

def test_trim_negative_count():
    d = filled(["c", "b"])
    with pytest.raises(ValueError) as info:
        d.Trim(-1)
    assert str(info.value) == "Count cannot be negative: count=-1"
    with pytest.raises(ValueError, match=r"^Count cannot be negative: count=-12345678901$"):
        d.Trim(-12345678901)
    assert d.keys() == ["c", "b"]


@pytest.mark.parametrize("op", [
    lambda d: d.Set([], 1), lambda d: d.__setitem__({}, 1), lambda d: d.get([]),
    lambda d: d.pop([], None), lambda d: [] in d, lambda d: d.__delitem__([]),
    lambda d: d._DifferenceUpdate([[]]),
], ids=["Set", "setitem", "get", "pop", "in", "del", "diff"])
def test_unhashable_keys(op):
    d = filled(["c", "b", "a"])
    with pytest.raises(TypeError, match="^unhashable type"):
        op(d)
    assert d.keys() == ["c", "b", "a"]
    check_structure(d)


class Boom:
    def __init__(self, fail_hash=False):
        self.fail_hash = fail_hash

    def __hash__(self):
        if self.fail_hash:
            raise KeyError("hash")
        return 7

    def __eq__(self, other):
        raise LookupError("eq")


def test_difference_update_stops_at_a_failing_key():
    d = CMirrowen()
    for k in ("a", "b", 7.5, "c"):
        d[k] = 1
    with pytest.raises(KeyError, match="hash"):
        d._DifferenceUpdate(["a", Boom(fail_hash=True), "c"])
    assert d.keys() == ["c", 7.5, "b"]
    d[Boom()] = 1  # no collision yet: its __eq__ is not called
    with pytest.raises(LookupError):
        d._DifferenceUpdate(["b", Boom(), "c"])
    assert "b" not in d and "c" in d
    check_structure(d)


@pytest.mark.parametrize("call", [
    lambda d: d.pop(1), lambda d: d.get(), lambda d: d.get(1, 2, 3, 4), lambda d: d.Set(1),
    lambda d: d.Set(1, 2, 3, 4), lambda d: d.Trim(), lambda d: d.PopLastItem(1),
    lambda d: d.keys(1), lambda d: d._DifferenceUpdate(), lambda d: d.length(1),
    lambda d: d.get(1, bogus=2), lambda d: CMirrowen(1, 2),
], ids=["pop", "get0", "get4", "Set1", "Set4", "Trim", "PopLastItem", "keys", "diff",
        "length", "get-kw", "init"])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call(CMirrowen())


def test_keyword_arguments():
    d = CMirrowen()
    d.Set(key="a", value=1, first=False)
    d.Set("b", 2, first=True)
    assert d.get(key="a", default=None, move_to_first=False) == 1
    assert d.keys() == ["b", "a"]
    assert d.pop("a", default=3) == 1


@pytest.mark.parametrize("value", ["3", 2.5, None])
def test_integer_arguments(value):
    with pytest.raises(TypeError):
        CMirrowen(value)
    with pytest.raises(TypeError):
        CMirrowen().Trim(value)


def test_integer_protocol():
    class Index:
        def __index__(self):
            return 2
    assert CMirrowen(Index())._fMaxLength == 2
    d = filled(["c", "b", "a"])
    d.Trim(Index())
    assert d.keys() == ["c", "b"]
    assert CMirrowen(2 ** 62)._fMaxLength == 2 ** 62
    with pytest.raises(OverflowError):
        CMirrowen(2 ** 64)


def test_no_subscript_no_values_no_subclass():
    d = filled(["a"])
    with pytest.raises(TypeError, match="not subscriptable"):
        d["a"]
    assert not hasattr(d, "values")
    for cls in (CMirrowen, _CMirrowenItem, _CMirrowenIter):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in ("_fFirst", "_fLast", "_fMaxLength"):
        with pytest.raises(AttributeError):
            setattr(d, name, None)


def test_methods_reject_other_objects():
    with pytest.raises(TypeError, match="requires a 'tamsel.mirrowen.CMirrowen' object"):
        CMirrowen.get({}, 1)
    with pytest.raises(TypeError):
        CMirrowen.Trim(object(), 1)
    with pytest.raises(TypeError):
        _CMirrowenIter.__length_hint__(CMirrowen())


def test_uninitialised_dictionary_raises():
    d = CMirrowen.__new__(CMirrowen)
    for op in (lambda: d.Set(1, 2), lambda: d.get(1), lambda: len(d), lambda: 1 in d,
               lambda: d.pop(1, 2), lambda: d.Clear(), lambda: d.__delitem__(1),
               lambda: d._DifferenceUpdate([1]), lambda: d.Trim(0)):
        with pytest.raises(TypeError):
            op()
    assert d.PopLastItem() is None and list(d) == []
    d.__init__()
    d[1] = 2
    assert d.keys() == [1]


def test_method_metadata():
    assert CMirrowen.Set.__defaults__ == (True,)
    assert CMirrowen.get.__defaults__ == (None, True)
    assert CMirrowen.pop.__defaults__ is None
    assert CMirrowen.Trim.__qualname__ == "CMirrowen.Trim"
    assert CMirrowen.Trim.__module__ == "tamsel.mirrowen"
    assert _CMirrowenIter.__length_hint__.__qualname__ == "_CMirrowenIter.__length_hint__"
    assert CMirrowen.__init__.__doc__ and CMirrowen.__delitem__.__doc__
    assert CMirrowen.__init__.__doc__ != object.__init__.__doc__
    assert CMirrowen.__delitem__.__doc__ != dict.__delitem__.__doc__
    assert dict.__delitem__.__doc__ == "Delete self[key]."  # the shared description is untouched
    names = [n for n in CMirrowen.__dict__ if not n.startswith("__") or n == "__reversed__"]
    assert names[-14:] == ["__reversed__", "iteritems", "items", "iterkeys", "keys", "clear",
                           "Clear", "Trim", "PopLastItem", "_DifferenceUpdate", "Set", "get",
                           "pop", "length"]


@pytest.mark.parametrize("wrapper, signature", [
    (CMirrowen.__init__, "(self, /, max_length=-1)"),
    (CMirrowen.__delitem__, "(self, key, /)"),
], ids=["init", "delitem"])
def test_slot_wrapper_signatures(wrapper, signature):
    assert str(inspect.signature(wrapper)) == signature
    assert "--" not in wrapper.__doc__ and "$self" not in wrapper.__doc__
    assert CMirrowen()._fMaxLength == CMirrowen(max_length=-1)._fMaxLength == -1
