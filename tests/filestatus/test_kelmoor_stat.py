"""kelmoor.StatFileSeq and StatAndCompareFileSeq against os.stat on the same trees."""

import errno
import math
import os
import random
import subprocess
import sys
import tracemalloc

import pytest

import kelmoor
from kelmoor_support import (HIDDEN, ResumeRecorder, all_names, make_tree, mode,
                             permission_bits_apply, py_stat_seq, tree)  # noqa: F401 (fixture)

StatFileSeq = kelmoor.StatFileSeq
StatAndCompare = kelmoor.StatAndCompareFileSeq


@pytest.fixture
def stat_calls(monkeypatch):
    """Replaces kelmoor.stat by os.stat that records its arguments."""
    calls = []

    def recording(path):
        calls.append(path)
        return os.stat(path)

    monkeypatch.setattr(kelmoor, "stat", recording)
    return calls


# ---- the module -----------------------------------------------------------------------------

def test_module_attributes():
    assert kelmoor.HIDDEN == -2 and type(kelmoor.HIDDEN) is int
    assert kelmoor.stat is os.stat and kelmoor.lstat is os.lstat
    assert kelmoor.__doc__ is None
    assert StatFileSeq.__doc__ == (
        "Calls stat for each file in sequence and return list of values for each where value is "
        "the index_to_return'd element of the stat value for the file or default_value if the "
        "stat failed.  Signature is: statFileSeq(file_seq, index_to_return, default_value) -> [] ")
    assert kelmoor.ListFilesAndDirs.__doc__ == (
        "Recursively list all files in directory.  Does not follow symlinks")
    assert "old_val_seq" in StatAndCompare.__doc__


@pytest.mark.parametrize("missing", ["stat", "lstat"])
def test_import_fails_without_os_function(python_run, missing):
    proc = python_run(f"""
        import os, sys
        saved = os.{missing}
        del os.{missing}
        try:
            import kelmoor
        except AttributeError as e:
            print("failed:", e)
        assert "kelmoor" not in sys.modules
        os.{missing} = saved
        import kelmoor
        print(kelmoor.stat is os.stat, kelmoor.StatFileSeq(["/"], 0, None)[0] == os.stat("/")[0])
    """)
    assert proc.stdout == f"failed: module 'os' has no attribute '{missing}'\nTrue True\n"


def test_import_again_after_removal(python_run):
    proc = python_run("""
        import sys, kelmoor
        first = kelmoor
        del sys.modules["kelmoor"]
        import kelmoor
        print(kelmoor is not first, kelmoor.HIDDEN, kelmoor.StatFileSeq(["/nonexistent"], 8, 5))
    """)
    assert proc.stdout == "True -2 [5]\n"


def test_only_init_function_exported():
    lib = kelmoor.__file__
    try:
        out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True,
                             check=True).stdout
    except FileNotFoundError:
        pytest.skip("no nm")
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_kelmoor"]


# ---- results against os.stat ----------------------------------------------------------------

SPECS = [8, 6, 0, 1, -1, True, HIDDEN, (6, HIDDEN), ((1, 8), (), HIDDEN), (0, (0, (0,)))]


@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_matches_os_stat(tree, spec):
    names = all_names(tree)
    assert StatFileSeq(names, spec, "default") == py_stat_seq(names, spec, "default")
    as_bytes = [os.fsencode(n) for n in names]
    assert StatFileSeq(as_bytes, spec, "default") == py_stat_seq(names, spec, "default")


def test_mtime_is_float_and_size(tree):
    a = os.path.join(tree, "a")
    [mtime] = StatFileSeq([a], 8, 0)
    assert type(mtime) is float and mtime == os.stat(a).st_mtime
    assert StatFileSeq([a], 6, 0) == [3]


