"""The pathname layer's str-object forms, the checksum callback and the native halves of the
pathname module functions (through the test shim), with their failure lines."""

import ctypes
import gc
import os
import random
import sys

import pytest

from xpy_support import QUENVAR, PathnameData, pathname_library


def lookup(pathnames, pathname, checksum=None):
    return pathnames.lib.lookup_canonical_pathname_pystr(pathnames.data, pathname, checksum)


def register(pathnames, pathname, checksum=None):
    return pathnames.lib.register_canonical_pathname_pystr(pathnames.data, pathname, checksum)


@pytest.fixture
def real(tmp_path):
    path = tmp_path / "real.py"
    path.write_text("")
    os.link(path, tmp_path / "hard.py")
    return str(path)


# ---- str-object forms ---------------------------------------------------------------------

def test_register_then_lookup(pathnames, real, tmp_path):
    assert lookup(pathnames, real) is None
    pathnames.clear_log()
    assert register(pathnames, real + "c") == real
    assert pathnames.lines() == ("Registered canonical in register_canonical_pathname_pystr()\n"
                                 "  pathname=%sc\n  canonical=%s\n" % (real, real))
    hard = str(tmp_path / "hard.py")
    assert lookup(pathnames, hard) == real
    assert register(pathnames, hard) == real


def test_relative_pathname_object(pathnames, real, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert register(pathnames, "real.pyo") == real
    assert lookup(pathnames, "./hard.py") == real


class Text(str):
    pass


def test_str_subclasses_are_pathnames(pathnames, real):
    got = register(pathnames, Text(real))
    assert type(got) is str and got == real


@pytest.mark.parametrize("pseudo", ["<string>", "<>", "<frozen zipimport>", "<stdin>", "<a\0b>", "<caf\udce9>"])
def test_pseudo_names(pathnames, pseudo):
    assert lookup(pathnames, pseudo) is pseudo
    got = register(pathnames, pseudo)
    assert type(got) is str and got == pseudo
    assert pathnames.lookup(os.fsencode(pseudo).split(b"\0")[0]) is None  # nothing was registered


@pytest.mark.parametrize("name", ["<", "<stdin", "a>"])
def test_half_pseudo_names_are_pathnames(pathnames, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert register(pathnames, name) == str(tmp_path / name)


BAD_PATHNAMES = [
    (5, TypeError), (b"/x.py", TypeError), (None, TypeError),
    ("/a\0b.py", ValueError), ("\0", ValueError),
    # A lone surrogate that os.fsdecode never makes: no file name has it.
    ("/bad\ud800.py", UnicodeEncodeError),
]


@pytest.mark.parametrize("pathname, error", BAD_PATHNAMES)
def test_bad_pathnames_raise(pathnames, pathname, error):
    with pytest.raises(error):
        register(pathnames, pathname)
    assert "Failure" not in pathnames.lines()
    with pytest.raises(error):
        lookup(pathnames, pathname)
    assert pathnames.lines().startswith("Failure in get_canonical_pathname_pystr()\n"
                                        "EXCEPTION IN DEBUG TRACER:\n")
    assert error.__name__ in pathnames.lines()


def test_names_the_file_system_decoded_from_bytes_against_os_fsencode(pathnames, tmp_path):
    # Names as os.fsdecode gives them for bytes that are not all UTF-8 (lone surrogates), for
    # real files: each is registered in its os.fsencode form and answered as the same str.
    rng = random.Random(20250104)
    pieces = [bytes([b]) for b in range(0x80, 0x100)] + [b"a", b"_", "\u00e9".encode(), "\u20ac".encode()]
    folder = os.fsencode(tmp_path)
    for i in range(60):
        raw = folder + b"/" + b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 10))) + b"%d.py" % i
        open(raw, "wb").close()
        os.link(raw, raw + b"-link.py")
        name = os.fsdecode(raw)
        assert os.fsencode(name) == raw
        assert lookup(pathnames, name) is None
        got = register(pathnames, name + "c")
        assert type(got) is str and got == name
        assert lookup(pathnames, name) == name
        assert lookup(pathnames, os.fsdecode(raw + b"-link.py")) == name
        assert pathnames.lookup(raw) == name  # the native text is the file system's bytes
    assert "Failure" not in pathnames.lines()


def test_embedded_nul_never_names_the_prefix(pathnames, real):
    register(pathnames, real)
    with pytest.raises(ValueError):
        lookup(pathnames, real + "\0.txt")
    with pytest.raises(ValueError):
        register(pathnames, real + "\0.txt", "k")
    assert pathnames.lookup("/nowhere.py", "k") is None


