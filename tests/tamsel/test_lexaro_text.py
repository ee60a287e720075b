"""UTF-8 positions, character classes, conversions, concatenation and integer text."""

import sys

import pytest

import tamsel.lexaro as L
import tamsel.tolbray as T

from tamsel_support import INLINE_NAMES


@pytest.fixture(params=[L, T], ids=["lexaro", "tolbray"])
def textmod(request):
    """A module that offers the inline text functions."""
    return request.param

E_ACUTE = b"a\xc3\xa9"  # the letter a, then U+00E9


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


def raises(exc, message=None):
    return pytest.raises(exc, match=None if message is None else "^" + _escape(message) + "$")


def _escape(text):
    import re
    return re.escape(text)


# ---- positions and character classes (both modules) ----------------------------------------

@pytest.mark.parametrize("b, lead", [(0x7F, 1), (0x80, 0), (0xBF, 0), (0xC0, 1), (0xFF, 1), (0, 1)])
def test_is_utf8_lead_byte(b, lead):
    assert L.IsUtf8LeadByte(b) == lead
    assert L.IsUtf8LeadByte(b=b) == lead


@pytest.mark.parametrize("arg, exc, message", [
    (-1, OverflowError, "can't convert negative value to unsigned char"),
    (256, OverflowError, "value too large to convert to unsigned char"),
    ("x", TypeError, "an integer is required"),
])
def test_is_utf8_lead_byte_rejects(arg, exc, message):
    with raises(exc, message):
        L.IsUtf8LeadByte(arg)


@pytest.mark.parametrize("pos, length, expected", [
    (-3, 10, 7), (-30, 10, 0), (30, 10, 10), (4, 10, 4), (0, 0, 0), (-1, 0, 0),
    (-sys.maxsize - 1, sys.maxsize, 0), (sys.maxsize, 5, 5),
    # a negative length: the sum would leave the signed range, and is below 0 anyway
    (-1, -sys.maxsize - 1, 0), (-sys.maxsize - 1, -sys.maxsize - 1, 0), (-1, -5, 0),
    (3, -5, -5),
])
def test_adjust_pos_arg(textmod, pos, length, expected):
    assert textmod.AdjustPosArg(pos, length) == expected


@pytest.mark.parametrize("data, length, c, start, expected", [
    (b"abcabc", 6, ord("c"), 0, 2),
    (b"abcabc", 6, ord("c"), 3, 5),
    (b"abcxyz", 6, ord("a"), 1, -1),       # only before start
    (b"ab\xffc", 4, -1, 0, 2),              # -1 is the byte 0xFF
    (bytearray(b"\x00zz"), 3, 0, 0, 0),
    (b"abc", 2, ord("c"), 0, -1),           # outside the given length
])
def test_ptr_find_byte(textmod, data, length, c, start, expected):
    assert textmod.PtrFindByte(data, length, c, start) == expected


@pytest.mark.parametrize("data, length, start", [(b"", 0, 0), (b"abc", 3, 3), (b"abc", 3, -1),
                                                 (bytearray(), 0, 0)])
def test_ptr_find_byte_invalid_start(textmod, data, length, start):
    with raises(ValueError, "Invalid start"):
        textmod.PtrFindByte(data, length, 97, start)


@pytest.mark.parametrize("c, exc", [(128, OverflowError), (-129, OverflowError), ("a", TypeError)])
def test_ptr_find_byte_char_conversion(textmod, c, exc):
    with pytest.raises(exc, match="value too large to convert to char|an integer is required"):
        textmod.PtrFindByte(b"abc", 3, c, 0)


def test_bytes_find_byte(textmod):
    assert textmod.BytesFindByte(b"hello", ord("l")) == 2
    assert textmod.BytesFindByte(b"hello", ord("l"), 3) == 3
    assert textmod.BytesFindByte(b=b"hello", c=ord("o"), start=1) == 4
    assert textmod.BytesFindByte.__defaults__ == (0,)
    with raises(TypeError, "expected bytes, NoneType found"):
        textmod.BytesFindByte(None, 1)
    with raises(TypeError, "Argument 'b' has incorrect type (expected bytes, got bytearray)"):
        textmod.BytesFindByte(bytearray(b"a"), 1)
    with raises(ValueError, "Invalid start"):
        textmod.BytesFindByte(b"", 0)


