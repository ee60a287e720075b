"""tamsel.mirrowen.CMirrowen against the plain-Python way: an OrderedDict with move_to_end and
popitem(last=False), wrapped in a class with the same methods (most recent last in its order).

Every case runs 1000 operations per call on a cache of 1000 keys, so the loop costs the same on
both sides. Run: build/python3.12 bench/mirrowen.py
"""

import random
from collections import OrderedDict

from _bench import Case, main
from tamsel.mirrowen import CMirrowen

N = 1000


class PyMirrowen:
    """What the IDE would write without the native class."""

    def __init__(self, max_length=-1):
        self._od = OrderedDict()
        self._max = max_length

    def __len__(self):
        return len(self._od)

    def __contains__(self, key):
        return key in self._od

    def __iter__(self):
        return reversed(self._od)

    def get(self, key, default=None, move_to_first=True):
        od = self._od
        try:
            value = od[key]
        except KeyError:
            return default
        if move_to_first:
            od.move_to_end(key)
        return value

    def Set(self, key, value, first=True):
        od = self._od
        if key in od:
            od[key] = value
            if first:
                od.move_to_end(key)
            return
        if self._max > 0:
            while len(od) >= self._max:
                od.popitem(last=False)
        od[key] = value
        if not first:
            od.move_to_end(key, last=False)

    def pop(self, key, default):
        return self._od.pop(key, default)


def keys(n, seed, prefix="module.attr"):
    rng = random.Random(seed)
    ks = [f"{prefix}{i}" for i in range(n)]
    rng.shuffle(ks)
    return ks


def pair(max_length=-1, fill=()):
    a, b = CMirrowen(max_length), PyMirrowen(max_length)
    for k in fill:
        a.Set(k, len(k))
        b.Set(k, len(k))
    return a, b


def gets(d, ks):
    hits = 0
    for k in ks:
        if d.get(k) is not None:
            hits += 1
    return hits


def gets_no_move(d, ks):
    for k in ks:
        d.get(k, None, False)
    return len(d)


def gets_inline(od, ks):
    # The fastest plain-Python hit path: no method of our own.
    hits = 0
    for k in ks:
        od.move_to_end(k)
        if od[k] is not None:
            hits += 1
    return hits


def contains(d, ks):
    return sum(1 for k in ks if k in d)


def sets(d, ks):
    for k in ks:
        d.Set(k, 1)
    return len(d)


def cache_pattern(d, ks):
    """The cache's typical use: look up, compute and store on a miss."""
    misses = 0
    for k in ks:
        if d.get(k) is None:
            misses += 1
            d.Set(k, misses)
    return misses


def pop_and_readd(d, ks):
    for k in ks:
        d.Set(k, d.pop(k, 0))
    return len(d)


def iterate(d, _):
    return list(d)


def cases():
    base = keys(N, 1)
    other = keys(N, 2, prefix="other")
    rng = random.Random(3)
    # A skewed stream over three times the cache size: some keys are hot, most are cold.
    stream = [f"module.attr{int(rng.paretovariate(0.8) * 50) % (3 * N)}" for _ in range(N)]

    def case(name, fn, ks, max_length=-1, fill=base, py_fn=None):
        a, b = pair(max_length, fill)
        if py_fn is not None:
            return Case(name, lambda: fn(a, ks), lambda: py_fn(b._od, ks))
        return Case(name, lambda: fn(a, ks), lambda: fn(b, ks))

    return [
        case("get hit, moves to front", gets, base),
        case("get hit vs inline move_to_end", gets, base, py_fn=gets_inline),
        case("get hit, no move", gets_no_move, base),
        case("get miss", gets, other),
        case("in test", contains, base),
        case("Set existing key", sets, base),
        case("Set new key, full cache evicts (2000 ops)", sets, other + base, max_length=N),
        case("cache pattern: get, Set on miss", cache_pattern, stream, max_length=N),
        case("pop and re-add", pop_and_readd, base),
        case("iterate 1000 keys", iterate, None),
    ]


if __name__ == "__main__":
    main(cases(), title=f"tamsel.mirrowen, {N} operations per call")