@pytest.mark.parametrize("name, expected", [
    ("missing", "D"),         # no file
    ("a/x", "D"),             # ENOTDIR
    ("loop", "D"),            # ELOOP
    ("dangling", "D"),        # link to nothing
    ("link_file", 3),         # links are followed
    ("link_dir/x", 10),
    ("sub/up/a", 3),
    ("x" * 300, "D"),         # ENAMETOOLONG: one name too long
    ("/".join(["sub"] * 2000), "D"),  # ENAMETOOLONG: path too long
    ("", "D"),
], ids=lambda v: repr(v)[:24])
def test_size_or_default(tree, monkeypatch, name, expected):
    monkeypatch.chdir(tree)
    assert StatFileSeq([name], 6, "D") == [expected]


def test_long_existing_path(tmp_path):
    # Longer than any small fixed buffer, shorter than the system's limit.
    path = str(tmp_path)
    while len(path) < 3000:
        path = os.path.join(path, "d" * 200)
        os.mkdir(path)
    f = os.path.join(path, "f")
    open(f, "wb").close()
    assert StatFileSeq([f, f.encode()], (6, HIDDEN), None) == [(0, False)] * 2


def test_default_is_returned_as_is():
    default = object()
    result = StatFileSeq(["/nonexistent", "/nonexistent"], 8, default)
    assert result[0] is default and result[1] is default
    assert StatFileSeq(["/nonexistent"], 8, None) == [None]
    assert StatFileSeq(["/nonexistent"], 8, -1) == [-1]


# ---- the hidden flag ------------------------------------------------------------------------

@pytest.mark.parametrize("name, hidden", [
    ("t/.h", True),
    ("t/sub/.hd", True),
    ("t/.", True),
    ("t/sub/.hd/.", True),
    ("t/..", False),
    ("t/sub/..", False),
    ("t/.hiddendir/w", False),   # only the last component counts
    ("t/sub/.hd/", False),       # nothing after the last '/'
    ("t/a", False),
    ("./t", False),              # "./t": the '/' is followed by 't'
    (".h", False),               # no '/' at all
    ("t//.h", True),
    ("t/./a", False),
])
def test_hidden_flag(tmp_path, monkeypatch, name, hidden):
    make_tree(tmp_path / "t")
    open(tmp_path / ".h", "wb").close()
    monkeypatch.chdir(tmp_path)
    assert StatFileSeq([name], HIDDEN, 0) == [hidden]
    assert StatFileSeq([name.encode()], (HIDDEN, 6), 0)[0][0] is hidden


def test_hidden_flag_random_paths(tmp_path, monkeypatch):
    # Every mix of ".", "..", hidden and plain names and doubled slashes, against the Python way.
    parts = ["x", ".x", "..x"]

    def grow(d, depth):
        if depth:
            for p in parts:
                os.mkdir(d / p)
                grow(d / p, depth - 1)

    grow(tmp_path, 3)
    monkeypatch.chdir(tmp_path)
    rng = random.Random(7)
    names = []
    for _ in range(2000):
        comps = [rng.choice(parts + [".", "..", ""]) for _ in range(rng.randint(1, 5))]
        name = "/".join(comps) + rng.choice(["", "/"])
        names.append(name if rng.random() < 0.8 else str(tmp_path) + "/" + name)
    assert StatFileSeq(names, HIDDEN, "D") == py_stat_seq(names, HIDDEN, "D")


def test_random_byte_names(tmp_path, capsys):
    # Names of random bytes, many not UTF-8: those are reported and looked up with U+FFFD.
    rng = random.Random(3)
    alphabet = [b"a", b".", b"\xff", b"\xc3\xa9", b"\xe2\x82", b"\xf0\x9f\x98\x80", b"-"]
    base = os.fsencode(tmp_path) + b"/"
    names = []
    for i in range(300):
        name = b"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8)))
        if name in (b".", b".."):
            continue
        names.append(base + name)
        if i % 2:
            with open(base + name, "wb") as fh:
                fh.write(b"x" * (i % 7))
    expected = py_stat_seq([n.decode("utf-8", "replace") for n in names], (6, HIDDEN), "D")
    assert StatFileSeq(names, (6, HIDDEN), "D") == expected
    bad = sum(1 for n in names if not _valid_utf8(n))
    assert capsys.readouterr().err.count("Input string is: ") == bad > 0


