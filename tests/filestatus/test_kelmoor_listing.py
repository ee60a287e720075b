"""kelmoor.ListFilesAndDirs against os.scandir and os.walk on the same trees."""

import ast
import contextlib
import errno
import os
import random
import shutil
import sys
import tracemalloc

import pytest

import kelmoor
from kelmoor_support import (ResumeRecorder, mode, open_fds, os_walk_sets,
                             permission_bits_apply, py_list, tree)  # noqa: F401 (fixture)

List = kelmoor.ListFilesAndDirs


def stat_line(err, path):
    return f"failed stat in kelmoor.IsDir: errno = {err}, filename = {path}\n"


# ---- results against the Python way ---------------------------------------------------------

@pytest.mark.parametrize("recursive", [0, 1])
@pytest.mark.parametrize("hidden", [0, 1])
def test_matches_scandir(tree, capsys, recursive, hidden):
    files, dirs = List(tree, recursive, hidden)
    assert (files, dirs) == py_list(tree, recursive, hidden)
    assert all(type(p) is str for p in files + dirs)
    # Only the self-loop cannot be classified; the dangling link vanished, so says nothing.
    assert capsys.readouterr().out == stat_line(errno.ELOOP, tree + "/loop")


def test_matches_os_walk(tree, capsys):
    files, dirs = List(tree, 1, 1)
    assert (set(files), set(dirs)) == os_walk_sets(tree)
    assert len(files) == len(set(files)) and len(dirs) == len(set(dirs))
    capsys.readouterr()


def test_depth_first_pre_order(tree, capsys):
    files, dirs = List(tree, 1, 1)
    # Every path comes after the path of its directory, which is listed first.
    order = {p: i for i, p in enumerate(dirs)}
    for p in dirs:
        parent = os.path.dirname(p)
        if parent != tree:
            assert order[parent] < order[p]
    capsys.readouterr()


SMALL = [
    (0, 0, ["a"], ["sub"]),
    (1, 0, ["a", "sub/x"], ["sub"]),
    (0, 1, [".h", "a"], ["sub"]),
    (1, 1, [".h", "a", "sub/x"], ["sub"]),
]


@pytest.mark.parametrize("recursive, hidden, files, dirs", SMALL)
def test_small_tree(tmp_path, recursive, hidden, files, dirs):
    d = str(tmp_path)
    for f in ("a", ".h"):
        open(os.path.join(d, f), "wb").close()
    os.mkdir(os.path.join(d, "sub"))
    open(os.path.join(d, "sub", "x"), "wb").close()
    got_files, got_dirs = List(d, recursive, hidden)
    assert sorted(got_files) == [d + "/" + f for f in files]
    assert got_dirs == [d + "/" + x for x in dirs]


def test_empty_directory(tmp_path):
    assert List(str(tmp_path), 1, 1) == ([], [])


def test_dot_entries_never_listed(tmp_path):
    os.mkdir(tmp_path / "..x")
    open(tmp_path / ".y", "wb").close()
    files, dirs = List(str(tmp_path), 1, 1)
    assert files == [f"{tmp_path}/.y"] and dirs == [f"{tmp_path}/..x"]
    assert List(str(tmp_path), 1, 0) == ([], [])


@pytest.mark.parametrize("name, where", [
    ("link_dir", "dirs"), ("sub/up", "dirs"), ("link_file", "files"), ("dangling", "files"),
    ("loop", "files"),
])
def test_links_listed_never_followed(tree, capsys, name, where):
    files, dirs = List(tree, 1, 0)
    assert (tree + "/" + name) in (dirs if where == "dirs" else files)
    assert not any(p.startswith(tree + "/link_dir/") or p.startswith(tree + "/sub/up/")
                   for p in files + dirs)
    capsys.readouterr()


def test_dangling_link_without_message(tmp_path, capsys):
    os.symlink("nothing", tmp_path / "dangling")
    assert List(str(tmp_path), 1, 1) == ([f"{tmp_path}/dangling"], [])
    assert capsys.readouterr() == ("", "")


def test_optional_arguments_ignored(tree, capsys):
    assert List(tree, 1, 0, None, None) == List(tree, 1, 0) == List(tree, 1, 0, "x")
    capsys.readouterr()


@pytest.mark.parametrize("flag", [True, 2, -1])
def test_flags_are_ints(tree, capsys, flag):
    assert List(tree, flag, flag) == List(tree, 1, 1)
    capsys.readouterr()


# ---- the directory argument -----------------------------------------------------------------

def test_bytes_directory_gives_str_paths(tree, capsys):
    assert List(tree.encode(), 1, 1) == List(tree, 1, 1)
    capsys.readouterr()