@pytest.mark.parametrize("pos, diff, end, expected", [
    (2, 0, 3, 1), (0, 1, 3, 1), (1, 1, 3, 3), (1, -1, 3, 0), (0, -1, 3, -1),
    (2, 1, 3, 3), (2, -1, 3, 0), (0, 2, 3, 3), (1, -5, 3, -1),
    (5, 1, 3, 6),      # a start beyond the range returns start + 1
    (3, 0, 3, 3), (-1, 1, 3, 0), (-1, 0, 3, -1),
    (1, 1, 2, 2),      # the scan stops at end_pos even though byte 2 lies in the object
    (sys.maxsize, 1, 3, sys.maxsize),   # saturates
])
def test_adjust_utf8_pos(textmod, pos, diff, end, expected):
    assert textmod.AdjustUtf8Pos(E_ACUTE, pos, diff, end) == expected
    assert textmod.AdjustUtf8Pos(bytearray(E_ACUTE), pos, diff, end) == expected



def stepwise_adjust_utf8_pos(data, pos, diff, end):
    """AdjustUtf8Pos one position at a time, positions outside [0, end) counting one each."""
    def inside_continuation(p):
        return 0 <= p < end and 0x80 <= data[p] < 0xC0

    while inside_continuation(pos):
        pos -= 1
    for _ in range(abs(diff)):
        pos = max(-sys.maxsize - 1, min(sys.maxsize, pos + (1 if diff > 0 else -1)))
        while inside_continuation(pos):
            pos += 1 if diff > 0 else -1
        if diff > 0 and pos >= end:
            return pos
        if diff < 0 and pos < 0:
            return -1
    return pos


@pytest.mark.parametrize("data", [b"", E_ACUTE, b"\xf0\x9f\x98\x80x\xc3", b"\x80\x80a"])
def test_adjust_utf8_pos_against_stepping(textmod, data):
    n = len(data)
    for end in range(n + 1):
        for pos in range(-7, n + 8):
            for diff in range(-12, 13):
                assert textmod.AdjustUtf8Pos(data, pos, diff, end) == \
                    stepwise_adjust_utf8_pos(data, pos, diff, end), (data, pos, diff, end)


def test_adjust_utf8_pos_far_outside_the_buffer_answers_at_once(python_run):
    # A step-by-step scan from 2**62 would never end: the run has a time limit.
    python_run("""
        import sys
        import tamsel.lexaro as L, tamsel.tolbray as T
        big, top, e = 2 ** 62, sys.maxsize, bytes([0x61, 0xC3, 0xA9])
        cases = [
            (b"", 2 ** 30, -(2 ** 30) - 1, 0, -1),
            (b"", big, -big, 0, 0),
            (b"", big, -top - 1, 0, -1),
            (e, big, -(big - 3), 3, 3),
            (e, big, -(big - 2), 3, 1),
            (e, big, -(big - 1), 3, 0),
            (e, -big, big, 3, 0),
            (e, -big, big + 1, 3, 1),
            (e, -big, top, 3, 3),
            (e, -top - 1, top, 0, -1),
            (e, top, -top - 1, 3, -1),
        ]
        for mod in (L, T):
            for data, pos, diff, end, expected in cases:
                got = mod.AdjustUtf8Pos(data, pos, diff, end)
                assert got == expected, (mod.__name__, pos, diff, end, got)
    """, timeout=30)


