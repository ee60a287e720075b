"""The inline helpers of the source-analysis declarations compiled into tamsel.ostrima: the
module functions and the methods bound into the outside classes, each compared with the plain
Python way of computing the same thing."""

import math
import random
import struct
import sys

import pytest

from conftest import run_python

import _ostrima_standins as core
import tamsel.ostrima as O
import tamsel._trevalo as T
import tamsel.glentor as G
import tamsel.norrasp as N
from tamsel._trevalo import CLogger, CNonNestedSearch
from tamsel.ambrolin import CAmbrolin
from tamsel.corvanel import CInferContext
from tamsel.dunmaro import CDunmaro
from tamsel.glentor import CKindFilter, CScope

rng = random.Random(4103)


# ---- fast access ------------------------------------------------------------------------------

@pytest.mark.parametrize("sub, whole, expected", [
    (b"", b"abc", True), (b"b", b"abc", True), (b"abcd", b"abc", False),
    (b"c", b"ab\0c", False),  # compared only up to the embedded NUL
    (b"a\0z", b"xab", True),
])
def test_str_in_str(sub, whole, expected):
    assert O.StrInStr(sub, whole) is expected
    assert O.StrInStr(sub=sub, whole=whole) is expected


@pytest.mark.parametrize("args", [("a", "abc"), (b"a", "abc"), (bytearray(b"a"), b"a"), (None, b"")])
def test_str_in_str_rejects_other_types(args):
    with pytest.raises(TypeError) as info:
        O.StrInStr(*args)
    assert str(info.value) == "Both sub and whole must be strings"


def test_char_classes_match_the_c_locale():
    for c in range(-128, 128):
        ch = chr(c) if c >= 0 else None
        assert O.IsDigit(c) is (ch is not None and ch in "0123456789")
        assert O.IsAlnum(c) is (ch is not None and ch.isascii() and ch.isalnum())
    assert O.IsDigit(ord("7")) is True and O.IsAlnum(ord("_")) is False


@pytest.mark.parametrize("value, exc, message", [
    (200, OverflowError, "value too large to convert to char"),
    (-129, OverflowError, "value too large to convert to char"),
    (1.5, TypeError, "an integer is required"),
    ("a", TypeError, "an integer is required"),
])
def test_char_argument_errors(value, exc, message):
    for f in (O.IsAlnum, O.IsDigit, O.IsDefKind, O.IsDefOrClassKind):
        with pytest.raises(exc) as info:
            f(value)
        assert str(info.value) == message


def test_bit_conversions_against_struct():
    values = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, sys.float_info.max,
              sys.float_info.min, 5e-324] + [rng.uniform(-1e300, 1e300) for _ in range(200)]
    for f in values:
        bits = struct.unpack("<Q", struct.pack("<d", f))[0]
        assert O.ULongLongValueForDoubleBits(f) == bits
        back = O.DoubleValueForULongLongBits(bits)
        assert struct.pack("<d", back) == struct.pack("<d", f)
    for _ in range(200):
        n = rng.randrange(-(1 << 80), 1 << 80)
        want = struct.unpack("<d", struct.pack("<Q", n & ((1 << 64) - 1)))[0]
        got = O.DoubleValueForPyIntBits(n)
        assert struct.pack("<d", got) == struct.pack("<d", want)
    nan = O.DoubleValueForPyIntBits(-1)
    assert math.isnan(nan) and O.ULongLongValueForDoubleBits(nan) == (1 << 64) - 1
    assert O.ULongLongValueForDoubleBits(3) == O.ULongLongValueForDoubleBits(3.0)


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (1 << 64, OverflowError, "value too large to convert to unsigned PY_LONG_LONG"),
    (1.0, TypeError, "an integer is required"),
])
def test_unsigned_argument_errors(value, exc, message):
    with pytest.raises(exc) as info:
        O.DoubleValueForULongLongBits(value)
    assert str(info.value) == message


@pytest.fixture
def time_func():
    capsule = T.__pyx_capi__["__TimeFunc"]
    old = core.get_variable(capsule)
    yield lambda f: core.set_variable(capsule, f)
    core.set_variable(capsule, old)


