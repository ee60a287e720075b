"""CPerCodeObject: records of code objects, their pathnames, the code-extra slot and the
weak-reference registry."""

import ctypes
import gc
import hashlib
import os
import sys
import threading
import time

import pytest

HEAD = object.__basicsize__


def needs_frame_update(record):
    return ctypes.c_int.from_address(id(record) + HEAD + 56).value


def frame_with_globals(q, filename, globals_):
    """Code compiled under `filename`, and a frame of it running with `globals_`."""
    code = compile("frame = sys._getframe()", filename, "exec")
    namespace = dict(globals_, sys=sys)
    exec(code, namespace)
    return code, namespace["frame"]


# ---- finding and making --------------------------------------------------------------------

def test_get_per_code_object(q, tmp_path):
    path = str(tmp_path / "m.py")
    code = compile("x = 1", path, "exec")
    assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is None
    record = q.CPerCodeObject.GetPerCodeObject(code)
    assert q.CPerCodeObject.GetPerCodeObject(code) is record
    assert q.CPerCodeObject.GetPerCodeObject(code_object=code, create=False) is record
    assert type(record) is q.CPerCodeObject
    assert (record.fPathnameToReport, record.fCanonicalPathname, record.fIsInternal) == (path, path, False)
    assert record.fEnabledBpLinenos is None
    assert record.fSteppingEventsNeededCount == 0 and record.fReturnEventsNeededCount == 0
    assert needs_frame_update(record) == 1
    assert record.fCodeObjectWeakRef() is code
    assert q.CPerCodeObject._fPerCodeObjectDict == {record.fCodeObjectWeakRef: record}
    per_file = q.CPerFile.GetPerFile(path, create=False)
    assert per_file is not None and per_file.fKnownPerCodeObjects == {record}


@pytest.mark.parametrize("obj", [42, None, "code", lambda: 1])
def test_not_a_code_object(q, log, obj):
    with pytest.raises(TypeError, match="^code_object must be a PyCodeObject$"):
        q.CPerCodeObject.GetPerCodeObject(obj)
    assert "Exception in CPerCodeObject_GetPerCodeObject_direct()\n" in log()
    with pytest.raises(TypeError, match="^code_object must be a PyCodeObject$"):
        q.CPerCodeObject(obj, None)
    assert "Exception in CPerCodeObject.__init__\n" in log()


@pytest.mark.parametrize("call", [
    lambda c: c.GetPerCodeObject(),
    lambda c: c.GetPerCodeObject(compile("1", "<s>", "eval"), True, None, 4),
    lambda c: c.GetPerCodeObject(compile("1", "<s>", "eval"), frame=None, other=1),
])
def test_get_per_code_object_arguments(q, log, call):
    with pytest.raises(TypeError):
        call(q.CPerCodeObject)
    assert log().startswith("Exception in CPerCodeObject_GetPerCodeObject()\n")


@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3)])
def test_init_takes_two_positionals(q, args):
    with pytest.raises(TypeError):
        q.CPerCodeObject(*args)


def test_members(q):
    record = q.CPerCodeObject.GetPerCodeObject(compile("1", "<string>", "eval"))
    for name in ("fCodeObjectWeakRef", "fCanonicalPathname", "fPathnameToReport", "fIsInternal"):
        with pytest.raises(AttributeError):
            setattr(record, name, 1)
    record.fEnabledBpLinenos = {10}
    record.fSteppingEventsNeededCount = 3
    record.fReturnEventsNeededCount = -1
    assert (record.fEnabledBpLinenos, record.fSteppingEventsNeededCount, record.fReturnEventsNeededCount) == (
        {10}, 3, -1)
    del record.fEnabledBpLinenos
    with pytest.raises(AttributeError):
        record.fEnabledBpLinenos
    assert not hasattr(record, "fNeedsFrameUpdate")
    bare = q.CPerCodeObject.__new__(q.CPerCodeObject)
    with pytest.raises(AttributeError):
        bare.fCanonicalPathname


# ---- pathnames by kind ---------------------------------------------------------------------

