"""CPerFile: records, the registry by pathname and the index by checksum."""

import sys
import threading
import time

import pytest


@pytest.fixture
def sums(q):
    """A checksum callback answering from a dict (None for unknown pathnames)."""
    table = {}
    q.set_checksum_callback(lambda pathname: table.get(pathname))
    return table


# ---- registry ------------------------------------------------------------------------------

@pytest.mark.parametrize("create, made", [
    (True, True), (False, False), (None, False), (0, False), (1, True), ("", False), ("yes", True),
    ([], False), ([0], True),
])
def test_get_per_file_create(q, create, made):
    record = q.CPerFile.GetPerFile("/p/a.py", create)
    assert (record is not None) == made
    assert q.CPerFile.GetPerFile("/p/a.py", create=False) is record
    assert q.CPerFile.GetAllPerFiles() == ([record] if made else [])


def test_get_per_file_finds_the_same_record(q):
    first = q.CPerFile.GetPerFile("/p/a.py")
    assert q.CPerFile.GetPerFile(pathname="/p/a.py") is first
    assert q.CPerFile._fPerFilesDict == {"/p/a.py": first}
    assert type(first) is q.CPerFile
    assert first.fCanonicalPathname == "/p/a.py" and first.fBpSetByLineno == {}
    assert first.fKnownPerCodeObjects == set() and first.fChecksum is None


def test_registry_order(q):
    names = ["/p/%d.py" % i for i in (3, 1, 2)]
    records = [q.CPerFile.GetPerFile(n) for n in names]
    assert q.CPerFile.GetAllPerFiles() == records
    assert [r.fCanonicalPathname for r in q.CPerFile.GetAllPerFiles()] == names


def test_new_per_file_callback_only_for_new_records(q):
    seen = []
    q.CPerFile.SetNewPerFileCreatedCallback(seen.append)
    record = q.CPerFile.GetPerFile("/p/a.py")
    q.CPerFile.GetPerFile("/p/a.py")
    q.CPerFile("/p/b.py")  # made directly: not by the registry
    assert seen == [record]
    assert q.CPerFile._fNewPerFileCreatedCallback == seen.append


def test_failing_new_per_file_callback_keeps_the_record(q, log):
    def callback(record):
        raise KeyError("cb")

    q.CPerFile.SetNewPerFileCreatedCallback(callback)
    with pytest.raises(KeyError):
        q.CPerFile.GetPerFile("/p/a.py")
    assert list(q.CPerFile._fPerFilesDict) == ["/p/a.py"]
    assert "Exception in CPerFile_GetPerFile_direct()\n" in log()


def test_direct_creation_joins_the_index_not_the_registry(q, sums):
    sums["/p/a.py"] = "s1"
    record = q.CPerFile("/p/a.py")
    assert record.fChecksum == "s1"
    assert q.CPerFile.GetAllPerFiles() == []
    assert q.CPerFile.GetPerFileSetForChecksum("s1") == {record}


def test_members_are_read_only_and_unset_members_raise(q):
    record = q.CPerFile("/p/a.py")
    for name in ("fCanonicalPathname", "fBpSetByLineno", "fKnownPerCodeObjects", "fChecksum"):
        with pytest.raises(AttributeError):
            setattr(record, name, 1)
    bare = q.CPerFile.__new__(q.CPerFile)
    for name in ("fCanonicalPathname", "fBpSetByLineno", "fKnownPerCodeObjects", "fChecksum"):
        with pytest.raises(AttributeError):
            getattr(bare, name)
    with pytest.raises(AttributeError):
        bare.UpdateChecksum()


@pytest.mark.parametrize("args", [(), ("/a", "/b")])
def test_init_takes_one_positional(q, args):
    with pytest.raises(TypeError):
        q.CPerFile(*args)


def test_init_ignores_keywords(q):
    assert q.CPerFile("/p/a.py", extra=1).fCanonicalPathname == "/p/a.py"


def test_finaliser_releases_members(q):
    pathname = "".join(["/p/", "unique-name.py"])
    before = sys.getrefcount(pathname)
    record = q.CPerFile(pathname)
    assert sys.getrefcount(pathname) == before + 1
    del record
    assert sys.getrefcount(pathname) == before


# ---- checksum index ------------------------------------------------------------------------

def test_index_by_checksum(q, sums):
    sums.update({"/p/a.py": "same", "/p/b.py": "same", "/p/c.py": "other"})
    a, b, c = (q.CPerFile.GetPerFile(p) for p in ("/p/a.py", "/p/b.py", "/p/c.py"))
    live = q.CPerFile.GetPerFileSetForChecksum("same")
    assert live == {a, b} and live is q.CPerFile._fByChecksum["same"]
    assert q.CPerFile.GetPerFileSetForChecksum(checksum="other") == {c}
    missing = q.CPerFile.GetPerFileSetForChecksum("none")
    assert missing == set() and "none" not in q.CPerFile._fByChecksum
    assert q.CPerFile.GetPerFileSetForChecksum("none") is not missing


