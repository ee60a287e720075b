"""The package-module start-up frame, exercised through the test-only modules of framefix.

framefix.exporter publishes capsule items and classes; framefix.planned (registered as
"planned") binds to whatever the plan in sys.modules["framefix_plan"] asks for, so that one module
provokes every binding failure; framefix.mutual_a and _b import each other; framefix.oldver takes
the running interpreter for 3.13.
"""

import ctypes
import glob
import json
import os
import subprocess
import sys

import pytest

from conftest import LIB_DIR, SANITIZE, run_python

import framefix.exporter as exporter

SOURCE = "tests/native/fixtures/planned.cpp"
TWICE = "long (long, int __pyx_skip_dispatch)"
NAME = "PyObject *(int __pyx_skip_dispatch)"
SCALED = ("long (long, int __pyx_skip_dispatch, "
          "struct __pyx_opt_args_8framefix_8exporter_Scaled *__pyx_optional_args)")
SIZE_MESSAGE = ("{} size changed, may indicate binary incompatibility. "
                "Expected {} from C header, got {} from PyObject")

PTR = ctypes.sizeof(ctypes.c_void_p)
WITH_TABLE_SIZE = 2 * PTR + PTR + ctypes.sizeof(ctypes.c_long)   # head, table, long
PLAIN_SIZE = 2 * PTR + ctypes.sizeof(ctypes.c_double)

capi = ctypes.pythonapi
capi.PyCapsule_GetName.restype = ctypes.c_char_p
capi.PyCapsule_GetName.argtypes = [ctypes.py_object]
capi.PyCapsule_GetPointer.restype = ctypes.c_void_p
capi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capi.PyCapsule_GetDestructor.restype = ctypes.c_void_p
capi.PyCapsule_GetDestructor.argtypes = [ctypes.py_object]


# Runs in a fresh interpreter: puts a plan in place, imports a module, prints what happened.
PROBE = r'''
import importlib, json, sys, traceback, types, warnings
plan = types.ModuleType("framefix_plan")
plan.steps = []
plan.modules = []
sys.modules["framefix_plan"] = plan

def attempt(name="framefix.planned"):
    report = {"error": None, "entries": []}
    with warnings.catch_warnings(record=True) as caught:
        try:
            module = importlib.import_module(name)
        except BaseException as e:
            module = None
            report["error"] = [type(e).__name__, str(e)]
            report["entries"] = [[f.name, f.filename] for f in traceback.extract_tb(e.__traceback__)]
    report["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    report["left"] = sorted({"planned", "framefix.planned", name} & sys.modules.keys())
    return module, report

def emit(**values):
    print(json.dumps(values))
'''


def probe(code, *, warnings="always"):
    """Runs PROBE + code in a subprocess; returns the object that code passed to emit()."""
    proc = run_python(PROBE + code, env={"PYTHONWARNINGS": warnings})
    return json.loads(proc.stdout.strip().splitlines()[-1])


def start_planned(steps, *, warnings="always"):
    return probe(f"plan.steps = {steps!r}\n_, report = attempt()\nemit(**report)",
                 warnings=warnings)


class Src(str):
    """A step item written as source text, for objects that have no literal (classes)."""

    def __repr__(self):
        return str(self)


E = "__import__('framefix.exporter').exporter."


# ---- what the exporter publishes ---------------------------------------------------------------

def test_capsule_table_lists_variables_then_functions_with_their_signatures():
    table = exporter.__pyx_capi__
    assert list(table) == ["gCounter", "Twice", "Name", "Scaled"]
    names = {key: capi.PyCapsule_GetName(cap).decode() for key, cap in table.items()}
    assert names == {"gCounter": "int", "Twice": TWICE, "Name": NAME, "Scaled": SCALED}
    assert all(capi.PyCapsule_GetDestructor(cap) is None for cap in table.values())


def test_exported_variable_is_shared_in_place():
    address = capi.PyCapsule_GetPointer(exporter.__pyx_capi__["gCounter"], b"int")
    variable = ctypes.c_int.from_address(address)
    saved = exporter.counter()
    try:
        exporter.set_counter(7)
        assert variable.value == 7
        variable.value = -12
        assert exporter.counter() == -12
    finally:
        exporter.set_counter(saved)


def table_of(cls):
    capsule = cls.__dict__["__pyx_vtable__"]
    assert capi.PyCapsule_GetName(capsule) is None
    return capi.PyCapsule_GetPointer(capsule, None)


