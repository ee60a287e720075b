"""The pathname layer's text functions against the real file system: absolute names against
os.path.abspath, pruning, canonical pathnames of links and relative names, the stat cache and
its failure expiry, samefile, and a seeded differential test against a small Python model."""

import errno
import os
import random
import time

import pytest


@pytest.fixture
def tree(tmp_path):
    """real.py and other.py; hard and symbolic links to real.py; a file under a subfolder."""
    (tmp_path / "p").mkdir()
    (tmp_path / "q").mkdir()
    real = tmp_path / "p" / "real.py"
    real.write_text("x = 1\n")
    (tmp_path / "p" / "other.py").write_text("y = 2\n")
    os.link(real, tmp_path / "q" / "hard.py")
    os.symlink(real, tmp_path / "q" / "sym.py")
    return tmp_path


# ---- absolute names -----------------------------------------------------------------------

RELATIVE_NAMES = ["a", "a/b", "./c//d/", "../b", "..", "../..", "../../../x", ".", "",
                  "a/./b/../c", "a//b///", "x/../../y", "..//..//z/.", "...", "a/..b/.c"]


@pytest.mark.parametrize("cwd_parts", [(), ("one",), ("one", "two", "three")])
def test_relative_names_match_abspath(pathnames, tmp_path, monkeypatch, cwd_parts):
    cwd = tmp_path.joinpath(*cwd_parts) if cwd_parts else tmp_path
    cwd.mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(cwd)
    for name in RELATIVE_NAMES:
        assert pathnames.absname(name) == os.path.abspath(name), name


@pytest.mark.parametrize("name, expected", [("..", "/"), ("../x", "/x"), (".", "/"),
                                            ("a/../..", "/"), ("./a//", "/a")])
def test_relative_names_under_the_root(pathnames, monkeypatch, name, expected):
    monkeypatch.chdir("/")
    assert pathnames.absname(name) == expected


def test_absolute_names_are_not_normalised(pathnames):
    for name in ["/a/../b", "/a//b/", "/./x", "/"]:
        assert pathnames.absname(name) == name


def test_random_relative_names_match_abspath(pathnames, tmp_path, monkeypatch):
    (tmp_path / "w" / "v").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "w" / "v")
    rng = random.Random(1108)
    parts = ["a", "bb", ".", "..", "", "c.py", "é", "..."]
    for _ in range(500):
        name = "/".join(rng.choice(parts) for _ in range(rng.randrange(1, 8)))
        if name.startswith("/"):
            continue
        assert pathnames.absname(name) == os.path.abspath(name), name


def test_absolute_name_is_read_once_per_text(pathnames, tmp_path, monkeypatch):
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()
    monkeypatch.chdir(tmp_path / "first")
    assert pathnames.absname("f.py") == str(tmp_path / "first" / "f.py")
    monkeypatch.chdir(tmp_path / "second")
    assert pathnames.absname("f.py") == str(tmp_path / "first" / "f.py")
    assert pathnames.absname("g.py") == str(tmp_path / "second" / "g.py")


def test_absolute_name_trace_lines(pathnames, monkeypatch):
    monkeypatch.chdir("/")
    pathnames.absname("a/../b")
    assert pathnames.lines() == ("In __posix_absname: resolving a/../b in /\n"
                                 "parts[0] = \nparts[1] = a\nparts[2] = ..\nparts[1] = b\n"
                                 "resolved a/../b to /b\n")


def test_name_resolved_again_by_a_log_write_keeps_one_answer(pathnames, tmp_path, monkeypatch):
    import ctypes
    monkeypatch.chdir(tmp_path)
    # The address itself: an absolute name stays valid as long as the pathname data.
    absname = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)(
        ("get_absname", pathnames.lib))

    class ReenteringLog:
        inner = None

        def write(self, text):
            if ReenteringLog.inner is None and text.startswith("In __posix_absname"):
                ReenteringLog.inner = absname(pathnames.data, b"f.py")
            return len(text)

        def flush(self):
            pass

    pathnames.lib.set_dprintf_file(ReenteringLog(), -1, 0)
    outer = absname(pathnames.data, b"f.py")
    assert outer == ReenteringLog.inner == absname(pathnames.data, b"f.py")
    assert ctypes.string_at(outer) == str(tmp_path / "f.py").encode()


