"""A plain-Python twin of tamsel.mirrowen.CMirrowen on an OrderedDict, and a structural check of
the native dictionary's chain, shared by the mirrowen tests."""

from collections import OrderedDict


class ModelMirrowen:
    """Most recently used first: the OrderedDict's order is the chain's order."""

    def __init__(self, max_length=-1):
        # Called again, it empties the same OrderedDict: an operation under way (whose key's code
        # called it) goes on with the empty one, as the native operations go on with the new one.
        if hasattr(self, "_od"):
            self._od.clear()
        else:
            self._od = OrderedDict()
        self._max = max_length

    def __len__(self):
        return len(self._od)

    def __contains__(self, key):
        return key in self._od

    def __setitem__(self, key, value):
        self.Set(key, value)

    def __delitem__(self, key):
        self.pop(key, None)

    def __iter__(self):
        return iter(list(self._od))

    def __reversed__(self):
        return iter(list(reversed(self._od)))

    def length(self):
        return len(self._od)

    def Set(self, key, value, first=True):
        if key in self._od:
            self._od[key] = value
            if first and key in self._od:  # the truth test's code may have removed it
                self._od.move_to_end(key, last=False)
            return
        if self._max > 0:
            self.Trim(self._max - 1)
        first = bool(first)  # tested before the new key goes in
        self._od[key] = value  # a key stored meanwhile keeps its place
        if first:
            self._od.move_to_end(key, last=False)

    def get(self, key, default=None, move_to_first=True):
        if key not in self._od:
            return default
        if move_to_first:
            self._od.move_to_end(key, last=False)
        return self._od[key]

    def pop(self, key, default):
        # Looked up first: OrderedDict.pop itself crashes the interpreter (3.12.1, 3.13.0) when a
        # key's comparison clears the dictionary under it.
        if key not in self._od:
            return default
        return self._od.pop(key, default)

    def Trim(self, count):
        if count < 0:
            raise ValueError("Count cannot be negative: count=" + str(count))
        while len(self._od) > count:
            self._od.popitem(last=True)

    def PopLastItem(self):
        return self._od.popitem(last=True) if self._od else None

    def Clear(self):
        self._od.clear()

    clear = Clear

    def _DifferenceUpdate(self, key_seq):
        for key in key_seq:
            self.pop(key, None)

    def keys(self):
        return list(self._od)

    def items(self):
        return list(self._od.items())

    def iterkeys(self):
        return iter(self.keys())

    def iteritems(self):
        return iter(self.items())


def expect(condition, message="structure check failed"):
    """An assert that also holds under python -O, where the module's own assertions are off."""
    if not condition:
        raise AssertionError(message)


def chain(d, limit=100000):
    """The items from _fFirst through `next`, checked against the walk back through `prev`."""
    forward = []
    item, prev = d._fFirst, None
    while item is not None:
        expect(item.prev is prev, "prev link does not match the forward walk")
        forward.append(item)
        expect(len(forward) <= limit, "chain does not end")
        prev, item = item, item.next
    expect(d._fLast is prev, "_fLast is not the end of the chain")
    return forward


def check_structure(d):
    """The invariants that hold between public operations."""
    items = chain(d)
    keys = [i.key for i in items]
    expect(len(d) == len(items) == d.length())
    expect(len(set(map(id, keys))) == len(keys))
    for k in keys:
        expect(k in d)
    expect((d._fFirst is None) == (d._fLast is None) == (len(d) == 0))
    if d._fMaxLength > 0:
        expect(len(d) <= d._fMaxLength)
    return keys
