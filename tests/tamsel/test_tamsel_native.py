"""Every capsule function and method-table slot, called natively through a test module that
binds lexaro and tolbray the way their native importers do."""

import sys

import pytest

import tamsel.lexaro as L
import tamsel.tolbray as T

import _tamsel_importer as I
from refcodec import enc_dict, enc_int, enc_refs, enc_tokens

MAX = 2 ** 63 - 1


@pytest.mark.parametrize("fn", ["AsUtf8", "AsUnicode", "AsStr"])
@pytest.mark.parametrize("record, text, expected", [
    (None, "h\xe9llo", "h\xe9llo"), ((), "h\xe9llo", "h\xe9llo"), ((1,), "h\xe9llo", "\xe9llo"),
    ((1, 3), "h\xe9llo", "\xe9l"), ((-2, MAX), "h\xe9llo", "lo"), ((4, 1), "abc", ""),
])
def test_slicing_records(fn, record, text, expected):
    want = expected.encode() if fn == "AsUtf8" else expected
    assert getattr(I, fn)(text, record) == want
    record = record or ()
    part = text.encode()[slice(*(tuple(record) + (None, None))[:2])]
    assert getattr(I, fn)(text.encode(), record) == (
        part if fn == "AsUtf8" else part.decode("utf-8", "replace"))


def test_slicing_natives_keep_identity_and_errors():
    s, b = "abc", b"abc"
    assert I.AsStr(s, None) is s and I.AsUtf8(b, (0,)) is b and I.AsUnicode(s, (0, 5)) is s
    assert I.AsStr(5, None) is None and I.AsUtf8(None, None) is None
    with pytest.raises(ValueError, match="Not a bytes or unicode instance"):
        I.AsUnicode(5, None)


@pytest.mark.parametrize("fn, obj, record, expected", [
    ("Utf8Len", "\xe9\xe9", None, 4), ("Utf8Len", "\xe9\xe9", (1,), 2), ("Utf8Len", "\xe9\xe9", (0, 1), 2),
    ("Utf8Len", b"abcd", (1, -1), 2), ("CharLen", "\xe9\xe9".encode(), None, 2),
    ("CharLen", "\xe9\xe9".encode(), (2,), 1), ("CharLen", "abc", (), 3),
    ("IntegerForBytes", b"x-42", (1,), -42), ("IntegerForBytes", b"1234", (1, 3), 23),
    ("IntegerForBytes", b"-1", None, -1),   # -1 without an exception is a value
])
def test_measuring_records(fn, obj, record, expected):
    assert getattr(I, fn)(obj, record) == expected


@pytest.mark.parametrize("fn, obj, exc", [
    ("Utf8Len", None, TypeError), ("CharLen", 5, TypeError), ("Utf8Len", "\ud800", UnicodeEncodeError),
    ("IntegerForBytes", b"1x", ValueError), ("IntegerForBytes", None, TypeError),
    ("IntegerForBytes", "12", TypeError),  # natively a non-bytes object is refused, not read
])
def test_measuring_errors(fn, obj, exc):
    with pytest.raises(exc):
        getattr(I, fn)(obj, None)


def test_pointer_functions():
    assert I.AsStrFromPtr(b"a\xc3\xa9b", 1, 3) == "\xe9"
    assert I.AsStrFromPtr(b"a\xc3(", 1, 3) == "\ufffd("
    assert I.AsUtf8FromPtr(b"abc", 1, 1) == b""
    assert I._CountCharsInUtf8Ptr("a\xe9\U0001F600".encode(), 7) == 3
    assert I._CountCharsInUtf8Ptr(b"abc", -1) == 0
    assert I._NonInlineUcs4CharAtUtf8Pos("\u20ac".encode(), 0, 3) == 0x20AC
    assert I._NonInlineUcs4CharAtUtf8Pos(b"\xe2\x82", 0, 2) == 0xFFFD
    assert I._NonInlineUcs4CharAtUtf8Pos(b"x", 1, 1) == 0