def _valid_utf8(b):
    try:
        b.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def test_hidden_of_missing_file_is_default(tmp_path):
    assert StatFileSeq([str(tmp_path / ".nothing")], HIDDEN, 0) == [0]


# ---- the module's stat attribute ------------------------------------------------------------

def test_python_stat_only_for_existing_names(tree, stat_calls):
    names = [tree + "/a", tree + "/missing", tree + "/loop", tree + "/sub"]
    StatFileSeq(names, 8, None)
    assert stat_calls == [os.fsencode(tree + "/a"), os.fsencode(tree + "/sub")]
    assert all(type(c) is bytes for c in stat_calls)


def test_replacement_used_at_once(tree, monkeypatch):
    a = tree + "/a"
    seen = []

    def first(path):
        seen.append("first")
        monkeypatch.setattr(kelmoor, "stat", second)
        return os.stat(path)

    def second(path):
        seen.append("second")
        return os.stat(path)

    monkeypatch.setattr(kelmoor, "stat", first)
    StatFileSeq([a, a, a], 6, None)
    assert seen == ["first", "second", "second"]


@pytest.mark.parametrize("exc", [OSError(errno.EIO, "io"), FileNotFoundError(), PermissionError()])
def test_oserror_from_stat_gives_default(tree, monkeypatch, exc):
    def failing(path):
        raise exc
    monkeypatch.setattr(kelmoor, "stat", failing)
    assert StatFileSeq([tree + "/a", tree + "/sub"], 8, "D") == ["D", "D"]
    assert StatAndCompare([tree + "/a"], 8, "D", ["old"]) == [(tree + "/a", "D", "old")]


def test_other_errors_from_stat_propagate(tree, monkeypatch):
    def failing(path):
        raise KeyError("boom")
    monkeypatch.setattr(kelmoor, "stat", failing)
    assert StatFileSeq([tree + "/missing"], 8, "D") == ["D"]
    with pytest.raises(KeyError, match="boom"):
        StatFileSeq([tree + "/missing", tree + "/a"], 8, "D")


def test_missing_stat_attribute(tree, monkeypatch):
    monkeypatch.delattr(kelmoor, "stat")
    assert StatFileSeq([tree + "/missing"], 8, "D") == ["D"]
    with pytest.raises(AttributeError, match="stat"):
        StatFileSeq([tree + "/a"], 8, "D")


def test_lstat_attribute_not_used(tree, monkeypatch):
    monkeypatch.setattr(kelmoor, "lstat", None)
    assert StatFileSeq([tree + "/link_file"], 6, None) == [3]


def test_none_from_specification_becomes_default(tree, monkeypatch):
    monkeypatch.setattr(kelmoor, "stat", lambda path: (None,) * 10)
    a = tree + "/a"
    assert StatFileSeq([a], 0, "D") == ["D"]
    assert StatFileSeq([a], (0, 0), "D") == [(None, None)]  # only the value itself is replaced


def test_any_result_object_works(tree, monkeypatch):
    class Result:
        st_mtime = "mtime"

        def __getitem__(self, i):
            return ("item", i)

    monkeypatch.setattr(kelmoor, "stat", lambda path: Result())
    assert StatFileSeq([tree + "/a"], (8, 3, -5, HIDDEN), None) == [("mtime", ("item", 3),
                                                                     ("item", -5), False)]


# ---- argument errors ------------------------------------------------------------------------

