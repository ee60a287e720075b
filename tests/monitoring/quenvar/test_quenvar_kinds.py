"""Pathname kinds, the internal-pathname dictionary and internal frames."""

import sys

import pytest

KINDS = [
    ("", 4), ("<string>", 4), ("<>", 4), ("<é>", 4), ("<frozen importlib._bootstrap>", 3), ("<frozen>", 3),
    ("<frozen zipimport", 0), ("<frozen", 0), ("<frozen>x", 0), ("<stdin", 0), ("<", 0), (">", 0),
    ("x-zorvide-python-shell://3", 5), ("x-zorvide-python-shell://", 5), ("x-zorvide-python-shell:/x", 0),
    ("x-zorvide-python-shell:", 0), ("/usr/lib/a.py", 0), ("a.py", 0), ("<frozen\x00>", 3),
    # Names that os.fsdecode made of bytes that are not UTF-8: their os.fsencode text decides.
    ("caf\udce9.py", 0), ("<caf\udce9>", 4), ("<frozen caf\udce9>", 3), ("x-zorvide-python-shell://\udce9", 5),
]


@pytest.mark.parametrize("pathname, kind", KINDS)
def test_kinds(q, pathname, kind):
    assert q.GetPathnameKind(pathname) == kind
    assert q.GetPathnameKind(pathname=pathname) == kind


def test_kind_constants_name_the_kinds(q):
    assert [q.GetPathnameKind(p) for p in ("/a.py", "<frozen os>", "<string>", "x-zorvide-python-shell://1")] == [
        q.kRegularPathname, q.kFrozenImportLibPathname, q.kPseudoPathname, q.kZorvShellPathname]


@pytest.mark.parametrize("pathname, exc", [(b"/a.py", TypeError), (5, TypeError), (None, TypeError),
                                           ("\ud800", UnicodeEncodeError)])
def test_kind_without_utf8_text(q, log, pathname, exc):
    with pytest.raises(exc):
        q.GetPathnameKind(pathname)
    text = log()
    assert text.startswith("Exception in GetPathnameKind_direct\n")
    assert "Exception in GetPathnameKind\n" in text


@pytest.mark.parametrize("frame", [None, 42, "frame", type("F", (), {"f_back": None})()])
def test_objects_that_are_not_frames_are_not_internal(q, frame):
    assert q.IsInternalFrame(frame) is False
    assert q.IsInternalFrame(frame=frame) is False


def test_is_internal_frame_needs_its_argument(q, log):
    with pytest.raises(TypeError, match="^argument is missing$"):
        q.IsInternalFrame()
    assert log().startswith("Exception in IsInternalFrame\n")


def test_set_internal_pathname_dict_takes_any_object(q):
    for value in ([], {}, None, 42):
        assert q.SetInternalPathnameDict(value) is None
        assert q.SetInternalPathnameDict(d=value) is None
    d = {}
    before = sys.getrefcount(d)
    q.SetInternalPathnameDict(d)
    assert sys.getrefcount(d) == before + 1
    q.SetInternalPathnameDict({})
    assert sys.getrefcount(d) == before


# ---- internal frames -----------------------------------------------------------------------

INTERNAL_SOURCE = """
import sys
import quenvar


def call_user(f, *args, **kwargs):
    return f(*args, **kwargs)


def probe(*args, **kwargs):
    return quenvar.GetNonInternalFrame(*args, **kwargs), sys._getframe()


def is_internal_here():
    return quenvar.IsInternalFrame(sys._getframe())
"""

USER_SOURCE = """
import dbg_internal


def inner(*args, **kwargs):
    return dbg_internal.probe(*args, **kwargs)


def outer(*args, **kwargs):
    return dbg_internal.call_user(inner, *args, **kwargs)


def is_internal_here():
    import sys
    return dbg_internal.quenvar.IsInternalFrame(sys._getframe())
"""