@pytest.mark.parametrize("spelling", ["{d}/", "{d}/./", "."])
def test_paths_start_with_the_given_text(tmp_path, monkeypatch, spelling):
    # The given text, then "/" and the name: nothing is normalised.
    monkeypatch.chdir(tmp_path)
    open(tmp_path / "a", "wb").close()
    given = spelling.format(d=tmp_path)
    assert List(given, 0, 0) == ([given + "/a"], [])


# ---- directories that cannot be read --------------------------------------------------------

# (directory, recursive, (path, mode) made to apply for the call, exception, errno, file name);
# "{t}" is the tree. The file name is the directory as given, or the subdirectory as listed.
CANNOT_READ = {
    "missing": ("{t}/missing", 0, None, FileNotFoundError, errno.ENOENT, "{t}/missing"),
    "missing, bytes": (b"{t}/missing", 0, None, FileNotFoundError, errno.ENOENT, b"{t}/missing"),
    "a file": ("{t}/a", 1, None, NotADirectoryError, errno.ENOTDIR, "{t}/a"),
    # opendir would stop at the zero and list the tree itself; no file has such a name.
    "embedded zero": ("{t}\0/sub", 0, None, FileNotFoundError, errno.ENOENT, "{t}\0/sub"),
    # Permission bits bind root too here (permission_bits_apply).
    "unreadable": ("{t}", 0, ("{t}", 0), PermissionError, errno.EACCES, "{t}"),
    "unreadable subdirectory": ("{t}", 1, ("{t}/sub", 0), PermissionError, errno.EACCES,
                                "{t}/sub"),
}


@pytest.mark.parametrize("given, recursive, locked, exc, err, filename", CANNOT_READ.values(),
                         ids=CANNOT_READ.keys())
def test_cannot_read_directory(tree, capsys, given, recursive, locked, exc, err, filename):
    def fill(v):
        return v.format(t=tree) if isinstance(v, str) else v.replace(b"{t}", os.fsencode(tree))

    before = open_fds()
    with contextlib.ExitStack() as stack:
        if locked:
            stack.enter_context(mode(fill(locked[0]), locked[1]))
            stack.enter_context(permission_bits_apply())
        with pytest.raises(OSError) as info:
            List(fill(given), recursive, 0)
    capsys.readouterr()
    e = info.value
    # As the os functions raise it, with our words; the name is shown as its repr, so an
    # embedded zero is escaped.
    assert type(e) is exc
    assert (e.errno, e.strerror, e.filename, e.filename2) == (
        err, "Cannot read directory", fill(filename), None)
    assert str(e) == f"[Errno {err}] Cannot read directory: {fill(filename)!r}"
    assert "\0" not in str(e)
    assert open_fds() == before


