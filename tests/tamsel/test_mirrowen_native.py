"""tamsel.mirrowen's native contract (instance sizes, field offsets, method tables) seen through
ctypes and through a test importer that binds the module as tamsel.ostrima does, and the
module's start-up."""

import ctypes
import json
import os
import subprocess
import sys

import pytest

from conftest import run_python
from mirrowen_model import check_structure
from tamsel_support import vtable_of, word

import tamsel.mirrowen as M
from tamsel.mirrowen import CMirrowen, _CMirrowenItem, _CMirrowenIter

I = pytest.importorskip("_mirrowen_importer")

def filled(keys, max_length=-1):
    d = CMirrowen(max_length)
    for k in reversed(keys):
        d.Set(k, k.upper())
    return d


# ---- layout ---------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, size, slots", [
    (CMirrowen, 56, 10), (_CMirrowenIter, 48, 1), (_CMirrowenItem, 48, None),
], ids=["mirrowen", "iter", "item"])
def test_sizes_and_method_tables(cls, size, slots):
    assert cls.__basicsize__ == size and cls.__itemsize__ == 0
    assert cls.__bases__ == (object,)
    if slots is None:
        assert "__pyx_vtable__" not in cls.__dict__
        return
    table = vtable_of(cls)
    entries = (ctypes.c_void_p * slots).from_address(table)
    assert all(entries) and len(set(entries)) == slots


def test_mirrowen_fields():
    d = filled(["c", "b", "a"], max_length=9)
    assert word(d, 16) == vtable_of(CMirrowen)
    fdict = ctypes.cast(word(d, 24), ctypes.py_object).value
    assert type(fdict) is dict and list(fdict) == ["a", "b", "c"]
    assert all(type(v) is _CMirrowenItem and v.key == k for k, v in fdict.items())
    assert word(d, 32) == id(d._fFirst) and d._fFirst.key == "c"
    assert word(d, 40) == id(d._fLast) and d._fLast.key == "a"
    assert word(d, 48, ctypes.c_int64) == 9
    assert I.fields(d) == (fdict, d._fFirst, d._fLast, 9)
    d.Clear()
    assert word(d, 32) == word(d, 40) == id(None)
    assert word(CMirrowen(-3), 48, ctypes.c_int64) == -3


def test_item_fields():
    a, b = _CMirrowenItem("k", "v"), _CMirrowenItem(1, 2)
    a.next = b
    assert [word(a, off) for off in (16, 24, 32, 40)] == [id("k"), id("v"), id(b), id(None)]
    assert I.fields(a) == ("k", "v", b, None)


@pytest.mark.parametrize("reverse, kind", [(False, 1), (True, 2), (True, 3), (False, -7)])
def test_iter_fields(reverse, kind):
    d = filled(["c", "b"])
    it = _CMirrowenIter(d, reverse, kind)
    start = d._fLast if reverse else d._fFirst
    assert word(it, 16) == vtable_of(_CMirrowenIter)
    assert word(it, 24) == id(d) and word(it, 32) == id(start)
    assert word(it, 40, ctypes.c_int32) == kind and word(it, 44, ctypes.c_int32) == int(reverse)
    assert I.fields(it) == (d, start, kind, int(reverse))
    assert word(iter(d), 16) == word(it, 16)  # iterators made inside the module too


# ---- the method tables ----------------------------------------------------------------------

def test_get_slot_records():
    d = filled(["c", "b", "a"])
    assert I.vt_get(d, "a", None) == "A" and d.keys() == ["a", "c", "b"]
    assert I.vt_get(d, "zz", None) is None
    assert I.vt_get(d, "zz", ("dflt",)) == "dflt"
    assert I.vt_get(d, "b", ("dflt",)) == "B" and d.keys()[0] == "b"  # move_to_first defaults to 1
    assert I.vt_get(d, "a", (None, 0)) == "A" and d.keys() == ["b", "a", "c"]
    assert I.vt_get(d, "c", ()) == "C" and d.keys()[0] == "c"