class Seconds:
    def __float__(self):
        return 7.0


def test_now_time_reads_the_time_function_at_each_call(time_func):
    time_func(lambda: 5.0)
    assert O.GetNowTime() == 5.0
    assert (O.OutOfTime(5.0), O.OutOfTime(5.5), O.OutOfTime(4.0)) == (True, False, True)
    assert O.OutOfTime(math.nan) is False
    time_func(lambda: 3)
    assert O.GetNowTime() == 3.0
    time_func(Seconds)
    assert O.GetNowTime() == 7.0
    time_func(lambda: math.nan)
    assert O.OutOfTime(0.0) is False


def test_now_time_failures(time_func):
    def broken():
        raise KeyError("clock")
    time_func(broken)
    with pytest.raises(KeyError):
        O.GetNowTime()
    with pytest.raises(KeyError):
        O.OutOfTime(1.0)
    time_func(lambda: "soon")
    with pytest.raises(TypeError):
        O.GetNowTime()


def test_locations_equal_is_identity():
    a, b = tuple([1, 2]), tuple([1, 2])
    assert O.LocationsEqual(a, b) is False and O.LocationsEqual(a, a) is True


def python_nesting(level, t, forward=True):
    if len(t) == 1 and t in "([{":
        return level + 1 if forward else level - 1
    if len(t) == 1 and t in ")]}":
        return level - 1 if forward else level + 1
    return level


@pytest.mark.parametrize("level, t", [(0, "("), (0, ")"), (3, "(("), (5, "x"), (-1000, "a"),
                                      (-999, ")"), (2, "}"), (0, "")])
@pytest.mark.parametrize("forward", [True, False, None])
def test_update_nesting_level(level, t, forward):
    if forward is None:
        assert O.UpdateNestingLevel(level, t) == python_nesting(level, t)
    else:
        assert O.UpdateNestingLevel(level, t, forward) == python_nesting(level, t, forward)
        assert O.UpdateNestingLevel(level=level, t=t, forward=forward) == \
            python_nesting(level, t, forward)


@pytest.mark.parametrize("level, t, forward", [
    (sys.maxsize, "(", True), (sys.maxsize, ")", False),
    (-sys.maxsize - 1, ")", True), (-sys.maxsize - 1, "[", False),
])
def test_update_nesting_level_at_the_ends_of_the_range(level, t, forward):
    with pytest.raises(OverflowError, match="^nesting level out of range$"):
        O.UpdateNestingLevel(level, t, forward)
    # the step back into the range is fine
    assert O.UpdateNestingLevel(level, t, not forward) == python_nesting(level, t, not forward)
    assert O.UpdateNestingLevel(level, "x", forward) == level


def test_update_nesting_level_none():
    with pytest.raises(TypeError) as info:
        O.UpdateNestingLevel(0, None)
    assert str(info.value) == "object of type 'NoneType' has no len()"


# ---- symbol information -----------------------------------------------------------------------

def test_kind_tests_read_the_kind_variables():
    for k in range(-128, 128):
        b = bytes([k & 0xFF])
        is_def = b in (G.kFunctionKind, G.kMethodKind, G.kUnboundMethodKind)
        assert O.IsDefKind(k) is is_def
        assert O.IsDefOrClassKind(k) is (is_def or b == G.kClassKind)
    capsule = G.__pyx_capi__["kClassKind"]
    old = core.get_variable(capsule)
    core.set_variable(capsule, b"Z")
    try:
        assert O.IsDefOrClassKind(ord("Z")) is True
    finally:
        core.set_variable(capsule, old)


@pytest.mark.parametrize("data", [b":s@x", b":x", b":", b"", b"s", b":\0a", bytearray(b":q"),
                                  bytearray()])
def test_info_bytes_kind(data):
    want = data[1] if len(data) >= 2 and data[0] == ord(":") and data[1] else G.kPlainEquivKind[0]
    assert O.GetInfoBytesKind(data) == want