ERRORS = [
    ((5, 8, 0), TypeError, "file_seq must be a sequence"),
    (({"a": 1}, 8, 0), TypeError, "file_seq must be a sequence"),
    ((iter(["a"]), 8, 0), TypeError, "file_seq must be a sequence"),
    (([1], 8, 0), TypeError, "every element of seq must be a string"),
    ((["/", bytearray(b"/")], 8, 0), TypeError, "every element of seq must be a string"),
    ((["/"], "x", 0), TypeError, "Invalid return value specification"),
    ((["/"], 8.0, 0), TypeError, "Invalid return value specification"),
    ((["/"], [6], 0), TypeError, "Invalid return value specification"),
    ((["/"], (6, "x"), 0), TypeError, "Invalid return value specification"),
    ((["/"], 2 ** 70, 0), OverflowError, "too large"),
    ((["/"], 20, 0), IndexError, "index out of range"),
    ((["/"], -11, 0), IndexError, "index out of range"),
    ((["/\udcff"], 8, 0), UnicodeEncodeError, "surrogates not allowed"),
    (([], 8), TypeError, r"^StatFileSeq\(\) takes exactly 3 arguments \(2 given\)$"),
    (([], 8, 0, 0), TypeError, r"^StatFileSeq\(\) takes exactly 3 arguments \(4 given\)$"),
]


@pytest.mark.parametrize("args, exc, message", ERRORS, ids=lambda v: repr(v)[:40])
def test_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        StatFileSeq(*args)


COMPARE_ERRORS = [
    ((5, 8, 0, []), "file_seq must be a sequence"),
    (([], 8, 0, 5), "old_val_seq must be a sequence"),
    ((5, 8, 0, 5), "file_seq must be a sequence"),
    (([], 8, 0), r"^StatAndCompareFileSeq\(\) takes exactly 4 arguments \(3 given\)$"),
]


@pytest.mark.parametrize("args, message", COMPARE_ERRORS)
def test_compare_errors(args, message):
    with pytest.raises(TypeError, match=message):
        StatAndCompare(*args)


@pytest.mark.parametrize("fn", [StatFileSeq, StatAndCompare])
def test_no_keywords(fn):
    with pytest.raises(TypeError, match=r"takes no keyword arguments"):
        fn(file_seq=[], index_to_return=8, default_value=0)


def test_bad_specification_not_seen_for_missing_files():
    assert StatFileSeq(["/nonexistent"], "bad", 0) == [0]


def test_deeply_nested_specification():
    spec = ()
    for _ in range(100000):
        spec = (spec,)
    with pytest.raises(RecursionError):
        StatFileSeq(["/"], spec, 0)


# ---- names ----------------------------------------------------------------------------------

def test_string_is_sequence_of_names(tree, monkeypatch):
    monkeypatch.chdir(tree)
    assert StatFileSeq("ab", 6, "D") == [3, "D"]
    assert StatFileSeq(("a", b"a"), 6, "D") == [3, 3]


def test_subclasses_of_str_bytes_int_tuple(tree):
    class S(str):
        pass

    class B(bytes):
        pass

    class I(int):
        pass

    class T(tuple):
        pass

    a = tree + "/a"
    assert StatFileSeq([S(a), B(a.encode())], T((I(6), I(-2))), None) == [(3, False)] * 2


def test_invalid_utf8_bytes_reported_and_replaced(tmp_path, capsys):
    # The name goes on with U+FFFD in place of the bad byte, and that file exists.
    with open(tmp_path / "a\ufffdb", "wb") as fh:
        fh.write(b"12345")
    name = os.fsencode(tmp_path) + b"/a\xffb"
    assert StatFileSeq([name, b"\xff"], 6, 0) == [5, 0]
    err = capsys.readouterr().err
    one = ("UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position %d: "
           "invalid start byte\nInput string is: %r\n")
    assert err == one % (len(name) - 2, name) + one % (0, b"\xff")


@pytest.mark.parametrize("stderr", ["absent", None])
def test_invalid_utf8_without_stderr(monkeypatch, stderr):
    if stderr == "absent":
        monkeypatch.delattr(sys, "stderr")
    else:
        monkeypatch.setattr(sys, "stderr", stderr)
    assert StatFileSeq([b"\xff", b"/"], 0, "D") == ["D", os.stat("/")[0]]