def test_update_checksum_moves_the_record(q, sums):
    sums.update({"/p/a.py": "same", "/p/b.py": "same"})
    a, b = q.CPerFile.GetPerFile("/p/a.py"), q.CPerFile.GetPerFile("/p/b.py")
    sums["/p/a.py"] = "new"
    assert a.UpdateChecksum() is None
    assert a.fChecksum == "new"
    assert q.CPerFile._fByChecksum == {"same": {b}, "new": {a}}
    sums["/p/b.py"] = "new"
    b.UpdateChecksum()
    assert q.CPerFile._fByChecksum == {"new": {a, b}}


def test_update_checksum_unchanged_changes_nothing(q, sums):
    sums["/p/a.py"] = "s"
    a = q.CPerFile.GetPerFile("/p/a.py")
    live = q.CPerFile._fByChecksum["s"]
    a.UpdateChecksum()
    assert q.CPerFile._fByChecksum == {"s": {a}} and q.CPerFile._fByChecksum["s"] is live


def test_update_checksum_with_failing_callback(q, sums, log):
    sums["/p/a.py"] = "s"
    a = q.CPerFile.GetPerFile("/p/a.py")

    def failing(pathname):
        raise OSError("unreadable")

    q.set_checksum_callback(failing)
    a.UpdateChecksum()
    assert a.fChecksum is None and q.CPerFile._fByChecksum == {}
    assert "Failure in get_checksum_for_pathname()\n" in log()


def test_failing_checksum_callback_does_not_fail_a_record(q, log):
    q.set_checksum_callback(lambda p: 1 / 0)
    record = q.CPerFile.GetPerFile("/p/a.py")
    assert record.fChecksum is None and q.CPerFile._fByChecksum == {}


def test_init_again_leaves_the_old_checksum(q, sums):
    sums.update({"/p/a.py": "s1", "/p/b.py": "s2"})
    record = q.CPerFile("/p/a.py")
    record.__init__("/p/b.py")
    assert record.fCanonicalPathname == "/p/b.py" and record.fChecksum == "s2"
    assert q.CPerFile._fByChecksum == {"s2": {record}}


def test_non_str_checksums_are_indexed_as_they_come(q):
    q.set_checksum_callback(lambda p: 7)
    record = q.CPerFile("/p/a.py")
    assert q.CPerFile.GetPerFileSetForChecksum(7) == {record}