def test_classes_publish_their_native_method_tables():
    base, sub = exporter.CWithTable, exporter.CWithTableSub
    assert table_of(base) != table_of(sub)
    assert "__pyx_vtable__" not in exporter.CPlain.__dict__
    for cls in (base, sub):
        obj = cls(3)
        # The instance carries its class's table right after the object head.
        assert ctypes.c_void_p.from_address(id(obj) + 2 * PTR).value == table_of(cls)
    assert (base.__basicsize__, exporter.CPlain.__basicsize__) == (WITH_TABLE_SIZE, PLAIN_SIZE)
    assert (base.__module__, base.__name__, exporter.CPlain.__name__) == (
        "framefix.exporter", "CWithTable", "CPlain")


# ---- the shared function type ------------------------------------------------------------------

@pytest.mark.parametrize("function, name, qualname, doc, defaults", [
    (exporter.counter, "counter", "counter", "The exported variable gCounter.", None),
    (exporter.scaled, "scaled", "scaled", "x times factor.", (2,)),
    (exporter.echo, "echo", "Holder.echo", None, None),
], ids=["counter", "scaled", "echo"])
def test_function_attributes(function, name, qualname, doc, defaults):
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__,
            function.__defaults__) == (name, qualname, "framefix.exporter", doc, defaults)


def test_function_defaults_are_the_ones_the_call_uses():
    assert exporter.scaled(5) == 10
    assert exporter.scaled(5, 3) == exporter.scaled(x=5, factor=3) == 15
    with pytest.raises(AttributeError):  # read-only: the signature shows what the call takes
        exporter.scaled.__defaults__ = (4,)
    assert exporter.scaled(5) == 10 and exporter.scaled.__defaults__ == (2,)


def test_function_stored_in_a_class_binds_as_a_method():
    class Holder:
        echo = exporter.echo

    holder = Holder()
    assert holder.echo(1, 2) == (holder, 1, 2)
    method = getattr(holder, "echo")
    assert method.__self__ is holder and method.__func__ is exporter.echo
    assert method("x") == (holder, "x")
    assert Holder.echo(1) == (1,)


def test_failure_that_forgot_its_exception_is_a_fault_of_ours():
    """A traceback entry belongs to an exception being raised: a failure path that has none is
    stopped at in the sanitizer configuration and reported as SystemError in the other one."""
    proc = run_python("""
import framefix.exporter as e
try:
    e.fail_without_exception()
except SystemError as x:
    print(x)
""", check=False)
    message = "framefix.exporter.fail_without_exception failed without setting an exception"
    if SANITIZE:
        assert proc.returncode != 0 and message in proc.stderr
    else:
        assert proc.returncode == 0 and proc.stdout.strip() == message, proc.stderr


def test_all_package_modules_share_one_function_type():
    import framefix.mutual_a
    import zorvutils.sandrip
    shared = sys.modules["_zorv_frame_3"].zorv_function
    assert shared.__name__ == "zorv_function"
    for function in (exporter.counter, framefix.mutual_a.call_other,
                     zorvutils.sandrip.AsUnicodeReplace):
        assert type(function) is shared
    assert zorvutils.sandrip.AsUnicodeReplace.__module__ == "zorvutils.sandrip"


@pytest.mark.parametrize("entry", ["42", "type('zorv_function', (), {})"], ids=["not-a-type", "wrong-size"])
def test_registry_entry_of_the_wrong_kind_fails_start_up(entry):
    result = probe(f"""
registry = types.ModuleType("_zorv_frame_3")
registry.zorv_function = {entry}
sys.modules["_zorv_frame_3"] = registry
_, report = attempt("framefix.exporter")
emit(**report)
""")
    assert result["error"] == ["TypeError",
                               "Shared function type _zorv_frame_3.zorv_function is not compatible"]
    assert ["init framefix.exporter", "tests/native/fixtures/exporter.cpp"] in result["entries"]
    assert result["left"] == []


# ---- binding to other modules ------------------------------------------------------------------

BOUND_STEPS = [
    ("type", "framefix.exporter", "CWithTable", WITH_TABLE_SIZE, True),
    ("type", "framefix.exporter", "CWithTableSub", WITH_TABLE_SIZE, True),
    ("type", "framefix.exporter", "CPlain", PLAIN_SIZE, False),
    ("variable", "framefix.exporter", "gCounter", "int"),
    ("function", "framefix.exporter", "Twice", TWICE),
]


