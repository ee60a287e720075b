"""Python code that runs in the middle of a pathname call (a log write, the checksum callback)
and resets the module: the interrupted call finishes on the pathname data it started with,
and the module goes on with the fresh data."""

import ctypes
import io
import os

import pytest

from quenvar_support import SANITIZE


class ResettingLog(io.StringIO):
    """A log file whose first write of a line containing `trigger` resets the module."""

    def __init__(self, q, trigger):
        super().__init__()
        self.q, self.trigger, self.fired = q, trigger, False

    def write(self, text):
        written = super().write(text)
        if not self.fired and self.trigger in text:
            self.fired = True
            self.q.reset()
        return written


@pytest.fixture
def resetting_log(q, tmp_path, monkeypatch):
    """Makes the log file that resets on `trigger`; relative names resolve in tmp_path."""
    monkeypatch.chdir(tmp_path)

    def make(trigger):
        log = ResettingLog(q, trigger)
        q.set_dprintf_file(log, -1, 0)
        q.set_dprintf_mask(q.kLogFilenames | q.kLogInternalFailures)
        return log

    return make


def assert_fresh_after_reset(q, log, pathname, canonical):
    # The interrupted call's registration went to the old data; reset() also stopped the log.
    assert log.fired and q.get_dprintf_mask() == 0
    assert q.lookup_canonical_pathname(pathname) is None
    assert q.get_checksum_callback() is None
    assert q.get_canonical_pathname(pathname) == canonical


@pytest.mark.parametrize("function, pathname, trigger, found", [
    ("get_canonical_pathname", "rel.py", "In __posix_absname", True),
    ("get_canonical_pathname", "sub/rel.pyc", "parts[", True),
    ("get_canonical_pathname", "rel.py", "resolved ", True),
    ("lookup_canonical_pathname", "rel.py", "In __posix_absname", False),
    ("lookup_canonical_pathname", "rel.py", "resolved ", False),
    ("register_canonical_pathname", "rel.pyo", "parts[", True),
    ("register_canonical_pathname", "rel.py", "resolved ", True),
])
def test_log_write_resets_during_a_pathname_function(q, resetting_log, function, pathname, trigger, found):
    canonical = os.path.abspath(pathname[:-1] if pathname.endswith(("c", "o")) else pathname)
    log = resetting_log(trigger)
    assert getattr(q, function)(pathname) == (canonical if found else None)
    assert_fresh_after_reset(q, log, pathname, canonical)


def test_log_write_resets_on_a_duplicate_checksum(q, resetting_log, tmp_path):
    first, second = str(tmp_path / "first.py"), str(tmp_path / "second.py")
    assert q.register_canonical_pathname(first, "sum") == first
    log = resetting_log("Duplicate files for checksum")
    assert q.register_canonical_pathname(second, "sum") == second
    assert log.fired and q.lookup_canonical_pathname("/elsewhere.py", "sum") is None


@pytest.mark.parametrize("filename, trigger", [
    ("rel.pyc", "In __posix_absname"),   # the name to report
    ("rel.pyc", "resolved rel.py "),     # the canonical lookup's own absolute name
])
def test_log_write_resets_while_a_code_record_is_made(q, resetting_log, filename, trigger):
    log = resetting_log(trigger)
    record = q.CPerCodeObject.GetPerCodeObject(compile("x = 1", filename, "exec"))
    assert log.fired
    assert record.fPathnameToReport == os.path.abspath(filename)
    assert record.fCanonicalPathname == os.path.abspath("rel.py")


def resetting_checksum(q):
    def checksum(pathname):
        q.reset()
        return "sum-of-" + os.path.basename(pathname)
    return checksum


def test_checksum_callback_resets_while_a_code_record_is_made(q, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    q.set_checksum_callback(resetting_checksum(q))
    record = q.CPerCodeObject.GetPerCodeObject(compile("x = 1", "mod.pyc", "exec"))
    canonical = os.path.abspath("mod.py")
    assert record.fCanonicalPathname == canonical
    # Registered, with the callback's checksum, in the data that the reset put in place.
    assert q.get_checksum_callback() is None
    assert q.lookup_canonical_pathname("/elsewhere/x.py", "sum-of-mod.pyc") == canonical


def test_checksum_callback_resets_while_a_file_record_is_made(q, tmp_path):
    q.set_checksum_callback(resetting_checksum(q))
    path = str(tmp_path / "f.py")
    record = q.CPerFile.GetPerFile(path)
    assert record.fChecksum == "sum-of-f.py"
    assert q.get_checksum_callback() is None
    assert q.CPerFile.GetPerFile(path, create=False) is record
    q.set_checksum_callback(resetting_checksum(q))
    assert record.UpdateChecksum() is None and record.fChecksum == "sum-of-f.py"


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def native_heap_in_use():
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    return mallinfo2().uordblks


@pytest.mark.skipif(SANITIZE, reason="the sanitizer's allocator is not the C library's")
def test_records_destroyed_in_use_are_freed(q, tmp_path, monkeypatch):
    # Each pass leaves a record destroyed in the middle of a call, with a few table entries.
    monkeypatch.chdir(tmp_path)

    def passes(count):
        for n in range(count):
            q.set_dprintf_file(ResettingLog(q, "resolved "), -1, 0)
            q.set_dprintf_mask(q.kLogFilenames)
            assert q.get_canonical_pathname("n%d.py" % n) == str(tmp_path / ("n%d.py" % n))

    passes(1000)
    before = native_heap_in_use()
    passes(5000)
    assert native_heap_in_use() - before < 5000 * 100
