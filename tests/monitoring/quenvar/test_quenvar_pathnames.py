"""Canonical pathnames as the module's records meet them: a deleted file's identity handed to a
new file, links of a live file, names that the file system decoded from bytes that are not
UTF-8, and names that no file can have."""

import os
import sys

import pytest

from quenvar_support import run_scenario, slot_record, stat_counter_preload

LINE = sys.monitoring.events.LINE


def take_inode_of(folder, identity, stem):
    """A new file stem0.py, stem1.py, ... until one gets the (device, inode) of a deleted file
    (ext4 and tmpfs hand a freed inode to the next new file); None when none does."""
    for i in range(200):
        path = os.path.join(folder, "%s%d.py" % (stem, i))
        with open(path, "w") as f:
            f.write("c = 3\nd = 4\n")
        st = os.stat(path)
        if (st.st_dev, st.st_ino) == identity:
            return path
    return None


# ---- a deleted file's identity --------------------------------------------------------------

def test_new_file_with_a_deleted_files_inode_is_its_own_file(q, tmp_path):
    x = str(tmp_path / "x.py")
    with open(x, "w") as f:
        f.write("a = 1\n")
    st = os.stat(x)
    assert q.get_canonical_pathname(x) == x
    x_code = compile("a = 1\n", x, "exec")
    x_record = q.CPerCodeObject(x_code, sys._getframe())
    os.unlink(x)
    y = take_inode_of(str(tmp_path), (st.st_dev, st.st_ino), "y")
    if y is None:
        pytest.skip("the file system gave the deleted file's inode to no new file")
    assert q.lookup_canonical_pathname(y) is None
    assert q.get_canonical_pathname(y) == y
    y_code = compile("c = 3\n", y, "exec")
    y_record = q.CPerCodeObject(y_code, sys._getframe())
    assert y_record.fCanonicalPathname == y
    assert q.CPerFile.GetPerFile(y).fKnownPerCodeObjects == {y_record}
    assert q.CPerFile.GetPerFile(x).fKnownPerCodeObjects == {x_record}
    assert q.get_canonical_pathname(x) == x


@pytest.mark.parametrize("link", [os.link, os.symlink], ids=["hard", "symbolic"])
def test_links_of_a_live_file_get_its_first_name(q, tmp_path, link):
    real = str(tmp_path / "real.py")
    with open(real, "w") as f:
        f.write("r = 1\n")
    assert q.get_canonical_pathname(real) == real
    other = str(tmp_path / "other.py")
    link(real, other)
    assert q.lookup_canonical_pathname(other) == real
    assert q.get_canonical_pathname(other) == real
    assert q.CPerCodeObject(compile("r = 1\n", other, "exec"), sys._getframe()).fCanonicalPathname == real


def test_status_queried_again_only_where_a_new_name_meets_a_known_file(tmp_path):
    # The C library's status calls of each question, counted by a preloaded library.
    proc = run_scenario("""
        import ctypes, os
        import quenvar
        calls = ctypes.CDLL(None).stat_counter_calls
        calls.restype = ctypes.c_ulong
        folder = %r
        names = {n: os.path.join(folder, n) for n in ("real.py", "other.py", "gone.py")}
        for path in names.values():
            open(path, "w").close()
        os.link(names["real.py"], os.path.join(folder, "hard.py"))
        os.symlink(names["real.py"], os.path.join(folder, "sym.py"))

        def cost(name):
            before = calls()
            quenvar.get_canonical_pathname(os.path.join(folder, name))
            return calls() - before

        counts = [cost(n) for n in ("real.py", "other.py", "hard.py", "sym.py", "real.py", "hard.py")]
        st = os.stat(names["gone.py"])
        quenvar.get_canonical_pathname(names["gone.py"])
        os.unlink(names["gone.py"])
        for i in range(200):
            new = "new%%d.py" %% i
            open(os.path.join(folder, new), "w").close()
            if os.stat(os.path.join(folder, new)).st_ino == st.st_ino:
                counts.append(cost(new))
                break
        print(counts)
    """ % str(tmp_path), env={"LD_PRELOAD": stat_counter_preload()})
    counts = eval(proc.stdout)
    # A new file: its own status once. A link of a known file: the stored name's status too,
    # asked afresh. Answers already given: nothing.
    assert counts[:6] == [1, 1, 2, 2, 0, 0]
    if len(counts) > 6:  # the lookup and the registration each find the stored name gone
        assert counts[6] == 3


# ---- names that the file system decoded from bytes ------------------------------------------

def test_name_without_utf8_text_gets_its_records(q, tmp_path, monkeypatch):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.py"
    with open(raw, "wb") as f:
        f.write(b"x = 1\n")
    name = os.fsdecode(raw)  # a lone surrogate stands for the byte 0xe9
    assert q.GetPathnameKind(name) == q.kRegularPathname
    assert q.get_canonical_pathname(name) == name
    code = compile("x = 1\n", name, "exec")
    record = q.CPerCodeObject(code, sys._getframe())
    assert (record.fPathnameToReport, record.fCanonicalPathname) == (name, name)
    assert q.CPerFile.GetPerFile(name).fKnownPerCodeObjects == {record}
    monkeypatch.chdir(tmp_path)
    relative = q.CPerCodeObject(compile("x = 1\n", "caf\udce9.pyc", "exec"), sys._getframe())
    assert (relative.fPathnameToReport, relative.fCanonicalPathname) == (name + "c", name)


# ---- names that no file can have ------------------------------------------------------------

NAMELESS = [("/no/such/a\0b.py", ValueError), ("/no/such/\ud800.py", UnicodeEncodeError)]


@pytest.mark.parametrize("filename, error", NAMELESS, ids=["embedded-nul", "unencodable"])
def test_name_no_file_can_have_fails_once(q, log, filename, error):
    code = compile("x = 1\n", "/no/such/x.py", "exec").replace(co_filename=filename)
    made = []
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(made.append)
    with pytest.raises(error):
        q.CPerCodeObject.GetPerCodeObject(code)
    assert "Exception in CPerCodeObject.__init__\n" in log()
    record = q.CPerCodeObject.GetPerCodeObject(code, create=False)
    assert made == [record] and slot_record(q, code) is record
    assert (record.fPathnameToReport, record.fCanonicalPathname, record.fIsInternal) == (filename, None, False)
    assert q.CPerCodeObject.GetPerCodeObject(code, frame=sys._getframe()) is record
    assert q.IsInternalFrame(sys._getframe()) is False


@pytest.mark.parametrize("filename, error", NAMELESS, ids=["embedded-nul", "unencodable"])
def test_events_of_a_name_no_file_can_have_are_answered_after_one_failure(q, trisk, filename, error):
    code = compile("x = 1\n", "/no/such/x.py", "exec").replace(co_filename=filename)
    made = []

    def code_object_made(record):  # as the debugger's side does
        made.append(record)
        record.fEnabledBpLinenos = set()

    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(code_object_made)
    second = []
    cb = q.CInitialCallback(LINE, lambda *args: second.append(args), 1)
    assert [cb.Callback(code, 1) for _ in range(1000)] == [None] * 1000
    assert len(trisk.calls) == 1 and trisk.calls[0][1][0] is error
    assert len(made) == 1 and second == []