def test_imported_bindings_reach_the_exporters_items():
    result = probe(f"""
plan.steps = {BOUND_STEPS!r}
planned, report = attempt()
import framefix.exporter as e
e.set_counter(5)
seen = planned.read_variable("gCounter")
planned.write_variable("gCounter", 11)
emit(report=report, seen=seen, counter=e.counter(), twice=planned.call_function("Twice", 21),
     base=planned.call_method("CWithTable", e.CWithTable(7)),
     sub=planned.call_method("CWithTableSub", e.CWithTableSub(7)),
     types=planned.imported_types() == (e.CWithTable, e.CWithTableSub, e.CPlain),
     registered=sys.modules["planned"] is planned is sys.modules["framefix.planned"],
     own=list(planned.__pyx_capi__))
""")
    assert result["report"] == {"error": None, "entries": [], "warnings": [],
                                "left": ["framefix.planned", "planned"]}
    assert (result["seen"], result["counter"], result["twice"]) == (5, 11, 42)
    assert (result["base"], result["sub"]) == (7, 700)
    assert result["types"] and result["registered"]
    assert result["own"] == ["gFlag"]


def wrong_signature(kind, module, item, expected, got):
    return ["TypeError",
            f"C {kind} {module}.{item} has wrong signature (expected {expected}, got {got})"]


@pytest.mark.parametrize("step, error", [
    pytest.param(("function", "framefix.exporter", "Twice", "long(long, int __pyx_skip_dispatch)"),
                 wrong_signature("function", "framefix.exporter", "Twice",
                                 "long(long, int __pyx_skip_dispatch)", TWICE),
                 id="blank-missing"),
    pytest.param(("function", "framefix.exporter", "Name", "PyObject * (int __pyx_skip_dispatch)"),
                 wrong_signature("function", "framefix.exporter", "Name",
                                 "PyObject * (int __pyx_skip_dispatch)", NAME),
                 id="blank-added"),
    pytest.param(("function", "framefix.exporter", "Scaled", SCALED.replace("8framefix", "7framefix")),
                 wrong_signature("function", "framefix.exporter", "Scaled",
                                 SCALED.replace("8framefix", "7framefix"), SCALED),
                 id="path-length-digit"),
    pytest.param(("variable", "framefix.exporter", "gCounter", "long"),
                 wrong_signature("variable", "framefix.exporter", "gCounter", "long", "int"),
                 id="variable-type"),
    pytest.param(("function", "framefix.exporter", "Nope", TWICE),
                 ["ImportError", "framefix.exporter does not export expected C function Nope"],
                 id="function-missing"),
    pytest.param(("variable", "framefix.exporter", "Nope", "int"),
                 ["ImportError", "framefix.exporter does not export expected C variable Nope"],
                 id="variable-missing"),
    # A module registered by a bare name: the signature message uses the name asked for, the
    # missing-item message the module's __name__.
    pytest.param(("variable", "planned", "gFlag", "long"),
                 wrong_signature("variable", "planned", "gFlag", "long", "int"),
                 id="bare-name-signature"),
    pytest.param(("variable", "planned", "Nope", "int"),
                 ["ImportError", "framefix.planned does not export expected C variable Nope"],
                 id="bare-name-missing"),
    pytest.param(("function", "builtins", "len", TWICE),
                 ["AttributeError", "module 'builtins' has no attribute '__pyx_capi__'"],
                 id="no-capsule-table"),
    pytest.param(("type", "framefix.exporter", "CWithTable", WITH_TABLE_SIZE + 8, True),
                 ["ValueError", SIZE_MESSAGE.format("framefix.exporter.CWithTable",
                                                    WITH_TABLE_SIZE + 8, WITH_TABLE_SIZE)],
                 id="type-smaller"),
    # An item size of 1 counts as 8.
    pytest.param(("type", "builtins", "bytes", bytes.__basicsize__ + 9, False),
                 ["ValueError", SIZE_MESSAGE.format("builtins.bytes", bytes.__basicsize__ + 9,
                                                    bytes.__basicsize__ + 8)],
                 id="type-smaller-items"),
    pytest.param(("type", "framefix.exporter", "CPlain", PLAIN_SIZE, True),
                 ["KeyError", "'__pyx_vtable__'"], id="vtable-missing"),
    pytest.param(("type", "builtins", "type", 920, True),
                 ["KeyError", "'__pyx_vtable__'"], id="vtable-missing-builtin"),
    pytest.param(("type", "framefix.exporter", "NOT_A_TYPE", 8, False),
                 ["TypeError", "framefix.exporter.NOT_A_TYPE is not a type object"],
                 id="not-a-type"),
    pytest.param(("type", "framefix.exporter", "Nope", 8, False),
                 ["AttributeError", "module 'framefix.exporter' has no attribute 'Nope'"],
                 id="type-missing"),
    pytest.param(("type", "framefix.nothere", "C", 8, False),
                 ["ModuleNotFoundError", "No module named 'framefix.nothere'"],
                 id="module-missing"),
    pytest.param(("class", "COwn", Src(f"({E}CWithTableSub, {E}CWithTable)"), True),
                 ["TypeError", "multiple bases have vtable conflict: "
                               "'framefix.exporter.CWithTableSub' and 'framefix.exporter.CWithTable'"],
                 id="vtable-conflict"),
    pytest.param(("fail", "module body failed"), ["RuntimeError", "module body failed"],
                 id="body"),
])
def test_failed_start_up(step, error):
    # A good binding first: the failure must not depend on being the first step.
    result = start_planned([BOUND_STEPS[0], step])
    assert result["error"] == error
    assert result["entries"][-1] == ["init planned", SOURCE]
    assert result["left"] == []


