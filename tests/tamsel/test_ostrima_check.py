"""The definition check over encoded symbol information: _IsDefinedInBytes, ProcessCurrentMatch,
_IsDefinedFromCompleteLoopData and HasClassVarHint, called through CIsDefinedSupport's native
method table by the test importer, against the plain-Python model on the same records."""

import random
import sys

import pytest

import _ostrima_standins as core
import tamsel.glentor as G
from tamsel.ambrolin import CAmbrolin
from tamsel.corvanel import CInferContext
from tamsel.dunmaro import CDunmaro, CDunmaroKey
from tamsel.glentor import CFullyScopedName, CScope, CSingleResolvedInfo
from tamsel.mardovan import CMardovan
from tamsel.pallevar import CInfoBytesIter
from tamsel.tennabre import CTypingGenericSupport
from tamsel.ostrima import CIsDefinedSupport

from ostrima_support import ALL_NAMES, encode_infos, flags, model_is_defined

I = pytest.importorskip("_ostrima_importer")

PRIMARY = "pkg/mod.py"
STUB = "stubs/mod.pyi"
BUILTINS = "stubs/builtins.pyi"
LOCAL = flags(local_only=1, include_names=1)


class Case:
    def __init__(self, name="x", scope="", for_loc=PRIMARY, resolved_form=0):
        self.support = CIsDefinedSupport(CMardovan(resolved_form=resolved_form),
                                         CAmbrolin(builtins_source=BUILTINS))
        self.for_loc = for_loc
        self.info = CDunmaro(key=CDunmaroKey(for_loc=for_loc, for_scope=scope))
        self.fsn = CFullyScopedName(name=name)

    def check(self, records, fl=ALL_NAMES, ctx=None):
        compound = encode_infos(records) if isinstance(records, list) else records
        return I.is_defined(self.support, self.fsn, compound, self.info, fl, ctx)

    def named(self, result):
        """The result as the model names it."""
        if result is None:
            return None
        return "primary" if result is self.for_loc else result


def counts():
    return core.counts()


@pytest.mark.parametrize("records, fl, name, scope, expected", [
    # A set at a non-stub location, local_only clear: the primary location.
    ([("set", "")], ALL_NAMES, "x", "", "primary"),
    ([("set", "other/place.py")], ALL_NAMES, "x", "", "primary"),
    # local_only and a global or nonlocal declaration: None, even after an assignment.
    ([("set", ""), ("global", "")], LOCAL, "x", "", None),
    ([("nonlocal", ""), ("set", "")], LOCAL, "x", "C", None),
    ([("set", "")], LOCAL, "x", "", "primary"),
    # Stub-only matches of an imported name: with "as" the primary location, else the stub.
    ([("set", STUB), ("import", ""), ("as", "")], ALL_NAMES, "x", "", "primary"),
    ([("set", STUB), ("import", "")], ALL_NAMES, "x", "", STUB),
    ([("set", STUB), ("from", "")], ALL_NAMES, "x", "", STUB),
    ([("set", STUB), ("arg", "")], ALL_NAMES, "x", "", STUB),
    # A semi-private name defined only in a stub: the stub at the top level, else the primary.
    ([("set", STUB)], ALL_NAMES, "_private", "", STUB),
    ([("set", STUB)], ALL_NAMES, "_private", "C.f", "primary"),
    ([("set", STUB)], ALL_NAMES, "__dunder__", "", "primary"),
    ([("set", STUB)], ALL_NAMES, "public", "", "primary"),
    # A type hint in a stub counts like a set in a stub.
    ([("hint", STUB, b"int")], ALL_NAMES, "_h", "", STUB),
    ([("hint", "", b"int")], ALL_NAMES, "x", "", "primary"),
    # Kinds outside the filter are never seen.
    ([("get", "")], ALL_NAMES, "x", "", None),
    ([("get", "")], flags(include_used=1), "x", "", "primary"),
    ([("tparam", "")], flags(include_type_params=1), "x", "", "primary"),
    ([("tparam", "")], ALL_NAMES, "x", "", None),
    ([("decorator", "")], ALL_NAMES, "x", "", None),
    # No definition: imports alone do not define without a stub set.
    ([("import", ""), ("as", "")], ALL_NAMES, "x", "", None),
])
def test_scenarios(records, fl, name, scope, expected):
    case = Case(name, scope)
    assert case.named(case.check(records, fl)) == expected