def test_non_utf8_file_name(tmp_path, capsys):
    # A name only bytes can spell: the str from os.listdir carries a surrogate and cannot be
    # encoded strictly; the bytes are decoded with replacement and name another file.
    raw = os.fsencode(tmp_path) + b"/\xfe"
    with open(raw, "wb") as fh:
        fh.write(b"1")
    [listed] = os.listdir(tmp_path)
    with pytest.raises(UnicodeEncodeError):
        StatFileSeq([os.path.join(tmp_path, listed)], 6, "D")
    assert StatFileSeq([raw], 6, "D") == ["D"]
    assert "Input string is: " in capsys.readouterr().err


def test_embedded_zero_names_no_file(tree, stat_calls):
    # The C library would stop at the zero and examine "…/a".
    a = tree + "/a"
    assert StatFileSeq([a + "\0x", (a + "\0").encode()], 6, "D") == ["D", "D"]
    assert stat_calls == []


# ---- symbolic links and permissions against os.stat ----------------------------------------

@pytest.mark.parametrize("name", ["link_file", "link_dir", "dangling", "loop", "sub/up"])
def test_links_follow_like_os_stat(tree, name):
    path = os.path.join(tree, name)
    try:
        expected = os.stat(path).st_ino
    except OSError:
        expected = "D"
    assert StatFileSeq([path], 1, "D") == [expected]


def test_permission_denied_gives_default(tree):
    x = tree + "/sub/x"
    with mode(tree + "/sub", 0), permission_bits_apply():
        with pytest.raises(PermissionError):
            os.stat(x)
        assert StatFileSeq([x, tree + "/a"], 6, "D") == ["D", 3]


def test_root_sees_through_permissions(tree):
    if os.geteuid() != 0:
        pytest.skip("root only")
    with mode(tree + "/sub", 0):
        assert StatFileSeq([tree + "/sub/x"], 6, "D") == [10]


# ---- StatAndCompareFileSeq ------------------------------------------------------------------

def test_compare_reports_changed_only(tree):
    a, b = tree + "/a", tree + "/sub/x"
    ta = os.stat(a).st_mtime
    assert StatAndCompare([a, b], 8, None, [ta]) == [(b, os.stat(b).st_mtime, None)]
    assert StatAndCompare([a, b], 6, None, [3, 10]) == []
    assert StatAndCompare([a, b], 6, None, (3, 11, "extra")) == [(b, 10, 11)]
    assert StatAndCompare([a, tree + "/missing"], 6, -1, [4, -1]) == [(a, 3, 4)]
    assert StatAndCompare([tree + "/missing"], 6, -1, [None]) == [(tree + "/missing", -1, None)]


def test_compare_gives_names_as_they_came(tree):
    name = (tree + "/a").encode()
    [(got, value, old)] = StatAndCompare([name], 6, None, [0])
    assert got is name and (value, old) == (3, 0)


def test_compare_treats_identical_as_equal(tree, monkeypatch):
    nan = math.nan
    monkeypatch.setattr(kelmoor, "stat", lambda path: (nan,) * 10)
    a = tree + "/a"
    assert StatAndCompare([a], 0, None, [nan]) == []
    assert StatAndCompare([a], 0, None, [float("nan")]) != []


def test_compare_error_propagates(tree):
    class Bad:
        def __ne__(self, other):
            raise ZeroDivisionError("ne")
        __eq__ = __ne__

    with pytest.raises(ZeroDivisionError):
        StatAndCompare([tree + "/a"], 6, None, [Bad()])


# ---- lists changed during the call ----------------------------------------------------------

def test_names_list_read_afresh(tree, monkeypatch):
    a = tree + "/a"
    names = [a, a, a, a]

    def shrinking(path):
        names.pop()
        return os.stat(path)

    monkeypatch.setattr(kelmoor, "stat", shrinking)
    assert StatFileSeq(names, 6, None) == [3, 3]

    names[:] = [a]

    def growing(path):
        if len(names) < 3:
            names.append(tree + "/sub/x")
        return os.stat(path)

    monkeypatch.setattr(kelmoor, "stat", growing)
    assert StatFileSeq(names, 6, None) == [3, 10, 10]