def test_failure_without_exception_becomes_import_error_named_by_the_entry():
    result = start_planned([("fail_silently",)])
    assert result["error"] == ["ImportError", "init planned"]
    assert result["left"] == []


def test_own_class_with_one_table_among_its_bases():
    result = probe(f"""
plan.steps = [("class", "COwn", ({E}CWithTable, ), True)]
planned, report = attempt()
emit(report=report, own=planned.COwn.__name__, base=planned.COwn.__base__.__name__,
     table="__pyx_vtable__" in planned.COwn.__dict__)
""")
    assert result["report"]["error"] is None
    assert (result["own"], result["base"], result["table"]) == ("COwn", "CWithTable", True)


@pytest.mark.parametrize("module, cls, expected, got", [
    ("framefix.exporter", "CWithTable", WITH_TABLE_SIZE - 8, WITH_TABLE_SIZE),
    # The warning counts the basic size alone.
    ("builtins", "bytes", bytes.__basicsize__ - 1, bytes.__basicsize__),
    ("framefix.exporter", "CWithTable", WITH_TABLE_SIZE, None),
    ("builtins", "bytes", bytes.__basicsize__, None),
    ("builtins", "bytes", bytes.__basicsize__ + 8, None),
    ("builtins", "type", 920, None),
])
def test_imported_class_size(module, cls, expected, got):
    result = start_planned([("type", module, cls, expected, False)])
    assert result["error"] is None
    warnings = [] if got is None else [
        ["RuntimeWarning", SIZE_MESSAGE.format(f"{module}.{cls}", expected, got)]]
    assert result["warnings"] == warnings


def test_larger_imported_class_fails_when_warnings_are_errors():
    step = ("type", "framefix.exporter", "CWithTable", WITH_TABLE_SIZE - 8, True)
    result = start_planned([step], warnings="error")
    assert result["error"] == ["RuntimeWarning", SIZE_MESSAGE.format(
        "framefix.exporter.CWithTable", WITH_TABLE_SIZE - 8, WITH_TABLE_SIZE)]
    assert result["entries"][-1] == ["init planned", SOURCE]
    assert result["left"] == []


@pytest.mark.parametrize("first", ["a", "b"])
def test_mutual_import_fills_both_sides(first):
    result = probe(f"""
import framefix.mutual_{first}
a, b = sys.modules["framefix.mutual_a"], sys.modules["framefix.mutual_b"]
emit(a=[a.call_other(3), a.other_node_value()], b=[b.call_other(3), b.other_node_value()])
""")
    assert result == {"a": [32, 2], "b": [31, 1]}


# ---- imports of the module bodies --------------------------------------------------------------

