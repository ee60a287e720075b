"""While kelmoor.stat is still os.stat, kelmoor builds each value from its own status result:
the same values and types as the road through a replaced `stat`, and each file examined once."""

import os
import shutil

import pytest

import kelmoor
from conftest import BUILD_DIR, preload_env, run_python
from kelmoor_support import HIDDEN, py_stat_seq

StatFileSeq = kelmoor.StatFileSeq
StatAndCompare = kelmoor.StatAndCompareFileSeq

STAT_COUNTER = os.path.join(BUILD_DIR, "tests", "filestatus", "libstat_counter.so")


class Index(int):
    """An int subclass: item access uses its int value, not its own __index__."""

    def __index__(self):
        return 0


class Spec(tuple):
    pass


SPECS = (list(range(-10, 11))  # -2 is HIDDEN, 8 st_mtime
         + [-11, 20, 2 ** 62, -2 ** 62, 2 ** 70, -2 ** 70, True, False, Index(6), Index(-1),
            (6, HIDDEN), ((1, 8), (), HIDDEN), (0, (0, (0, (8, -10)))), ((),), Spec((8, 9)),
            (6, 20), (6, "x"), ("x", 20), (8, 2 ** 70),
            "x", 8.0, None, [6], b"\x08"])


def outcome(fn, *args):
    """What a call gives, spelled out to the type of every part, or its exception."""
    try:
        value = fn(*args)
    except Exception as e:  # noqa: BLE001 (the exception is the outcome)
        return ("raised", type(e), str(e))
    return exact(value)


def exact(v):
    if isinstance(v, (tuple, list)):
        return (type(v), [exact(x) for x in v])
    return (type(v), repr(v))