def test_scope_name_tests():
    dot = G._kDotLineScopeName
    assert O.IsTopLevelModuleScope("") is True and O.IsTopLevelModuleScope([1]) is False
    assert O.IsDefLineScope("C.f" + dot) is True and O.IsDefLineScope("C.f") is False
    with pytest.raises(AttributeError) as info:
        O.IsDefLineScope(None)
    assert str(info.value) == "'NoneType' object has no attribute 'endswith'"
    assert O.IsParentOfDefLineScope("C", "C" + dot) is True
    assert O.IsParentOfDefLineScope("abc", "xyz" + dot) is True  # lengths only
    assert O.IsParentOfDefLineScope("C", "C") is False
    for args in (("C", None), (None, "C")):
        with pytest.raises(TypeError) as info:
            O.IsParentOfDefLineScope(*args)
        assert str(info.value) == "object of type 'NoneType' has no len()"
    with pytest.raises(TypeError):
        O.IsTopLevelModuleScope(None)


def python_next_index(text, pos, end_pos):
    if pos >= end_pos:
        return -1
    if text[pos:pos + 1] not in (b"(", b"[", b"{", b'"', b"'"):
        return pos + 1
    depth, i = 0, pos
    while i < end_pos:
        c = text[i:i + 1]
        if c in (b'"', b"'"):
            j = i + 1
            while j < end_pos and text[j:j + 1] != c:
                j += 2 if text[j:j + 1] == b"\\" else 1
            if j >= end_pos:
                return end_pos
            i = j
            if depth == 0:
                return i + 1
        elif c in (b"(", b"[", b"{"):
            depth += 1
        elif c in (b")", b"]", b"}"):
            depth -= 1
            if depth <= 0:
                return i + 1
        i += 1
    return end_pos


@pytest.mark.parametrize("text, pos, end_pos", [
    (b"ab", 2, 2), (b"ab", 0, 2), (b"(a)b", 0, 4), (b"[x, (y)]z", 0, 9), (b"'a(b'c", 0, 6),
    (b"f(a", 1, 3), (b"", 0, 0), (b"abc", 1, 0),
])
def test_next_non_nested_index(text, pos, end_pos):
    assert O.NextNonNestedUtf8PtrIndex(text, pos, end_pos) == python_next_index(text, pos, end_pos)
    assert O.NextNonNestedUtf8PtrIndex(bytearray(text), pos, end_pos) == \
        python_next_index(text, pos, end_pos)


def test_next_non_nested_index_stays_in_the_buffer():
    with pytest.raises(ValueError):
        O.NextNonNestedUtf8PtrIndex(b"ab", 0, 10)
    with pytest.raises(ValueError):
        O.NextNonNestedUtf8PtrIndex(b"ab", -1, 2)


def test_kind_filter_kind_matches():
    f = CKindFilter(G.kSetPrefix, G.kGetPrefix)
    for k in range(-128, 128):
        assert f.KindMatches(k) is (bytes([k & 0xFF]) in (G.kSetKind, G.kGetKind))
    high = CKindFilter(b":\xe9")
    assert high.KindMatches(0xE9 - 256) is True  # the unsigned byte's entry
    with pytest.raises(OverflowError):
        f.KindMatches(300)


def test_scope_methods():
    s = CScope(name="a.b[int].c", loc="m.py")
    assert s.UnspecializedName() == "a.b.c"
    assert s._fUnspecializedName == "a.b.c"
    s.name = "changed"
    assert s.UnspecializedName() == "a.b.c"  # cached
    assert s.ParentName() == "changed".rpartition(".")[0]
    assert CScope(name="a.b.c").ParentName() == "a.b"
    assert CScope(name="a.b.c").ParentAndLeaf() == ("a", "b.c")[0:0] + ("a.b", "c")
    assert CScope(name="").IsTopLevelModule() is True
    assert CScope(name="m").IsTopLevelModule() is False
    with pytest.raises(TypeError) as info:
        CScope().IsTopLevelModule()
    assert str(info.value) == "object of type 'NoneType' has no len()"
    assert CScope().UnspecializedName() is None


