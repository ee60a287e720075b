"""The text position record."""

import pickle
import sys

import pytest

import tamsel.lexaro as L


def fields(p):
    return (p.lineno, p.char_col, p.utf8_col)


def test_new_records_are_zero():
    assert fields(L.TextPosInfo()) == (0, 0, 0)
    assert fields(L._CTextPosInfo()) == (0, 0, 0)
    assert fields(L._CTextPosInfo(1, 2, x=3)) == (0, 0, 0)  # arguments are ignored
    assert fields(L.TextPosInfo(char_col=4)) == (0, 4, 0)
    assert L.TextPosInfo.__defaults__ == (0, 0, 0)


@pytest.mark.parametrize("start, text, returned, end", [
    ((0, 0, 0), "a\r\nb", 4, (1, 1, 1)),
    ((0, 0, 0), "ab\r", 3, (1, 0, 0)),
    ((0, 0, 0), "a\rb", 3, (1, 1, 1)),
    ((0, 0, 0), "\n\n\r\r\n", 5, (4, 0, 0)),
    ((2, 5, 9), "\xe9\u20ac\U0001F600", 3, (2, 8, 18)),
    ((2, 5, 9), "", 0, (2, 5, 9)),
    ((0, 0, 0), "x\ud800", 2, (0, 2, 4)),   # surrogate code points count three bytes
    ((0, 3, 3), "\x00\x7f\x80\u07ff\u0800", 5, (0, 8, 12)),
    ((sys.maxsize, sys.maxsize - 1, sys.maxsize), "ab\n", 3, (sys.maxsize, 0, 0)),
    ((0, sys.maxsize - 1, sys.maxsize - 1), "\U0001F600x", 2, (0, sys.maxsize, sys.maxsize)),
], ids=["crlf", "lone-cr-at-end", "lone-cr", "mixed-ends", "widths", "empty", "surrogate",
        "boundaries", "lineno-saturates", "cols-saturate"])
def test_advance(start, text, returned, end):
    p = L.TextPosInfo(*start)
    assert p.Advance(text) == returned
    assert fields(p) == end


def test_advance_rejects():
    p = L.TextPosInfo()
    with pytest.raises(ValueError) as info:
        p.Advance(None)
    assert str(info.value) == ""
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got bytes\)$"):
        p.Advance(b"x")
    class S(str):
        pass
    with pytest.raises(TypeError, match="got S"):
        p.Advance(S("x"))
    assert fields(p) == (0, 0, 0)


def test_copy_is_independent():
    p = L.TextPosInfo(1, 2, 3)
    q = p.Copy()
    assert type(q) is L._CTextPosInfo and q is not p
    q.Advance("x\n")
    assert fields(p) == (1, 2, 3) and fields(q) == (2, 0, 0)


def test_repr_and_read_only_fields():
    assert repr(L.TextPosInfo(2, 5, 7)) == "TextPosInfo(lineno=2, char_col=5, utf8_col=7)"
    p = L.TextPosInfo()
    for name in ("lineno", "char_col", "utf8_col"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling(protocol):
    p = L.TextPosInfo(4, -5, 6)
    q = pickle.loads(pickle.dumps(p, protocol))
    assert type(q) is L._CTextPosInfo and fields(q) == (4, -5, 6)
    q.Advance("ab")  # the method table travels with the new record
    assert fields(q) == (4, -3, 8)


def test_unpickle_function():
    q = L.__pyx_unpickle__CTextPosInfo(L._CTextPosInfo, (1, 2, 3))
    assert fields(q) == (1, 2, 3)
    with pytest.raises(TypeError):
        L.__pyx_unpickle__CTextPosInfo(int, (1, 2, 3))
    with pytest.raises(TypeError):
        L.__pyx_unpickle__CTextPosInfo(L._CTextPosInfo, (1, 2))


def test_advance_no_reference_leak():
    p = L.TextPosInfo()
    text = "abc\n" * 10
    before = sys.getrefcount(text)
    for _ in range(1000):
        p.Advance(text)
        p.Copy()
    assert sys.getrefcount(text) == before