def test_unhashable_checksum(q, log, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    checksum = ["un", "hashable"]
    q.set_checksum_callback(lambda p: checksum)
    with pytest.raises(TypeError, match="unhashable"):
        q.CPerFile("/p/a.py")
    assert unraisable == []
    assert "Exception in CPerFile.__init__\n" in log() and q.CPerFile._fByChecksum == {}
    # A record made with it is in no set: a usable checksum later moves it into the index.
    record = q.CPerFile.__new__(q.CPerFile)
    with pytest.raises(TypeError):
        record.__init__("/p/b.py")
    assert record.fChecksum is checksum
    q.set_checksum_callback(lambda p: "usable")
    record.UpdateChecksum()
    assert q.CPerFile._fByChecksum == {"usable": {record}} and unraisable == []


def test_creation_race_leaves_one_record(q):
    pathname = "/p/raced.py"
    created = []
    q.CPerFile.SetNewPerFileCreatedCallback(created.append)
    start = threading.Barrier(2)

    def slow_checksum(p):
        time.sleep(0.05)  # lets the other thread in
        return "race-sum"

    q.set_checksum_callback(slow_checksum)
    results = []

    def worker():
        start.wait()
        results.append(q.CPerFile.GetPerFile(pathname))

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 2 and results[0] is results[1]
    assert q.CPerFile._fPerFilesDict == {pathname: results[0]}
    assert q.CPerFile._fByChecksum == {"race-sum": {results[0]}}
    assert created == [results[0]]


# ---- subclasses ----------------------------------------------------------------------------

def test_subclass_instances(q, sums):
    sums["/p/s.py"] = "sub"

    class Sub(q.CPerFile):
        def __init__(self, pathname):
            super().__init__(pathname)
            self.extra = 1

    record = Sub("/p/s.py")
    assert record.fCanonicalPathname == "/p/s.py" and record.fChecksum == "sub" and record.extra == 1
    assert q.CPerFile._fByChecksum == {"sub": {record}}
    # Class methods called through the subclass use the module's registry.
    made = Sub.GetPerFile("/p/t.py")
    assert type(made) is q.CPerFile and q.CPerFile.GetPerFile("/p/t.py") is made
    assert Sub.GetAllPerFiles() == [made]


def test_subclass_callback_is_its_own(q):
    class Sub(q.CPerFile):
        pass

    seen = []
    Sub.SetNewPerFileCreatedCallback(seen.append)
    assert Sub._fNewPerFileCreatedCallback == seen.append
    assert q.CPerFile._fNewPerFileCreatedCallback is None
    q.CPerFile.GetPerFile("/p/a.py")
    assert seen == []


def test_subclass_with_its_own_index_sees_it(q, sums):
    sums["/p/a.py"] = "s"
    record = q.CPerFile.GetPerFile("/p/a.py")

    class Sub(q.CPerFile):
        _fByChecksum = {"s": "own"}

    assert Sub.GetPerFileSetForChecksum("s") == "own"
    assert q.CPerFile.GetPerFileSetForChecksum("s") == {record}


# ---- failures ------------------------------------------------------------------------------

def test_set_callback_needs_an_argument(q, log):
    with pytest.raises(TypeError, match="^argument is missing$"):
        q.CPerFile.SetNewPerFileCreatedCallback()
    assert log().startswith("Exception in CPerFile_SetNewPerFileCreatedCallback()\n")


@pytest.mark.parametrize("call, attribute, value, exc, line", [
    (lambda c: c.GetPerFile(), None, None, TypeError, "Exception in CPerFile_GetPerFile()\n"),
    (lambda c: c.GetPerFile("/p/x.py"), "_fPerFilesDict", None, AttributeError,
     "Exception in CPerFile_GetPerFile_direct()\n"),
    (lambda c: c.GetPerFile("/p/x.py"), "_fPerFilesDict", [], TypeError,
     "Exception in CPerFile_GetPerFile_direct()\n"),
    (lambda c: c.GetAllPerFiles(), "_fPerFilesDict", [], SystemError,
     "Exception in CPerFile_GetAllPerFiles()\n"),
    (lambda c: c.GetAllPerFiles(1), None, None, TypeError, "Exception in CPerFile_GetAllPerFiles()\n"),
    (lambda c: c.GetPerFileSetForChecksum("s"), "_fByChecksum", None, AttributeError,
     "Exception in CPerFile_GetPerFileForChecksum()\n"),
    (lambda c: c.GetPerFileSetForChecksum(), None, None, TypeError,
     "Exception in CPerFile_GetPerFileForChecksum()\n"),
    (lambda c: c("/p/x.py"), "_fByChecksum", None, AttributeError, "Exception in CPerFile.__init__\n"),
    (lambda c: c("/p/x.py").UpdateChecksum(1), None, None, TypeError, "Exception in CPerFile.UpdateChecksum\n"),
    (lambda c: c.GetPerFile("/p/x.py", create=type("Bad", (), {"__bool__": lambda s: 1 / 0})()), None, None,
     ZeroDivisionError, "Exception in CPerFile_GetPerFile_direct()\n"),
], ids=["get-no-args", "no-registry", "registry-not-a-mapping", "values-of-a-list", "all-extra-arg",
        "no-index", "checksum-missing", "init-without-index", "update-extra-arg", "bad-create"])
def test_failure_lines(q, log, call, attribute, value, exc, line):
    saved = q.CPerFile.__dict__.get(attribute) if attribute else None
    if attribute:
        if value is None:
            delattr(q.CPerFile, attribute)
        else:
            setattr(q.CPerFile, attribute, value)
    try:
        if attribute == "_fByChecksum":
            q.set_checksum_callback(lambda p: "s")
        with pytest.raises(exc):
            call(q.CPerFile)
        assert line in log()
        assert "EXCEPTION IN DEBUG TRACER:\n" in log()
    finally:
        if attribute:
            setattr(q.CPerFile, attribute, saved)


# ---- references ----------------------------------------------------------------------------

def test_lookups_keep_no_references(q, sums):
    sums["/p/a.py"] = "s"
    record = q.CPerFile.GetPerFile("/p/a.py")
    before = sys.getrefcount(record)
    for _ in range(1000):
        q.CPerFile.GetPerFile("/p/a.py")
        q.CPerFile.GetPerFileSetForChecksum("s")
        q.CPerFile.GetAllPerFiles()
        record.UpdateChecksum()
    assert sys.getrefcount(record) == before


def test_records_do_not_leak(q, sums):
    from quenvar_support import growth_per_call

    def cycle():
        sums["/p/a.py"] = "s"
        record = q.CPerFile.GetPerFile("/p/a.py")
        sums["/p/a.py"] = "t"
        record.UpdateChecksum()
        q.CPerFile("/p/b.py")
        q.reset()
        q.set_checksum_callback(lambda pathname: sums.get(pathname))

    assert growth_per_call(cycle) < 2
