"""tamsel.ostrima's start-up: what it creates and binds, and its failures when a bound module is
missing or incompatible (each in a fresh interpreter), followed by a retry that succeeds."""

import pytest

from conftest import run_python
from tamsel_support import INLINE_NAMES, vtable_of, word

import tamsel.ostrima as O

MODULE_FUNCTIONS = INLINE_NAMES + [
    "StrInStr", "IsAlnum", "IsDigit", "ULongLongValueForDoubleBits",
    "DoubleValueForULongLongBits", "DoubleValueForPyIntBits", "GetNowTime", "OutOfTime",
    "LocationsEqual", "UpdateNestingLevel", "IsDefKind", "IsDefOrClassKind", "GetInfoBytesKind",
    "IsTopLevelModuleScope", "IsDefLineScope", "IsParentOfDefLineScope",
    "NextNonNestedUtf8PtrIndex", "FinishedWithNode",
]
BOUND = [
    ("tamsel._trevalo", "CLogger", ["Log1", "Log2", "Log3"]),
    ("tamsel._trevalo", "CNonNestedSearch", ["InitWith", "FindNext", "Clear"]),
    ("tamsel.glentor", "CScope",
     ["UnspecializedName", "ParentName", "ParentAndLeaf", "IsTopLevelModule", "ExprIn"]),
    ("tamsel.glentor", "CKindFilter", ["KindMatches"]),
    ("tamsel.ambrolin", "CAmbrolin", ["GetBuiltinLoc"]),
    ("tamsel.dunmaro", "CDunmaro", ["GetInfoBytes"]),
    ("tamsel.corvanel", "CInferContext", ["_CInferContext__Isolated"]),
]
OUTSIDE = ["_trevalo", "vistrel", "brisamel", "glentor", "ambrolin", "quillet", "norrasp",
           "lurimet", "dunmaro", "sarvoda", "tennabre", "holmfray", "jastrine", "ombrevel",
           "cavolen", "mardovan", "pallevar", "corvanel"]


def test_module_functions_in_order():
    names = [n for n, v in vars(O).items() if getattr(v, "__module__", None) == "tamsel.ostrima"
             and n in MODULE_FUNCTIONS]
    assert names == MODULE_FUNCTIONS
    assert O.UpdateNestingLevel.__defaults__ == (True,)


@pytest.mark.parametrize("module, cls, methods", BOUND)
def test_bound_methods_are_this_modules(module, cls, methods):
    import importlib
    klass = getattr(importlib.import_module(module), cls)
    for name in methods:
        f = klass.__dict__[name]
        assert f.__module__ == "tamsel.ostrima"
        assert f.__qualname__ == f"{cls}.{name}"


def test_bound_defaults():
    from tamsel._trevalo import CLogger
    from tamsel.dunmaro import CDunmaro
    from tamsel.glentor import CScope
    assert CLogger.__dict__["Log1"].__defaults__ == ((),)
    assert CScope.__dict__["ExprIn"].__defaults__ == (False,)
    assert CDunmaro.__dict__["GetInfoBytes"].__defaults__ == (None, False)


def test_module_globals():
    import tamsel.corvanel, tamsel.glentor, tamsel.lexaro, typing
    assert O.typing is typing and O.glentor is tamsel.glentor
    assert O.corvanel is tamsel.corvanel and O.lexaro is tamsel.lexaro
    for name in ("mardovan", "pallevar", "ambrolin", "dunmaro", "_trevalo"):
        assert getattr(O, name).__name__ == "tamsel." + name
    assert O.__test__ == {}
    assert not hasattr(O, "__pyx_capi__")
    assert not hasattr(O, "_kTypeHintOnly")


def test_vtable_capsule():
    table = vtable_of(O.CIsDefinedSupport)  # a capsule without a name
    assert word(O.CIsDefinedSupport(None, None), 16) == table