@pytest.mark.parametrize("data, pos, end, expected", [
    (E_ACUTE, 1, 3, "\xe9"), (E_ACUTE, 0, 3, "a"), (E_ACUTE, 3, 3, "\x00"),
    (E_ACUTE, 2, 3, "\ufffd"), (b"a\xc3", 1, 2, "\ufffd"), (E_ACUTE, 1, 2, "\ufffd"),
    (b"\xf0\x9f\x98\x80", 0, 4, "\U0001F600"), (b"\xe2\x82\xac!", 0, 4, "\u20ac"),
    (b"\xed\xa0\x80", 0, 3, "\ufffd"),  # an encoded surrogate is ill-formed
    (E_ACUTE, -1, 3, "\x00"),
])
def test_ucs4_char_at_utf8_pos(textmod, data, pos, end, expected):
    assert textmod.Ucs4CharAtUtf8Pos(data, pos, end) == expected


@pytest.mark.parametrize("data, pos, end, expected", [
    (E_ACUTE, 2, 3, "\ufffd"), (b"a\xc3", 1, 2, "\ufffd"), (E_ACUTE, 1, 3, "\xe9"),
    (b"\xc3\xa9\xa9\xa9\xa9\xa9\xa9", 0, 7, "\xe9"), (b"\xff", 0, 1, "\ufffd"),
    (E_ACUTE, 3, 3, "\x00"),
])
def test_non_inline_ucs4(data, pos, end, expected):
    assert L._NonInlineUcs4CharAtUtf8Pos(data, pos, end) == expected


@pytest.mark.parametrize("fn, data, pos, expected", [
    ("IsSpaceAtUtf8Pos", "\xa0".encode(), 0, True),
    ("IsSpaceAtUtf8Pos", b" x", 0, True),
    ("IsSpaceAtUtf8Pos", b"\x1c", 0, False),   # C's isspace, not str.isspace
    ("IsSpaceAtUtf8Pos", b"x ", 0, False),
    ("IsSpaceAtUtf8Pos", b" ", 1, False),        # at end_pos
    ("IsDigitAtUtf8Pos", b"7", 0, True),
    ("IsDigitAtUtf8Pos", "\u0661".encode(), 0, True),
    ("IsDigitAtUtf8Pos", "\xb2".encode(), 0, True),  # superscript two: a digit
    ("IsDigitAtUtf8Pos", b"a", 0, False),
    ("IsAlnumAtUtf8Pos", "\xe9".encode(), 0, True),
    ("IsAlnumAtUtf8Pos", "\u00bd".encode(), 0, True),  # one half: numeric
    ("IsAlnumAtUtf8Pos", b"_", 0, False),
    ("IsAlnumAtUtf8Pos", "\u20ac".encode(), 0, False),
])
def test_char_class_at_utf8_pos(textmod, fn, data, pos, expected):
    end = len(data) if pos < len(data) else pos
    assert getattr(textmod, fn)(data, pos, end) is expected


@pytest.mark.parametrize("u, initial, expected", [
    ("1", True, 0), ("1", False, 1), ("_", True, 1), ("a", True, 1), ("$", False, 0),
    ("\u0661", True, 0), ("\u0661", False, 1),   # Arabic-Indic digit one
    ("\xe9", True, 1), (0x301, False, 0),        # a combining mark neither starts nor continues
    (ord("Z"), True, 1), (0xD800, False, 0),
])
def test_is_identifier_char(textmod, u, initial, expected):
    assert textmod.IsIdentifierChar(u, initial) == expected