@pytest.mark.parametrize("b, i, expected", [(b"abc", -1, 99), (b"abc", 0, 97), (b"\xff", 0, 255)])
def test_get_one_byte(b, i, expected):
    assert I.GetOneByte(b, i) == expected   # 255 without an exception is a value


@pytest.mark.parametrize("b, i, exc, message", [
    (None, 0, TypeError, "'NoneType' object is not subscriptable"),
    (b"abc", 3, IndexError, "string index out of range"),
    (b"abc", -4, IndexError, "string index out of range"),
    ("abc", 0, TypeError, "Expected bytes, got str"),
])
def test_get_one_byte_errors(b, i, exc, message):
    with pytest.raises(exc, match="^" + message + "$"):
        I.GetOneByte(b, i)


def test_scalar_functions():
    assert I.BytesForInteger(-(2 ** 63)) == b"-9223372036854775808"
    assert [I.IsUtf8LeadByte(b) for b in (0x7F, 0x80, 0xBF, 0xC0, 0xFF)] == [1, 0, 0, 1, 1]
    assert I.CharOffsetForUtf8Offset("\xe9\xe9", 3) == 2
    assert I.CharOffsetForUtf8Offset(b"ab", -1) == 1
    with pytest.raises(ValueError):
        I.CharOffsetForUtf8Offset(None, 0)
    assert I.IsSequenceOfStrings(["a"]) == 1 and I.IsSequenceOfStrings([1]) == 0
    with pytest.raises(TypeError):
        I.IsSequenceOfStrings(5)
    a = "".join(["nat", "ive"])
    assert I.Intern(a) is I.Intern("".join(["na", "tive"]))
    with pytest.raises(TypeError):
        I.Intern(None)  # natively passed on to sys.intern


def test_utf8_concat_natively():
    assert I.Utf8Concat5("a", None, b"b", None, "\xe9") == b"ab\xc3\xa9"
    long_pieces = ["x" * 99, b"y" * 2, None, None, None]
    assert I.Utf8Concat5(*long_pieces) == b"x" * 99 + b"yy"
    assert I.inline_Utf8Concat2("a", b"b") == b"ab"
    assert I.inline_Utf8Concat3(None, None, None) == b""
    assert I.inline_Utf8Concat4("a" * 50, "b" * 50, "c", None) == b"a" * 50 + b"b" * 50 + b"c"
    with pytest.raises(TypeError):
        I.inline_Utf8Concat2(5, None)


@pytest.mark.parametrize("record, expected", [
    (None, (0, 0, 0)), ((), (0, 0, 0)), ((4,), (4, 0, 0)), ((4, 5), (4, 5, 0)), ((4, 5, 6), (4, 5, 6)),
])
def test_text_pos_info_records(record, expected):
    p = I.TextPosInfo(record)
    assert type(p) is L._CTextPosInfo and (p.lineno, p.char_col, p.utf8_col) == expected


def test_text_pos_info_table():
    p = L.TextPosInfo()
    assert I.pos_Advance(p, "ab\r\ncd") == 6
    assert (p.lineno, p.char_col, p.utf8_col) == (1, 2, 2)
    q = I.pos_Copy(p)
    assert q is not p and (q.lineno, q.char_col) == (1, 2)
    with pytest.raises(ValueError):
        I.pos_Advance(p, None)
    with pytest.raises(ValueError):
        I.pos_Advance(p, ...)     # a NULL text
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        I.pos_Advance(p, 5)      # natively a non-str is refused, not read