def test_imports_without_warnings():
    run_python("""
        import warnings
        warnings.simplefilter("error")
        import tamsel.ostrima, sys
        assert sys.modules["tamsel.ostrima"] is tamsel.ostrima
        import importlib
        del sys.modules["tamsel.ostrima"]
        again = importlib.import_module("tamsel.ostrima")
        assert again is tamsel.ostrima  # the stored module object, not run again
    """, args=["-W", "error"])


# Every scenario breaks one binding, imports, checks the failure, repairs, imports again.
RETRY = """
import sys, traceback
{setup}
try:
    import tamsel.ostrima
except BaseException as exc:
    print("ERROR", type(exc).__name__, str(exc))
    names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
    print("INIT" if "init tamsel.ostrima" in names else "NOINIT")
else:
    print("IMPORTED")
assert "tamsel.ostrima" not in sys.modules
{repair}
import tamsel.ostrima
s = tamsel.ostrima.CIsDefinedSupport(None, None)
assert len(s._fInfoFilterList) == 32
print("RETRY OK")
"""


def run_retry(setup, repair):
    proc = run_python(RETRY.format(setup=setup, repair=repair))
    lines = proc.stdout.splitlines()
    assert lines[-1] == "RETRY OK", proc.stdout + proc.stderr
    return lines[0], lines[1]


@pytest.mark.parametrize("name", OUTSIDE)
def test_missing_outside_module(name):
    error, init = run_retry(f'sys.modules["tamsel.{name}"] = None',
                            f'del sys.modules["tamsel.{name}"]')
    assert error == f"ERROR ModuleNotFoundError import of tamsel.{name} halted; None in sys.modules"
    assert init == "INIT"


@pytest.mark.parametrize("name", ["tamsel.lexaro", "tamsel.tolbray", "tamsel.mirrowen",
                                  "zorvbase.destroyable"])
def test_missing_module_of_this_system(name):
    error, _ = run_retry(f'sys.modules["{name}"] = None', f'del sys.modules["{name}"]')
    assert error.startswith("ERROR ModuleNotFoundError") and name in error


SAVE = "import {module} as m\nsaved = m.__pyx_capi__['{item}']\n"
RESTORE = "m.__pyx_capi__['{item}'] = saved"


@pytest.mark.parametrize("module, item, replacement, message", [
    ("tamsel.glentor", "kSetKind", "_core.variable('int', 0)",
     "TypeError C variable tamsel.glentor.kSetKind has wrong signature (expected char, got int)"),
    ("tamsel.glentor", "scopenameops", "_core.variable('struct __pyx_obj_6tamsel_7glentor_CScopeNameOps *', None)",
     "TypeError C variable tamsel.glentor.scopenameops has wrong signature (expected struct "
     "__pyx_obj_6tamsel_7glentor__CScopeNameOps *, got struct "
     "__pyx_obj_6tamsel_7glentor_CScopeNameOps *)"),
    ("tamsel.pallevar", "InfoBytesIter", "_core.function('ParentScopeName')",
     "TypeError C function tamsel.pallevar.InfoBytesIter has wrong signature (expected PyObject "
     "*(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int __pyx_skip_dispatch, "
     "struct __pyx_opt_args_6tamsel_8pallevar_InfoBytesIter *__pyx_optional_args), got PyObject "
     "*(PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_7glentor_"
     "ParentScopeName *__pyx_optional_args))"),
    ("tamsel.corvanel", "kMaxInferenceTime", "_core.variable('Py_ssize_t', 0)",
     "TypeError C variable tamsel.corvanel.kMaxInferenceTime has wrong signature (expected "
     "double, got Py_ssize_t)"),
])
def test_wrong_signature(module, item, replacement, message):
    setup = "import _ostrima_standins as _core\n" + SAVE.format(module=module, item=item) + \
        f"m.__pyx_capi__['{item}'] = {replacement}"
    error, init = run_retry(setup, RESTORE.format(item=item))
    assert error == "ERROR " + message
    assert init == "INIT"


