"""quenvar's canonical pathnames against a plain-Python class doing the same job with dicts:
warm get_canonical_pathname over a few thousand real files named in mixed forms (absolute,
relative, compiled-file names, pseudo names).

Run: build/python3.12 bench/quenvar_pathnames.py
"""

import atexit
import os
import shutil
import sys
import tempfile

from _bench import Case, main

import quenvar


class PyCanonicalPathnames:
    """What get_canonical_pathname does, with dicts: absolute names by input text, pruning,
    status by name, canonical pathnames by pruned name and by (device, inode)."""

    def __init__(self):
        self.absnames = {}
        self.stats = {}
        self.by_identity = {}
        self.canonical = {}

    def absname(self, text):
        found = self.absnames.get(text)
        if found is None:
            found = self.absnames[text] = text if text.startswith("/") else os.path.normpath(
                os.path.join(os.getcwd(), text))
        return found

    def stat(self, name):
        try:
            return self.stats[name]
        except KeyError:
            try:
                st = os.stat(name)
            except OSError:
                st = None
            self.stats[name] = st
            return st

    def get_canonical_pathname(self, pathname):
        if not pathname or (pathname[0] == "<" and pathname[-1] == ">"):
            return None if not pathname.startswith("<frozen") else pathname
        name = pathname[:-1] if pathname[-4:].lower() in (".pyc", ".pyo") else pathname
        if not name.startswith("/"):
            name = self.absname(name)
        found = self.canonical.get(name)
        if found is not None:
            return found
        st = self.stat(name)
        if st is not None:
            found = self.by_identity.setdefault((st.st_dev, st.st_ino), name)
        else:
            found = name
        self.canonical[name] = found
        return found


def make_files(count=3000):
    root = tempfile.mkdtemp(prefix="quenvar-bench-")
    atexit.register(shutil.rmtree, root, True)
    names = []
    for i in range(count):
        d = os.path.join(root, "pkg%d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "mod%d.py" % i)
        open(path, "wb").close()
        names.append(path)
    return root, names


def mixed_forms(root, names):
    """Absolute names, compiled-file names, names relative to `root` and pseudo names."""
    forms = []
    for i, name in enumerate(names):
        kind = i % 4
        if kind == 0:
            forms.append(name)
        elif kind == 1:
            forms.append(name + ("c" if i % 8 == 1 else "O"))
        elif kind == 2:
            forms.append(os.path.relpath(name, root))
        else:
            forms.append("<string>" if i % 8 == 3 else name)
    return forms


def main_():
    root, names = make_files()
    os.chdir(root)
    forms = mixed_forms(root, names)
    model = PyCanonicalPathnames()
    native = quenvar.get_canonical_pathname
    python = model.get_canonical_pathname
    # Warm both: every form is registered once before timing.
    assert [native(f) for f in forms] == [python(f) for f in forms]

    def native_all():
        for f in forms:
            native(f)

    def python_all():
        for f in forms:
            python(f)

    cases = [
        Case("warm, %d mixed forms" % len(forms), native_all, python_all),
        Case("warm, one absolute name", native, python, (names[0],)),
        Case("warm, one compiled-file name", native, python, (names[1] + "c",)),
        Case("warm, one relative name", native, python, (os.path.relpath(names[2], root),)),
    ]
    main(cases, title="canonical pathnames: quenvar against dicts")


if __name__ == "__main__":
    main_()