@pytest.fixture
def lost_cwd(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(FileNotFoundError):
        os.getcwd()


def test_unreadable_working_directory(pathnames, lost_cwd, tmp_path):
    assert pathnames.absname("x.py") is None
    assert pathnames.lookup("x.py") is None
    with pytest.raises(FileNotFoundError) as info:
        pathnames.register("x.py")
    assert info.value.errno == errno.ENOENT
    log = pathnames.lines()
    assert log.count("getcwd() returned NULL; errno = %d\n" % errno.ENOENT) == 3
    assert "Failure: register_canonical_pathname()\nEXCEPTION IN DEBUG TRACER:\n" in log
    assert "FileNotFoundError" in log
    # Nothing was cached: the name resolves once the directory can be had again.
    os.chdir(tmp_path)
    assert pathnames.absname("x.py") == str(tmp_path / "x.py")


# ---- pruning ------------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("x.pyc", "x.py"), ("x.pyo", "x.py"), ("X.PYO", "X.PY"), ("x.PyC", "x.Py"),
    ("/a/b/x.pyc", "/a/b/x.py"), (".pyc", ".py"), ("pyc", "pyc"), ("x.py", "x.py"),
    ("x.pyd", "x.pyd"), ("xpyc", "xpyc"), ("x_pyc", "x_pyc"), ("", ""), ("x.pycc", "x.pycc"),
    ("x.p\xffc", "x.p\xffc"),
])
def test_prune(pathnames, text, expected):
    assert pathnames.prune(text) == expected


# ---- canonical pathnames ------------------------------------------------------------------

@pytest.mark.parametrize("second", ["q/hard.py", "q/sym.py"])
def test_link_registered_second_gets_the_first_name(pathnames, tree, second):
    first = str(tree / "p" / "real.py")
    other = str(tree / second)
    assert os.path.samefile(other, first)
    assert pathnames.register(first) == (first, 1)
    assert pathnames.register(other) == (first, 1)
    assert pathnames.register(other) == (first, 0)
    assert pathnames.lookup(other) == first


def test_link_looked_up_before_registration_finds_the_file(pathnames, tree):
    first = str(tree / "p" / "real.py")
    pathnames.register(first)
    assert pathnames.lookup(str(tree / "q" / "sym.py")) == first
    assert pathnames.lookup(str(tree / "p" / "other.py")) is None


def test_compiled_names_are_pruned(pathnames, tree):
    compiled = str(tree / "p" / "real.pyc")
    source = str(tree / "p" / "real.py")
    assert pathnames.register(compiled) == (source, 1)
    assert pathnames.lookup(str(tree / "p" / "real.pyo")) == source
    # A case-sensitive file system has no real.PY; a link of that name is found by identity.
    assert pathnames.lookup(str(tree / "p" / "real.PYO")) is None
    os.link(source, tree / "p" / "real.PY")
    pathnames.age_stat_failure(str(tree / "p" / "real.PY"), 3)
    assert pathnames.lookup(str(tree / "p" / "real.PYO")) == source


def test_relative_names_are_registered_absolute(pathnames, tree, monkeypatch):
    monkeypatch.chdir(tree / "q")
    first = str(tree / "p" / "real.py")
    assert pathnames.register("../p/real.pyc") == (first, 1)
    assert pathnames.lookup("hard.py") == first
    assert pathnames.lookup(first) == first


def test_first_registration_wins_for_the_pathname(pathnames, tree):
    hard = str(tree / "q" / "hard.py")
    real = str(tree / "p" / "real.py")
    assert pathnames.register(hard) == (hard, 1)
    assert pathnames.register(real) == (hard, 1)
    assert pathnames.lookup(real) == hard


def test_missing_file_stays_its_own_canonical_pathname(pathnames, tree):
    late = str(tree / "p" / "late.py")
    assert pathnames.register(late) == (late, 1)
    with open(late, "w"):
        pass
    os.link(late, tree / "q" / "late_link.py")
    assert pathnames.register(late) == (late, 0)
    # No identity was recorded for it, so its link is its own canonical pathname.
    link = str(tree / "q" / "late_link.py")
    assert pathnames.register(link) == (link, 1)


def take_inode_of(folder, identity, stem):
    """A new file stem0.py, stem1.py, ... in `folder` until one gets the (device, inode) of a
    deleted file (ext4 and tmpfs give a freed inode to the next new file); None if none does."""
    for i in range(200):
        path = folder / ("%s%d.py" % (stem, i))
        path.write_text("# %d\n" % i)
        st = os.stat(path)
        if (st.st_dev, st.st_ino) == identity:
            return str(path)
    return None