@pytest.mark.parametrize("module, item, kind", [
    ("tamsel.glentor", "IsSemiPrivateName", "function"),
    ("tamsel.norrasp", "__FinishedWithNode", "function"),
    ("tamsel._trevalo", "__TimeFunc", "variable"),
    ("tamsel.brisamel", "kErrorTokenPrefix", "variable"),
])
def test_missing_capsule_item(module, item, kind):
    setup = SAVE.format(module=module, item=item) + f"del m.__pyx_capi__['{item}']"
    error, _ = run_retry(setup, RESTORE.format(item=item))
    assert error == f"ERROR ImportError {module} does not export expected C {kind} {item}"


def test_missing_destroyable_variable():
    setup = SAVE.format(module="zorvbase.destroyable", item="_gLogAllEmissions") + \
        "del m.__pyx_capi__['_gLogAllEmissions']"
    error, _ = run_retry(setup, RESTORE.format(item="_gLogAllEmissions"))
    assert error.startswith("ERROR ImportError") and error.endswith(
        "does not export expected C variable _gLogAllEmissions")


CLASS_SETUP = "import {module} as m\nsaved = m.{cls}\n{change}\n"
CLASS_RESTORE = "m.{cls} = saved"


@pytest.mark.parametrize("module, cls, change, message", [
    ("tamsel.glentor", "CScope", "m.CScope = 5", "TypeError tamsel.glentor.CScope is not a type object"),
    ("tamsel.pallevar", "CInfoBytesIter", "m.CInfoBytesIter = type('CInfoBytesIter', (), {'__slots__': ()})",
     "ValueError tamsel.pallevar.CInfoBytesIter size changed, may indicate binary "
     "incompatibility. Expected 88 from C header, got 16 from PyObject"),
    ("tamsel.dunmaro", "CDunmaro", "del m.CDunmaro",
     "AttributeError module 'tamsel.dunmaro' has no attribute 'CDunmaro'"),
    ("tamsel.ambrolin", "CAmbrolin", "m.CAmbrolin = type('CAmbrolin', (saved,), {'__slots__': ()})",
     "KeyError '__pyx_vtable__'"),
])
def test_incompatible_class(module, cls, change, message):
    error, init = run_retry(CLASS_SETUP.format(module=module, cls=cls, change=change),
                            CLASS_RESTORE.format(cls=cls))
    assert error == "ERROR " + message
    assert init == "INIT"


def test_larger_class_only_warns():
    proc = run_python("""
        import warnings
        import tamsel.corvanel as m
        m.CContextAwareCache = type("CContextAwareCache", (m.CContextAwareCache,),
                                    {"__slots__": ("a",)})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tamsel.ostrima
        print([str(w.message) for w in caught])
    """)
    assert "tamsel.corvanel.CContextAwareCache size changed, may indicate binary " \
        "incompatibility. Expected 48 from C header, got 56 from PyObject" in proc.stdout


def test_module_body_failure_then_retry():
    # The type-hint filter of the body is built from kTypeHintPrefix: a bad prefix fails it.
    error, init = run_retry(
        "import _ostrima_standins as _core, tamsel.glentor as g\n"
        "cap = g.__pyx_capi__['kTypeHintPrefix']\nold = _core.get_variable(cap)\n"
        "_core.set_variable(cap, 5)",
        "_core.set_variable(cap, old)")
    assert error == "ERROR TypeError not a kind prefix: 5"
    assert init == "INIT"


def test_construction_while_the_module_starts():
    # An outside module's attribute lookup runs Python code in the middle of the start-up.
    proc = run_python("""
        import sys
        import tamsel.corvanel as m
        saved = m.CContextAwareCache
        del m.CContextAwareCache
        seen = []
        def lookup(name):
            if name != "CContextAwareCache":
                raise AttributeError(name)
            try:
                sys.modules["tamsel.ostrima"].CIsDefinedSupport(None, None)
            except ImportError as exc:
                seen.append(str(exc))
            return saved
        m.__getattr__ = lookup
        import tamsel.ostrima
        print(seen)
        assert len(tamsel.ostrima.CIsDefinedSupport(None, None)._fInfoFilterList) == 32
    """)
    assert proc.stdout.strip() == "['tamsel.ostrima is not initialised']"
