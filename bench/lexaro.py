"""tamsel.lexaro against the plain-Python ways of doing the same jobs.

Run: build/python3.12 bench/lexaro.py
"""

import random
import re

from _bench import Case, main
from tamsel import lexaro


def source_text(size, seed=1):
    """Source-like text with 2-, 3- and 4-byte characters and all three line ends."""
    rng = random.Random(seed)
    words = ["def", "return", "x", "self", "\u00e9t\u00e9", "na\u00efve", "\u20ac", "\u4e2d\u6587",
             "\U0001F600", "\u0394\u03b5\u03bb\u03c4\u03b1", "(", ")", ":", "=", "  "]
    ends = ["\n", "\n", "\n", "\r\n", "\r"]
    out, n = [], 0
    while n < size:
        piece = rng.choice(words) + (rng.choice(ends) if rng.random() < 0.1 else " ")
        out.append(piece)
        n += len(piece)
    return "".join(out)[:size]


def utf8_of_size(size):
    """Valid UTF-8 of exactly `size` bytes or a little less, cut at a character boundary."""
    b = source_text(size).encode()
    while len(b) < size:
        b += source_text(size, seed=len(b)).encode()
    b = b[:size]
    return b.decode("utf-8", "ignore").encode()


_LINE_END = re.compile(r"\r\n|\r|\n")


def py_advance(text, lineno=0, char_col=0, utf8_col=0):
    lines = _LINE_END.split(text)
    if len(lines) > 1:
        lineno += len(lines) - 1
        char_col = utf8_col = 0
    last = lines[-1]
    return lineno, char_col + len(last), utf8_col + len(last.encode())


def native_advance(text):
    pos = lexaro.TextPosInfo()
    pos.Advance(text)
    return pos.lineno, pos.char_col, pos.utf8_col


def cases():
    text_1k = source_text(1024)
    assert len(text_1k.encode()) > len(text_1k)
    utf8_64k = utf8_of_size(64 * 1024)
    mid = len(utf8_64k) * 3 // 4
    text_5k = source_text(5 * 1024, seed=5)
    # Utf8Len measures a str from the UTF-8 form that the interpreter caches in it at the first
    # call; plain Python encodes on every call. An equal copy whose UTF-8 form was never cached
    # keeps the Python side from reading that cache.
    uncached_1k = text_1k.encode().decode()
    lexaro.Utf8Len(text_1k)
    return [
        Case("Utf8Len: 1 KB non-ASCII str", "a2(a0)", "len(a1.encode())",
             (text_1k, uncached_1k, lexaro.Utf8Len)),
        Case("Utf8Len: 1 KB str, slice [100:900]", lexaro.Utf8Len,
             "len(a0[a1:a2].encode())", (text_1k, 100, 900)),
        Case("CharLen: 64 KB UTF-8", lexaro.CharLen, "len(a0.decode('utf-8'))", (utf8_64k,)),
        Case("CharOffsetForUtf8Offset: 64 KB UTF-8, 3/4 in", lexaro.CharOffsetForUtf8Offset,
             "len(a0[:a1].decode('utf-8', 'replace'))", (utf8_64k, mid)),
        Case("Advance: 5 KB text", native_advance, py_advance, (text_5k,)),
        Case("AsUtf8: 1 KB str, slice [100:900]", lexaro.AsUtf8, "a0[a1:a2].encode()",
             (text_1k, 100, 900)),
        Case("AsUnicode: 64 KB UTF-8, slice", lexaro.AsUnicode,
             "a0[a1:a2].decode('utf-8', 'replace')", (utf8_64k, 1000, mid)),
        Case("Utf8Concat3: three short pieces", lexaro.Utf8Concat3,
             "b''.join(p if isinstance(p, bytes) else p.encode() for p in (a0, a1, a2))",
             ("module", b".", "\u00e9l\u00e9ment")),
        Case("IntegerForBytes: 19 digits", lexaro.IntegerForBytes, "int(a0)",
             (b"-9223372036854775808",)),
        Case("BytesForInteger", lexaro.BytesForInteger, "str(a0).encode()", (-1234567890123,)),
    ]


if __name__ == "__main__":
    main(cases(), title="tamsel.lexaro")