def test_pseudo_name(q):
    record = q.CPerCodeObject.GetPerCodeObject(compile("x = 1", "<string>", "exec"))
    assert (record.fCanonicalPathname, record.fPathnameToReport, record.fIsInternal) == (None, "<string>", False)
    assert q.CPerFile.GetAllPerFiles() == []


def test_shell_name(q):
    name = "x-zorvide-python-shell://7"
    record = q.CPerCodeObject.GetPerCodeObject(compile("x = 1", name, "exec"))
    assert record.fCanonicalPathname == name and record.fPathnameToReport == name
    assert [r.fCanonicalPathname for r in q.CPerFile.GetAllPerFiles()] == [name]


def test_relative_name(q, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    q.set_checksum_callback(lambda p: "sum-of-" + p)
    record = q.CPerCodeObject.GetPerCodeObject(compile("x = 1", "pkg/mod.pyc", "exec"))
    assert record.fPathnameToReport == os.path.abspath("pkg/mod.pyc")
    assert record.fCanonicalPathname == os.path.abspath("pkg/mod.py")
    # Registered with the checksum the callback gave for the working name.
    assert q.lookup_canonical_pathname("/elsewhere/x.py", "sum-of-pkg/mod.pyc") == os.path.abspath("pkg/mod.py")


def test_hard_link_shares_the_canonical_pathname(q, tmp_path):
    real = tmp_path / "real.py"
    real.write_text("x = 1\n")
    os.link(real, tmp_path / "link.py")
    codes = [compile("x = 1", str(real), "exec"), compile("y = 1", str(tmp_path / "link.py"), "exec")]
    first, second = (q.CPerCodeObject.GetPerCodeObject(c) for c in codes)
    assert second.fCanonicalPathname == str(real) and second.fPathnameToReport == str(tmp_path / "link.py")
    assert q.CPerFile.GetPerFile(str(real)).fKnownPerCodeObjects == {first, second}


def test_frozen_made_without_frame_then_updated(q, tmp_path):
    path = str(tmp_path / "frozen_real.py")
    code, frame = frame_with_globals(q, "<frozen thing>", {"__file__": path})
    record = q.CPerCodeObject.GetPerCodeObject(code)
    assert record.fPathnameToReport == record.fCanonicalPathname == "<frozen thing>"
    assert needs_frame_update(record) == 1
    old_file = q.CPerFile.GetPerFile("<frozen thing>", create=False)
    assert old_file.fKnownPerCodeObjects == {record}

    assert q.CPerCodeObject.GetPerCodeObject(code, frame=frame) is record
    assert record.fPathnameToReport == path and record.fCanonicalPathname == path
    assert old_file.fKnownPerCodeObjects == set()
    assert q.CPerFile.GetPerFile(path, create=False).fKnownPerCodeObjects == {record}
    assert needs_frame_update(record) == 1  # updated again at every later lookup with a frame


@pytest.mark.parametrize("globals_, expected", [
    ({}, "<frozen thing>"), ({"__file__": None}, "<frozen thing>"), ({"__file__": "/x/real.py"}, "/x/real.py"),
])
def test_frozen_made_with_frame(q, globals_, expected):
    code, frame = frame_with_globals(q, "<frozen thing>", globals_)
    record = q.CPerCodeObject(code, frame)
    assert record.fPathnameToReport == expected and record.fCanonicalPathname == expected
    assert needs_frame_update(record) == 0


def test_frozen_module_code_takes_file_from_frame(q):
    import codecs
    code = codecs.getencoder.__code__
    if not code.co_filename.startswith("<frozen"):
        pytest.skip("stdlib not frozen in this build")
    frames = []

    def profiler(frame, event, arg):
        if event == "call" and frame.f_code is code:
            frames.append(frame)

    sys.setprofile(profiler)
    codecs.getencoder("utf-8")
    sys.setprofile(None)
    record = q.CPerCodeObject.GetPerCodeObject(code, frame=frames[0])
    assert record.fPathnameToReport == codecs.__file__ == record.fCanonicalPathname


def test_new_record_callback(q):
    seen = []
    traced = []

    def callback(record):
        seen.append(record)

    def tracer(frame, event, arg):
        traced.append(frame.f_code.co_name)
        return tracer

    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(callback)
    code = compile("x = 1", "<string>", "exec")
    sys.settrace(tracer)
    try:
        record = q.CPerCodeObject.GetPerCodeObject(code)
    finally:
        sys.settrace(None)
    assert seen == [record]
    assert "callback" not in traced  # run with the thread's tracing suspended
    q.CPerCodeObject.GetPerCodeObject(code)
    assert seen == [record]
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback()
    assert q.CPerCodeObject._fNewPerCodeObjectCreatedCallback is None


def test_failing_new_record_callback(q, tmp_path, log):
    def callback(record):
        raise KeyError("cb")

    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(callback=callback)
    path = str(tmp_path / "m.py")
    code = compile("x = 1", path, "exec")
    with pytest.raises(KeyError):
        q.CPerCodeObject.GetPerCodeObject(code)
    (record,) = q.CPerCodeObject._fPerCodeObjectDict.values()
    assert q.CPerFile.GetPerFile(path).fKnownPerCodeObjects == {record}
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(None)
    assert q.CPerCodeObject.GetPerCodeObject(code) is record  # already in the extra slot
    text = log()
    for line in ("Exception in CallNewObjectCallback_direct\n",
                 "Exception in CPerCodeObject_RegisterPerCodeObject_direct()\n",
                 "Exception in CPerCodeObject.__init__\n",
                 "Exception in CPerCodeObject_GetPerCodeObject_direct()\n"):
        assert line in text


def test_subclass_records(q):
    class Sub(q.CPerCodeObject):
        pass

    code = compile("x = 1", "<string>", "exec")
    record = Sub(code, None)
    assert type(record) is Sub and record.fPathnameToReport == "<string>"
    assert q.CPerCodeObject.GetPerCodeObject(code) is record
    Sub.SetNewPerCodeObjectCreatedCallback(print)
    assert Sub._fNewPerCodeObjectCreatedCallback is print
    assert q.CPerCodeObject._fNewPerCodeObjectCreatedCallback is None


def test_second_record_for_a_code_object_replaces_the_first(q, tmp_path):
    path = str(tmp_path / "m.py")
    code = compile("x = 1", path, "exec")
    first = q.CPerCodeObject.GetPerCodeObject(code)
    before = sys.getrefcount(first)
    second = q.CPerCodeObject(code, None)
    assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is second
    # The slot's reference to the first record went with the slot's free function, which
    # also took it out of its file and the dictionary.
    assert sys.getrefcount(first) < before
    assert q.CPerFile.GetPerFile(path).fKnownPerCodeObjects == {second}
    first.__init__(code, None)  # again on the record that holds the slot: nothing is freed
    assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is first


# ---- lifetimes -----------------------------------------------------------------------------

def test_records_die_with_their_code(q, tmp_path):
    path = str(tmp_path / "dies.py")
    code = compile("def f():\n    return 1\n", path, "exec")
    inner = next(c for c in code.co_consts if hasattr(c, "co_code"))
    records = [q.CPerCodeObject.GetPerCodeObject(c) for c in (code, inner)]
    per_file = q.CPerFile.GetPerFile(path)
    assert per_file.fKnownPerCodeObjects == set(records)
    report = records[0].fPathnameToReport
    before = sys.getrefcount(report)
    del records, inner, code
    gc.collect()
    assert q.CPerCodeObject._fPerCodeObjectDict == {}
    assert per_file.fKnownPerCodeObjects == set()
    assert sys.getrefcount(report) < before  # the records themselves were freed


def test_exec_of_recorded_code_with_bad_globals(q):
    code = compile("x = 1", "<string>", "exec")
    q.CPerCodeObject.GetPerCodeObject(code)
    with pytest.raises(TypeError):
        exec(code, 42)
    namespace = {}
    exec(code, namespace)
    assert namespace["x"] == 1


def test_code_dies_after_reset(q, tmp_path):
    path = str(tmp_path / "m.py")
    code = compile("x = 1", path, "exec")
    record = q.CPerCodeObject.GetPerCodeObject(code)
    q.reset()
    assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is record
    del record, code
    gc.collect()
    # Dying code does not refill the reset registries.
    assert q.CPerFile.GetAllPerFiles() == [] and q.CPerCodeObject._fPerCodeObjectDict == {}


def test_code_dies_while_an_exception_is_pending(q):
    def raiser():
        code = compile("x = 1", "/no/such/pending.py", "exec")
        q.CPerCodeObject.GetPerCodeObject(code)
        raise ValueError("kept")

    with pytest.raises(ValueError, match="^kept$"):
        raiser()
    gc.collect()
    assert q.CPerCodeObject._fPerCodeObjectDict == {}


def test_code_dies_with_a_missing_registry(q, log):
    code = compile("x = 1", "<string>", "exec")
    q.CPerCodeObject.GetPerCodeObject(code)
    del q.CPerCodeObject._fPerCodeObjectDict
    del code
    gc.collect()
    assert q.CPerCodeObject._fPerCodeObjectDict == {}


# The weak-reference callback's failure goes to the interpreter's unraisable-error report.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_dead_code_failure_is_cleared(q, log):
    code = compile("x = 1", "/no/such/broken.py", "exec")
    q.CPerCodeObject.GetPerCodeObject(code)
    saved = q.CPerFile._fPerFilesDict
    q.CPerFile._fPerFilesDict = None  # the file lookup fails while the code dies
    try:
        del code
        gc.collect()
    finally:
        q.CPerFile._fPerFilesDict = saved
    assert "Clearing exception in FreeCodeObjectExtra()\n" in log()
    assert sys.exc_info() == (None, None, None)


# ---- equal code objects ----------------------------------------------------------------------

SAME = "def helper(x):\n    y = x + 1\n    return y\n"


@pytest.fixture(params=["slot", "dictionary"])
def road(q, request):
    """Records found through the code-extra slot, or, with the index withdrawn, through the
    weak-reference dictionary."""
    from quenvar_support import read_state, write_state_i32
    index = read_state(q)["code_extra_index"]
    if request.param == "dictionary":
        write_state_i32(q, "code_extra_index", -1)
    yield request.param
    write_state_i32(q, "code_extra_index", index)


def equal_codes(tmp_path):
    """One source compiled for two files, and again for the first (a fresh copy)."""
    paths = {name: str(tmp_path / pkg / "same.py") for name, pkg in (("a", "pkg_a"), ("b", "pkg_b"), ("copy", "pkg_a"))}
    codes = {name: compile(SAME, path, "exec") for name, path in paths.items()}
    assert codes["a"] == codes["b"] == codes["copy"]  # equality does not look at co_filename
    return codes, paths


def dictionary_is_consistent(q):
    # Every entry is keyed by its own record's weak reference, the one that removes it.
    return all(key is record.fCodeObjectWeakRef for key, record in q.CPerCodeObject._fPerCodeObjectDict.items())


@pytest.mark.parametrize("first", ["a", "b", "copy"])
def test_equal_code_objects_have_records_of_their_own(q, road, tmp_path, first):
    from quenvar_support import slot_record
    codes, paths = equal_codes(tmp_path)
    made = {first: q.CPerCodeObject.GetPerCodeObject(codes[first])}
    for name, code in codes.items():
        assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is made.get(name), name
    for name, code in codes.items():
        made.setdefault(name, q.CPerCodeObject.GetPerCodeObject(code))
    assert len({id(record) for record in made.values()}) == 3
    for name, code in codes.items():
        record = made[name]
        assert record.fCodeObjectWeakRef() is code
        assert record.fCanonicalPathname == paths[name]
        if road == "slot":
            assert slot_record(q, code) is record
            assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is record
        else:
            # The dictionary holds one of equal keys: the first record made keeps it.
            expected = record if name == first else None
            assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is expected
    assert q.CPerFile.GetPerFile(paths["a"]).fKnownPerCodeObjects == {made["a"], made["copy"]}
    assert q.CPerFile.GetPerFile(paths["b"]).fKnownPerCodeObjects == {made["b"]}
    assert dictionary_is_consistent(q)


@pytest.mark.parametrize("order", [("a", "b", "copy"), ("copy", "b", "a"), ("b", "a", "copy")])
def test_equal_code_objects_die_one_by_one(q, road, tmp_path, order):
    codes, paths = equal_codes(tmp_path)
    records = {name: q.CPerCodeObject.GetPerCodeObject(code) for name, code in codes.items()}
    files = {name: q.CPerFile.GetPerFile(path) for name, path in paths.items()}
    del records

    def found_again(name):
        record = q.CPerCodeObject.GetPerCodeObject(codes[name])
        return record.fCodeObjectWeakRef() is codes[name] and record in files[name].fKnownPerCodeObjects

    for name in order:
        del codes[name]
        gc.collect()
        assert dictionary_is_consistent(q)
        assert all(found_again(survivor) for survivor in codes)
    assert q.CPerCodeObject._fPerCodeObjectDict == {}
    assert all(per_file.fKnownPerCodeObjects == set() for per_file in files.values())


def test_record_found_again_on_each_road(q, road):
    code = compile("x = 1", "<string>", "exec")
    record = q.CPerCodeObject.GetPerCodeObject(code)
    assert q.CPerCodeObject.GetPerCodeObject(code) is record
    assert q.CPerCodeObject._fPerCodeObjectDict == {record.fCodeObjectWeakRef: record}
    del record, code
    gc.collect()
    assert q.CPerCodeObject._fPerCodeObjectDict == {}


# ---- threads making one record -------------------------------------------------------------

@pytest.mark.parametrize("entry", ["GetPerCodeObject", "Callback"])
def test_threads_making_one_record_share_it(q, tmp_path, entry):
    path = tmp_path / "raced.py"
    path.write_text("x = 1\n")
    code = compile(path.read_text(), str(path), "exec")

    def checksum(pathname):
        time.sleep(0.005)  # Python code during the making: the other threads run meanwhile
        return hashlib.sha1(open(pathname, "rb").read()).hexdigest()

    told = []

    def record_made(record):
        # Only the first record told carries the breakpoint: an event answered from any other
        # record skips the second callback.
        record.fEnabledBpLinenos = set() if told else {1}
        told.append(record)

    q.set_checksum_callback(checksum)
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(record_made)
    second = []
    callback = q.CInitialCallback(sys.monitoring.events.LINE, lambda *args: second.append(args), 1)
    count = 8
    barrier = threading.Barrier(count)
    got = [None] * count

    def run(i):
        barrier.wait()
        if entry == "GetPerCodeObject":
            got[i] = q.CPerCodeObject.GetPerCodeObject(code)
        else:
            callback.Callback(code, 1)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = q.CPerCodeObject.GetPerCodeObject(code, create=False)
    assert told == [stored]
    if entry == "GetPerCodeObject":
        assert all(record is stored for record in got)
    else:
        assert len(second) == count
    assert q.CPerFile.GetPerFile(str(path)).fKnownPerCodeObjects == {stored}
    assert list(q.CPerCodeObject._fPerCodeObjectDict.values()) == [stored]


def test_lookups_keep_no_references(q):
    code = compile("frame = sys._getframe()", "/no/such/refs.py", "exec")
    namespace = {"sys": sys}
    exec(code, namespace)
    frame = namespace["frame"]
    record = q.CPerCodeObject.GetPerCodeObject(code)
    counts = sys.getrefcount(record), sys.getrefcount(code), sys.getrefcount(frame)
    for _ in range(1000):
        q.CPerCodeObject.GetPerCodeObject(code)
        q.CPerCodeObject.GetPerCodeObject(code, frame=frame)
    assert (sys.getrefcount(record), sys.getrefcount(code), sys.getrefcount(frame)) == counts


def test_records_do_not_leak(q):
    from quenvar_support import growth_per_call

    def cycle():
        code = compile("x = 1", "/no/such/leak.py", "exec")
        q.CPerCodeObject.GetPerCodeObject(code)
        pseudo = compile("x = 1", "<string>", "exec")
        q.CPerCodeObject.GetPerCodeObject(pseudo)

    assert growth_per_call(cycle, warm=500, short=500, long=2500) < 2
    assert q.CPerCodeObject._fPerCodeObjectDict == {}