ARG_ERRORS = [
    ((5, 0, 0), TypeError, "^arg must be an unicode object or a utf8 encoded str object$"),
    ((bytearray(b"/"), 0, 0), TypeError, "^arg must be an unicode object or a utf8 encoded str"),
    ((None, 0, 0), TypeError, "^arg must be an unicode object or a utf8 encoded str object$"),
    (("/", "1", 0), TypeError, "'str' object cannot be interpreted as an integer"),
    (("/", 0, 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (("/", 2 ** 40, 0), OverflowError, "signed integer is greater than maximum"),
    (("/",), TypeError, r"^ListFilesAndDirs\(\) takes at least 3 arguments \(1 given\)$"),
    (("/", 0, 0, 0, 0, 0), TypeError,
     r"^ListFilesAndDirs\(\) takes at most 5 arguments \(6 given\)$"),
    (("/\udcff", 0, 0), UnicodeEncodeError, "surrogates not allowed"),
]


@pytest.mark.parametrize("args, exc, message", ARG_ERRORS, ids=lambda v: repr(v)[:30])
def test_argument_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        List(*args)


def test_no_keywords():
    with pytest.raises(TypeError, match=r"^ListFilesAndDirs\(\) takes no keyword arguments$"):
        List("/", 0, recursive=0)


def test_invalid_utf8_directory_reported_and_replaced(tmp_path, capsys):
    os.mkdir(tmp_path / "d\ufffd")
    open(tmp_path / "d\ufffd" / "a", "wb").close()
    raw = os.fsencode(tmp_path) + b"/d\xff"
    assert List(raw, 0, 0) == ([f"{tmp_path}/d\ufffd/a"], [])
    assert capsys.readouterr().err == (
        "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position %d: invalid start "
        "byte\nInput string is: %r\n" % (len(raw) - 1, raw))


def test_undecodable_names_left_out(tmp_path, capsys):
    base = os.fsencode(tmp_path)
    open(base + b"/\xff", "wb").close()
    os.mkdir(base + b"/\xfe")
    open(base + b"/\xfe/inner", "wb").close()
    open(base + b"/ok", "wb").close()
    assert List(str(tmp_path), 1, 1) == ([f"{tmp_path}/ok"], [])
    assert capsys.readouterr() == ("", "")


def test_random_names(tmp_path, capsys):
    # Random byte names, some hidden, some not UTF-8, files and dirs, against os.scandir.
    rng = random.Random(5)
    alphabet = [b"a", b".", b"\xff", b"\xc3\xa9", b"\xe2\x82", b"\xf0\x9f\x98\x80", b" "]
    dirs = [os.fsencode(tmp_path)]
    for _ in range(400):
        name = b"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 6)))
        path = rng.choice(dirs) + b"/" + name
        if name in (b".", b"..") or os.path.lexists(path):
            continue
        if rng.random() < 0.3:
            os.mkdir(path)
            dirs.append(path)
        else:
            open(path, "wb").close()
    for recursive in (0, 1):
        for hidden in (0, 1):
            assert List(str(tmp_path), recursive, hidden) == py_list(str(tmp_path), recursive,
                                                                     hidden)
    assert capsys.readouterr() == ("", "")


def test_ascii_filesystem_encoding(tmp_path, python_run):
    # Under the C locale without UTF-8 mode names are ASCII: others are not listed, and a name
    # that ASCII cannot spell is an error.
    open(tmp_path / "plain", "wb").close()
    open(tmp_path / "\xe9", "wb").close()
    os.mkdir(tmp_path / "d")
    plain, accented = str(tmp_path / "plain"), os.fsencode(tmp_path / "\xe9")
    proc = python_run(f"""
        import sys, kelmoor
        print(sys.getfilesystemencoding())
        print(kelmoor.ListFilesAndDirs({str(tmp_path)!r}, 1, 1))
        print(kelmoor.StatFileSeq([{plain!r}], 6, "D"))
        try:
            kelmoor.StatFileSeq([{accented!r}], 6, "D")
        except UnicodeEncodeError as e:
            print(e.encoding)
    """, env={"PYTHONUTF8": "0", "LC_ALL": "C", "PYTHONCOERCECLOCALE": "0"})
    listed = ([plain], [str(tmp_path / "d")])
    assert proc.stdout == f"ascii\n{listed!r}\n[0]\nascii\n"


# ---- long and deep paths --------------------------------------------------------------------

def test_long_paths(tmp_path):
    path = str(tmp_path)
    while len(path) < 3500:  # well past any small fixed buffer, below the system's limit
        path = os.path.join(path, "d" * 250)
        os.mkdir(path)
        open(os.path.join(path, "f" * 200), "wb").close()
    assert List(str(tmp_path), 1, 0) == py_list(str(tmp_path), 1, 0)


def _deep_tree(root, levels, name, files=()):
    """Makes root/name/name/... `levels` deep, with `files` at every level, relative to open
    directories so that the whole path may exceed what the system accepts in one piece."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            for f in files:
                os.close(os.open(f, os.O_WRONLY | os.O_CREAT, dir_fd=fd))
            os.mkdir(name, dir_fd=fd)
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
    finally:
        os.close(fd)


def test_deeper_than_path_limit(tmp_path):
    root = str(tmp_path)
    name = "n" * 200
    _deep_tree(root, 25, name)
    before = open_fds()
    with pytest.raises(OSError) as info:
        List(root, 1, 0)
    assert info.value.errno == errno.ENAMETOOLONG
    assert len(info.value.filename) >= 4096 and info.value.filename.startswith(root + "/" + name)
    assert open_fds() == before
    files, dirs = List(root, 0, 0)
    assert (files, dirs) == ([], [root + "/" + name])


def test_deeper_than_descriptor_limit(tmp_path, python_run):
    # Far more levels than descriptors, and one descriptor left: a walk that kept each level
    # open would run out where os.walk gets through. With none left, the error says so.
    root = str(tmp_path)
    _deep_tree(root, 300, "d", files=("f", "g"))
    proc = python_run(f"""
        import errno, os, resource, kelmoor
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        held = []
        try:
            while True:
                held.append(os.open("/", os.O_RDONLY))
        except OSError as e:
            assert e.errno == errno.EMFILE
        try:
            kelmoor.ListFilesAndDirs({root!r}, 1, 0)
        except OSError as e:
            print(type(e).__name__, e.errno, e.filename == {root!r})
        os.close(held.pop())
        print(repr(kelmoor.ListFilesAndDirs({root!r}, 1, 0)))
    """)
    failure, listed = proc.stdout.splitlines()
    assert failure == f"OSError {errno.EMFILE} True"
    files, dirs = ast.literal_eval(listed)
    assert len(dirs) == 300 and len(files) == 600
    assert (files, dirs) == py_list(root, 1, 0)
    assert (set(files), set(dirs)) == os_walk_sets(root)


# ---- permissions ----------------------------------------------------------------------------

def test_unreadable_subdirectory_listed(tree, capsys):
    # Only descending into it fails (see test_cannot_read_directory).
    with mode(tree + "/sub", 0), permission_bits_apply():
        assert List(tree, 0, 0) == py_list(tree, 0, 0)
    capsys.readouterr()


def test_directory_without_search_permission(tree, capsys):
    # Names can be read, but nothing inside can be examined: the links become files, each
    # with a line, and no subdirectory can be descended into.
    with mode(tree, 0o400), permission_bits_apply():
        files, dirs = List(tree, 0, 0)
        out = capsys.readouterr().out
        assert (files, dirs) == py_list(tree, 0, 0)
        with pytest.raises(PermissionError) as info:
            List(tree, 1, 0)
    capsys.readouterr()
    links = ("link_file", "link_dir", "dangling", "loop")
    assert sorted(out.splitlines(keepends=True)) == sorted(
        stat_line(errno.EACCES, f"{tree}/{n}") for n in links)
    assert all(f"{tree}/{n}" in files for n in links)
    assert info.value.errno == errno.EACCES
    assert info.value.filename in (f"{tree}/sub", f"{tree}/empty")


def test_root_sees_through_permissions(tree, capsys):
    if os.geteuid() != 0:
        pytest.skip("root only")
    with mode(tree + "/sub", 0):
        assert List(tree, 1, 0) == py_list(tree, 1, 0)
    capsys.readouterr()


# ---- the tree changing under the walk -------------------------------------------------------

def test_tree_removed_while_writing_a_line(tree, monkeypatch):
    # The line for the self-loop runs Python code in the middle of the walk.
    class Remover:
        def write(self, text):
            shutil.rmtree(tree + "/sub", ignore_errors=True)
            shutil.rmtree(tree + "/empty", ignore_errors=True)
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Remover())
    before = open_fds()
    try:
        files, dirs = List(tree, 1, 1)
    except OSError as e:
        assert e.errno == errno.ENOENT or "Cannot read directory" in str(e)
    else:
        assert set(files) <= {tree + "/" + n for n in
                              ("a", ".h", "link_file", "dangling", "loop", ".hiddendir/w",
                               "sub/x", "sub/.hd/y", "sub/deeper/z")}
        assert tree + "/a" in files
    assert open_fds() == before


# ---- the interpreter lock -------------------------------------------------------------------

def test_lock_held_for_the_whole_walk(tmp_path):
    for i in range(60):
        d = tmp_path / str(i)
        d.mkdir()
        for j in range(50):
            (d / str(j)).touch()
    old = sys.getswitchinterval()
    sys.setswitchinterval(5e-5)
    try:
        with ResumeRecorder() as rec:
            (files, dirs), resumes, took = rec.during(List, str(tmp_path), 1, 0)
    finally:
        sys.setswitchinterval(old)
    assert len(files) == 3000 and len(dirs) == 60
    # A walk that let the lock go would see the recorder run at its stats, many times over; a
    # few resumes at the edges of the call come from the recorder being preempted there.
    assert resumes <= 10, (resumes, took)


# ---- references, memory, descriptors --------------------------------------------------------

def test_no_leaks(tree, capsys):
    d, missing = tree, tree + "/missing"
    extra = object()
    watched = [d, missing, extra]

    def run():
        List(d, 1, 1, extra, extra)
        List(d.encode(), 0, 0)
        for bad in ((missing, 1, 1), (5, 0, 0), (d + "/\udcff", 0, 0)):
            try:
                List(*bad)
            except (OSError, TypeError, UnicodeEncodeError):
                pass
        with mode(d + "/sub", 0), permission_bits_apply():
            try:
                List(d, 1, 0)
            except OSError:
                pass

    run()
    before = [sys.getrefcount(o) for o in watched]
    fds = open_fds()
    tracemalloc.start()
    try:
        for _ in range(30):
            run()
        capsys.readouterr()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            run()
        capsys.readouterr()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    assert open_fds() == fds
    assert grown < 64 * 1024