def test_unspecialized_name_type_test():
    with pytest.raises(TypeError) as info:
        CScope(name="x!int").UnspecializedName()
    assert str(info.value) == "Expected str, got int"


def test_expr_in_forwards_type_hint():
    s = CScope(name="C")
    e = s.ExprIn("x.y")
    assert (e.name, e.scope, e.type_hint) == ("x.y", s, False)
    assert s.ExprIn("x", True).type_hint is True
    assert s.ExprIn(expr="x", type_hint=1).type_hint is True
    assert s.ExprIn("") is None


def test_builtin_loc_loads_once():
    a = CAmbrolin(builtins_source="b.pyi")
    assert a.GetBuiltinLoc() == "b.pyi" and a.GetBuiltinLoc() == "b.pyi"
    assert a.load_count == 1
    a._fBuiltinLoc = "cached"
    assert a.GetBuiltinLoc() == "cached" and a.load_count == 1


def test_get_info_bytes_defaults():
    d = CDunmaro()
    assert d.GetInfoBytes("n") == ("n", None, False)
    assert d.GetInfoBytes("n", 5) == ("n", 5, False)
    assert d.GetInfoBytes("n", inst=[1]) == ("n", None, True)


@pytest.mark.parametrize("depth, reasons, reason, expected", [
    (0, None, "r", False), (1, None, "r", True), (1, {"a": 1}, None, True),
    (2, {"a": 1}, "a", True), (2, {"a": 1}, "b", False),
])
def test_isolated(depth, reasons, reason, expected):
    ctx = CInferContext(fIsolationDepth=depth, fIsolationReasons=reasons)
    assert ctx._CInferContext__Isolated(reason) is expected


def test_logger_calls_its_own_table():
    log = CLogger()
    assert log.Log1("s") == (1, "s", ())
    assert log.Log2("s", (1, 2)) == (2, "s", (1, 2))
    assert log.Log3(None, args=None) == (3, None, None)
    with pytest.raises(TypeError):
        log.Log1(5)
    with pytest.raises(TypeError):
        CLogger.Log1(5, "s")


def test_finished_with_node():
    node = N.CNode()
    start = len(core.finished_nodes())
    assert O.FinishedWithNode(node) is None and O.FinishedWithNode(None) is None
    assert core.finished_nodes()[start:] == [(node, 0), (None, 0)]
    with pytest.raises(TypeError):
        O.FinishedWithNode(5)


# ---- bracket-aware search ---------------------------------------------------------------------

def python_find_all(text, find):
    """Every match of `find` at nesting level 0, skipping quoted strings."""
    out, level, i = [], 0, 0
    while i < len(text) and find:
        c = text[i:i + 1]
        if level == 0 and c == find[:1]:
            # The first byte decides: a partial match consumes it as it is.
            if text.startswith(find, i):
                out.append(i)
                for b in find:
                    level += {40: 1, 91: 1, 123: 1, 41: -1, 93: -1, 125: -1}.get(b, 0)
                i += len(find)
            else:
                i += 1
            continue
        if c in (b'"', b"'"):
            j = i + 1
            while j < len(text) and text[j:j + 1] != c:
                j += 2 if text[j:j + 1] == b"\\" else 1
            i = max(j + 1, i + 1)
            continue
        level += {b"(": 1, b"[": 1, b"{": 1, b")": -1, b"]": -1, b"}": -1}.get(c, 0)
        i += 1
    return out


def find_all(search):
    out = []
    while (i := search.FindNext()) != -1:
        out.append(i)
    return out


@pytest.mark.parametrize("text, find", [
    ("f(a, b), c", b","), ("x = 'a, b', c", b","), ('d["k,"], e', b","), ("a==b==c", b"=="),
    ("(a, b)", b","), ("", b","), ("a,b,c", b"b,"), ("é, ü", b","), ("(x (y), (z", b"(z"),
    ("a'b, 'c, d", b"'c"), ("f(a)[b], c", b")["),
])
def test_search_against_python(text, find):
    for target in (text, text.encode()):
        s = CNonNestedSearch()
        assert s.InitWith(target, find, 0, len(text.encode())) == 0
        assert find_all(s) == python_find_all(text.encode(), find)
        assert s.FindNext() == -1 and s.fStr is None and s.fBytes is None