def test_old_values_read_afresh(tree, monkeypatch):
    a = tree + "/a"
    old = [3, 3]
    calls = []

    def clearing(path):
        calls.append(path)
        if len(calls) == 2:
            old.clear()
        return os.stat(path)

    monkeypatch.setattr(kelmoor, "stat", clearing)
    # The first compares with 3; then the old list is empty and the default counts.
    assert StatAndCompare([a, a], 6, "D", old) == [(a, 3, "D")]


def test_names_replaced_under_the_call(tree, monkeypatch):
    # The element being worked on stays alive when the list drops it.
    names = [(tree + "/a") * 1]

    def dropping(path):
        names[:] = []
        return os.stat(path)

    monkeypatch.setattr(kelmoor, "stat", dropping)
    assert StatAndCompare(names, 6, None, []) == [(tree + "/a", 3, None)]


# ---- the interpreter lock -------------------------------------------------------------------

def test_lock_released_around_each_stat():
    old = sys.getswitchinterval()
    sys.setswitchinterval(5e-5)
    names = ["/nonexistent/%d" % i for i in range(20000)]
    try:
        # On a loaded machine the other thread may simply not be scheduled during one call:
        # a few tries tell that apart from a lock held throughout.
        for _ in range(10):
            with ResumeRecorder() as rec:
                result, resumes, _ = rec.during(StatFileSeq, names, 8, 0)
            assert result == [0] * len(names)
            if resumes >= 10:
                break
    finally:
        sys.setswitchinterval(old)
    assert resumes >= 10  # held throughout, the other thread could resume only at the ends


# ---- references and memory ------------------------------------------------------------------

class NullWriter:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def test_no_reference_leaks(tree, monkeypatch):
    monkeypatch.setattr(sys, "stderr", NullWriter())  # the b"\xff" reports go nowhere
    a, b = tree + "/a", (tree + "/sub/x").encode()
    names = [a, b, tree + "/missing", b"\xff"]
    default, spec, old = object(), (6, HIDDEN, (8,)), [1, 2]
    watched = [names, default, spec, old, a, b]

    def run():
        StatFileSeq(names, spec, default)
        StatAndCompare(names, spec, default, old)
        for bad in ((names, "x", 0), (5, 8, 0), ([1], 8, 0), ([a], 2 ** 70, 0)):
            try:
                StatFileSeq(*bad)
            except (TypeError, OverflowError):
                pass

    run()
    before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        for _ in range(50):
            run()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(500):
            run()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    assert grown < 64 * 1024



# ---- the caller's names ---------------------------------------------------------------------

# Each takes the names and their directory, and whether kelmoor.stat is replaced.
CONVERTING_CALLS = [
    ("StatFileSeq", lambda names, d: StatFileSeq(names, 8, None), False),
    ("StatFileSeq, stat replaced", lambda names, d: StatFileSeq(names, (6, HIDDEN), None), True),
    ("StatAndCompareFileSeq", lambda names, d: StatAndCompare(names, 8, None, names[:10]), False),
    ("ListFilesAndDirs", lambda names, d: kelmoor.ListFilesAndDirs(d, 1, 1), False),
]


@pytest.mark.parametrize("call, replaced", [c[1:] for c in CONVERTING_CALLS],
                         ids=[c[0] for c in CONVERTING_CALLS])
def test_names_keep_no_copy(tmp_path, monkeypatch, call, replaced):
    # The encoded form of a non-ASCII name lives for the call only: a UTF-8 copy cached inside
    # the caller's str would stay allocated for as long as the name does.
    if replaced:
        monkeypatch.setattr(kelmoor, "stat", lambda path: os.stat(path))
    d = str(tmp_path / "r\u00e9pertoire")
    os.mkdir(d)
    existing = [f"{d}/\u00e9t\u00e9{i}" for i in range(100)]
    for name in existing:
        open(name, "wb").close()
    names = existing + [f"{d}/\u00e9t\u00e9-absent-{i}" for i in range(20000)]
    sizes = [sys.getsizeof(n) for n in names + [d]]
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        call(names, d)
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getsizeof(n) for n in names + [d]] == sizes
    assert grown < 16 * 1024  # the cached copies: over 0.5 MB