@pytest.mark.parametrize("name", ["function", "ellipsis"])
def test_builtin_names_defined_only_in_a_stub(name):
    case = Case(name, "", for_loc=BUILTINS)
    assert case.check([("set", STUB)]) == STUB
    assert case.support._fLocCache.load_count == 1
    other = Case("other", "", for_loc=BUILTINS)
    assert other.check([("set", STUB)]) is other.for_loc


def test_primary_location_in_a_stub():
    case = Case("x", "", for_loc="pkg/mod.pyi")
    assert case.check([("set", "")]) is case.for_loc


@pytest.mark.parametrize("records, expected", [
    ([("set", "")], None),          # the primary location is no stub: nothing recorded
    ([("set", STUB)], STUB),
    ([("set", ""), ("set", STUB)], STUB),
])
def test_stub_only_flag(records, expected):
    case = Case("_p")
    assert case.named(case.check(records, flags(pyi_only=1, include_names=1))) == expected


def test_empty_bytes_need_no_iterator():
    case = Case()
    before = counts()["info_iters"]
    assert case.check(b"") is None
    assert counts()["info_iters"] == before


def test_none_bytes():
    with pytest.raises(TypeError) as info:
        Case().check(None)
    assert str(info.value) == "object of type 'NoneType' has no len()"


@pytest.mark.parametrize("records, fl", [
    ([("set", STUB), ("arg", "")], ALL_NAMES),        # the loop runs to its end
    ([("set", ""), ("set", STUB)], ALL_NAMES),        # early result: set seen
    ([("global", ""), ("set", "")], LOCAL),           # early result: nonlocal seen
    ([("set", STUB), ("set", "!unreadable.py")], ALL_NAMES),  # an exception leaves the loop
])
def test_iterator_is_done_once_on_every_path(records, fl):
    case = Case()
    before = counts()
    try:
        case.check(records, fl)
    except RuntimeError as exc:
        assert "unreadable location" in str(exc)
    after = counts()
    assert after["info_iters"] - before["info_iters"] == 1
    assert after["info_iters_done"] - before["info_iters_done"] == 1


def test_stub_test_is_asked_for_every_location_match():
    case = Case()
    before = counts()["pyi_calls"]
    case.check([("set", STUB), ("hint", STUB, b"int"), ("import", ""), ("set", STUB)])
    assert counts()["pyi_calls"] - before == 3