@pytest.mark.parametrize("module, blocked", [
    ("framefix.planned", "codecs"),
    ("zorvutils.sandrip", "codecs"),
    ("tamsel.lexaro", "traceback"),
    ("zorvbase.destroyable", "logging"),
])
def test_import_blocked_by_none_in_sys_modules_fails_as_an_import_statement(module, blocked):
    result = probe(f"""
plan.steps = [("import", {blocked!r})]
saved = importlib.import_module({blocked!r})
sys.modules[{blocked!r}] = None
try:
    import {blocked}
except ImportError as e:
    expected = [type(e).__name__, str(e)]
_, failed = attempt({module!r})
sys.modules[{blocked!r}] = saved
retried, report = attempt({module!r})
emit(expected=expected, failed=failed, retried=report["error"],
     bound=getattr(retried, {blocked!r}, None) is saved)
""")
    assert result["expected"] == ["ModuleNotFoundError",
                                  f"import of {blocked} halted; None in sys.modules"]
    assert result["failed"]["error"] == result["expected"]
    assert result["failed"]["left"] == []
    assert result["retried"] is None and result["bound"]


def test_sys_blocked_during_the_text_utilities_start_up_fails_it():
    # Blocking sys from the start would stop the import machinery itself: a stand-in for
    # traceback, the import just before, blocks it.
    result = probe("""
import importlib.util
real = sys.modules.pop("traceback")

class BlockSys:
    def find_spec(self, name, path=None, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "traceback" else None
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        sys.modules["sys"] = None

saved = sys.modules["sys"]
sys.meta_path.insert(0, BlockSys())
_, failed = attempt("tamsel.lexaro")
sys.modules["sys"], sys.modules["traceback"] = saved, real
del sys.meta_path[0]
lexaro, report = attempt("tamsel.lexaro")
emit(failed=failed, retried=report["error"], bound=[lexaro.sys is sys, lexaro.traceback is real])
""")
    assert result["failed"]["error"] == ["ModuleNotFoundError",
                                         "import of sys halted; None in sys.modules"]
    assert result["failed"]["entries"][-1][0] == "init tamsel.lexaro"
    assert result["retried"] is None and result["bound"] == [True, True]


# ---- the start-up's lifecycle ------------------------------------------------------------------

@pytest.mark.parametrize("failing", [
    ("fail", "first attempt"),
    ("type", "framefix.exporter", "CWithTable", WITH_TABLE_SIZE + 8, True),
], ids=["body", "binding"])
def test_failed_start_up_is_retried_on_a_new_module_object(failing):
    result = probe(f"""
plan.steps = [{failing!r}]
_, failed = attempt()
plan.steps = {BOUND_STEPS!r}
planned, retried = attempt()
emit(failed=failed, retried=retried, runs=len(plan.modules),
     fresh=plan.modules[0] is not plan.modules[1] and plan.modules[1] is planned,
     registered=sys.modules["planned"] is planned, twice=planned.call_function("Twice", 4))
""")
    assert result["failed"]["error"] is not None and result["failed"]["left"] == []
    assert result["retried"]["error"] is None
    assert result["runs"] == 2 and result["fresh"] and result["registered"]
    assert result["twice"] == 8


@pytest.mark.parametrize("removed", [["framefix.planned"], ["framefix.planned", "planned"]],
                         ids=["full-name", "both-names"])
def test_second_import_yields_the_same_module_and_runs_the_body_once(removed):
    result = probe(f"""
first, _ = attempt()
for key in {removed!r}:
    del sys.modules[key]
second, report = attempt()
emit(report=report, same=first is second, runs=len(plan.modules))
""")
    assert result["report"]["error"] is None
    assert result["same"] and result["runs"] == 1


def test_start_up_holds_no_reference_it_should_have_dropped():
    result = probe("""
import gc, weakref
plan.steps = [("fail", "first attempt")]
attempt()
failed = weakref.ref(plan.modules.pop())
gc.collect()
plan.steps = []
module, _ = attempt()
before = sys.getrefcount(module)
for _ in range(50):
    del sys.modules["framefix.planned"]
    again, _ = attempt()
    del again
gc.collect()
emit(released=failed() is None, delta=sys.getrefcount(module) - before)
""")
    assert result == {"released": True, "delta": 0}


def test_exec_on_another_module_object_is_refused():
    result = probe("""
import importlib.util
spec = importlib.util.find_spec("framefix.exporter")
one = importlib.util.module_from_spec(spec)
two = importlib.util.module_from_spec(spec)
spec.loader.exec_module(one)
try:
    spec.loader.exec_module(two)
    error = None
except RuntimeError as e:
    error = str(e)
spec.loader.exec_module(one)
emit(error=error, distinct=one is not two, works=one.scaled(2), runs=one.body_runs(),
     created=importlib.util.module_from_spec(spec) is one)
""")
    assert result["error"] == ("Module 'exporter' has already been imported. "
                               "Re-initialisation is not supported.")
    assert result["distinct"] and result["created"]
    assert (result["works"], result["runs"]) == (4, 1)