def test_deleted_files_identity_goes_to_the_new_file(pathnames, tree):
    gone = tree / "p" / "gone.py"
    gone.write_text("")
    st = os.stat(gone)
    assert pathnames.register(str(gone)) == (str(gone), 1)
    gone.unlink()
    new = take_inode_of(tree / "q", (st.st_dev, st.st_ino), "new")
    if new is None:
        pytest.skip("the file system gave the deleted file's inode to no new file")
    assert pathnames.lookup(new) is None
    assert pathnames.register(new) == (new, 1)
    assert pathnames.lookup(new) == new
    assert pathnames.lookup(str(gone)) == str(gone)  # its own registration stays
    # The identity is the new file's now: its links take its name.
    os.link(new, tree / "q" / "new_link.py")
    assert pathnames.register(str(tree / "q" / "new_link.py")) == (new, 1)


def test_renamed_file_is_known_by_its_new_name(pathnames, tree):
    # The stored name no longer names the file: a new name that meets its identity takes over.
    old = tree / "p" / "old.py"
    old.write_text("")
    pathnames.register(str(old))
    old.rename(tree / "p" / "renamed.py")
    renamed = str(tree / "p" / "renamed.py")
    assert pathnames.lookup(renamed) is None
    assert pathnames.register(renamed) == (renamed, 1)


def test_absolute_names_with_dots_are_distinct(pathnames, tree):
    plain = str(tree / "p" / "real.py")
    dotted = str(tree / "q" / ".." / "p" / "real.py")
    pathnames.register(plain)
    # Not normalised, but the same file: found through its identity.
    assert pathnames.lookup(dotted) == plain
    assert pathnames.register(dotted) == (plain, 1)


# ---- checksums ----------------------------------------------------------------------------

def test_checksum_keeps_the_first_pathname(pathnames, tree):
    a = str(tree / "p" / "real.py")
    b = str(tree / "p" / "other.py")
    assert pathnames.register(a, "c1") == (a, 1)
    pathnames.clear_log()
    assert pathnames.register(b, "c1") == (b, 1)
    assert pathnames.lines() == "Duplicate files for checksum: canonical = '%s'; other = '%s'\n" % (a, b)
    moved = str(tree / "p" / "moved.py")
    assert pathnames.lookup(moved, "c1") == a
    assert pathnames.lookup(moved, "c2") is None
    assert pathnames.lookup(moved) is None


def test_checksum_stores_the_registered_name_not_its_canonical(pathnames, tree):
    real = str(tree / "p" / "real.py")
    hard = str(tree / "q" / "hard.pyc")
    pathnames.register(real)
    assert pathnames.register(hard, "c") == (real, 1)
    assert pathnames.lookup(str(tree / "nowhere.py"), "c") == str(tree / "q" / "hard.py")


def test_checksum_of_a_known_pathname_is_still_indexed(pathnames, tree):
    real = str(tree / "p" / "real.py")
    pathnames.register(real)
    assert pathnames.register(real, "late") == (real, 0)
    assert pathnames.lookup(str(tree / "x.py"), "late") == real


def test_empty_checksum_is_no_checksum(pathnames, tree):
    real = str(tree / "p" / "real.py")
    pathnames.register(real, "")
    pathnames.register(str(tree / "p" / "other.py"), "")
    assert "Duplicate" not in pathnames.lines()
    assert pathnames.lookup(str(tree / "x.py"), "") is None


# ---- the stat cache -----------------------------------------------------------------------

def in_one_clock_second(run):
    """run(i) -> observations, from a run that started and ended within one second of the
    clock that failed stats are aged by: a run that crosses into the next second ages its
    entries by one more and is made again with fresh names (run i)."""
    for i in range(10):
        start = int(time.time())
        seen = run(i)
        if int(time.time()) == start:
            return seen
    pytest.fail("no run fitted into one second of the clock")


def test_failed_stat_is_answered_from_the_table_for_three_seconds(pathnames, tree):
    real = str(tree / "p" / "real.py")
    pathnames.register(real)

    def run(i):
        later = str(tree / "q" / f"later{i}.py")
        seen = [pathnames.lookup(later), pathnames.stat_failure_count()]
        os.link(real, later)
        for age in (0, 1, 1):  # differences of 0, 1 and 2 seconds
            pathnames.age_stat_failure(later, age)
            seen.append(pathnames.lookup(later))
        pathnames.age_stat_failure(later, 1)
        return seen + [pathnames.lookup(later), pathnames.stat_failure_count()]

    assert in_one_clock_second(run) == [None, 1, None, None, None, real, 0]


def test_failure_recorded_in_the_future_also_expires(pathnames, tree):
    real = str(tree / "p" / "real.py")
    pathnames.register(real)

    def run(i):
        later = str(tree / "q" / f"later{i}.py")
        pathnames.lookup(later)
        os.link(real, later)
        pathnames.age_stat_failure(later, -2)
        seen = [pathnames.lookup(later)]
        pathnames.age_stat_failure(later, -1)
        return seen + [pathnames.lookup(later)]

    assert in_one_clock_second(run) == [None, real]


