"""tamsel.mirrowen under Python code that runs inside its operations (a key's __hash__ and
__eq__, a value's __del__) and uses the same dictionary; reference and memory balance over
loops; collection of cycles and of long chains."""

import gc
import random
import sys
import tracemalloc
import weakref
from collections import OrderedDict

import pytest

from mirrowen_model import ModelMirrowen, chain, check_structure

from tamsel.mirrowen import CMirrowen, _CMirrowenItem, _CMirrowenIter


class Hook:
    """A key whose __hash__ (and, on a hash collision, __eq__) runs `action` once armed."""

    def __init__(self, name, action=None, collide=False):
        self.name, self.action, self.collide, self.armed = name, action, collide, False

    def _fire(self):
        if self.armed and self.action:
            self.armed = False  # once, so that nested operations terminate
            self.action()

    def __hash__(self):
        self._fire()
        return 1 if self.collide else hash(self.name)

    def __eq__(self, other):
        self._fire()
        return isinstance(other, Hook) and other.name == self.name

    def __repr__(self):
        return f"Hook({self.name!r})"


class DelHook:
    """A value whose __del__ runs `action`."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        action, self.action = self.action, None
        if action:
            action()


def armed(key):
    key.armed = True
    return key


def make(n=6, max_length=-1, collide=False):
    d = CMirrowen(max_length)
    keys = [Hook(f"k{i}", collide=collide) for i in range(n)]
    for k in keys:
        d[k] = k.name
    return d, keys


def mutations(d, keys):
    """What the Python code does to the dictionary while an operation is under way."""
    extra = Hook("extra")
    return {
        "set-other": lambda: d.Set(extra, 0),
        "set-same": lambda: d.Set(keys[0], "again"),
        "pop-first": lambda: d.pop(keys[-1], None),
        "pop-last": lambda: d.pop(keys[0], None),
        "pop-middle": lambda: d.pop(keys[2], None),
        "get-last": lambda: d.get(keys[0]),
        "popitem": lambda: d.PopLastItem(),
        "trim": lambda: d.Trim(2),
        "clear": lambda: d.Clear(),
        "reinit": lambda: d.__init__(),
        "diff": lambda: d._DifferenceUpdate(keys[1:4]),
    }


MUTATIONS = list(mutations(CMirrowen(), [None] * 6))


def operations(d, keys):
    k0, k_last = keys[0], keys[-1]
    return {
        "Set-new": lambda k: d.Set(armed(Hook("new", k.action, k.collide)), 1),
        "Set-existing": lambda k: d.Set(k, "v"),
        "Set-existing-last": lambda k: d.Set(k, "v", False),
        "setitem": lambda k: d.__setitem__(k, "w"),
        "get": lambda k: d.get(k),
        "get-nomove": lambda k: d.get(k, None, False),
        "pop": lambda k: d.pop(k, None),
        "delitem": lambda k: d.__delitem__(k),
        "contains": lambda k: k in d,
        "diff": lambda k: d._DifferenceUpdate([k, keys[1]]),
    }


OPERATIONS = list(operations(CMirrowen(), [None] * 6))


@pytest.mark.parametrize("collide", [False, True], ids=["hash", "eq"])
@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_key_code_mutates_during_operation(operation, mutation, collide):
    for target in (0, 3, 5):
        d, keys = make(collide=collide)
        key = keys[target]
        key.action = mutations(d, keys)[mutation]
        key.armed = True
        try:
            operations(d, keys)[operation](key)
        except (KeyError, AssertionError):
            pass  # the key vanished under the operation: a clean error
        key.armed = False
        check_structure(d)
        # The dictionary goes on working.
        d.Set("after", 1)
        assert d.get("after") == 1 and d.keys()[0] == "after"
        check_structure(d)


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("max_length", [-1, 3])
def test_bounded_set_with_mutating_key(mutation, max_length):
    d, keys = make(n=3, max_length=max_length)
    key = Hook("new")
    key.action = mutations(d, keys)[mutation]
    key.armed = True
    try:
        d.Set(key, 1)
    except (KeyError, AssertionError):
        pass
    key.armed = False
    check_structure(d)


class FlagHook:
    """A `first` flag whose truth test runs `action` once."""

    def __init__(self, action, truth):
        self.action, self.truth = action, truth

    def __bool__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.truth


@pytest.mark.parametrize("truth", [True, False])
@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("target", [0, 3, 5, "new"])
def test_first_flag_code_mutates_during_set(target, mutation, truth):
    """The truth test of `first` runs after the key was found (or the full dictionary trimmed):
    a Clear there leaves the found item in no chain, an insertion there may fill the dictionary
    past its maximum."""
    d, keys = make(max_length=6)
    key = Hook("new") if target == "new" else keys[target]
    d.Set(key, "flagged", FlagHook(mutations(d, keys)[mutation], truth))
    check_structure(d)
    assert len(d) == len(d.keys())
    d.Set("after", 1)
    assert d.get("after") == 1 and d.keys()[0] == "after"
    check_structure(d)


class CollidingKey:
    """Keys of one hash; the `at`-th comparison with this key runs `action`."""

    def __init__(self, name):
        self.name, self.calls, self.at, self.action = name, 0, 0, None

    def __hash__(self):
        return 7

    def __eq__(self, other):
        self.calls += 1
        if self.calls == self.at and self.action:
            self.action()
        return isinstance(other, CollidingKey) and other.name == self.name


@pytest.mark.parametrize("at", [1, 2, 3])
def test_insertion_does_not_hide_an_equal_key_stored_meanwhile(at):
    """A key that goes into a slot the insertion's look-up has passed already is not found by
    it: the dictionary would hold the key twice, one copy out of reach of every look-up."""
    I = pytest.importorskip("_mirrowen_importer")
    d = CMirrowen()
    a, b = CollidingKey("a"), CollidingKey("b")
    d[a] = 1
    d[b] = 2
    del d[a]  # a free slot where the look-up for a key of that hash begins, ahead of b
    b.calls, b.at = 0, at
    b.action = lambda: d.Set(CollidingKey("c"), "nested")
    d.Set(CollidingKey("c"), "outer")
    check_structure(d)
    assert [(k.name, v) for k, v in d.items()] == [("c", "outer"), ("b", 2)]
    raw = I.fields(d)[0]
    assert all(raw[k] is item for k, item in raw.items())


@pytest.mark.parametrize("action", ["Clear", "reinit"])
def test_clear_from_a_comparison_of_the_insertion(action):
    """The insertion's own comparison (the stored key's second one with the new key) empties
    the dictionary: the key goes into the empty one, which goes on taking keys of any kind and
    finding them."""
    d = CMirrowen(3)
    a = CollidingKey("a")
    d[a] = 1
    a.calls, a.at = 0, 2
    a.action = d.Clear if action == "Clear" else lambda: d.__init__(3)
    d.Set(CollidingKey("c"), "outer")
    assert a.calls == 2
    d[CollidingKey("d")] = 0
    d["s"] = 1
    assert [(getattr(k, "name", k), v) for k, v in d.items()] == [("s", 1), ("d", 0),
                                                                   ("c", "outer")]
    assert d.get(CollidingKey("c")) == "outer" and CollidingKey("d") in d and "s" in d
    assert d.PopLastItem()[0].name == "d"
    raw_matches_chain(d)


class FickleKey:
    """Keys of one hash whose equality and hash the test changes after they went in."""

    equal_names = False

    def __init__(self, name):
        self.name, self.hash = name, 7

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        return self is other or (FickleKey.equal_names and isinstance(other, FickleKey)
                                 and other.name == self.name)


@pytest.fixture
def twice():
    """A dictionary that holds one key twice: two keys that were unequal when they went in
    became equal. The look-up finds the first copy only; the second one is last."""
    first, second = FickleKey("a"), FickleKey("a")
    d = CMirrowen()
    d[first] = 1
    d[second] = 2
    FickleKey.equal_names = True
    assert d.get(second) == 1  # finds the first copy and moves it to the front
    yield d, first, second
    FickleKey.equal_names = False


def raw_matches_chain(d):
    I = pytest.importorskip("_mirrowen_importer")
    raw = I.fields(d)[0]
    assert sorted(map(id, chain(d))) == sorted(map(id, raw.values()))
    assert all(item.key is k for k, item in raw.items())


@pytest.mark.parametrize("operation", ["Trim", "PopLastItem"])
def test_taking_out_a_last_item_whose_key_finds_its_twin(twice, operation):
    d, first, second = twice
    if operation == "Trim":
        assert d.Trim(0) is None
    else:
        key, value = d.PopLastItem()
        assert key is second and value == 2
    assert len(d) == 0 and d.keys() == []
    raw_matches_chain(d)


class Rehashed:
    """Equal by `h` and hashed by it; the test changes `h` after the key went in."""

    def __init__(self, h):
        self.h = h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        return isinstance(other, Rehashed) and other.h == self.h


def by_identity(items):
    return [(id(k), v) for k, v in items]


@pytest.mark.parametrize("new_hash", [1000, 2], ids=["unused-hash", "hash-of-a-later-key"])
@pytest.mark.parametrize("max_length", [1, 3])
def test_a_key_whose_hash_changed_is_evicted_by_its_stored_hash(max_length, new_hash):
    """The cache stays bounded and goes on dropping the least recently used item, as an
    OrderedDict does by the hash it stored (whose own iteration loses its way over such a key),
    with assertions on and off."""
    d = CMirrowen(max_length)
    k = Rehashed(1)
    d.Set(k, "k")
    k.h = new_hash  # with 2, the key equals the next key set
    stored = [(k, "k")]
    for h in range(2, 52):
        key = Rehashed(h)
        d.Set(key, h)
        stored.insert(0, (key, h))
        assert by_identity(d.items()) == by_identity(stored[:max_length])
        raw_matches_chain(d)


@pytest.mark.parametrize("operation, left", [
    ("Trim", [5]), ("PopLastItem", [5]), ("Set", [6, 5]), ("pop", [5, 1000]),
])
def test_operations_on_a_last_item_whose_hash_changed(operation, left):
    d = CMirrowen(2)
    k = Rehashed(1)
    d.Set(k, "k")
    d.Set(Rehashed(5), 5)
    k.h = 1000
    result = {"Trim": lambda: d.Trim(1), "PopLastItem": d.PopLastItem,
              "Set": lambda: d.Set(Rehashed(6), 6), "pop": lambda: d.pop(Rehashed(1), None)}
    r = result[operation]()
    if operation == "PopLastItem":
        assert r[0] is k and r[1] == "k"
    assert [key.h for key in d.keys()] == left  # pop finds nothing under the old hash
    raw_matches_chain(d)


def test_an_item_whose_key_was_rebound_is_evicted_under_its_stored_key():
    d = CMirrowen(2)
    d["a"] = 1
    d["b"] = 2
    d._fLast.key = "zzz"  # the dictionary still holds the item under "a"
    d["c"] = 3
    assert d.keys() == ["c", "b"]
    raw_matches_chain(d)


def test_a_last_item_out_of_reach_under_a_shared_hash_raises_keyerror():
    """The item cannot be taken out by its stored hash without comparing keys that share it
    (Python code): the error that naming its key would give; nothing goes, nothing grows."""
    d = CMirrowen(2)
    lost, kept = FickleKey("lost"), FickleKey("kept")
    d[lost] = 1
    d[kept] = 2
    lost.hash = 8  # now out of reach of every look-up, and last; kept has its stored hash
    for operation in (lambda: d.Trim(0), d.PopLastItem, lambda: d.Set(FickleKey("new"), 3)):
        with pytest.raises(KeyError) as info:
            operation()
        assert info.value.args == (lost,)
        assert d.keys() == [kept, lost]
    raw_matches_chain(d)


def value_ops(d, keys):
    return {
        "replace": lambda: d.Set(keys[2], "new value"),
        "replace-last": lambda: d.Set(keys[2], "new value", False),
        "pop": lambda: d.pop(keys[2], None),
        "delitem": lambda: d.__delitem__(keys[2]),
        "diff": lambda: d._DifferenceUpdate([keys[2], keys[4]]),
        "popitem": lambda: d.PopLastItem(),
        "trim": lambda: d.Trim(1),
        "evict": lambda: d.Set("fresh", 0),
        "clear": lambda: d.Clear(),
        "reinit": lambda: d.__init__(4),
    }


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("operation", list(value_ops(CMirrowen(), [None] * 6)))
def test_value_finaliser_mutates_while_released(operation, mutation):
    d = CMirrowen(6)
    keys = [Hook(f"k{i}") for i in range(6)]
    for k in keys:
        d[k] = k.name
    acts = mutations(d, keys)
    for k in keys:
        # Each value runs the mutation when the dictionary lets it go.
        d.Set(k, DelHook(acts[mutation]), False)
    value_ops(d, keys)[operation]()
    gc.collect()
    check_structure(d)
    d.Set("after", 1)
    check_structure(d)
    d.Clear()
    gc.collect()
    check_structure(d)


def test_trim_rereads_the_end_after_each_release():
    d = CMirrowen()
    log = []
    for i in range(6):
        # The last value's finaliser removes the next candidate and adds a newcomer.
        d[i] = DelHook(lambda i=i: (log.append(i), d.pop(i - 1, None), d.Set(f"n{i}", i)))
    d.Trim(2)
    gc.collect()
    check_structure(d)
    assert len(d) <= 4 and log


def test_hash_reinitialises_during_insert_of_new_key():
    d, keys = make()
    key = Hook("new", action=lambda: d.__init__(5))
    key.armed = True
    d.Set(key, 1)
    check_structure(d)
    assert d._fMaxLength == 5


def test_difference_update_list_changed_by_hash():
    d, keys = make()
    seq = [keys[0], keys[1], keys[2]]
    keys[0].action = lambda: seq.clear()
    keys[0].armed = True
    d._DifferenceUpdate(seq)
    check_structure(d)
    seq2 = [keys[3]]
    keys[3].action = lambda: seq2.extend([keys[4], keys[5]])
    keys[3].armed = True
    d._DifferenceUpdate(seq2)
    assert d.keys() == [keys[2], keys[1]]
    check_structure(d)


def test_iteration_while_mutating():
    d, keys = make(n=20)
    seen = []
    for k in d:
        seen.append(k)
        if len(seen) % 3 == 0:
            d.pop(keys[len(seen) % 20], None)
            d.Set(Hook(f"x{len(seen)}"), 0, False)
        if len(seen) > 200:
            break
    check_structure(d)


def test_item_links_edited_from_python_never_crash():
    d, keys = make(n=5)
    d._fFirst.next.next = None  # breaks the chain: the rest stays reachable only by prev
    list(d)
    for op in (lambda: d.Trim(1), lambda: d.PopLastItem(), lambda: d.Set("x", 1),
               lambda: d.get("x"), lambda: d.pop(keys[1], None), lambda: list(reversed(d))):
        try:
            op()
        except (KeyError, AssertionError):
            pass
    del d
    gc.collect()


# ---- references and memory ------------------------------------------------------------------

def workload(d, key, value, rounds=200):
    for i in range(rounds):
        d.Set(key, value)
        d[i % 7] = value
        d.Set(i, value, False)
        d.get(key)
        d.get(key, value, False)
        d.get("missing", value)
        key in d
        d.pop(i, value)
        d.pop("missing", value)
        del d[i % 5]
        d._DifferenceUpdate([i - 1, "missing"])
        d._DifferenceUpdate(iter([i - 2]))
        list(d)
        list(reversed(d))
        d.items()
        d.keys()
        list(_CMirrowenIter(d, False, 2))
        d.PopLastItem()
        d.Trim(20)
        d.length()
        len(d)
    d.Clear()


@pytest.mark.parametrize("max_length", [-1, 3])
def test_reference_counts_balance(max_length):
    key, value = object(), object()
    d = CMirrowen(max_length)
    workload(d, key, value, 20)
    gc.collect()
    before = sys.getrefcount(key), sys.getrefcount(value)
    workload(d, key, value)
    gc.collect()
    assert (sys.getrefcount(key), sys.getrefcount(value)) == before


def test_no_memory_growth_over_loops():
    key, value = "key", "value"
    d = CMirrowen(50)
    workload(d, key, value, 50)
    gc.collect()
    tracemalloc.start()
    try:
        workload(d, key, value, 50)
        gc.collect()
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(5):
            workload(d, key, value, 100)
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert end - start < 8192


def test_errors_leak_nothing():
    key = object()
    d = CMirrowen()
    d[key] = key
    before = sys.getrefcount(key)
    for _ in range(100):
        for bad in (lambda: d.Set([], key), lambda: d.get([], key), lambda: d.Trim(-1),
                    lambda: _CMirrowenIter(key, False, 1), lambda: d._DifferenceUpdate(key)):
            with pytest.raises((TypeError, ValueError, AttributeError)):
                bad()
    assert sys.getrefcount(key) == before


class Node:
    pass


def test_cycles_through_the_dictionary_are_collected():
    d = CMirrowen()
    n = Node()
    n.d = d
    d["self"] = d
    d["node"] = n
    d["more"] = 1
    ref = weakref.ref(n)
    del d, n
    gc.collect()
    assert ref() is None


def test_cleared_chain_and_iterator_cycles_are_collected():
    d = CMirrowen()
    nodes = [Node() for _ in range(5)]
    for i, n in enumerate(nodes):
        d[i] = n
    it = iter(d)
    nodes[0].it = it
    refs = [weakref.ref(n) for n in nodes]
    d.Clear()
    del nodes, it, n
    gc.collect()
    assert all(r() is None for r in refs)
    assert len(d) == 0


def test_long_chains_are_released_without_deep_recursion():
    head = cur = _CMirrowenItem(0, 0)
    for i in range(300000):
        nxt = _CMirrowenItem(i, i)
        cur.next = nxt
        cur = nxt
    del cur, nxt
    del head  # released item by item, not by recursion
    d = CMirrowen()
    for i in range(300000):
        d[i] = i
    del d
    gc.collect()


def test_free_lists_reuse_and_reset():
    a = _CMirrowenItem(1, 2)
    a.next = _CMirrowenItem(3, 4)
    address = id(a)
    del a
    b = _CMirrowenItem("k", "v")
    assert id(b) == address  # last released, first reused
    assert (b.key, b.val, b.next, b.prev) == ("k", "v", None, None)
    d = CMirrowen()
    d[1] = 1
    it = iter(d)
    address = id(it)
    del it
    it2 = _CMirrowenIter(CMirrowen(), True, 3)
    assert id(it2) == address and list(it2) == []


def test_collector_clear_leaves_safe_objects():
    """Objects that the collector cleared hold None and refuse work instead of crashing."""
    got = []

    class Grab:
        def __del__(self):
            got.append(self.ref)

    d = CMirrowen()
    g = Grab()
    g.ref = d
    d["g"] = g
    d["self"] = d
    del d, g
    gc.collect()
    for d in got:
        assert isinstance(d, CMirrowen)
        d.get("g")
        check_structure(d)
    got.clear()


@pytest.mark.parametrize("edit", [
    lambda it: setattr(it[2], "prev", it[0]),        # a neighbour that does not point back
    lambda it: setattr(it[0], "prev", it[3]),        # a first item with a prev
    lambda it: setattr(it[1], "next", it[1]) or setattr(it[1], "prev", it[1]),  # a self loop
    lambda it: setattr(it[3], "next", it[0]),        # a last item with a next
    lambda it: setattr(it[1], "prev", None),
], ids=["no-back-link", "first-has-prev", "self-loop", "last-has-next", "lost-prev"])
def test_moves_over_rewritten_links_keep_counts(edit):
    """Moves to the front change links in place only where the neighbours point back; anything
    else goes the counted way, so no reference is lost or doubled (the sanitizer run checks)."""
    sentinel = object()
    before = sys.getrefcount(sentinel)
    d = CMirrowen()
    for k in "dcba":
        d[k] = sentinel
    items = [d._fFirst, d._fFirst.next, d._fFirst.next.next, d._fLast]
    edit(items)
    for k in "abcdab":
        try:
            d.get(k)
            d.Set(k, sentinel)
            d.Set(k, sentinel, False)
        except (KeyError, AssertionError):
            pass
    for i in items:
        i.next = i.prev = None
    del d, items, i
    gc.collect()
    assert sys.getrefcount(sentinel) == before


@pytest.mark.parametrize("seed", range(4))
def test_random_reentrant_operations_keep_chain_and_dictionary_together(seed):
    """Keys whose __hash__ and __eq__, and values whose __del__, run random operations on the
    same dictionary, nested up to three deep. The interpreter's own dict may end up with a key
    twice or unfindable under such code (mutation during comparison); what this module owns
    still holds: the chain holds exactly the items that are the dictionary's values, each under
    its own key."""
    I = pytest.importorskip("_mirrowen_importer")
    rng = random.Random(seed)
    d = CMirrowen(rng.choice([-1, 3, 8]))
    depth = [0]
    live = [True]

    def nested():
        if live[0] and depth[0] < 3 and rng.random() < 0.2:
            depth[0] += 1
            try:
                op()
            except Exception:
                pass
            finally:
                depth[0] -= 1

    class K:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            nested()
            return self.n % 5

        def __eq__(self, other):
            nested()
            return isinstance(other, K) and other.n == self.n

    class V:
        def __del__(self):
            nested()

    keys = [K(i) for i in range(12)]

    def op():
        k, r = rng.choice(keys), rng.randrange(14)
        if r == 0:
            d.Set(k, V(), rng.random() < 0.5)
        elif r == 1:
            d.get(k, None, rng.random() < 0.5)
        elif r == 2:
            d.pop(k, None)
        elif r == 3:
            del d[k]
        elif r == 4:
            k in d
        elif r == 5:
            d.Trim(rng.randrange(5))
        elif r == 6:
            d.PopLastItem()
        elif r == 7:
            d._DifferenceUpdate(rng.sample(keys, 3))
        elif r == 8 and rng.random() < 0.05:
            d.Clear()
        elif r == 9 and rng.random() < 0.02:
            d.__init__(rng.choice([-1, 3, 8]))
        elif r == 10:
            for i, _ in enumerate(_CMirrowenIter(d, rng.random() < 0.5, rng.choice([1, 2, 3]))):
                if i > 50:
                    break
        elif r == 11:
            d[k] = V()
        else:
            d.Set(k, 1)

    for step in range(3000):
        try:
            op()
        except (KeyError, AssertionError):
            pass
        live[0] = False
        items = chain(d)
        raw = I.fields(d)[0]
        assert len(items) == len(raw) == len(d), step
        assert sorted(map(id, items)) == sorted(map(id, raw.values())), step
        assert all(v.key is k for k, v in raw.items()), step
        assert (d._fFirst is None) == (len(d) == 0)
        if step % 100 == 0:
            gc.collect()
        live[0] = True
    live[0] = False
    d.Clear()
    gc.collect()


# ---- hostile code against an OrderedDict model ------------------------------------------------

class Hostile:
    """The Python code of one operation: an action armed before the operation runs once, from
    the hook named by `trigger` (a key's __hash__ or __eq__, a flag's __bool__, a value's
    __del__), and is logged; no hook fires while the action runs."""

    def __init__(self):
        self.trigger = self.action = None
        self.busy = False
        self.log = []

    def fire(self, where):
        if self.action is None or self.busy or where != self.trigger:
            return
        action, self.action = self.action, None
        self.busy = True
        try:
            action()
        finally:
            self.busy = False


H = Hostile()


class HKey:
    def __init__(self, n):
        self.n = n

    def __hash__(self):
        H.fire("hash")
        return self.n % 3  # keys collide, so lookups compare them

    def __eq__(self, other):
        H.fire("eq")
        return isinstance(other, HKey) and other.n == self.n

    def __repr__(self):
        return f"HKey({self.n})"


class HFlag:
    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        H.fire("bool")
        return self.truth


class HValue:
    def __init__(self, tag):
        self.tag = tag

    def __del__(self):
        H.fire("del")


def plain(result):
    """A result of the native dictionary as the model gives it."""
    if isinstance(result, HValue):
        return result.tag
    if isinstance(result, HKey):
        return result.n
    if isinstance(result, (tuple, list)):
        return type(result)(plain(r) for r in result)
    return result


def apply(d, op):
    """Runs `op` on the native dictionary, with hostile keys, values and flags."""
    name, args = op[0], op[1:]
    if name == "Set":
        n, tag, first = args
        return d.Set(HKey(n), HValue(tag), first)
    if name == "setitem":
        d[HKey(args[0])] = HValue(args[1])
        return None
    if name == "get":
        n, move = args
        return d.get(HKey(n), "absent", move)
    if name == "pop":
        return d.pop(HKey(args[0]), "absent")
    if name == "del":
        del d[HKey(args[0])]
        return None
    if name == "in":
        return HKey(args[0]) in d
    if name == "Trim":
        return d.Trim(args[0])
    if name == "PopLastItem":
        return d.PopLastItem()
    if name == "diff":
        return d._DifferenceUpdate([HKey(n) for n in args[0]])
    if name in ("Clear", "reinit"):
        return d.Clear() if name == "Clear" else d.__init__(args[0])
    if name == "keys":
        return d.keys()
    raise AssertionError(op)


class StepModel:
    """The dictionary on an OrderedDict (most recent first), with each operation split into the
    steps between which Python code can run: each `yield` of `steps` is such a point. A value
    sits in a cell, so that an item stays told apart from a later one under an equal key."""

    def __init__(self, items, max_length):
        self.od = OrderedDict((k, [v]) for k, v in items)
        self.max = max_length

    def items(self):
        return [(k, cell[0]) for k, cell in self.od.items()]

    def drop_last_while_over(self, count):
        while len(self.od) > count:
            self.od.popitem(last=True)
            yield  # the dropped value is released

    def steps(self, op):
        od = self.od
        name, args = op[0], op[1:]
        if name in ("Set", "setitem"):
            n, tag = args[0], args[1]
            first = bool(args[2]) if name == "Set" else True
            cell = od.get(n)
            if cell is not None:
                cell[0] = tag
                yield  # the truth test of `first`
                if first and od.get(n) is cell:
                    od.move_to_end(n, last=False)
                return None
            if self.max > 0:
                yield from self.drop_last_while_over(self.max - 1)
            yield  # the truth test of `first`
            cell = od.get(n)
            if cell is not None:  # stored meanwhile
                cell[0] = tag
            else:
                od[n] = [tag]
            if first:
                od.move_to_end(n, last=False)
            if self.max > 0:
                yield from self.drop_last_while_over(self.max)
            return None
        if name == "get":
            n, move = args
            cell = od.get(n)
            if cell is None:
                return "absent"
            if move:
                od.move_to_end(n, last=False)
            return cell[0]
        if name in ("pop", "del"):
            cell = od.pop(args[0], None)
            return None if name == "del" else "absent" if cell is None else cell[0]
        if name == "in":
            return args[0] in od
        if name == "Trim":
            yield from self.drop_last_while_over(args[0])
            return None
        if name == "PopLastItem":
            if not od:
                return None
            k, cell = od.popitem(last=True)
            return (k, cell[0])
        if name == "diff":
            for n in args[0]:
                od.pop(n, None)
                yield
            return None
        if name in ("Clear", "reinit"):
            od.clear()
            return None
        if name == "keys":
            return list(od)
        raise AssertionError(op)

    def run(self, op, nested=None, at=0):
        """Runs `op`, with `nested` run whole at point `at`: before its first step (0), after
        its k-th step (k) or after its last one; the items and the result of `op`, or None when
        `op` has no such point."""
        steps = self.steps(op)
        point = 0
        while True:
            if nested is not None and point == at:
                for _ in self.steps(nested):
                    pass
            point += 1
            try:
                next(steps)
            except StopIteration as stop:
                result = stop.value
                break
        if nested is not None and at >= point:
            if at > point:
                return None
            for _ in self.steps(nested):
                pass
        return self.items(), result


def random_op(rng, max_length, tags, nested=False):
    n = rng.randrange(8)
    first = rng.choice([True, False, HFlag(True), HFlag(False)] if not nested else [True, False])
    r = rng.randrange(16 if not nested else 12)
    if r < 3:
        return ("Set", n, next(tags), first)
    if r == 3:
        return ("setitem", n, next(tags))
    if r < 6:
        return ("get", n, first)
    if r == 6:
        return ("pop", n)
    if r == 7:
        return ("del", n)
    if r == 8:
        return ("Trim", rng.randrange(4))
    if r == 9:
        return ("PopLastItem",)
    if r == 10:
        return ("diff", rng.sample(range(8), 3))
    if r == 11:
        return ("Clear",) if rng.random() < 0.5 else ("reinit", max_length)
    return ("in", n) if r < 14 else ("keys",)


def only_at_start(op, trigger, nested):
    """Whether the code run from `trigger` during `op` comes before all of its steps: the first
    hash of an operation with a key is that key's own, and a comparison of a look-up that empties
    the dictionary sends the look-up back to its start (one that adds a key may be missed by the
    look-up, as by the interpreter's own dictionary)."""
    if nested is None:
        return False
    if trigger == "hash":
        return op[0] in ("Set", "setitem", "get", "pop", "del", "in", "diff")
    return (trigger == "eq" and op[0] in ("get", "pop", "del", "in")
            and nested[0] in ("Clear", "reinit"))


@pytest.mark.parametrize("seed", range(8))
def test_hostile_code_leaves_the_dictionary_as_an_ordered_dict_model_would(seed):
    """Keys, flags and values whose hooks run one other operation on the same dictionary in the
    middle of an operation. After each operation the dictionary equals the model run with the
    other operation at one of the points where Python code can run, and its chain holds exactly
    the dictionary's items, each under its own key."""
    I = pytest.importorskip("_mirrowen_importer")
    rng = random.Random(seed)
    max_length = rng.choice([-1, 1, 3, 6])
    tags = iter(range(10 ** 9))
    d = CMirrowen(max_length)
    model = []  # the model's items, most recent first
    gc.disable()
    try:
        for step in range(1500):
            op = random_op(rng, max_length, tags)
            H.log = []
            if rng.random() < 0.7:
                nested = random_op(rng, max_length, tags, nested=True)
                H.trigger = rng.choice(["hash", "eq", "bool", "del"])
                H.action = lambda nested=nested: (apply(d, nested), H.log.append(nested))
            result = plain(apply(d, op))
            H.action = None
            got = (plain(d.items()), result)
            nested = H.log[0] if H.log else None
            candidates = []
            for at in range(1 if only_at_start(op, H.trigger, nested) or not nested else 100):
                outcome = StepModel(model, max_length).run(op, nested, at)
                if outcome is None:
                    break
                candidates.append(outcome)
            assert got in candidates, (step, max_length, model, op, H.trigger, nested, got,
                                       candidates)
            model = got[0]
            check_structure(d)
            raw = I.fields(d)[0]
            assert sorted(map(id, chain(d))) == sorted(map(id, raw.values())), step
            assert all(item.key is k for k, item in raw.items()), step
            if step % 200 == 0:
                gc.collect()
    finally:
        H.action = None
        gc.enable()
    d.Clear()
    gc.collect()


# ---- a Clear from the operation's own key or flag ----------------------------------------------

CLEARS = {
    "Clear": lambda d: d.Clear(),
    "clear": lambda d: d.clear(),
    "reinit": lambda d: d.__init__(3),
}

# HKey(7) is new, HKey(4) present; both hash like HKey(1), so their look-ups compare keys.
KEY_OPS = [
    ("Set", 7, "new", True), ("Set", 7, "new", False), ("Set", 4, "again", True),
    ("Set", 4, "again", False), ("setitem", 7, "new"), ("setitem", 4, "again"),
    ("get", 4, True), ("get", 4, False), ("get", 7, True), ("pop", 4), ("del", 4), ("in", 4),
    ("in", 1), ("diff", [4, 2]),
]
FLAG_OPS = [("Set", 7, "new", HFlag(True)), ("Set", 7, "new", HFlag(False)),
            ("Set", 4, "again", HFlag(True)), ("Set", 1, "again", HFlag(True))]


def run_with_clear(d, op, trigger, action):
    for n in (1, 4, 2):
        d.Set(HKey(n), HValue(f"v{n}"))
    H.trigger, H.action = trigger, lambda: CLEARS[action](d)
    try:
        result = plain(apply(d, op))
        fired = H.action is None
    finally:
        H.action = None
    return (plain(d.items()), result, [n for n in range(9) if HKey(n) in d], len(d), fired)


@pytest.mark.parametrize("max_length", [-1, 3])
@pytest.mark.parametrize("action", list(CLEARS))
@pytest.mark.parametrize("trigger, op", [(t, op) for t in ("hash", "eq") for op in KEY_OPS]
                         + [("bool", op) for op in FLAG_OPS])
def test_clear_from_the_operations_own_code_acts_in_place(trigger, op, action, max_length):
    """A Clear (or re-initialisation) run by the key's __hash__ or __eq__ or by the flag's
    __bool__ empties the dictionary that the operation goes on with, as it would an
    OrderedDict: what the operation stores afterwards stays, and nothing cleared is found."""
    got = run_with_clear(CMirrowen(max_length), op, trigger, action)
    want = run_with_clear(ModelMirrowen(max_length), op, trigger, action)
    assert got == want
    assert got[-1]  # the hook ran