def test_create_step_copies_the_spec_attributes():
    result = probe("""
import _imp, importlib.util
origin = importlib.util.find_spec("framefix.exporter").origin

class Spec:
    name = "framefix.exporter"
    def __init__(self, **attrs):
        self.origin = origin
        self.__dict__.update(attrs)

class Broken(Spec):
    @property
    def parent(self):
        raise ValueError("no parent")

loader = object()
full = _imp.create_dynamic(Spec(loader=loader, parent="framefix", submodule_search_locations=["p"]))
nones = _imp.create_dynamic(Spec(loader=None, parent=None, submodule_search_locations=None))
bare = _imp.create_dynamic(Spec())
try:
    _imp.create_dynamic(Broken(loader=loader))
    broken = None
except ValueError as e:
    broken = str(e)

def seen(module):
    return [vars(module).get(key, "absent")
            for key in ("__loader__", "__file__", "__package__", "__path__")]

emit(name=full.__name__, full=[full.__loader__ is loader] + seen(full)[1:],
     nones=seen(nones), bare=seen(bare), broken=broken, origin=origin)
""")
    origin = result["origin"]
    assert result["name"] == "framefix.exporter"
    assert result["full"] == [True, origin, "framefix", ["p"]]
    assert result["nones"] == [None, origin, None, "absent"]
    # Missing spec attributes are skipped; the module's own defaults stay.
    assert result["bare"] == [None, origin, None, "absent"]
    assert result["broken"] == "no parent"


def test_second_interpreter_is_refused_and_the_first_keeps_working():
    proc = run_python(PROBE + '''
import _xxsubinterpreters as interpreters
import framefix.exporter as e
e.set_counter(3)
interp = interpreters.create(isolated=False)
interpreters.run_string(interp, """
import sys
try:
    import framefix.exporter
    print("imported")
except ImportError as error:
    print("refused:", error)
sys.stdout.flush()
""")
interpreters.destroy(interp)
emit(counter=e.counter(), scaled=e.scaled(3), same=sys.modules["framefix.exporter"] is e)
''')
    refused, report = proc.stdout.splitlines()
    assert refused == ("refused: Interpreter change detected - this module can only be loaded "
                       "into one interpreter per process.")
    assert json.loads(report) == {"counter": 3, "scaled": 6, "same": True}


VERSION_WARNING = ["RuntimeWarning", "compile time Python version 3.12 of module "
                                     "'framefix.oldver' does not match runtime version 3.13"]


def test_version_mismatch_warns_once():
    result = probe("""
first, one = attempt("framefix.oldver")
del sys.modules["framefix.oldver"]
second, two = attempt("framefix.oldver")
emit(one=one, two=two, same=first is second)
""")
    assert result["one"]["error"] is None and result["one"]["warnings"] == [VERSION_WARNING]
    assert result["two"]["error"] is None and result["two"]["warnings"] == []
    assert result["same"]


def test_version_mismatch_fails_when_warnings_are_errors():
    result = probe("""
_, failed = attempt("framefix.oldver")
warnings.simplefilter("ignore")
module, retried = attempt("framefix.oldver")
emit(failed=failed, retried=retried)
""", warnings="error")
    assert result["failed"]["error"] == VERSION_WARNING
    # Before the constants exist there is no start-up entry.
    assert not any(name.startswith("init ") for name, _ in result["failed"]["entries"])
    assert result["failed"]["left"] == []
    assert result["retried"]["error"] is None


# ---- the shipped modules -----------------------------------------------------------------------

SHIPPED = sorted(path for package in ("tamsel", "zorvbase", "zorvutils")
                 for path in glob.glob(os.path.join(LIB_DIR, package, "**", "*.so"),
                                       recursive=True))


@pytest.mark.parametrize("path", SHIPPED, ids=[os.path.relpath(p, LIB_DIR) for p in SHIPPED])
def test_package_module_exports_only_its_init_function(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    short = os.path.basename(path).split(".")[0]
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == [f"PyInit_{short}"]
