"""The shared function type under copy, pickle and inspect, in every module that uses it.

A module function or method is copied as itself and pickled by reference, as builtins and
Python functions are; a function made at run time behaves as a Python closure of the same
module and qualified name does.
"""

import copy
import functools
import importlib
import inspect
import pickle
import re

import pytest

import framefix.exporter as exporter
import zorvbase.destroyable as D
import zorvutils.sandrip as S

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
PICKLERS = {"c": pickle.dumps, "python": pickle._dumps}

# (module, path from the module to the function)
NAMED = [
    ("zorvutils.sandrip", "ChainSingleArgCallables"),
    ("zorvutils.sandrip", "AsUnicodeReplace"),
    ("tamsel.lexaro", "AsUtf8"),
    ("tamsel.lexaro", "GetOneByte"),  # an alias: pickled under the function's own name
    ("tamsel.lexaro", "_CTextPosInfo.Advance"),
    ("tamsel.tolbray", "OrdAt"),
    ("tamsel.tolbray", "CWritableTolbray.WriteBytes"),
    ("tamsel.mirrowen", "CMirrowen.keys"),
    ("tamsel.mirrowen", "_CMirrowenIter.__length_hint__"),
    ("tamsel.ostrima", "UpdateNestingLevel"),
    ("zorvbase.destroyable", "NoObjCallback"),
    ("zorvbase.destroyable", "CDestroyable.connect"),
    ("framefix.exporter", "scaled"),
]


def resolve(module, path):
    return functools.reduce(getattr, path.split("."), importlib.import_module(module))


@pytest.fixture(params=NAMED, ids=[f"{m}.{p}" for m, p in NAMED])
def named(request):
    return resolve(*request.param)


def test_named_function_is_copied_as_itself(named):
    assert copy.copy(named) is named
    assert copy.deepcopy({"f": [named]})["f"][0] is named


@pytest.mark.parametrize("dumps", PICKLERS.values(), ids=PICKLERS.keys())
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_named_function_pickles_by_reference(named, dumps, protocol):
    data = dumps(named, protocol)
    assert pickle.loads(data) is named
    assert named.__qualname__.rpartition(".")[2].encode() in data  # a reference, not a copy


CLOSURES = {
    "chained": S.ChainSingleArgCallables(str),
    "or_callable": S.AnyTestCallableFromCallables(bool),
    "noobj": D.NoObjCallback(print),
    "noarg": D.NoArgCallback(print),
}


def twin(f):
    """A Python closure with the module and qualified name of `f`."""
    def inner(*args):
        return args
    inner.__module__, inner.__qualname__, inner.__name__ = f.__module__, f.__qualname__, f.__name__
    return inner


def outcome(action):
    try:
        action()
    except Exception as e:
        return type(e), re.sub(r" at 0x[0-9a-f]+", "", str(e))
    return None


@pytest.mark.parametrize("f", CLOSURES.values(), ids=CLOSURES.keys())
def test_closure_behaves_as_a_python_closure(f):
    assert "<locals>" in f.__qualname__
    assert copy.copy(f) is f and copy.deepcopy([f])[0] is f
    py = twin(f)
    for name, dumps in PICKLERS.items():
        for protocol in PROTOCOLS:
            got = outcome(lambda: dumps(f, protocol))
            assert got is not None and got == outcome(lambda: dumps(py, protocol)), (name, protocol)


def test_renamed_function_pickles_under_its_new_name():
    f = exporter.body_runs
    f.__qualname__ = "no_such_name"
    try:
        assert outcome(lambda: pickle.dumps(f)) == outcome(lambda: pickle.dumps(twin(f)))
    finally:
        f.__qualname__ = "body_runs"
    assert pickle.loads(pickle.dumps(f)) is f


# ---- inspect.signature ---------------------------------------------------------------------

C = D.CDestroyable
SIGNATURES = [
    (S.ChainSingleArgCallables, "(*callables)"),
    (S.ChainSingleArgCallables(), "(arg)"),
    (S.AnyTestCallableFromCallables, "(*callables)"),
    (S.AnyTestCallableFromCallables(), "(*args)"),
    (S.AsUnicodeReplace, "(s)"),
    (D.GetLogAllEmissions, "()"),
    (D.SetLogAllEmissions, "(log_all)"),
    (D.NoObjCallback, "(callback)"),
    (D.NoObjCallback(print), "(_obj, *args)"),
    (D.NoArgCallback(print), "(*args)"),
    (D._GetSignalsForCls, "()"),
    (C.connect, "(self, signal_name, proc, *extra)"),
    (C.connect_while_alive, "(self, signal_name, proc, alive_obj, *extra)"),
    (C.class_connect, "(signal_name, proc, *extra)"),  # bound to the class
    (C.__dict__["class_connect"].__func__, "(cls, signal_name, proc, *extra)"),
    (C.class_connect_while_alive, "(signal_name, proc, alive_obj, *extra)"),
    (C.class_disconnect, "(handler)"),
    (C._CDestroyable__class_disconnect_on_destroy, "(other, handler)"),
    (C._CDestroyable__disconnect_on_destroy, "(self, other, handler)"),
    (C.disconnect, "(self, record)"),
    (C.disconnect_by_func, "(self, func)"),
    (C.emit, "(self, signal_name, *args)"),
    (C.emit_stop_by_name, "(self, name)"),
    (C.signals, "()"),
    (C.add_signal, "(signal_name)"),
    (C.num_catchers, "(self, signal_name)"),
    (C.destroy, "(self)"),
    (C.destroyed, "(self)"),
    (C._get_impl_list, "(self)"),
    (type("Obj", (C,), {})().emit, "(signal_name, *args)"),
    (exporter.scaled, "(x, factor=2)"),
]


@pytest.mark.parametrize("f, expected", SIGNATURES,
                         ids=[("bound " if inspect.ismethod(f) else "") + f.__qualname__ for f, _ in SIGNATURES])
def test_signature(f, expected):
    assert str(inspect.signature(f)) == expected


@pytest.mark.parametrize("defaults", [(5,), ("two", None), None, ()])
def test_signature_follows_the_defaults_as_a_python_function_does(defaults):
    def py(x, factor=2):
        pass

    f = exporter.scaled
    assert inspect.signature(f).parameters["factor"].default == 2
    try:
        f.__defaults__ = py.__defaults__ = defaults
        assert inspect.signature(f) == inspect.signature(py)
    finally:
        f.__defaults__ = (2,)
    assert f.__text_signature__ == "(x, factor=2)"


def test_signature_of_a_function_without_a_known_spec():
    assert exporter.echo.__text_signature__ is None
    with pytest.raises(ValueError, match="no signature found"):
        inspect.signature(exporter.echo)