@pytest.mark.parametrize("checksum", [5, b"k", "\udc80", ["k"]])
def test_checksums_that_are_not_text_count_as_none(pathnames, real, checksum):
    assert register(pathnames, real, checksum) == real
    assert lookup(pathnames, "/nowhere.py", checksum) is None
    assert pathnames.lookup("/nowhere.py", "k") is None
    assert "Failure" not in pathnames.lines()


def test_checksum_with_embedded_nul_raises(pathnames, real):
    with pytest.raises(ValueError):
        register(pathnames, real, "k\0tail")
    with pytest.raises(ValueError):
        lookup(pathnames, real, "k\0tail")
    assert pathnames.lookup(real) is None
    assert pathnames.lookup("/nowhere.py", "k") is None


def test_checksum_finds_a_moved_file(pathnames, real):
    assert register(pathnames, real, "sum") == real
    assert lookup(pathnames, "/elsewhere/real.py", "sum") == real
    assert lookup(pathnames, "/elsewhere/real.py", Text("sum")) == real


def test_lost_working_directory(pathnames, tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    assert lookup(pathnames, "x.py") is None
    with pytest.raises(FileNotFoundError):
        register(pathnames, "x.py")


def test_no_reference_leaks(pathnames, real):
    pathname, checksum, pseudo = real + "c", "sum", "<string>"
    register(pathnames, pathname, checksum)
    before = [sys.getrefcount(o) for o in (pathname, checksum, pseudo)]
    for _ in range(200):
        lookup(pathnames, pathname, checksum)
        register(pathnames, pathname, checksum)
        lookup(pathnames, pseudo)
        register(pathnames, pseudo)
        lookup(pathnames, "/nowhere.py", None)
    assert [sys.getrefcount(o) for o in (pathname, checksum, pseudo)] == before


# ---- repeated questions -------------------------------------------------------------------

def test_repeated_answers_stay_equal_and_leak_nothing(pathnames, real, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    forms = [real, real + "c", "real.pyo", str(tmp_path / "hard.py"), "./hard.py"]
    first = [register(pathnames, f) for f in forms[:1]] + [lookup(pathnames, f) for f in forms[1:]]
    assert first == [real] * len(forms)
    before = [sys.getrefcount(f) for f in forms]
    for _ in range(200):
        assert [lookup(pathnames, f) for f in forms] == first
    assert [sys.getrefcount(f) for f in forms] == before
    answer = lookup(pathnames, forms[1])
    held = sys.getrefcount(answer)
    for _ in range(200):
        lookup(pathnames, forms[1])
    assert sys.getrefcount(answer) == held
    monkeypatch.chdir("/")  # a relative name keeps the absolute name it first had
    assert lookup(pathnames, "real.pyo") == real


def test_answer_found_by_checksum_is_not_the_pathname_answer(pathnames, real):
    assert register(pathnames, real, "sum") == real
    moved = "/elsewhere/real.py"
    for _ in range(2):
        assert lookup(pathnames, moved, "sum") == real
        assert lookup(pathnames, moved) is None
        assert lookup(pathnames, moved, None) is None


def test_answers_go_with_the_pathname_data(real):
    lib = pathname_library(QUENVAR)
    data = PathnameData(lib)
    pathname = real + "c"
    base = sys.getrefcount(pathname)
    assert register(data, pathname) == real and lookup(data, pathname) == real
    lib.destroy_file_ops_data(data.data)
    data.data = None
    assert sys.getrefcount(pathname) == base
    data.close()


class Hostile(str):
    def __hash__(self):
        raise AssertionError("hashed")

    def __eq__(self, other):
        raise AssertionError("compared")


def test_str_subclasses_run_no_python_code(shim_pathnames, real):
    pathname = Hostile(real + "o")
    for _ in range(2):
        assert register(shim_pathnames, pathname) == real
        assert lookup(shim_pathnames, pathname) == real
        assert module_call(shim_pathnames, "get_canonical", pathname, None) == real


@pytest.mark.parametrize("name", ["x-zorvide-python-shell://3", "<frozen zipimport"])
def test_answers_follow_the_kind(shim_pathnames, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    expected = str(tmp_path / name).replace("//", "/")
    for _ in range(2):
        assert register(shim_pathnames, name) == expected
        assert lookup(shim_pathnames, name) == expected
    got = module_call(shim_pathnames, "get_canonical", name, None)
    assert (got is name) if name.startswith("x-") else (got == expected)


# ---- the checksum callback ----------------------------------------------------------------

def checksum_for(pathnames, pathname):
    return pathnames.lib.get_checksum_for_pathname(pathnames.data, pathname)


def set_callback(pathnames, callback):
    assert pathnames.lib.set_checksum_callback(pathnames.data, callback) == 0


def test_no_callback_gives_none(pathnames):
    assert checksum_for(pathnames, "/a.py") is None
    set_callback(pathnames, None)
    assert checksum_for(pathnames, "/a.py") is None


def test_callback_result_is_returned(pathnames):
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs))
        return 42 if args[0] == "/odd.py" else "sum:" + args[0]

    set_callback(pathnames, callback)
    assert checksum_for(pathnames, "/a.py") == "sum:/a.py"
    assert checksum_for(pathnames, "/odd.py") == 42
    assert calls == [(("/a.py",), {}), (("/odd.py",), {})]


def test_failing_callback_is_logged_and_cleared(pathnames):
    def callback(pathname):
        raise KeyError("no checksum for " + pathname)

    set_callback(pathnames, callback)
    assert checksum_for(pathnames, "/a.py") is None
    log = pathnames.lines()
    assert log.startswith("Failure in get_checksum_for_pathname()\nEXCEPTION IN DEBUG TRACER:\n")
    assert "KeyError: 'no checksum for /a.py'" in log
    assert sys.exc_info() == (None, None, None)


def test_callback_that_replaces_itself(pathnames):
    class Callback:
        def __call__(self, pathname):
            set_callback(pathnames, None)  # drops the only stored reference to self
            return "sum"

    set_callback(pathnames, Callback())
    assert checksum_for(pathnames, "/a.py") == "sum"
    assert checksum_for(pathnames, "/a.py") is None


def test_callback_references(pathnames):
    def first(pathname):
        return None

    def second(pathname):
        return None

    base_first, base_second = sys.getrefcount(first), sys.getrefcount(second)
    set_callback(pathnames, first)
    assert sys.getrefcount(first) == base_first + 1
    set_callback(pathnames, second)
    assert (sys.getrefcount(first), sys.getrefcount(second)) == (base_first, base_second + 1)
    pathnames.close()
    assert sys.getrefcount(second) == base_second


def test_destroy_writes_its_line_and_drops_everything():
    lib = pathname_library(QUENVAR)
    data = PathnameData(lib)

    class Callback:
        dropped = False

        def __call__(self, pathname):
            return None

        def __del__(self):
            Callback.dropped = True

    set_callback(data, Callback())
    data.register("/a/b.pyc", "k")
    data.lookup("/missing/c.py")
    lib.destroy_file_ops_data(data.data)
    data.data = None
    gc.collect()
    assert Callback.dropped
    assert data.lines().endswith("In destroy_file_ops_data()\n")
    data.close()


def test_quiet_log_data_writes_nothing(real):
    data = PathnameData(pathname_library(QUENVAR), mask=0)
    try:
        with pytest.raises(TypeError):
            lookup(data, 5)
        register(data, real, "k")
        register(data, real, "k")
        assert data.lines() == ""
    finally:
        data.close()


# ---- the module functions' native halves --------------------------------------------------

def module_call(pathnames, name, *args):
    return getattr(pathnames.lib, "fileops_shim_" + name)(pathnames.data, *args)


def test_module_checksum_callback(shim_pathnames):
    assert module_call(shim_pathnames, "get_checksum_callback") is None
    callback = lambda pathname: "sum"  # noqa: E731
    assert module_call(shim_pathnames, "set_checksum_callback", callback) is None
    assert module_call(shim_pathnames, "get_checksum_callback") is callback
    assert shim_pathnames.lib.get_checksum_for_pathname(shim_pathnames.data, "/a.py") == "sum"
    assert module_call(shim_pathnames, "set_checksum_callback", 17) is None
    assert module_call(shim_pathnames, "get_checksum_callback") == 17


def test_module_lookup_and_register(shim_pathnames, real):
    assert module_call(shim_pathnames, "lookup", real, None) is None
    assert module_call(shim_pathnames, "register", real + "o", "k") == real
    assert module_call(shim_pathnames, "lookup", "/elsewhere.py", "k") == real


@pytest.mark.parametrize("pathname", ["", "<string>", "<stdin>", "<>"])
def test_canonical_of_pseudo_names_is_none(shim_pathnames, pathname):
    assert module_call(shim_pathnames, "get_canonical", pathname, None) is None


@pytest.mark.parametrize("pathname", ["<frozen zipimport>", "<frozen>", "x-zorvide-python-shell://3"])
def test_canonical_of_other_kinds_is_the_pathname(shim_pathnames, pathname):
    assert module_call(shim_pathnames, "get_canonical", pathname, None) is pathname
    assert shim_pathnames.lines() == ""


def test_canonical_of_a_regular_pathname(shim_pathnames, real, tmp_path):
    hard = str(tmp_path / "hard.py")
    assert module_call(shim_pathnames, "get_canonical", real, None) == real
    assert "Registered canonical" in shim_pathnames.lines()
    shim_pathnames.clear_log()
    assert module_call(shim_pathnames, "get_canonical", real + "c", None) == real
    assert module_call(shim_pathnames, "get_canonical", hard, None) == real
    assert shim_pathnames.lines() == ""  # both found by lookup, nothing registered
    assert shim_pathnames.lookup(hard) == real


def test_canonical_registers_with_the_checksum(shim_pathnames, real, tmp_path):
    assert module_call(shim_pathnames, "get_canonical", real, "k") == real
    moved = str(tmp_path / "moved.py")
    assert module_call(shim_pathnames, "get_canonical", moved, "k") == real


@pytest.mark.parametrize("pathname, error, kind_failed", [
    (5, TypeError, True), (b"/x.py", TypeError, True), ("/bad\ud800", UnicodeEncodeError, True),
    ("/a\0b", ValueError, False),
])
def test_canonical_failures(shim_pathnames, pathname, error, kind_failed):
    with pytest.raises(error):
        module_call(shim_pathnames, "get_canonical", pathname, None)
    log = shim_pathnames.lines()
    assert log.count("EXCEPTION IN DEBUG TRACER:\n") == 2
    assert log.startswith("Exception in GetPathnameKind_direct\n" if kind_failed
                          else "Failure in get_canonical_pathname_pystr()\n")
    assert "Failure in get_canonical_pathname()\nEXCEPTION IN DEBUG TRACER:\n" in log


def test_canonical_with_a_lost_working_directory(shim_pathnames, tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(FileNotFoundError):
        module_call(shim_pathnames, "get_canonical", "x.py", None)
    log = shim_pathnames.lines()
    assert "getcwd() returned NULL; errno = 2\n" in log
    assert "Failure: register_canonical_pathname()\n" in log
    assert "Failure in get_canonical_pathname()\n" in log


KINDS = [
    ("", 4), ("<string>", 4), ("<frozen importlib._bootstrap>", 3), ("<frozen>", 3),
    ("<frozen zipimport", 0), ("<stdin", 0), ("x-zorvide-python-shell://3", 5),
    ("/usr/lib/a.py", 0), ("x-zorvide-python-shell:/3", 0), ("x-zorvide-python-shell://", 5),
    ("<", 0), (">", 0), ("<>", 4), ("<frozen", 0), ("<fro>", 4), ("<frozen\0>", 3),
    ("<fro\0zen>", 4), ("x-zorvide\0python-shell://", 0), ("<caf\udce9>", 4), ("<frozen caf\udce9>", 3),
    ("/caf\udce9.py", 0),
]


@pytest.mark.parametrize("text, kind", KINDS)
def test_pathname_kinds(shim_pathnames, text, kind):
    raw = os.fsencode(text)
    # An exact-size buffer with no terminator: the kind test reads nothing past the text.
    buf = ctypes.create_string_buffer(raw, len(raw))
    assert shim_pathnames.lib.fileops_shim_kind_of_text(buf, len(raw)) == kind
    assert shim_pathnames.lib.fileops_shim_kind_of_object(shim_pathnames.dp, text) == kind


def test_kind_of_a_non_text(shim_pathnames):
    with pytest.raises(TypeError):
        shim_pathnames.lib.fileops_shim_kind_of_object(shim_pathnames.dp, b"/x.py")
    assert shim_pathnames.lines().startswith("Exception in GetPathnameKind_direct\n"
                                             "EXCEPTION IN DEBUG TRACER:\n")


# ---- the native symbol interface ----------------------------------------------------------

PATHNAME_EXPORTS = {
    "gUseCanonicalPathnames", "create_file_ops_data", "destroy_file_ops_data", "get_absname",
    "prune_py_c_or_o", "lookup_canonical_pathname", "register_canonical_pathname", "samefile",
    "set_checksum_callback", "get_checksum_for_pathname", "lookup_canonical_pathname_pystr",
    "register_canonical_pathname_pystr",
}


def test_exports_the_pathname_functions():
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", QUENVAR], capture_output=True, text=True,
                         check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert PATHNAME_EXPORTS <= exported
    assert ctypes.c_int16.in_dll(pathname_library(QUENVAR), "gUseCanonicalPathnames").value == 1