@pytest.mark.parametrize("u, exc, message", [
    ("ab", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    ("", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 0"),
    (0x110000, OverflowError, "value too large to convert to Py_UCS4"),
    (-1, OverflowError, "cannot convert negative value to Py_UCS4"),
])
def test_is_identifier_char_rejects(textmod, u, exc, message):
    with raises(exc, message):
        textmod.IsIdentifierChar(u, True)


@pytest.mark.parametrize("data, pos, initial, expected", [
    (b"a1", 1, True, False), (b"a1", 1, False, True), ("x\u0661".encode(), 1, False, True),
    (b"ab", 2, False, False), (E_ACUTE, 1, True, True),
])
def test_is_identifier_char_at_utf8_pos(textmod, data, pos, initial, expected):
    assert textmod.IsIdentifierCharAtUtf8Pos(data, pos, len(data), initial) is expected


@pytest.mark.parametrize("s, i, expected", [
    (b"ab", -1, 98), (b"ab", 0, 97), ("ab", 1, 98), ("a\U0001F600", -1, 0x1F600),
])
def test_ord_at(textmod, s, i, expected):
    assert textmod.OrdAt(s, i) == expected


@pytest.mark.parametrize("s, i, exc, message", [
    ("ab", 2, IndexError, "string index out of range"),
    ("ab", -3, IndexError, "string index out of range"),
    (b"ab", 2, IndexError, None),
    (None, 0, TypeError, "Expected str, got NoneType"),
    (MyStr("a"), 0, TypeError, "Expected str, got MyStr"),
    (MyBytes(b"a"), 0, TypeError, "Expected bytes, got MyBytes"),
    (5, 0, TypeError, "Expected str, got int"),
])
def test_ord_at_rejects(textmod, s, i, exc, message):
    with raises(exc, message):
        textmod.OrdAt(s, i)


@pytest.mark.parametrize("s, i, expected", [
    (b"abc", -1, b"c"), (b"abc", 5, b""), (b"abc", 0, b"a"), ("xyz", 1, "y"),
    (b"abc", sys.maxsize, b""),
])
def test_get_one_byte_for_python_code(s, i, expected):
    assert L.GetOneByte(s, i) == expected


def test_get_one_byte_is_the_python_function():
    assert L.GetOneByte is L._GetOneByteForPythonCode
    with raises(TypeError, "'int' object is unsliceable"):
        L.GetOneByte(5, 0)


# The faces keep every read inside the object they were given.
@pytest.mark.parametrize("call", [
    lambda m: m.AdjustUtf8Pos(b"abc", 0, 1, 4),
    lambda m: m.AdjustUtf8Pos(b"abc", 0, 1, -1),
    lambda m: m.Ucs4CharAtUtf8Pos(b"abc", 0, 100),
    lambda m: m.IsSpaceAtUtf8Pos(b"", 0, 1),
    lambda m: m.IsDigitAtUtf8Pos(bytearray(b"1"), 0, 2),
    lambda m: m.IsAlnumAtUtf8Pos(b"a", 0, 2),
    lambda m: m.IsIdentifierCharAtUtf8Pos(b"a", 0, 9, True),
    lambda m: m.PtrFindByte(b"abc", 4, 0, 0),
    lambda m: m.PtrFindByte(b"abc", -1, 0, 0),
], ids=["adjust-end", "adjust-negative", "ucs4", "space", "digit", "alnum", "ident", "find-len",
        "find-negative"])
def test_inline_faces_refuse_positions_outside_the_object(textmod, call):
    with pytest.raises(ValueError, match="outside the buffer"):
        call(textmod)


@pytest.mark.parametrize("call", [
    lambda: L.AsStrFromPtr(b"abc", 0, 4),
    lambda: L.AsStrFromPtr(b"abc", -1, 2),
    lambda: L.AsUtf8FromPtr(bytearray(b"abc"), 2, 9),
    lambda: L.IntegerForUtf8Ptr(b"12", 0, 3),
    lambda: L._NonInlineUcs4CharAtUtf8Pos(b"\xc3", 0, 2),
], ids=["str-end", "str-start", "utf8", "integer", "noninline"])
def test_lexaro_faces_refuse_ranges_outside_the_object(call):
    with pytest.raises(ValueError, match="outside the buffer"):
        call()


def test_inline_functions_match_between_modules():
    for name in INLINE_NAMES:
        a, b = getattr(L, name), getattr(T, name)
        assert a is not b and a.__name__ == b.__name__ == name
        assert a.__module__ == "tamsel.lexaro" and b.__module__ == "tamsel.tolbray"
    assert T.Utf8Concat3("a", None, b"\x00b") == L.Utf8Concat3("a", None, b"\x00b") == b"a\x00b"
    assert T.GetUtf8Ptr("\xe9\x00z") == L.GetUtf8Ptr("\xe9\x00z") == b"\xc3\xa9"


def test_tracebacks_name_the_function(textmod):
    with pytest.raises(TypeError) as info:
        textmod.OrdAt(None, 0)
    names = [entry.name for entry in info.traceback]
    assert f"{textmod.__name__}.OrdAt" in names


@pytest.mark.parametrize("pieces", [(5, None, None, None, None),
                                    (b"x" * 101, None, 5, None, None)], ids=["short", "long"])
def test_concat_piece_failure_names_the_conversion(pieces):
    with pytest.raises(TypeError) as info:
        L.Utf8Concat5(*pieces)
    names = [entry.name for entry in info.traceback]
    for name in ("Utf8Concat5", "_AppendToBuffer", "GetUtf8PtrAndSize"):
        assert f"tamsel.lexaro.{name}" in names, names


# ---- conversions -----------------------------------------------------------------------------

@pytest.mark.parametrize("fn, arg, expected", [
    ("AsUtf8", None, None), ("AsUnicode", None, None), ("AsStr", None, None), ("AsStr", 5, None),
])
def test_none_and_other_objects(fn, arg, expected):
    assert getattr(L, fn)(arg) is expected


@pytest.mark.parametrize("fn, arg, exc, message", [
    ("AsUnicode", 5, ValueError, "Not a bytes or unicode instance"),
    ("AsUtf8", 5, ValueError, "Not bytes or unicode: 5"),
    ("AsUtf8", [1], ValueError, "Not bytes or unicode: [1]"),
    ("AsUtf8", MyStr("x"), TypeError, "Expected str, got MyStr"),
    ("AsUnicode", MyStr("x"), TypeError, "Expected str, got MyStr"),
    ("AsStr", MyStr("x"), TypeError, "Expected str, got MyStr"),
    ("AsStr", MyBytes(b"x"), TypeError, "Expected bytes, got MyBytes"),
    ("Utf8Len", None, TypeError, "object of type 'NoneType' has no len()"),
    ("CharLen", None, TypeError, "object of type 'NoneType' has no len()"),
    ("Utf8Len", 5, TypeError, "Expected str, got int"),
    ("CharLen", MyBytes(b"x"), TypeError, "Expected bytes, got MyBytes"),
    ("CharOffsetForUtf8Offset", None, ValueError, "s must be a bytes or unicode instance"),
    ("CharOffsetForUtf8Offset", MyStr("x"), TypeError, "Expected str, got MyStr"),
    ("IsSequenceOfStrings", 5, TypeError, None),
    ("GetUtf8Ptr", None, TypeError, None),
    ("GetUtf8Ptr", 5, TypeError, None),
])
def test_conversion_errors(fn, arg, exc, message):
    args = (arg, 0) if fn == "CharOffsetForUtf8Offset" else (arg,)
    with raises(exc, message):
        getattr(L, fn)(*args)


def test_decoding_falls_back_to_replacement(capsys):
    assert L.AsUnicode(b"\xc3(") == "\ufffd("
    assert L.AsStr(b"ok\xff", 1) == "k\ufffd"
    assert L.AsStrFromPtr(bytearray(b"\xc3("), 0, 2) == "\ufffd("
    assert capsys.readouterr() == ("", "")


def test_slices_and_identity():
    b = b"hello"
    assert L.AsUtf8(b) is b and L.AsUtf8(b, 0) is b
    s = "h\xe9llo"
    assert L.AsUnicode(s) is s and L.AsStr(s, 0, 99) is s
    assert L.AsUtf8("abc\xe9", -2) == "c\xe9".encode()
    assert L.AsUtf8(s="abc\xe9", start=1, end=-1) == b"bc"
    assert L.AsUnicode(b"abc", end=2) == "ab"
    assert L.AsUtf8(b"abc", 2, 1) == b"" and L.AsUnicode("abc", 5) == ""
    assert L.AsUtf8FromPtr(b"abc", 1, 3) == b"bc" and L.AsUtf8FromPtr(b"abc", 2, 2) == b""
    assert L.AsStrFromPtr(b"abc", 3, 1) == ""
    assert L.AsUtf8.__defaults__ == (0, 9223372036854775807)


@pytest.mark.parametrize("call, expected", [
    (lambda: L.Utf8Len("\xe9\xe9"), 4), (lambda: L.Utf8Len("\xe9\xe9", 1), 2),
    (lambda: L.Utf8Len("\xe9\xe9", 2), 0), (lambda: L.Utf8Len(b"abc", -2), 2),
    (lambda: L.Utf8Len("abc", 2, 1), 0), (lambda: L.Utf8Len("a\U0001F600b", 1, 2), 4),
    (lambda: L.CharLen("\xe9\xe9\xe9".encode()), 3), (lambda: L.CharLen(b"\xc3\xa9\xc3\xa9", 2), 1),
    (lambda: L.CharLen("abc", -1), 1), (lambda: L.CharLen(s=b"abc", start=1, end=2), 1),
])
def test_measures(call, expected):
    assert call() == expected


@pytest.mark.parametrize("offset, expected", [(0, 0), (1, 1), (2, 1), (3, 2), (4, 2), (99, 2),
                                              (-1, 2), (-99, 0)])
def test_char_offset_for_utf8_offset(offset, expected):
    assert L.CharOffsetForUtf8Offset("\xe9\xe9", offset) == expected
    assert L.CharOffsetForUtf8Offset("\xe9\xe9".encode(), offset) == expected


@pytest.mark.parametrize("fn", ["Utf8Len", "CharLen", "CharOffsetForUtf8Offset"])
@pytest.mark.parametrize("text", ["a\ud800", "\udfff"])
def test_lone_surrogates_have_no_utf8_form(fn, text):
    args = (text, 1) if fn == "CharOffsetForUtf8Offset" else (text,)
    with pytest.raises(UnicodeEncodeError):
        getattr(L, fn)(*args)


@pytest.mark.parametrize("o, expected", [
    ([], True), ((), True), (["a", b"b"], True), ([bytearray()], False), ("abc", True),
    ([MyStr("a"), MyBytes(b"")], True), (iter(["x", 3]), False), ({"a": 1}, True),
])
def test_is_sequence_of_strings(o, expected):
    assert L.IsSequenceOfStrings(o) is expected


def test_is_sequence_of_strings_propagates_iterator_errors():
    def gen():
        yield "a"
        raise KeyError("boom")
    with pytest.raises(KeyError):
        L.IsSequenceOfStrings(gen())


def test_get_utf8_ptr():
    assert L.GetUtf8Ptr(b"a\x00b") == b"a"
    assert L.GetUtf8Ptr("\xe9") == b"\xc3\xa9"
    assert L.GetUtf8Ptr(MyBytes(b"xy")) == b"xy"
    with pytest.raises(UnicodeEncodeError):
        L.GetUtf8Ptr("\ud800")


# ---- concatenation, interning, integers ------------------------------------------------------

@pytest.mark.parametrize("pieces", [
    ("a", b"b"), (None, None, None), (b"x" * 60, b"y" * 40), (b"x" * 60, b"y" * 41),
    (b"x" * 101,) * 5, (b"a\x00b", "c"), (b"a\x00" * 60, "\xe9" * 30),
    ("\U0001F600" * 30, None, MyBytes(b"z" * 90)),   # a bytes subclass on the long path
    (MyBytes(b"ab"), "c"),
], ids=["str+bytes", "nones", "100", "101", "505", "nul-short", "nul-long", "subclass-long",
        "subclass-short"])
def test_utf8_concat(textmod, pieces):
    expected = b"".join(p.encode() if isinstance(p, str) else bytes(p) for p in pieces if p is not None)
    padded = list(pieces) + [None] * (5 - len(pieces))
    assert L.Utf8Concat5(*padded) == expected
    n = len(pieces)
    if n >= 2:
        fn = getattr(textmod, f"Utf8Concat{n}") if n < 5 else L.Utf8Concat5
        result = fn(*pieces)
        assert type(result) is bytes and result == expected


def test_utf8_concat_errors():
    with pytest.raises(TypeError):
        L.Utf8Concat2(5, None)
    with pytest.raises(UnicodeEncodeError):
        L.Utf8Concat2("\ud800", None)
    with pytest.raises(TypeError):
        L.Utf8Concat5(b"x" * 200, 5, None, None, None)
    assert L.Utf8Concat2(s0=b"a", s1="b") == b"ab"


def test_intern():
    a = "".join(["interned", "-text"])
    b = "".join(["interned-", "text"])
    assert a is not b
    assert L.Intern(a) is L.Intern(b)
    with raises(TypeError, "Argument 's' has incorrect type (expected str, got int)"):
        L.Intern(5)
    with raises(TypeError, "Argument 's' has incorrect type (expected str, got MyStr)"):
        L.Intern(MyStr("x"))
    with pytest.raises(TypeError):
        L.Intern(None)  # sys.intern's own refusal


@pytest.mark.parametrize("i, text", [
    (-5, b"-5"), (0, b"0"), (42, b"42"), (-(2 ** 63), b"-9223372036854775808"),
    (2 ** 63 - 1, b"9223372036854775807"),
])
def test_bytes_for_integer(i, text):
    assert L.BytesForInteger(i) == text
    assert L.IntegerForBytes(text) == i


@pytest.mark.parametrize("i", [2 ** 63, -(2 ** 63) - 1])
def test_bytes_for_integer_overflow(i):
    with pytest.raises(OverflowError):
        L.BytesForInteger(i)


@pytest.mark.parametrize("text, start, expected", [
    (b"-12", 0, -12), (b"+7", 0, 7), (b"", 0, 0), (b"-", 0, 0), (b"-0", 0, 0), (b"x42", 1, 42),
    (b"0012", 0, 12), (b"12", -1, 2), (b"-9223372036854775808", 0, -(2 ** 63)),
])
def test_integer_for_bytes(text, start, expected):
    assert L.IntegerForBytes(text, start) == expected
    assert L.IntegerForUtf8Ptr(text, max(start, 0) if start >= 0 else len(text) + start,
                               len(text)) == expected


@pytest.mark.parametrize("text", [b"1-2", b" 1", b"1 ", b"--1", b"1.0", b"\xd9\xa1"])
def test_integer_for_bytes_invalid(text):
    with raises(ValueError, "Invalid integer"):
        L.IntegerForBytes(text)


@pytest.mark.parametrize("arg, message", [
    (None, "object of type 'NoneType' has no len()"),
    (bytearray(b"1"), "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
    (MyBytes(b"1"), "Argument 'b' has incorrect type (expected bytes, got MyBytes)"),
])
def test_integer_for_bytes_types(arg, message):
    with raises(TypeError, message):
        L.IntegerForBytes(arg)


def test_integer_for_str():
    assert L.IntegerForStr("\xe912", 1) == 12
    assert L.IntegerForStr("\u20ac-34\u20ac", 1, 4) == -34
    assert L.IntegerForStr(s="99", end=1) == 9
    assert L.IntegerForStr.__defaults__ == (0, sys.maxsize)
    with raises(ValueError, "Invalid integer"):
        L.IntegerForStr("\xe912")
    with raises(TypeError, "object of type 'NoneType' has no len()"):
        L.IntegerForStr(None)
    with raises(TypeError, "Argument 's' has incorrect type (expected str, got bytes)"):
        L.IntegerForStr(b"1")
    with pytest.raises(UnicodeEncodeError):
        L.IntegerForStr("1\ud800")
