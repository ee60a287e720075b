"""kelmoor against the plain-Python ways of doing the same job: an os.stat loop, os.scandir and
os.walk, on a temporary tree.

Run: build/python3.12 bench/kelmoor.py
"""

import atexit
import os
import shutil
import sys
import tempfile

from _bench import Case, main

# This script has the module's name: find the module past the script's own folder.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != _here]
import kelmoor  # noqa: E402


def make_tree():
    """60 directories of 20 files, a few hidden names and links: roughly a source package."""
    root = tempfile.mkdtemp(prefix="kelmoor-bench-")
    atexit.register(shutil.rmtree, root, True)
    for i in range(6):
        top = os.path.join(root, f"pkg{i}")
        os.mkdir(top)
        for j in range(10):
            d = os.path.join(top, f"mod{j}")
            os.mkdir(d)
            for k in range(20):
                open(os.path.join(d, f"file{k}.py"), "wb").close()
            open(os.path.join(d, ".hidden"), "wb").close()
        os.symlink("mod0", os.path.join(top, "link_dir"))
        os.symlink("mod0/file0.py", os.path.join(top, "link_file"))
    flat = os.path.join(root, "flat")
    os.mkdir(flat)
    for k in range(1000):
        open(os.path.join(flat, f"f{k:04}.txt"), "wb").close()
    return root


# ---- the plain-Python twins -----------------------------------------------------------------

def py_stat_seq(names, default):
    out = []
    for name in names:
        try:
            out.append(os.stat(name).st_mtime)
        except OSError:
            out.append(default)
    return out


def py_stat_and_compare(names, default, old):
    out = []
    for i, name in enumerate(names):
        try:
            value = os.stat(name).st_mtime
        except OSError:
            value = default
        before = old[i] if i < len(old) else default
        if value != before:
            out.append((name, value, before))
    return out


def py_list(directory, recursive, hidden):
    """The same lists in the same order, with os.scandir."""
    files, dirs = [], []

    def walk(d):
        with os.scandir(d) as it:
            for e in it:
                name = e.name
                if name[0] == "." and not hidden:
                    continue
                full = d + "/" + name
                try:
                    is_dir = e.is_dir()
                except OSError:
                    is_dir = False
                if not is_dir:
                    files.append(full)
                    continue
                dirs.append(full)
                if recursive and not e.is_symlink():
                    walk(full)

    walk(directory)
    return files, dirs


def walk_sets(directory):
    files, dirs = set(), set()
    for root, dnames, fnames in os.walk(directory):
        files.update(os.path.join(root, f) for f in fnames)
        dirs.update(os.path.join(root, d) for d in dnames)
    return files, dirs


def native_walk_sets(directory):
    files, dirs = kelmoor.ListFilesAndDirs(directory, 1, 1)
    return set(files), set(dirs)


def cases():
    root = make_tree()
    existing = []
    for base, _, fnames in os.walk(root):
        existing.extend(os.path.join(base, f) for f in fnames)
    existing = existing[:200]
    missing = [p + ".missing" for p in existing]
    mixed = [p for pair in zip(existing[:100], missing[:100]) for p in pair]
    mtimes = [os.stat(p).st_mtime for p in existing]
    stat, compare, listing = (kelmoor.StatFileSeq, kelmoor.StatAndCompareFileSeq,
                              kelmoor.ListFilesAndDirs)
    flat = os.path.join(root, "flat")
    return [
        Case("StatFileSeq: 200 existing, st_mtime", lambda: stat(existing, 8, None),
             lambda: py_stat_seq(existing, None)),
        Case("StatFileSeq: 200 missing", lambda: stat(missing, 8, None),
             lambda: py_stat_seq(missing, None)),
        Case("StatFileSeq: 100 existing + 100 missing", lambda: stat(mixed, 8, None),
             lambda: py_stat_seq(mixed, None)),
        Case("StatAndCompareFileSeq: 200 unchanged", lambda: compare(existing, 8, None, mtimes),
             lambda: py_stat_and_compare(existing, None, mtimes)),
        Case("StatAndCompareFileSeq: 200 gone", lambda: compare(missing, 8, None, mtimes),
             lambda: py_stat_and_compare(missing, None, mtimes)),
        Case("ListFilesAndDirs: 1000 files, flat", lambda: listing(flat, 0, 0),
             lambda: py_list(flat, 0, 0)),
        Case("ListFilesAndDirs: tree, recursive vs scandir", lambda: listing(root, 1, 0),
             lambda: py_list(root, 1, 0)),
        Case("ListFilesAndDirs: tree, recursive vs os.walk", lambda: native_walk_sets(root),
             lambda: walk_sets(root)),
    ]


if __name__ == "__main__":
    main(cases(), title="kelmoor")