@pytest.fixture
def files(tmp_path):
    """Files of every kind, with whole, fractional, pre-1970 and far-off times."""
    d = tmp_path / "f"
    d.mkdir()
    times = {
        "plain": 1_700_000_000_123_456_789,
        "whole": 1_600_000_000_000_000_000,
        "old": -1_234_567_890_123_456_789,   # 1930, with nanoseconds
        "just_before_1970": -1,              # -1 ns: second -1, 999999999 ns
        "epoch": 0,
        "far": 9_999_999_999_999_999_999,    # 2286
        "sparse": 1_234_567_890_987_654_321,
        ".hidden": 1_500_000_000_500_000_000,
    }
    for name, ns in times.items():
        (d / name).write_bytes(b"x" * 5)
        os.utime(d / name, ns=(ns // 3, ns))
    os.truncate(d / "sparse", 2 ** 40)
    (d / "dir").mkdir()
    os.utime(d / "dir", ns=(0, -987_654_321))
    os.mkfifo(d / "fifo")
    os.symlink("plain", d / "link_file")
    os.symlink("dir", d / "link_dir")
    os.symlink("missing", d / "dangling")
    names = [str(d / n) for n in [*times, "dir", "fifo", "link_file", "link_dir", "dangling",
                                  "missing", "dir/."]]
    return names + ["/dev/null", "/"]


@pytest.fixture
def old_road(monkeypatch):
    """Makes kelmoor go through its `stat` attribute, as for any replacement of os.stat."""
    def run(fn, *args):
        with monkeypatch.context() as m:
            m.setattr(kelmoor, "stat", lambda path: os.stat(path))
            return fn(*args)
    return run


# ---- the same values as through a replaced stat ---------------------------------------------

@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_same_as_replaced_stat(files, old_road, spec):
    for names in (files, [os.fsencode(n) for n in files]):
        fast = outcome(StatFileSeq, names, spec, "D")
        assert kelmoor.stat is os.stat
        assert fast == outcome(old_road, StatFileSeq, names, spec, "D")
        if fast[0] != "raised":
            assert fast == exact(py_stat_seq(names, spec, "D"))


@pytest.mark.parametrize("spec", [8, 0, -1, 9, (6, 8, HIDDEN), 20, "x"], ids=repr)
def test_compare_same_as_replaced_stat(files, old_road, spec):
    try:
        now = StatFileSeq(files, spec, None)
    except (IndexError, TypeError):
        now = [None] * len(files)
    # Even positions changed, odd ones not; the last two names have no old value.
    old = [v if i % 2 else "changed" for i, v in enumerate(now)][:-2]
    fast = outcome(StatAndCompare, files, spec, None, old)
    assert fast == outcome(old_road, StatAndCompare, files, spec, None, old)


def test_files_changing_between_calls(tmp_path, old_road):
    # Nothing is kept from one call to the next: each call sees the file as it is then.
    path = str(tmp_path / "f")
    spec = (6, 8, 0, 1, 9, HIDDEN)

    def write(data, mode, ns):
        with open(path, mode) as fh:
            fh.write(data)
        os.utime(path, ns=(0, ns))

    changes = [
        lambda: None,                                          # not there yet
        lambda: write(b"abc", "wb", 1_000_000_000_000_000_001),
        lambda: write(b"de", "ab", -5),                        # grown, before 1970
        lambda: os.remove(path),
        lambda: os.mkdir(path),                                # a directory of that name
        lambda: (os.rmdir(path), os.symlink(str(tmp_path), path)),
    ]
    seen = set()
    for change in changes:
        change()
        fast = outcome(StatFileSeq, [path], spec, "D")
        assert fast == outcome(old_road, StatFileSeq, [path], spec, "D")
        assert fast == exact(py_stat_seq([path], spec, "D"))
        seen.add(repr(fast))
    assert len(seen) == len(changes) - 1  # only the two states without a file look alike


# ---- each existing file examined once -------------------------------------------------------

def count_stat_calls(setup, names, *, before_import=""):
    """Status calls of the C library during one StatFileSeq call after `setup`, in a fresh
    interpreter with the counting library preloaded (after the sanitizer runtime, which must
    come first)."""
    proc = run_python(f"""
        import ctypes, os
        exec({before_import!r})
        import kelmoor
        calls = ctypes.CDLL(None).stat_counter_calls
        calls.restype = ctypes.c_ulong
        names = {names!r}
        expected = [os.path.getmtime(n) if os.path.exists(n) else None for n in names]
        kelmoor.StatFileSeq(names, 8, None)  # warm: the filesystem encoding is read once
        exec({setup!r})
        before = calls()
        result = kelmoor.StatFileSeq(names, 8, None)
        after = calls()
        assert result == expected, result
        print(after - before)
    """, env=preload_env(STAT_COUNTER))
    return int(proc.stdout)


@pytest.mark.parametrize("folder", [None, "a folder with spaces"], ids=["build", "spaced"])
def test_counting_library_counts(tmp_path, folder):
    # The counter itself: os.stat of an existing and a missing file is one call each; preloaded
    # from the build's folder and from one whose path has spaces (a clone's may).
    library = STAT_COUNTER
    if folder:
        library = str(tmp_path / folder / os.path.basename(STAT_COUNTER))
        os.mkdir(os.path.dirname(library))
        shutil.copy(STAT_COUNTER, library)
    proc = run_python("""
        import ctypes, os
        calls = ctypes.CDLL(None).stat_counter_calls
        calls.restype = ctypes.c_ulong
        before = calls()
        os.stat("/")
        try:
            os.stat("/nonexistent")
        except OSError:
            pass
        print(calls() - before)
    """, env=preload_env(library))
    assert proc.stdout == "2\n"


WRAP = "kelmoor.stat = lambda path: os.stat(path)"
RESTORE = """
def restoring(path):
    kelmoor.stat = os.stat
    return os.stat(path)
kelmoor.stat = restoring
"""


@pytest.mark.parametrize("setup, per_file, extra", [
    ("", 1, 0),                                       # os.stat as set at import
    ("os.stat = lambda path: 1 / 0", 1, 0),           # os's own attribute does not matter
    (WRAP, 2, 0),                                     # a replacement: native stat, then it
    (f"{WRAP}; kelmoor.stat = os.stat", 1, 0),        # os.stat again
    (RESTORE, 1, 1),                                  # os.stat again from the second file on
], ids=["os.stat", "os.stat-replaced-in-os", "wrapper", "restored", "restored-during-call"])
def test_existing_files_examined_once(tmp_path, setup, per_file, extra):
    for i in range(4):
        (tmp_path / f"f{i}").write_bytes(b"")
    names = [str(tmp_path / f"f{i}") for i in range(4)] + [str(tmp_path / "missing")]
    # The missing name costs one call on every road and reaches no Python code.
    assert count_stat_calls(setup, names) == 4 * per_file + extra + 1


@pytest.mark.parametrize("before_import, per_file", [
    ("real = os.stat; os.stat = lambda path: real(path)", 2),  # kelmoor.stat: called
    ("import posix; os.stat = posix.stat", 1),
], ids=["wrapper", "posix.stat"])
def test_os_stat_replaced_before_import(tmp_path, before_import, per_file):
    # Only the interpreter's own stat is left uncalled, whatever os.stat was at import.
    names = []
    for i in range(3):
        (tmp_path / f"f{i}").write_bytes(b"")
        names.append(str(tmp_path / f"f{i}"))
    assert count_stat_calls("", names, before_import=before_import) == 3 * per_file