def test_set_slot_records():
    d = CMirrowen(3)
    for k in "abc":
        assert I.vt_Set(d, k, k, None) is None
    assert d.keys() == ["c", "b", "a"]
    I.vt_Set(d, "x", 1, (False,))
    assert d.keys() == ["c", "b", "x"]
    I.vt_Set(d, "b", 2, (0,))  # `first` is an object, taken by its truth value
    assert d.keys() == ["c", "b", "x"] and d.get("b", None, False) == 2
    I.vt_Set(d, "x", 3, ())
    assert d.keys() == ["x", "c", "b"]
    with pytest.raises(TypeError, match="unhashable"):
        I.vt_Set(d, [], 1, None)


def test_other_slots():
    d = filled(["c", "b", "a"])
    assert I.vt_pop(d, "b", 0) == "B" and I.vt_pop(d, "b", 0) == 0
    assert I.vt_length(d) == 2 and I.vt_DbgValidate(d) == 1
    assert I.vt_PopLastItem(d) == ("a", "A") and I.vt_PopLastItem(d) == ("c", "C")
    assert I.vt_PopLastItem(d) is None
    d = filled(["c", "b", "a"])
    assert I.vt_Trim(d, 1) is None and d.keys() == ["c"]
    with pytest.raises(ValueError, match="^Count cannot be negative: count=-4$"):
        I.vt_Trim(d, -4)
    uninitialised = CMirrowen.__new__(CMirrowen)
    with pytest.raises(TypeError):
        I.vt_length(uninitialised)


def test_link_slots():
    d = filled(["c", "b", "a"])
    b = d._fFirst.next
    assert I.vt_link(d, 5, b, False) is None and d.keys() == ["b", "c", "a"]
    assert I.vt_link(d, 5, b, False) is None and d.keys() == ["b", "c", "a"]  # already first
    assert I.vt_link(d, 6, b, False) is None and d.keys() == ["c", "a", "b"]
    assert I.vt_link(d, 6, b, False) is None and d.keys() == ["c", "a", "b"]  # already last
    new = _CMirrowenItem("n", "N")
    assert I.vt_link(d, 5, new, True) is None and d.keys() == ["n", "c", "a", "b"]
    last = _CMirrowenItem("z", "Z")
    assert I.vt_link(d, 6, last, True) is None and d.keys()[-1] == "z"
    check_structure(d)
    # Unlinking leaves the key to the caller and the item's own links alone.
    a = d._fFirst.next.next
    assert I.vt_link(d, 4, a, False) is None
    assert [i.key for i in (a.prev, a.next)] == ["c", "b"] and "a" in d
    assert d.keys() == ["n", "c", "b", "z"]
    e = CMirrowen()
    one = _CMirrowenItem(1, 1)
    I.vt_link(e, 6, one, True)
    assert e._fFirst is e._fLast is one


@pytest.mark.parametrize("slot", [5, 6])
def test_new_item_assertions(slot):
    d = filled(["c", "b"])
    linked = _CMirrowenItem("x", 0)
    linked.next = _CMirrowenItem("y", 0)
    present = _CMirrowenItem("c", 0)
    for item in (linked, present):
        with pytest.raises(AssertionError) as info:
            I.vt_link(d, slot, item, True)
        assert info.value.args == ()
    assert d.keys() == ["c", "b"]
    check_structure(d)


def test_nextimpl_slot():
    d = filled(["c", "b"])
    it = _CMirrowenIter(d, False, 3)
    assert I.vt_nextimpl(it) == ("c", "C") and I.vt_nextimpl(it) == ("b", "B")
    with pytest.raises(StopIteration) as info:
        I.vt_nextimpl(it)
    assert info.value.args == ()


# ---- start-up -------------------------------------------------------------------------------

