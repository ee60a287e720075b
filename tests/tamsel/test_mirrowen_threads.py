"""tamsel.mirrowen shared by threads whose keys let other threads run inside every comparison,
as any Python __eq__ may when the interpreter switches threads."""

import random
import sys
import threading
import time
import traceback

import pytest

from mirrowen_model import chain, check_structure

from tamsel.mirrowen import CMirrowen


class YieldingKey:
    """Equal by number; every comparison gives the other threads a turn."""

    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n % 4  # a small key space that collides, so lookups compare keys

    def __eq__(self, other):
        time.sleep(0)
        return isinstance(other, YieldingKey) and other.n == self.n

    def __repr__(self):
        return f"YieldingKey({self.n})"


def worker(d, seed, stop, errors, max_length):
    rng = random.Random(seed)
    try:
        while time.monotonic() < stop:
            k = YieldingKey(rng.randrange(6))
            r = rng.randrange(16)
            if r < 3:
                d.Set(k, seed)
            elif r < 5:
                d.Set(k, seed, rng.random() < 0.5)
            elif r == 5:
                d[k] = seed
            elif r < 8:
                d.get(k)
            elif r == 8:
                d.get(k, None, False)
            elif r == 9:
                d.pop(k, None)
            elif r == 10:
                k in d
            elif r == 11:
                d.keys()
            elif r == 12:
                del d[k]
            elif r == 13:
                d.Trim(rng.randrange(3)) if rng.random() < 0.5 else d.PopLastItem()
            elif r == 14:
                d._DifferenceUpdate([k, YieldingKey(rng.randrange(6))])
            elif rng.random() < 0.1:
                d.Clear() if rng.random() < 0.5 else d.__init__(max_length)
            else:
                try:
                    d.Set([k], seed)  # unhashable keys are refused, nothing else
                except TypeError:
                    pass
                else:
                    raise AssertionError("an unhashable key was stored")
    except BaseException:  # every failure of a thread is reported
        errors.append((seed, traceback.format_exc()))


@pytest.mark.parametrize("max_length", [1, 2, 20])
def test_eight_threads_share_one_dictionary(max_length):
    I = pytest.importorskip("_mirrowen_importer")
    d = CMirrowen(max_length)
    errors = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        stop = time.monotonic() + 2.0
        threads = [threading.Thread(target=worker, args=(d, max_length * 100 + i, stop, errors,
                                                         max_length))
                   for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not errors, "\n".join(f"thread {seed}:\n{tb}" for seed, tb in errors)
    keys = check_structure(d)
    assert len(d) == len(list(d.keys())) == len(keys) <= max_length
    items = chain(d)
    assert len(set(map(id, items))) == len(items)
    raw = I.fields(d)[0]
    assert len(raw) == len(items)
    for item in items:
        assert raw[item.key] is item