def test_buffer_table():
    b = I.ObtainWritableTolbray()
    assert I.buf_WriteSingleByte(b, 65) is None
    I.buf_WriteBytes(b, b"bc")
    I.buf_WriteStr(b, "\xe9")
    I.buf_WriteObject(b, 7)
    I.buf_WriteCharPtrAndLen(b, b"xyz", 2)
    assert I.buf_ToBytes(b) == b"Abc\xc3\xa97xy"
    assert I.buf_Grow(b, 10) is None and I.buf_state(b)[0] == 4096
    assert I.buf_Grow(b, 4096) is None and I.buf_state(b)[:2] == (8192, 8)
    I.buf_Reset(b)
    assert I.buf_ToBytes(b) == b""
    for call, exc in [(lambda: I.buf_WriteBytes(b, "s"), TypeError),
                      (lambda: I.buf_WriteBytes(b, None), TypeError),
                      (lambda: I.buf_WriteStr(b, b"b"), TypeError),
                      (lambda: I.buf_WriteCharPtrAndLen(b, b"x", -1), ValueError)]:
        with pytest.raises(exc):
            call()
    assert I.buf_ToBytes(b) == b""
    assert I.ReleaseWritableTolbray(b) is None


def test_pool_natively(python_run):
    python_run("""
        import tamsel.tolbray as T, _tamsel_importer as I
        a = I.ObtainWritableTolbray()
        assert type(a) is T.CWritableTolbray
        I.buf_WriteBytes(a, b"x")
        I.ReleaseWritableTolbray(a)
        I.ReleaseWritableTolbray(a)
        assert I.buf_state(a)[1] == 0
        assert I.ObtainWritableTolbray() is a and I.ObtainWritableTolbray() is not a
        for bad in (None, 5, b""):
            try:
                I.ReleaseWritableTolbray(bad)
            except (TypeError, AttributeError):
                pass
            else:
                raise AssertionError(bad)
    """)


def test_reader_table():
    r = T.CEncodedTolbrayReader()
    data = (enc_tokens([b"a", b"b"]) + enc_int(300) + enc_refs([0, 1]) + b"raw"
            + enc_dict([([0], [1])]) + enc_tokens([b"c"]) + enc_refs([2]))
    assert I.rd_InitWithBytes(r, data) is None
    assert I.rd_ReadInt(r) == 300
    assert I.rd_ReadTokenizedBytes(r) == b"ab"
    assert I.rd_ReadBytes(r, 3) == b"raw"
    d = {}
    assert I.rd_ReadStrDictInto(r, d, 1) is d and d == {"a": b"b"}
    assert I.rd_ReadTokens(r) is None
    assert I.rd_ReadTokenizedBytes(r) == b"c"
    with pytest.raises(ValueError, match="buffer too short in ReadInt"):
        I.rd_ReadInt(r)
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        I.rd_InitWithBytes(r, "text")


def test_inline_functions_natively():
    p = b"a\xc3\xa9"
    assert [I.inline_AdjustUtf8Pos(p, *args) for args in
            [(2, 0, 3), (0, 1, 3), (1, 1, 3), (1, -1, 3), (0, -1, 3)]] == [1, 1, 3, 0, -1]
    # outside the native contract, still no read outside [0, end_pos)
    assert I.inline_AdjustUtf8Pos(p, -50, 1, 3) == -49
    assert I.inline_AdjustUtf8Pos(p, 50, -1, 3) == 49
    assert I.inline_AdjustUtf8Pos(p, -(2 ** 63), -1, 3) == -1
    assert I.inline_Ucs4CharAtUtf8Pos(p, 1, 3) == 0xE9 and I.inline_Ucs4CharAtUtf8Pos(p, -1, 3) == 0
    assert I.inline_IsIdentifierCharAtUtf8Pos("x\u0661".encode(), 1, 3, 0) == 1
    assert I.inline_IsIdentifierCharAtUtf8Pos("x\u0661".encode(), 1, 3, 1) == 0


def test_no_reference_leaks_through_native_calls():
    text = "h\xe9llo world"
    data = text.encode()
    before = (sys.getrefcount(text), sys.getrefcount(data))
    for _ in range(300):
        I.AsUtf8(text, (1,))
        I.AsStr(text, None)
        I.AsUtf8(data, None)
        I.Utf8Concat5(text, data, None, text, data)
        I.Utf8Concat5(text * 10, data, None, None, None)
        I.CharLen(data, None)
    assert (sys.getrefcount(text), sys.getrefcount(data)) == before
