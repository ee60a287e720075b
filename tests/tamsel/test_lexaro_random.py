"""The text functions against Python's own operations on seeded random texts and bytes."""

import random
import re

import pytest

import tamsel.lexaro as L
import tamsel.tolbray as T

from tamsel_support import SANITIZE

# Characters of every UTF-8 length, the line ends and NUL; the widest ones make the str's
# storage 1, 2 or 4 bytes a character.
POOLS = {
    "ascii": "abc xyz_09\t",
    "latin1": "ab\xe9\xff\xa0 ",
    "bmp": "a\xe9\u0394\u20ac\u4e2d\u07ff\u0800\uffff ",
    "astral": "a\xe9\u20ac\U0001F600\U00010000\U0010FFFF ",
}
LINE_ENDS = "\r\n\x00"
SEED = 20261231
ROUNDS = 40 if SANITIZE else 150


def random_text(rng, pool, n=None):
    n = rng.randrange(0, 80) if n is None else n
    chars = pool + LINE_ENDS
    return "".join(rng.choice(chars) for _ in range(n))


def random_bytes(rng):
    """Valid UTF-8, cut or corrupted UTF-8, or plain random bytes."""
    kind = rng.randrange(4)
    b = random_text(rng, rng.choice(list(POOLS.values()))).encode()
    if kind == 1 and b:
        b = b[rng.randrange(len(b)):] + b[:rng.randrange(len(b))]
    elif kind == 2:
        bad = [b"\xc0\x80", b"\xed\xa0\x80", b"\xf5\x80", b"\xf0\x9f\x98", b"\xe2\x82", b"\xff",
               b"\x80", b"\xbf\xbf"]
        b = b[:len(b) // 2] + rng.choice(bad) + b[len(b) // 2:]
    elif kind == 3:
        b = rng.randbytes(rng.randrange(0, 60))
    return b


def positions(rng, n, count=6):
    return [rng.randrange(-n - 3, n + 4) for _ in range(count)]


def lead_count(b):
    return sum((x & 0xC0) != 0x80 for x in b)


def utf8_size(c):
    o = ord(c)
    return 1 + (o >= 0x80) + (o >= 0x800) + (o >= 0x10000)


@pytest.fixture(params=sorted(POOLS))
def texts(request):
    rng = random.Random(f"{SEED}-{request.param}")
    pool = POOLS[request.param]
    # Lengths around the 16-byte steps of the scanning loops, and longer ones.
    lengths = [rng.randrange(0, 40) for _ in range(ROUNDS)] + [15, 16, 17, 31, 32, 33, 600]
    return rng, [random_text(rng, pool, n) for n in lengths]


def test_str_slicing_conversions_and_measures(texts):
    rng, samples = texts
    for s in samples:
        n = len(s)
        assert L.AsUtf8(s) == s.encode() and L.Utf8Len(s) == len(s.encode())
        for a, b in zip(positions(rng, n), positions(rng, n)):
            assert L.AsUtf8(s, a, b) == s[a:b].encode()
            assert L.AsUnicode(s, a, b) == s[a:b] == L.AsStr(s, start=a, end=b)
            assert L.Utf8Len(s, a, b) == len(s[a:b].encode())
            assert L.CharLen(s, a, b) == len(s[a:b])


def test_char_offsets_of_str(texts):
    rng, samples = texts
    for s in samples:
        u = s.encode()
        for off in positions(rng, len(u)):
            assert L.CharOffsetForUtf8Offset(s, off) == len(u[:off].decode("utf-8", "replace"))


def test_bytes_conversions_and_measures():
    rng = random.Random(SEED)
    for _ in range(ROUNDS * 4):
        b = random_bytes(rng)
        n = len(b)
        for a, c in zip(positions(rng, n), positions(rng, n)):
            assert L.AsUtf8(b, a, c) == b[a:c]
            assert L.AsUnicode(b, a, c) == b[a:c].decode("utf-8", "replace") == L.AsStr(b, a, c)
            assert L.Utf8Len(b, a, c) == len(b[a:c])
            assert L.CharLen(b, a, c) == lead_count(b[a:c])
        for off in positions(rng, n):
            assert L.CharOffsetForUtf8Offset(b, off) == lead_count(b[:off])
            if b[:off] == b[:off].decode("utf-8", "ignore").encode():  # valid UTF-8 prefix
                assert L.CharOffsetForUtf8Offset(b, off) == len(b[:off].decode())


@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 4079, 4080, 4096, 4097, 70000])
def test_char_counts_across_scan_steps(n):
    # The counting loop folds its lanes every 255 steps of 16 bytes.
    b = random.Random(n).randbytes(n)
    assert L.CharLen(b) == lead_count(b)
    assert L.CharOffsetForUtf8Offset(b, n // 3) == lead_count(b[:n // 3])


def reference_char_at(b, pos, end):
    """The character at `pos`: the bytes from `pos` to the next lead byte, decoded."""
    if pos >= end:
        return "\x00"
    nxt = pos + 1
    while nxt < end and (b[nxt] & 0xC0) == 0x80:
        nxt += 1
    return b[pos:nxt].decode("utf-8", "replace")[0]


@pytest.mark.parametrize("mod", [L, T], ids=["lexaro", "tolbray"])
def test_char_at_utf8_pos(mod):
    rng = random.Random(SEED + 1)
    for _ in range(ROUNDS * 2):
        b = random_bytes(rng)
        for end in {len(b), rng.randrange(len(b) + 1)}:
            for pos in range(end + 1):
                expected = reference_char_at(b, pos, end)
                assert mod.Ucs4CharAtUtf8Pos(b, pos, end) == expected
                if mod is L:
                    assert L._NonInlineUcs4CharAtUtf8Pos(b, pos, end) == expected


def test_char_at_every_character_of_valid_text():
    rng = random.Random(SEED + 2)
    s = random_text(rng, "".join(POOLS.values()), 400)
    b = s.encode()
    pos = 0
    for c in s:
        assert L.Ucs4CharAtUtf8Pos(b, pos, len(b)) == c
        for k in range(1, utf8_size(c)):
            assert L.Ucs4CharAtUtf8Pos(b, pos + k, len(b)) == "\ufffd"
        pos += utf8_size(c)


@pytest.mark.parametrize("mod", [L, T], ids=["lexaro", "tolbray"])
def test_is_identifier_char_for_every_code_point(mod):
    f = mod.IsIdentifierChar
    points = range(0x110000) if not SANITIZE else range(0, 0x110000, 7)
    starts = [c for c in points if f(c, True)]
    continues = [c for c in points if f(c, False)]
    assert starts == [c for c in points if chr(c).isidentifier()]
    assert continues == [c for c in points if chr(c).isidentifier() or chr(c).isdigit()]


def test_integer_text_round_trips():
    rng = random.Random(SEED + 3)
    values = [0, 1, -1, 9, 10, -10, 2 ** 63 - 1, -2 ** 63, 2 ** 62, -(2 ** 62) + 1]
    values += [rng.randrange(-2 ** 63, 2 ** 63) for _ in range(300)]
    values += [rng.randrange(-1000, 1000) for _ in range(100)]
    for i in values:
        text = L.BytesForInteger(i)
        assert text == str(i).encode()
        assert L.IntegerForBytes(text) == i
        assert L.IntegerForBytes(b"x=" + text + b";", 2, -1) == i
        assert L.IntegerForStr("\xe9\u20ac" + text.decode(), 2) == i
        if i >= 0:
            assert L.IntegerForBytes(b"+" + text) == i


def test_concatenation_matches_join():
    rng = random.Random(SEED + 4)

    class Sub(bytes):
        pass

    def piece():
        k = rng.randrange(5)
        if k == 0:
            return None
        text = random_text(rng, rng.choice(list(POOLS.values())), rng.randrange(0, 50))
        if k == 1:
            return text
        b = text.encode() + rng.randbytes(rng.randrange(3))
        return Sub(b) if k == 2 else b

    for _ in range(ROUNDS * 3):
        pieces = [piece() for _ in range(5)]
        parts = [p.encode() if isinstance(p, str) else bytes(p) for p in pieces if p is not None]
        for count, fn in [(2, T.Utf8Concat2), (3, T.Utf8Concat3), (4, L.Utf8Concat4),
                          (5, L.Utf8Concat5)]:
            expected = b"".join(p.encode() if isinstance(p, str) else bytes(p)
                                for p in pieces[:count] if p is not None)
            result = fn(*pieces[:count])
            assert type(result) is bytes and result == expected
        assert L.Utf8Concat5(*pieces) == b"".join(parts)


_LINE_END = re.compile(r"\r\n|\r|\n")


def test_advance_matches_a_line_split():
    rng = random.Random(SEED + 5)
    pool = "".join(POOLS.values()) + "\ud800\udfff"  # surrogates count three bytes
    for _ in range(ROUNDS * 3):
        text = random_text(rng, pool, rng.choice([rng.randrange(0, 40), rng.randrange(0, 400)]))
        start = [rng.randrange(0, 1000) for _ in range(3)]
        pos = L.TextPosInfo(*start)
        assert pos.Advance(text) == len(text)
        lines = _LINE_END.split(text)
        last = lines[-1]
        if len(lines) > 1:
            expected = (start[0] + len(lines) - 1, len(last), sum(map(utf8_size, last)))
        else:
            expected = (start[0], start[1] + len(last), start[2] + sum(map(utf8_size, last)))
        assert (pos.lineno, pos.char_col, pos.utf8_col) == expected