def probe(code, *args, env=None):
    proc = run_python(code, args=args, env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_import_is_self_contained():
    result = probe("""
import json, sys
import tamsel.mirrowen as M
mine = sorted(m for m in sys.modules if m.split(".")[0] in ("tamsel", "zorvbase", "zorvutils")
              and m != "tamsel")
print(json.dumps({"mods": mine, "capi": hasattr(M, "__pyx_capi__"), "test": M.__test__,
                  "doc": M.__doc__ is not None, "name": M.__name__,
                  "registered": sys.modules["tamsel.mirrowen"] is M}))
""")
    assert result == {"mods": ["tamsel.mirrowen"], "capi": False, "test": {}, "doc": True,
                      "name": "tamsel.mirrowen", "registered": True}


def test_module_contents():
    assert M.__test__ == {}
    assert type(M.__test__) is dict
    for name in ("CMirrowen", "_CMirrowenItem", "_CMirrowenIter"):
        cls = getattr(M, name)
        assert cls.__module__ == "tamsel.mirrowen" and cls.__name__ == name


def test_second_import_and_reinitialisation():
    result = probe("""
import importlib, importlib.util, json, sys
spec = importlib.util.find_spec("tamsel.mirrowen")
one, two = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
spec.loader.exec_module(one)
error = None
try:
    spec.loader.exec_module(two)
except RuntimeError as e:
    error = str(e)
spec.loader.exec_module(one)
first = importlib.import_module("tamsel.mirrowen")
del sys.modules["tamsel.mirrowen"]
second = importlib.import_module("tamsel.mirrowen")
print(json.dumps({"same": one is first is second, "distinct": one is not two, "error": error,
                  "works": second.CMirrowen(1).length()}))
""")
    assert result == {"same": True, "distinct": True, "works": 0,
                      "error": "Module 'mirrowen' has already been imported. "
                               "Re-initialisation is not supported."}


ASSERTION_PROBE = """
import builtins, json, sys
{prelude}
import tamsel.mirrowen as M
setattr(builtins, "__debug__", not builtins.__debug__)  # read once at start-up: changing it later is moot
d = M.CMirrowen()
d.Set("c", 1)
try:
    out = list(M._CMirrowenIter(d, False, 5))
except AssertionError:
    out = "AssertionError"
print(json.dumps(out))
"""


@pytest.mark.parametrize("flags, prelude, expected", [
    ((), "", "AssertionError"),
    (("-O",), "", [["c", 1]]),
    ((), "setattr(builtins, '__debug__', False)", [["c", 1]]),
    (("-O",), "setattr(builtins, '__debug__', 1)", "AssertionError"),
], ids=["default", "optimised", "debug-false", "optimised-debug-true"])
def test_assertion_flag_read_at_start_up(flags, prelude, expected):
    out = subprocess.run([sys.executable, *flags, "-c", ASSERTION_PROBE.format(prelude=prelude)],
                         capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == expected


@pytest.mark.parametrize("prelude, error", [
    ("delattr(builtins, '__debug__')", "NameError: name '__debug__' is not defined"),
    ("class Bad:\n    def __bool__(self): raise OSError('no truth')\n"
     "setattr(builtins, '__debug__', Bad())", "OSError: no truth"),
])
def test_assertion_flag_failures_fail_the_import(prelude, error):
    result = probe(f"""
import builtins, json, sys, traceback
{prelude}
try:
    import tamsel.mirrowen
    out = None
except Exception as e:
    out = [f"{{type(e).__name__}}: {{e}}",
           [f.name for f in traceback.extract_tb(e.__traceback__)],
           "tamsel.mirrowen" in sys.modules]
print(json.dumps(out))
""")
    assert result[0] == error
    assert "init tamsel.mirrowen" in result[1]
    assert result[2] is False


def test_optimised_interpreter_runs_the_suite_without_assertions():
    """The mutation tests again with the module's assertions off (python -O at import)."""
    here = os.path.dirname(__file__)
    proc = subprocess.run(
        [sys.executable, "-O", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
         "--rootdir", os.path.dirname(here), os.path.join(here, "test_mirrowen_reentrancy.py"),
         os.path.join(here, "test_mirrowen.py"), "-k", "not long_chains"],
        capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
