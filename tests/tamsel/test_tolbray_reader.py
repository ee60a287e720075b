"""The reader of encoded analysis-cache strings, against the reference decoder."""

import ctypes
import random

import pytest

import tamsel.tolbray as T

import _tamsel_importer as I
from refcodec import ALL_ONES, RefReader, enc_dict, enc_int, enc_refs, enc_tokens

SHORT_INT = "Invalid encoded byte string: buffer too short in ReadInt"
SHORT_BYTES = "Invalid encoded byte string: buffer too short in ReadBytes"
TOO_LONG = "Invalid encoded byte string: integer too long in ReadInt"
RESERVED = "Invalid encoded byte string: reserved integer value in ReadInt"


def reader(data=None):
    r = T.CEncodedTolbrayReader()
    if data is not None:
        r.InitWithBytes(bytes(data))
    return r


def exact(message):
    import re
    return "^" + re.escape(message) + "$"


# ---- the format's examples -------------------------------------------------------------------

@pytest.mark.parametrize("data, value", [
    ([0x80, 0x85], 5), ([0x80, 0x80], 0), ([0x80, 0xFF], 127), ([0x80, 0x08, 0x83], 200),
    ([0x80, 0x00, 0x82], 128), ([0x80, 0x05, 0x80], 5), ([0x80, 0x08, 0x0E, 0x81], 5000),
    ([0x80, 0x48, 0xC3], 200),                       # bit 6 carries no value
    ([0x80, 0x3E] + [0x3F] * 9 + [0x80 | 0x0F], ALL_ONES - 1),   # eleven bytes: the largest value
    ([0x80] + [0x00] * 10 + [0xBF], 15 << 60),       # bits past 63 of the last group are lost
])
def test_read_int(data, value):
    assert reader(data).ReadInt() == value


@pytest.mark.parametrize("data, message", [
    ([0x80], SHORT_INT), ([0x80, 0x08], SHORT_INT), ([0x80, 0x08, 0x08], SHORT_INT),
    ([0x80] + [0x01] * 11 + [0x81], TOO_LONG),
    ([0x80] + [0x3F] * 10 + [0x80 | 0x0F], RESERVED),   # the all-ones value
    ([0x80] + [0x3F] * 10 + [0xFF], RESERVED),
])
def test_read_int_errors(data, message):
    r = reader(data)
    with pytest.raises(ValueError, match=exact(message)):
        r.ReadInt()
    with pytest.raises(ValueError, match="Invalid encoded byte string"):
        I.rd_ReadInt(reader(data))  # natively: the all-ones value with the exception set


def test_token_table_and_tokenized_bytes():
    r = reader([0x82, 0x82, 0x61, 0x62, 0x82, 0x63, 0x64, 0x80, 0x83, 0x81])
    tokens = I.rd_state(r)[1]
    assert tokens == [b"ab", b"cd"]
    assert r.ReadTokenizedBytes() == b"abcd"
    assert r.ReadTokenizedBytes() is tokens[0]


def test_empty_token():
    r = reader(enc_tokens([b""]) + enc_refs([0]) + enc_refs([0, 0]))
    assert r.ReadTokenizedBytes() == b"" and r.ReadTokenizedBytes() == b""


def test_bad_token_reference():
    r = reader(enc_tokens([b"a", b"b", b"c"]) + enc_int((3 << 1) | 1) + enc_int(7 << 1))
    with pytest.raises(ValueError, match=exact("Bad token reference: = 3, token list len = 3")):
        r.ReadTokenizedBytes()
    with pytest.raises(ValueError, match=exact("Bad token reference: = 7, token list len = 3")):
        r.ReadTokenizedBytes()


def test_read_bytes():
    r = reader(enc_tokens([]) + b"hello")
    assert r.ReadBytes(0) == b"" and I.rd_state(r)[0] == 5
    with pytest.raises(ValueError, match=exact(SHORT_BYTES)):
        r.ReadBytes(6)
    assert r.ReadBytes(length=2) == b"he"
    with pytest.raises(ValueError, match=exact(SHORT_BYTES)):
        I.rd_ReadBytes(r, 2 ** 64 - 1)   # a length that cannot be added to a pointer
    assert r.ReadBytes(3) == b"llo"
    with pytest.raises(OverflowError):
        r.ReadBytes(-1)


