"""Canonical pathnames as the module's records meet them: a deleted file's identity handed to a
new file, and links of a live file."""

import os
import sys

import pytest

from quenvar_support import run_scenario, stat_counter_preload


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

