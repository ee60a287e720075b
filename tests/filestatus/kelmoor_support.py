"""Shared pieces of the kelmoor suite: the plain-Python twins, a test tree, permission control."""

import contextlib
import ctypes
import os
import threading
import time

import pytest

HIDDEN = -2


# ---- the plain-Python twins -----------------------------------------------------------------

def py_hidden(path: bytes) -> bool:
    hidden = False
    for i, c in enumerate(path):
        if c == ord("/"):
            hidden = path[i + 1:i + 2] == b"." and path[i + 2:i + 3] != b"."
    return hidden


def py_produce(spec, r, hidden):
    if isinstance(spec, int):
        if spec == HIDDEN:
            return hidden
        if spec == 8:
            return r.st_mtime
        return r[spec]
    if isinstance(spec, tuple):
        return tuple(py_produce(s, r, hidden) for s in spec)
    raise TypeError("Invalid return value specification")


def py_stat_seq(names, spec, default):
    """What StatFileSeq returns for valid names, done with os.stat."""
    out = []
    for name in names:
        path = os.fsencode(name)
        try:
            r = os.stat(path)
        except OSError:
            value = None
        else:
            value = py_produce(spec, r, py_hidden(path))
        out.append(default if value is None else value)
    return out


def _spellable(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def py_list(directory, recursive, include_hidden):
    """What ListFilesAndDirs returns, done with os.scandir (same directory order)."""
    files, dirs = [], []

    def walk(d):
        with os.scandir(d) as it:
            for e in it:
                if e.name.startswith(".") and (not include_hidden or e.name in (".", "..")):
                    continue
                if not _spellable(e.name):
                    continue
                full = d + "/" + e.name
                try:
                    is_dir = e.is_dir()
                except OSError:  # a link loop, no permission: os.walk's choice too
                    is_dir = False
                if not is_dir:
                    files.append(full)
                    continue
                dirs.append(full)
                if recursive and not e.is_symlink():
                    walk(full)

    walk(directory)
    return files, dirs


def os_walk_sets(directory):
    """All files and dirs below `directory` by os.walk, as sets of paths."""
    files, dirs = set(), set()
    for root, dnames, fnames in os.walk(directory):
        files.update(os.path.join(root, f) for f in fnames)
        dirs.update(os.path.join(root, d) for d in dnames)
    return files, dirs


# ---- a tree with every kind of entry --------------------------------------------------------

def make_tree(root):
    """Files, hidden names, nested and empty dirs, links to files and dirs, a dangling link, a
    self-loop and a link back up. Returns the root as str."""
    root = str(root)
    os.mkdir(root)
    for d in ("empty", "sub", "sub/.hd", "sub/deeper", ".hiddendir"):
        os.mkdir(os.path.join(root, d))
    for f, size in (("a", 3), (".h", 1), ("sub/x", 10), ("sub/.hd/y", 2), ("sub/deeper/z", 0),
                    (".hiddendir/w", 5)):
        with open(os.path.join(root, f), "wb") as fh:
            fh.write(b"x" * size)
    os.symlink("a", os.path.join(root, "link_file"))
    os.symlink("sub", os.path.join(root, "link_dir"))
    os.symlink("missing", os.path.join(root, "dangling"))
    os.symlink("loop", os.path.join(root, "loop"))
    os.symlink("..", os.path.join(root, "sub", "up"))
    return root


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "t")


def all_names(root):
    """Every path below root (links not followed), plus names that do not exist."""
    out = []
    for base, dnames, fnames in os.walk(root):
        out.append(base)
        out.extend(os.path.join(base, n) for n in dnames + fnames)
    return out + [root + "/missing", root + "/a/not-a-dir", ""]


# ---- permissions ----------------------------------------------------------------------------

class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                ("inheritable", ctypes.c_uint32)]


_libc = ctypes.CDLL(None, use_errno=True)
_CAP_V3 = 0x20080522
_DAC_CAPS = (1 << 1) | (1 << 2)  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH


@contextlib.contextmanager
def permission_bits_apply():
    """Makes permission bits bind this thread, also when it runs as root (as CI does): the
    override capabilities leave the thread's effective set and come back afterwards."""
    if os.geteuid() != 0:
        yield
        return
    header, data = _CapHeader(_CAP_V3, 0), (_CapData * 2)()
    if _libc.capget(ctypes.byref(header), data) != 0:
        pytest.skip("capget failed")
    saved = data[0].effective
    data[0].effective &= ~_DAC_CAPS
    if _libc.capset(ctypes.byref(header), data) != 0:
        pytest.skip("capset failed")
    try:
        yield
    finally:
        data[0].effective = saved
        header.version, header.pid = _CAP_V3, 0
        assert _libc.capset(ctypes.byref(header), data) == 0


@contextlib.contextmanager
def mode(path, bits):
    """chmod for the duration of a block."""
    old = os.stat(path).st_mode & 0o7777
    os.chmod(path, bits)
    try:
        yield
    finally:
        os.chmod(path, old)


# ---- resources ------------------------------------------------------------------------------

def open_fds():
    return len(os.listdir("/proc/self/fd"))


class ResumeRecorder:
    """A thread that notes each time it gets the interpreter lock back after a pause: while
    another thread holds the lock through a native call, it cannot resume at all."""

    def __init__(self):
        self.resumes = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        while not self._stop:
            now = time.perf_counter()
            if now - last > 2e-5:
                self.resumes.append(now)
            last = now

    def __enter__(self):
        self._thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()

    def during(self, fn, *args):
        """Calls fn(*args); returns (result, resumes inside the call, seconds taken)."""
        t0 = time.perf_counter()
        result = fn(*args)
        t1 = time.perf_counter()
        return result, sum(1 for t in list(self.resumes) if t0 < t < t1), t1 - t0
