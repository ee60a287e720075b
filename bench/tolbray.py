"""tamsel.tolbray against the plain-Python ways of doing the same jobs: a pure-Python decoder of
the encoded analysis-cache strings, bytearray, a list of pieces joined at the end, and a pool of
buffers kept in a list.

Run: build/python3.12 bench/tolbray.py
"""

import random

from _bench import Case, main
from tamsel import tolbray


# ---- the encoded format, written and read in plain Python ------------------------------------

def enc_int(v):
    if v < 128:
        return bytes([0x80 | v])
    out = bytearray()
    while v >= 64:
        out.append(v & 0x3F)
        v >>= 6
    out.append(0x80 | v)
    return bytes(out)


class PyReader:
    """The reader's contract in plain Python."""

    def InitWithBytes(self, s):
        self.data, self.pos, self.tokens = s, 0, []
        self.ReadTokens()

    def ReadInt(self):
        data, pos = self.data, self.pos
        if pos >= len(data):
            raise ValueError("Invalid encoded byte string: buffer too short in ReadInt")
        b = data[pos]
        pos += 1
        if b & 0x80:
            self.pos = pos
            return b - 0x80
        value, shift = b & 0x3F, 6
        while True:
            if pos >= len(data):
                raise ValueError("Invalid encoded byte string: buffer too short in ReadInt")
            b = data[pos]
            pos += 1
            value += (b & 0x3F) << shift
            if b & 0x80:
                self.pos = pos
                return value
            shift += 6

    def ReadBytes(self, n):
        pos = self.pos
        if n > len(self.data) - pos:
            raise ValueError("Invalid encoded byte string: buffer too short in ReadBytes")
        self.pos = pos + n
        return self.data[pos:pos + n]

    def ReadTokens(self):
        for _ in range(self.ReadInt()):
            self.tokens.append(self.ReadBytes(self.ReadInt()))

    def ReadTokenizedBytes(self):
        tokens, parts = self.tokens, []
        while True:
            v = self.ReadInt()
            index = v >> 1
            if index >= len(tokens):
                raise ValueError(f"Bad token reference: = {index}, token list len = {len(tokens)}")
            if v & 1:
                if not parts:
                    return tokens[index]
                parts.append(tokens[index])
                return b"".join(parts)
            parts.append(tokens[index])

    def ReadStrDictInto(self, d, str_keys):
        for _ in range(self.ReadInt()):
            key = self.ReadTokenizedBytes()
            value = self.ReadTokenizedBytes()
            if str_keys:
                key = key.decode("utf-8", "replace")
            d[key] = value
        return d


def record(seed=1):
    """50 tokens, 2000 integers, 500 token-built strings and a 200-entry dictionary."""
    rng = random.Random(seed)
    tokens = [f"tok{i}_{'x' * rng.randrange(12)}".encode() for i in range(50)]
    tokens[7] = "\u00e9l\u00e9ment".encode()

    def refs(count):
        ids = [rng.randrange(len(tokens)) for _ in range(count)]
        return b"".join(enc_int((t << 1) | (k == count - 1)) for k, t in enumerate(ids))

    parts = [enc_int(len(tokens))] + [enc_int(len(t)) + t for t in tokens]
    parts += [enc_int(rng.choice([rng.randrange(128), rng.randrange(1 << 20),
                                  rng.randrange(1 << 40)])) for _ in range(2000)]
    parts += [refs(rng.choice([1, 1, 2, 3])) for _ in range(500)]
    parts.append(enc_int(200))
    parts += [refs(rng.choice([1, 2])) + refs(rng.choice([1, 3])) for _ in range(200)]
    return b"".join(parts)


def decode(reader, data):
    reader.InitWithBytes(data)
    ints = [reader.ReadInt() for _ in range(2000)]
    strings = [reader.ReadTokenizedBytes() for _ in range(500)]
    return ints, strings, reader.ReadStrDictInto({}, True)


# ---- byte buffers -----------------------------------------------------------------------------

def pieces(count, seed=2):
    rng = random.Random(seed)
    return [rng.randbytes(rng.randrange(8, 120)) for _ in range(count)]


def tolbray_join(parts):
    buf = tolbray.ObtainWritableTolbray()
    write = buf.WriteBytes
    for p in parts:
        write(p)
    result = buf.ToBytes()
    tolbray.ReleaseWritableTolbray(buf)
    return result


def bytearray_extend_join(parts):
    buf = bytearray()
    write = buf.extend
    for p in parts:
        write(p)
    return bytes(buf)


def bytearray_iadd_join(parts):
    buf = bytearray()
    for p in parts:
        buf += p
    return bytes(buf)


def list_join(parts):
    out = []
    append = out.append
    for p in parts:
        append(p)
    return b"".join(out)


class PyPool:
    """The buffer pool in plain Python: last released, first handed out, a double release
    refused by a set of the pooled buffers."""

    def __init__(self):
        self.pool, self.pooled = [], set()

    def obtain(self):
        if self.pool:
            buf = self.pool.pop()
            self.pooled.discard(id(buf))
            return buf
        return bytearray()

    def release(self, buf):
        del buf[:]
        if id(buf) not in self.pooled:
            self.pooled.add(id(buf))
            self.pool.append(buf)


def cases():
    data = record()
    native_reader = tolbray.CEncodedTolbrayReader()
    py_reader = PyReader()
    small, large = pieces(64), pieces(400)
    py_pool = PyPool()
    pools = (tolbray.ObtainWritableTolbray, tolbray.ReleaseWritableTolbray, py_pool.obtain,
             py_pool.release)
    return [
        Case("decode a record: 50 tokens, 2000 ints, 500 strings, 200-entry dict",
             lambda d: decode(native_reader, d), lambda d: decode(py_reader, d), (data,)),
        Case("WriteBytes+ToBytes vs bytearray.extend: 64 pieces", tolbray_join,
             bytearray_extend_join, (small,)),
        Case("WriteBytes+ToBytes vs bytearray +=: 64 pieces", tolbray_join,
             bytearray_iadd_join, (small,)),
        Case("WriteBytes+ToBytes vs bytearray.extend: 400 pieces (heap)", tolbray_join,
             bytearray_extend_join, (large,)),
        Case("WriteBytes+ToBytes vs bytearray +=: 400 pieces (heap)", tolbray_join,
             bytearray_iadd_join, (large,)),
        Case("WriteBytes+ToBytes vs list.append + join: 64 pieces", tolbray_join, list_join,
             (small,)),
        Case("WriteBytes+ToBytes vs list.append + join: 400 pieces (heap)", tolbray_join,
             list_join, (large,)),
        Case("Obtain+Release vs a list-and-set pool: pool of one", "a1(a0())", "a3(a2())", pools),
    ]


if __name__ == "__main__":
    main(cases(), title="tamsel.tolbray")