def test_read_str_dict_into():
    data = enc_tokens([b"k\xc3\xa9", b"v", b"w", b"x"]) + enc_dict([([0], [1]), ([3], [2, 1]), ([0], [2])])
    d = {"old": b"stays"}
    assert reader(data).ReadStrDictInto(d, True) is d
    assert d == {"old": b"stays", "k\xe9": b"w", "x": b"wv"}
    raw = reader(data).ReadStrDictInto({}, 0)
    assert raw == {b"k\xc3\xa9": b"w", b"x": b"wv"}
    assert reader(enc_tokens([]) + enc_int(0)).ReadStrDictInto(None, True) is None
    r = reader(data)
    with pytest.raises(TypeError, match=exact("'NoneType' object is not subscriptable")):
        r.ReadStrDictInto(None, True)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        r.ReadStrDictInto([], True)


def test_second_token_table_and_reinit():
    r = reader(enc_tokens([b"a"]) + enc_tokens([b"b", b"c"]) + enc_refs([2, 0]))
    r.ReadTokens()
    assert I.rd_state(r)[1] == [b"a", b"b", b"c"]
    assert r.ReadTokenizedBytes() == b"ca"
    r.InitWithBytes(enc_tokens([b"z"]))
    assert I.rd_state(r)[1] == [b"z"]


def test_before_init():
    r = T.CEncodedTolbrayReader()
    for call in (r.ReadInt, r.ReadTokens, r.ReadTokenizedBytes, lambda: r.ReadStrDictInto({}, 1)):
        with pytest.raises(ValueError, match=exact(SHORT_INT)):
            call()
    with pytest.raises(ValueError, match=exact(SHORT_BYTES)):
        r.ReadBytes(1)
    assert r.ReadBytes(0) == b""


@pytest.mark.parametrize("arg", [None, bytearray(b"\x80"), "x"])
def test_init_with_bytes_rejects_before_changing_anything(arg):
    r = reader(enc_tokens([b"t"]) + enc_int(9))
    with pytest.raises(TypeError, match="Argument 's' has incorrect type"):
        r.InitWithBytes(arg)
    with pytest.raises(TypeError, match="^Expected bytes"):
        I.rd_InitWithBytes(r, arg)
    assert r.ReadInt() == 9 and I.rd_state(r)[1] == [b"t"]


def test_argument_counts():
    r = reader(b"\x80")
    for call in (lambda: r.ReadInt(1), lambda: r.InitWithBytes(), lambda: T.CEncodedTolbrayReader(1),
                 lambda: r.ReadStrDictInto({})):
        with pytest.raises(TypeError):
            call()


# ---- malformed input -------------------------------------------------------------------------

RECORD = (enc_tokens([b"alpha", b"", b"\xce\xb2eta", b"x" * 200])
          + enc_int(5000) + enc_int(3, long_form=True) + enc_refs([0, 1, 2]) + enc_refs([3])
          + b"raw!" + enc_dict([([0], [2]), ([2, 2], [3, 0])]))


def decode_native(data):
    r = reader()
    r.InitWithBytes(data)
    return [r.ReadInt(), r.ReadInt(), r.ReadTokenizedBytes(), r.ReadTokenizedBytes(),
            r.ReadBytes(4), r.ReadStrDictInto({}, True)]


def decode_reference(data):
    r = RefReader(data)
    return [r.read_int(), r.read_int(), r.read_tokenized(), r.read_tokenized(), r.read_bytes(4),
            r.read_dict({}, True)]


def outcome(fn, data):
    try:
        return ("ok", fn(data))
    except ValueError as e:
        return ("error", str(e))


def test_whole_record():
    assert decode_native(RECORD) == decode_reference(RECORD)


@pytest.mark.parametrize("cut", range(len(RECORD)))
def test_truncated_at_every_offset(cut):
    data = RECORD[:cut]
    got, want = outcome(decode_native, data), outcome(decode_reference, data)
    assert got == want and got[0] == "error"


@pytest.mark.parametrize("data, message", [
    (enc_int(2 ** 40), SHORT_INT),                          # a huge token count
    (enc_int(1) + enc_int(2 ** 50) + b"abc", SHORT_BYTES),  # a length beyond what remains
    (enc_int(1) + enc_int(4) + b"abc", SHORT_BYTES),
    (enc_int(1) + bytes([0x3F] * 10 + [0x8F]), RESERVED),
    (bytes([0x01] * 12) + b"\x81", TOO_LONG),
])
def test_malformed_token_tables(data, message):
    with pytest.raises(ValueError, match=exact(message)):
        reader(data)


def test_huge_counts_size_nothing():
    r = reader(enc_tokens([b"k"]) + enc_int(2 ** 60) + enc_refs([0]) + enc_refs([0]))
    d = {}
    with pytest.raises(ValueError, match=exact(SHORT_INT)):
        r.ReadStrDictInto(d, False)
    assert d == {b"k": b"k"}