@pytest.fixture
def stack(q, tmp_path, monkeypatch):
    """Two generated modules: internal code calling user code and back."""
    (tmp_path / "dbg_internal.py").write_text(INTERNAL_SOURCE)
    (tmp_path / "user_code.py").write_text(USER_SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("dbg_internal", "user_code"):
        sys.modules.pop(name, None)
    internal_path = str(tmp_path / "dbg_internal.py")
    q.SetInternalPathnameDict({q.get_canonical_pathname(internal_path): None})
    import dbg_internal
    import user_code
    yield dbg_internal, user_code, internal_path
    for name in ("dbg_internal", "user_code"):
        sys.modules.pop(name, None)


def non_internal_walk(frame, internal_path):
    frames = []
    while frame is not None:
        if frame.f_code.co_filename != internal_path:
            frames.append(frame)
        frame = frame.f_back
    return frames


@pytest.mark.parametrize("back_count", [None, 0, -3, 1, 2, 3])
def test_get_non_internal_frame_against_a_frame_walk(stack, back_count):
    dbg_internal, user_code, internal_path = stack
    args = () if back_count is None else (back_count,)
    found, probe_frame = user_code.outer(*args)
    expected = non_internal_walk(probe_frame, internal_path)
    steps = max(back_count or 0, 0)
    assert found is expected[steps]
    if steps <= 2:
        assert found.f_code.co_name == ["inner", "outer", sys._getframe().f_code.co_name][steps]


def test_get_non_internal_frame_by_keyword_and_beyond_the_outermost(stack):
    _, user_code, _ = stack
    found, _ = user_code.outer(back_count=1)
    assert found.f_code.co_name == "outer"
    found, _ = user_code.outer(100000)
    assert found is None


def test_get_non_internal_frame_from_user_code_is_the_caller(q):
    frame = q.GetNonInternalFrame()
    assert frame is sys._getframe()


def test_get_non_internal_frame_bad_count(q, log):
    with pytest.raises(TypeError):
        q.GetNonInternalFrame("1")
    assert log().startswith("Exception in GetNonInternalFrame\n")


def test_is_internal_frame(stack):
    dbg_internal, user_code, _ = stack
    assert dbg_internal.is_internal_here() is True
    assert user_code.is_internal_here() is False


def test_pseudo_names_are_never_internal(q):
    q.SetInternalPathnameDict({"<string>": 1, None: 1})
    namespace = {"quenvar": q, "sys": sys}
    exec(compile("result = quenvar.IsInternalFrame(sys._getframe())", "<string>", "exec"), namespace)
    assert namespace["result"] is False


def test_internal_is_decided_when_the_record_is_made(q, stack):
    dbg_internal, user_code, internal_path = stack
    assert dbg_internal.is_internal_here() is True
    q.SetInternalPathnameDict([])
    assert dbg_internal.is_internal_here() is True     # the record keeps its answer
    code = compile("x = 1", internal_path + "c", "exec")  # a record made now
    assert q.CPerCodeObject.GetPerCodeObject(code).fIsInternal is False


def test_internal_test_of_a_non_str_canonical_pathname(fresh):
    # A frozen module's "__file__" may be any object; it becomes the canonical pathname.
    q, log = fresh
    q.SetInternalPathnameDict({42: 1})
    namespace = {"__file__": 42, "quenvar": q, "sys": sys}
    exec(compile("record = quenvar.CPerCodeObject.GetPerCodeObject(sys._getframe().f_code, frame=sys._getframe())",
                 "<frozen non-str>", "exec"), namespace)
    q.SetInternalPathnameDict({})
    record = namespace["record"]
    assert record.fCanonicalPathname == 42 and record.fIsInternal is False
    assert "IsInternalPathname() called with non-str instance: 42\n" in log()


def test_frame_tests_keep_no_references(stack):
    dbg_internal, user_code, _ = stack
    frame = sys._getframe()
    before = sys.getrefcount(frame)
    for _ in range(200):
        user_code.outer(2)
        dbg_internal.is_internal_here()
    assert sys.getrefcount(frame) == before