def test_failed_stat_is_recorded_again(pathnames, tree):
    missing = str(tree / "missing.py")
    assert pathnames.lookup(missing) is None
    pathnames.age_stat_failure(missing, 10)
    assert pathnames.lookup(missing) is None
    assert pathnames.stat_failure_count() == 1
    assert pathnames.lookup(missing) is None  # fresh again: answered from the table


def test_successful_stat_is_kept(pathnames, tree):
    real = str(tree / "p" / "real.py")
    gone = str(tree / "q" / "gone.py")
    os.link(real, gone)
    pathnames.register(real)
    assert pathnames.lookup(gone) == real
    os.unlink(gone)
    assert pathnames.lookup(gone) == real
    assert pathnames.stat_failure_count() == 0


# ---- samefile -----------------------------------------------------------------------------

def test_samefile(pathnames, tree):
    p, q = tree / "p", tree / "q"
    real, other = str(p / "real.py"), str(p / "other.py")
    assert pathnames.samefile("/x/a", "/x/ab") == 1  # a prefix, with no status query
    assert pathnames.samefile("/x/a", "/x/a") == 1
    assert pathnames.samefile("/x/ab", "/x/a") == 0
    assert pathnames.samefile(real, other) == 0
    assert pathnames.samefile(str(q / "hard.py"), real) == 1
    assert pathnames.samefile(str(q / "sym.py"), real) == 1
    assert pathnames.samefile(str(q / "missing.py"), real) == 0
    assert pathnames.stat_failure_count() >= 1


def test_samefile_prefers_the_compiled_files(pathnames, tree):
    p = tree / "p"
    (p / "a.pyc").write_bytes(b"")
    os.link(p / "a.pyc", p / "b.pyc")
    (p / "a.py").write_text("")
    (p / "b.py").write_text("")
    assert pathnames.samefile(str(p / "a.py"), str(p / "b.py")) == 1
    (p / "c.py").write_text("")
    assert pathnames.samefile(str(p / "a.py"), str(p / "c.py")) == 0


# ---- differential test against a Python model ---------------------------------------------

class Model:
    """First registration wins: the pathname layer in plain Python, over os.stat."""

    def __init__(self):
        self.canonical, self.by_identity, self.by_checksum = {}, {}, {}

    @staticmethod
    def name_of(text):
        if text[-4:].lower() in (".pyc", ".pyo"):
            text = text[:-1]
        return text if text.startswith("/") else os.path.abspath(text)

    @staticmethod
    def identity(name):
        try:
            st = os.stat(name)
        except OSError:
            return None
        return st.st_dev, st.st_ino

    def register(self, text, checksum):
        name = self.name_of(text)
        new = 0
        if name not in self.canonical:
            key = self.identity(name)
            self.canonical[name] = self.by_identity.setdefault(key, name) if key else name
            new = 1
        if checksum:
            self.by_checksum.setdefault(checksum, name)
        return self.canonical[name], new

    def lookup(self, text, checksum):
        name = self.name_of(text)
        if name in self.canonical:
            return self.canonical[name]
        key = self.identity(name)
        if key in self.by_identity:
            return self.by_identity[key]
        return self.by_checksum.get(checksum) if checksum else None


def test_register_and_lookup_against_the_model(pathnames, tree, monkeypatch):
    monkeypatch.chdir(tree / "q")
    for i in range(4):
        (tree / "p" / ("f%d.py" % i)).write_text(str(i))
    os.symlink(tree / "p" / "f1.py", tree / "q" / "f1_sym.py")
    os.link(tree / "p" / "f2.py", tree / "q" / "f2_hard.py")
    names = ["../p/real.py", "hard.py", "sym.py", "../p/other.py", "../p/f0.py", "../p/f1.py",
             "f1_sym.py", "../p/f2.py", "f2_hard.py", "../p/f3.pyc", "missing.py", "./../q/sym.py",
             "../p/../p/f0.pyo", "missing.PYC"]
    names += [str(tree / "q" / n) for n in names]
    checksums = [None, "", "k1", "k2", "k3"]
    rng = random.Random(20241108)
    model = Model()
    for step in range(600):
        text, checksum = rng.choice(names), rng.choice(checksums)
        if rng.random() < 0.5:
            assert pathnames.register(text, checksum) == model.register(text, checksum), (step, text)
        else:
            assert pathnames.lookup(text, checksum) == model.lookup(text, checksum), (step, text)