@pytest.mark.parametrize("records, fl, loop", [
    # loop data: set, set_pyi, hint, hint_pyi, nonlocal, import, import_as, last_pyi, pyi_only, arg
    ([("set", "")], ALL_NAMES, (1, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
    ([("set", STUB)], ALL_NAMES, (0, 1, 0, 0, 0, 0, 0, 1, 0, 0)),
    ([("hint", STUB)], ALL_NAMES, (0, 0, 0, 1, 0, 0, 0, 1, 0, 0)),
    ([("hint", STUB), ("import", "")], ALL_NAMES, (0, 0, 0, 1, 0, 1, 0, 0, 0, 0)),
    ([("hint", "")], ALL_NAMES, (0, 0, 1, 0, 0, 0, 0, 0, 0, 0)),
    ([("from", ""), ("as", ""), ("arg", "")], ALL_NAMES, (0, 0, 0, 0, 0, 1, 1, 0, 0, 1)),
    ([("global", ""), ("nonlocal", "")], LOCAL, (0, 0, 0, 0, 1, 0, 0, 0, 0, 0)),
    ([("set", "")], flags(pyi_only=1, include_names=1), (0, 0, 0, 0, 0, 0, 0, 0, 1, 0)),
])
def test_process_current_match(records, fl, loop):
    case = Case()
    results, data = I.scan(case.support, encode_infos(records), case.for_loc, fl)
    assert data == loop
    for rec, result in zip(records, results):
        if rec[0] in ("set", "hint") and not (fl[2] and not rec[1].endswith(".pyi")):
            assert result == (rec[1] or case.for_loc)
        else:
            assert result is None


def test_process_match_errors():
    case = Case()
    with pytest.raises(AttributeError) as info:
        I.process_match(case.support, None, PRIMARY, (0,) * 10)
    assert str(info.value) == "'NoneType' object has no attribute 'GetCurrentKind'"
    nocache = CIsDefinedSupport(None, None)
    with pytest.raises(AttributeError) as info:
        I.scan(nocache, encode_infos([("set", "")]), PRIMARY, ALL_NAMES)
    assert str(info.value) == "'NoneType' object has no attribute 'IsPyiLocation'"
    # Kinds that need no location work without a cache.
    assert I.scan(nocache, encode_infos([("import", "")]), PRIMARY, ALL_NAMES)[1][5] == 1


@pytest.mark.parametrize("loop, scope, name, expected", [
    ((1, 0, 0, 0, 0, 0, 0, 0, 0, 0), "", "x", "primary"),
    ((0, 1, 1, 0, 0, 0, 0, 0, 0, 0), "", "x", "primary"),
    ((0, 0, 0, 0, 0, 1, 1, 0, 0, 1), "", "x", None),
    ((0, 1, 0, 0, 0, 1, 1, 0, 0, 0), "", "x", "primary"),
    ((0, 0, 0, 1, 0, 1, 0, 0, 0, 0), "", "x", "pyi"),
    ((0, 1, 0, 0, 0, 0, 0, 0, 0, 1), "C", "x", "pyi"),
    ((0, 1, 0, 0, 0, 0, 0, 0, 0, 0), "", "_x", "pyi"),
    ((0, 1, 0, 0, 0, 0, 0, 0, 0, 0), "C", "_x", "primary"),
    ((0, 1, 0, 0, 0, 0, 0, 0, 0, 0), "", "x", "primary"),
])
def test_complete_loop_data_rules(loop, scope, name, expected):
    case = Case(name, scope)
    pyi = object()
    r = I.from_loop_data(case.support, name, b"unused", case.info, pyi, loop, None)
    assert (None if r is None else "primary" if r is case.for_loc else "pyi") == expected


def test_builtin_rule_needs_the_cache():
    case = Case("function")
    nocache = CIsDefinedSupport(None, None)
    with pytest.raises(AttributeError) as info:
        I.from_loop_data(nocache, "function", b"", case.info, STUB, (0, 1) + (0,) * 8, None)
    assert str(info.value) == "'NoneType' object has no attribute 'IsBuiltinLoc'"


@pytest.mark.parametrize("info, message", [
    (None, "'NoneType' object has no attribute 'key'"),
    (CDunmaro(key=None), "'NoneType' object has no attribute 'for_loc'"),
])
def test_missing_info(info, message):
    case = Case()
    with pytest.raises(AttributeError) as exc:
        I.is_defined(case.support, case.fsn, encode_infos([("set", "")]), info, ALL_NAMES, None)
    assert str(exc.value) == message


class SubKey(CDunmaroKey):
    pass


class SubStr(str):
    pass


# The stand-ins' typed fields refuse what the outside modules refuse; the definition check reads
# them natively as their types.
@pytest.mark.parametrize("cls, field, good, bad, message", [
    (CDunmaro, "key", SubKey(), (1, 2, 3), "Cannot convert tuple to tamsel.dunmaro.CDunmaroKey"),
    (CMardovan, "_fTypingGenericSupport", CTypingGenericSupport(), 5,
     "Cannot convert int to tamsel.tennabre.CTypingGenericSupport"),
    (CScope, "name", "C", b"C", "Expected str, got bytes"),
    (CScope, "_fUnspecializedName", "C", SubStr("C"), "Expected str, got SubStr"),
    (CFullyScopedName, "name", "x", ["x"], "Expected str, got list"),
    (CSingleResolvedInfo, "scope", CScope(), "C", "Cannot convert str to tamsel.glentor.CScope"),
    (CInferContext, "fIsolationReasons", {"a": 1}, ["a"], "Expected dict, got list"),
    (CInfoBytesIter, "records", [], (), "Expected list, got tuple"),
], ids=["key", "typing-support", "scope-name", "unspecialized-name", "fsn-name", "info-scope",
        "reasons", "records"])
def test_standin_typed_fields(cls, field, good, bad, message):
    with pytest.raises(TypeError) as exc:
        cls(**{field: bad})
    assert str(exc.value) == message
    obj = cls(**{field: good})
    assert getattr(obj, field) is good
    with pytest.raises(TypeError) as exc:
        setattr(obj, field, bad)
    assert str(exc.value) == message
    assert getattr(obj, field) is good
    delattr(obj, field)
    assert getattr(obj, field) is None
    setattr(obj, field, None)
    assert getattr(obj, field) is None


def outcome(call):
    try:
        return call()
    except Exception as e:
        return (type(e).__name__, str(e))


def field_case(which):
    """An object of an outside module, the name of a field the native code reads from it, and
    the call that reads it."""
    case = Case("_x", "")
    stub_only = encode_infos([("set", STUB)])
    check = lambda: I.is_defined(case.support, case.fsn, stub_only, case.info, ALL_NAMES, None)
    sc = scope()
    hint = encode_infos([("typehint", "", b"ClassVar[int]")])
    hint_check = lambda: I.has_classvar_hint(case.support, hint, sc, HINT_SEEN, None)
    cache = case.support._fLocCache
    return {
        "for_loc": (case.info.key, "for_loc", check),
        "for_scope": (case.info.key, "for_scope", check),
        "key": (case.info, "key", check),
        "name": (case.fsn, "name", check),
        "scope-loc": (sc, "loc", hint_check),
        "scope-name": (sc, "name", hint_check),
        "builtin-loc": (cache, "_fBuiltinLoc", cache.GetBuiltinLoc),
    }[which]


@pytest.mark.parametrize("which, expected", [
    ("for_loc", STUB),
    ("for_scope", ("TypeError", "object of type 'NoneType' has no len()")),
    ("key", ("AttributeError", "'NoneType' object has no attribute 'for_loc'")),
    ("name", ("TypeError", "expected str, got NoneType")),
    ("scope-loc", 1),
    ("scope-name", 1),
    ("builtin-loc", BUILTINS),
])
def test_fields_deleted_or_left_null_read_as_none(which, expected):
    """Deleting a field of a stand-in stores None, as the generated classes of the outside
    modules do; a field left NULL (which they never do) reads as None too."""
    holder, field, call = field_case(which)
    setattr(holder, field, None)
    assert outcome(call) == expected
    holder, field, call = field_case(which)
    delattr(holder, field)
    assert getattr(holder, field) is None
    assert outcome(call) == expected
    holder, field, call = field_case(which)
    core.null_field(holder, field)
    assert outcome(call) == expected


def test_missing_name_and_wrong_context():
    case = Case()
    data = encode_infos([("set", STUB)])
    with pytest.raises(AttributeError) as exc:
        I.is_defined(case.support, None, data, case.info, ALL_NAMES, None)
    assert str(exc.value) == "'NoneType' object has no attribute 'name'"
    with pytest.raises(TypeError) as exc:
        I.is_defined(case.support, case.fsn, data, case.info, ALL_NAMES, 5)
    assert str(exc.value) == "Cannot convert int to tamsel.corvanel.CInferContext"
    assert I.is_defined(case.support, case.fsn, data, case.info, ALL_NAMES,
                        CInferContext()) is case.for_loc


KINDS = ["get", "set", "hint", "tparam", "global", "nonlocal", "import", "from", "as", "arg",
         "decorator"]
LOCS = ["", "", STUB, "other.pyi", "other.py"]


def test_against_the_model():
    rng = random.Random(1234)
    for _ in range(600):
        records = [(rng.choice(KINDS), rng.choice(LOCS)) for _ in range(rng.randrange(0, 6))]
        fl = tuple(rng.randrange(2) for _ in range(5))
        name = rng.choice(["x", "_x", "function", "__x__"])
        scope = rng.choice(["", "", "C"])
        for_loc = rng.choice([PRIMARY, BUILTINS])
        case = Case(name, scope, for_loc)
        got = case.named(case.check(records, fl))
        want = model_is_defined(records, name, for_loc, scope, fl, BUILTINS)
        assert got == want, (records, fl, name, scope, for_loc)


# ---- HasClassVarHint -------------------------------------------------------------------------

# What the stand-in engine's SingleResolvedIter returns.
RESOLVED_ITERATOR, RESOLVED_LIST, RESOLVED_TUPLE = 0, 1, 2
RESOLVED_FORMS = [RESOLVED_ITERATOR, RESOLVED_LIST, RESOLVED_TUPLE]

HINT_SEEN = (0, 0, 1, 0, 0, 0, 0, 0, 0, 0)
HINT_SEEN_PYI = (0, 0, 0, 1, 0, 0, 0, 0, 0, 0)


def scope():
    return CScope(name="C", loc=PRIMARY)


@pytest.mark.parametrize("hints, loop, expected", [
    ([b"ClassVar[int]"], HINT_SEEN, 1),
    ([b"typing.ClassVar[int]"], HINT_SEEN_PYI, 1),
    ([b"List[int]", b"ClassVar[str]"], HINT_SEEN, 1),
    ([b"List[int]"], HINT_SEEN, 0),
    ([b"ClassVar", b"List[int]"], HINT_SEEN, 0),  # no "[" in the first hint: skipped
    ([b"other.ClassVar[int]"], HINT_SEEN, 0),  # not the typing special form
    ([b"ClassVar[int]"], (0,) * 10, 0),        # no hint seen
])
@pytest.mark.parametrize("form", RESOLVED_FORMS, ids=["iterator", "list", "tuple"])
def test_class_var_hint(hints, loop, expected, form):
    case = Case(resolved_form=form)
    data = encode_infos([("typehint", "", h) for h in hints] + [("set", "")])
    before = counts()
    assert I.has_classvar_hint(case.support, data, scope(), loop, None) == expected
    after = counts()
    made = after["resolved_iters"] - before["resolved_iters"]
    assert made == (1 if any(loop) else 0)
    # Done ends an iterator; a list or tuple is walked by index and has nothing to end.
    done = after["resolved_iters_done"] - before["resolved_iters_done"]
    assert done == (made if form == RESOLVED_ITERATOR else 0)


def test_no_bracket_needs_no_iterator():
    case = Case()
    before = counts()["resolved_iters"]
    data = encode_infos([("typehint", "", b"int")])
    assert b"[" not in data
    assert I.has_classvar_hint(case.support, data, scope(), HINT_SEEN, None) == 0
    assert counts()["resolved_iters"] == before


def test_class_var_hint_errors():
    data = encode_infos([("typehint", "", b"ClassVar[int]")])
    nobody = CIsDefinedSupport(None, None)
    with pytest.raises(AttributeError) as exc:
        I.has_classvar_hint(nobody, data, scope(), HINT_SEEN, None)
    assert str(exc.value) == "'NoneType' object has no attribute 'SingleResolvedIter'"
    case = Case()
    with pytest.raises(AttributeError) as exc:
        I.has_classvar_hint(case.support, data, None, HINT_SEEN, None)
    assert str(exc.value) == "'NoneType' object has no attribute 'loc'"
    capsule = G.__pyx_capi__["scopenameops"]
    ops = core.get_variable(capsule)
    core.set_variable(capsule, None)
    try:
        with pytest.raises(AttributeError) as exc:
            I.has_classvar_hint(case.support, data, scope(), HINT_SEEN, None)
        assert str(exc.value) == "'NoneType' object has no attribute 'NamesMatch'"
    finally:
        core.set_variable(capsule, ops)


@pytest.mark.parametrize("form", RESOLVED_FORMS, ids=["iterator", "list", "tuple"])
def test_class_var_hint_failure_ends_the_iteration(form):
    case = Case(resolved_form=form)
    data = encode_infos([("typehint", "", b"!broken[int]")])
    before = counts()
    with pytest.raises(RuntimeError, match="cannot resolve special form"):
        I.has_classvar_hint(case.support, data, scope(), HINT_SEEN, None)
    after = counts()
    done = after["resolved_iters_done"] - before["resolved_iters_done"]
    assert done == (1 if form == RESOLVED_ITERATOR else 0)


def test_check_does_not_leak():
    case = Case("_x")
    data = encode_infos([("set", STUB), ("import", ""), ("hint", STUB, b"ClassVar[int]")])
    hint_data = encode_infos([("typehint", "", b"ClassVar[int]")])
    sc = scope()

    def run():
        case.check(data)
        case.check(encode_infos([("set", "")]))
        try:
            case.check([("set", "!x.py")])
        except RuntimeError:
            pass
        I.has_classvar_hint(case.support, hint_data, sc, HINT_SEEN, None)

    for _ in range(20):
        run()
    refs = (sys.getrefcount(case.for_loc), sys.getrefcount(case.info), sys.getrefcount(sc))
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    for _ in range(300):
        run()
    assert (sys.getrefcount(case.for_loc), sys.getrefcount(case.info),
            sys.getrefcount(sc)) == refs
    if total is not None:
        assert sys.gettotalrefcount() - total < 100