def test_search_example():
    s = CNonNestedSearch()
    s.InitWith(b"f(a, b), c", b",", 0, 10)
    assert (s.FindNext(), s.FindNext(), s.FindNext()) == (7, -1, -1)


def test_search_edge_cases():
    s = CNonNestedSearch()
    s.InitWith("abc", b"", 0, 3)
    assert s.FindNext() == -1
    s.InitWith(None, b",", 0, 0)
    assert s.FindNext() == -1 and not s.has_text
    with pytest.raises(TypeError) as info:
        s.InitWith("a,b", None, 0, 3)
    assert str(info.value) == "expected bytes, NoneType found"
    with pytest.raises(AssertionError):
        s.InitWith("a,b", b",", 0, 9)
    with pytest.raises(AssertionError):
        s.InitWith(b"a,b", b",", -1, 3)
    s.InitWith("a,b", b",", 0, 3)
    s.Clear()
    assert s.FindNext() == -1 and s.fStr is None


def test_failed_init_keeps_the_old_text_alive():
    s = CNonNestedSearch()
    s.InitWith("".join(["a", ",b"]) * 3, b",", 0, 8)
    with pytest.raises(TypeError):
        s.InitWith(b"x", None, 0, 1)
    assert s.FindNext() == 1  # the search goes on over the text it still holds


def test_search_holds_the_searched_for_bytes():
    s = CNonNestedSearch()
    find = bytes(bytearray(b", "))  # a fresh object that only the record will hold
    s.InitWith("a, b, c", find, 0, 7)
    del find
    junk = [bytes(bytearray(b"xy")) for _ in range(100)]  # reuse the freed memory, if any
    assert (s.FindNext(), s.FindNext()) == (1, 4)
    assert s.fFindBytes == b", " and junk
    assert s.FindNext() == -1 and s.fFindBytes == b""


class Bytes(bytes):
    pass


class Str(str):
    pass


@pytest.mark.parametrize("value, message", [(Bytes(b"a"), "Expected bytes, got Bytes"),
                                            (Str("a"), "Expected str, got Str")])
def test_search_subclasses_rejected(value, message):
    with pytest.raises(TypeError) as info:
        CNonNestedSearch().InitWith(value, b",", 0, 1)
    assert str(info.value) == message


def test_traceback_names():
    with pytest.raises(TypeError) as info:
        O.StrInStr(1, 2)
    assert info.traceback[-1].name == "tamsel._trevalo.StrInStr"
    with pytest.raises(TypeError) as info:
        CScope().IsTopLevelModule()
    assert info.traceback[-1].name == "tamsel.glentor.CScope.IsTopLevelModule"


def test_inline_helpers_do_not_leak():
    s = CScope(name="a.b")
    text = "f(a, b), c"
    search = CNonNestedSearch()

    def run():
        O.StrInStr(b"a", b"abc")
        O.UpdateNestingLevel(0, "(")
        s.ParentAndLeaf()
        s.ExprIn("x")
        search.InitWith(text, b",", 0, len(text))
        find_all(search)
        try:
            O.IsDefLineScope(None)
        except AttributeError:
            pass

    for _ in range(20):
        run()
    before = (sys.getrefcount(text), sys.getrefcount(s))
    for _ in range(300):
        run()
    assert (sys.getrefcount(text), sys.getrefcount(s)) == before


def test_search_range_without_assertions():
    # Under -O the range is not asserted: it is kept inside the text instead of read past it.
    proc = run_python("""
        from tamsel._trevalo import CNonNestedSearch
        import tamsel.ostrima
        s = CNonNestedSearch()
        s.InitWith("a,b", b",", -5, 1000)
        print(s.pos, s.end, s.FindNext(), s.FindNext())
    """, python=None, env={"PYTHONOPTIMIZE": "1"})
    assert proc.stdout.split() == ["0", "3", "1", "-1"]
