"""The reference side of the reader fuzzer: runs an operation list on the pure-Python decoder
and reports every outcome in the form that the native side reports it."""

from refcodec import RefReader

# What a reader whose fields the cycle collector cleared says before it reads anything.
CLEARED = "Expected list, got NoneType"


def _read_dict(r, d, str_keys, cleared):
    for _ in range(r.read_int()):
        if cleared:
            raise TypeError(CLEARED)
        k = r.read_tokenized()
        v = r.read_tokenized()
        if str_keys:
            k = k.decode("utf-8", "replace")
        if d is None:
            raise TypeError("'NoneType' object is not subscriptable")
        d[k] = v
    return d


def run(ops):
    """ops: tuples ("init", data), ("int",), ("bytes", n), ("tokens",), ("tokenized",),
    ("dict", str_keys), ("nonedict", str_keys), ("clear",). Each outcome is
    ("ok", value, dict) or ("err", (type name, message), dict), dict being a copy of the
    shared dictionary after a "dict" operation and None otherwise."""
    r = RefReader.__new__(RefReader)
    r.data, r.pos, r.tokens = b"", 0, []
    cleared = False
    d = {}
    out = []
    for op in ops:
        kind = op[0]
        try:
            value = None
            if kind == "init":
                if cleared:
                    raise TypeError(CLEARED)
                r.init_with_bytes(op[1])
            elif kind == "int":
                value = r.read_int()
            elif kind == "bytes":
                value = r.read_bytes(op[1])
            elif kind == "tokens":
                if cleared:
                    raise TypeError(CLEARED)
                r.read_tokens()
            elif kind == "tokenized":
                if cleared:
                    raise TypeError(CLEARED)
                value = r.read_tokenized()
            elif kind == "dict":
                value = dict(_read_dict(r, d, op[1], cleared))
            elif kind == "nonedict":
                value = _read_dict(r, None, op[1], cleared)
            elif kind == "clear":
                cleared = True
            else:
                raise AssertionError(kind)
            outcome = ("ok", value)
        except (ValueError, TypeError) as e:
            outcome = ("err", (type(e).__name__, str(e)))
        out.append(outcome + (dict(d) if kind == "dict" else None,))
    return out