def test_failed_string_never_leaks_into_the_next():
    data = enc_tokens([b"AAA", b"B"]) + enc_int(1 << 1) + enc_int(9 << 1) + enc_refs([0, 1])
    r = reader(data)
    with pytest.raises(ValueError, match="Bad token reference"):
        r.ReadTokenizedBytes()   # b"B" was joined before the bad reference
    assert r.ReadTokenizedBytes() == b"AAAB"


def test_non_bytes_token():
    r = reader(enc_tokens([b"a"]) + enc_refs([1]) + enc_refs([0]))
    I.rd_state(r)[1].append("not bytes")
    with pytest.raises(TypeError, match=exact("Expected bytes, got str")):
        r.ReadTokenizedBytes()
    assert r.ReadTokenizedBytes() == b"a"


def test_reentrant_reinit_during_read_str_dict_into():
    """A key already in the dict compares through Python code that re-initialises the reader;
    the data first read is freed at that moment."""
    r = reader()
    other = enc_tokens([b"q"]) + enc_refs([0]) + enc_refs([0])
    calls = []

    class Key:
        def __hash__(self):
            return hash(b"k")

        def __eq__(self, other_key):
            if not calls:
                calls.append(other_key)
                r.InitWithBytes(other)
            return False

    d = {Key(): 0}
    r.InitWithBytes(bytes(enc_tokens([b"k", b"v"]) + enc_dict([([0], [1]), ([1], [0])])))
    assert r.ReadStrDictInto(d, False) is d
    assert calls == [b"k"]
    # the second entry comes from the new data, read through the reader's own fields
    assert list(d.values())[1:] == [b"v", b"q"] and d[b"q"] == b"q"


def test_cleared_reader_raises_cleanly():
    r = reader(enc_tokens([b"a"]) + enc_refs([0]) + enc_int(4))
    I.gc_clear(r)
    for call in (r.ReadTokenizedBytes, r.ReadTokens, lambda: r.InitWithBytes(b"\x80"),
                 lambda: r.ReadStrDictInto({}, 1)):
        with pytest.raises((TypeError, ValueError)):
            call()
    for call in (lambda: I.rd_ReadTokenizedBytes(r), lambda: I.rd_InitWithBytes(r, b"\x80")):
        with pytest.raises(TypeError):
            call()


def test_cycle_collection():
    import gc
    r = reader(enc_tokens([b"a"]))
    I.rd_state(r)[1].append(r)   # a cycle through the token list
    del r
    assert gc.collect() >= 2


# ---- seeded random records -------------------------------------------------------------------

def random_record(rng):
    tokens = [rng.randbytes(rng.choice([0, 1, 3, 70, 300])) for _ in range(rng.randrange(1, 30))]
    parts, ops = [enc_tokens(tokens)], []
    for _ in range(rng.randrange(1, 40)):
        kind = rng.randrange(4)
        if kind == 0:
            v = rng.choice([0, 1, 127, 128, 5000, 2 ** 63, ALL_ONES - 1, rng.randrange(2 ** 64 - 1)])
            parts.append(enc_int(v, long_form=rng.random() < 0.3))
        elif kind == 1:
            parts.append(enc_refs([rng.randrange(len(tokens)) for _ in range(rng.randrange(1, 5))]))
        elif kind == 2:
            n = rng.randrange(20)
            parts.append(rng.randbytes(n))
            kind = (2, n)
        else:
            entries = [([rng.randrange(len(tokens))], [rng.randrange(len(tokens)) for _ in range(2)])
                       for _ in range(rng.randrange(5))]
            parts.append(enc_dict(entries))
        ops.append(kind)
    return b"".join(parts), ops


def run_ops(native, data, ops):
    out = []
    try:
        if native:
            r = reader()
            r.InitWithBytes(data)
            calls = {0: r.ReadInt, 1: r.ReadTokenizedBytes, 3: lambda: r.ReadStrDictInto({}, False)}
        else:
            r = RefReader(data)
            calls = {0: r.read_int, 1: r.read_tokenized, 3: lambda: r.read_dict({}, False)}
        for op in ops:
            if isinstance(op, tuple):
                out.append(r.ReadBytes(op[1]) if native else r.read_bytes(op[1]))
            else:
                out.append(calls[op]())
    except ValueError as e:
        out.append(("error", str(e)))
    return out


def test_random_records_match_the_reference():
    rng = random.Random(20261231)
    for _ in range(300):
        data, ops = random_record(rng)
        if rng.random() < 0.3:
            data = data[:rng.randrange(len(data) + 1)]
        if rng.random() < 0.2 and data:
            i = rng.randrange(len(data))
            data = data[:i] + bytes([rng.randrange(256)]) + data[i + 1:]
        assert run_ops(True, data, ops) == run_ops(False, data, ops)
