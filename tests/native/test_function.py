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
import sys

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


def test_signature_of_a_function_without_a_known_spec():
    assert exporter.echo.__text_signature__ is None
    with pytest.raises(ValueError, match="no signature found"):
        inspect.signature(exporter.echo)


# ---- methods that bind as builtin methods ---------------------------------------------------

Plain = exporter.CPlain


def result(action):
    """What a call gives: its value, or the type and text of its exception."""
    try:
        return "value", action()
    except Exception as e:
        return outcome(lambda: (_ for _ in ()).throw(e))


def test_method_with_a_bound_face_binds_as_a_builtin_method():
    obj = Plain()
    m = obj.pair
    assert type(m) is type([].append) and m.__self__ is obj
    assert (m.__name__, m.__qualname__, m.__module__, m.__doc__) == (
        "pair", "CPlain.pair", "framefix.exporter", "Self and two values.")
    assert str(inspect.signature(m)) == "(a, b)"
    assert type(Plain.pair) is type(exporter.scaled) and Plain.__dict__["pair"] is Plain.pair
    assert str(inspect.signature(Plain.pair)) == "(self, a, b)"
    assert m == obj.pair and m != Plain().pair


BOUND_CALLS = [
    ((1, 2), {}),
    ((1,), {"b": 2}),
    ((), {"b": 2, "a": 1}),
    ((1,), {}),
    ((), {}),
    (tuple(range(9)), {}),
    ((1, 2), {"c": 3}),
    ((1, 2), {"a": 3}),
    ((1,), {"a": 1}),
    ((), {"self": None, "a": 1, "b": 2}),
    ((), {f"k{i}": i for i in range(9)}),
]


@pytest.mark.parametrize("args, kwargs", BOUND_CALLS)
def test_bound_call_is_the_call_of_the_function_with_self(args, kwargs):
    obj = Plain()
    assert result(lambda: obj.pair(*args, **kwargs)) == result(
        lambda: Plain.pair(obj, *args, **kwargs))


def test_bound_to_a_foreign_object_fails_as_the_function_does():
    bound = Plain.pair.__get__(5)
    assert type(bound) is type([].append)
    assert outcome(lambda: bound(1, 2)) == outcome(lambda: Plain.pair(5, 1, 2))
    assert outcome(lambda: bound(1, 2)) is not None


# ---- every function of every package module -------------------------------------------------

PACKAGE_MODULES = ["tamsel.lexaro", "tamsel.tolbray", "tamsel.mirrowen", "tamsel.ostrima",
                   "zorvbase.destroyable", "zorvutils.sandrip"]
SHARED = type(S.AsUnicodeReplace)


def package_functions():
    """The module functions and class methods that the package modules bind, the methods that
    tamsel.ostrima binds into the classes it imports included."""
    for name in PACKAGE_MODULES:
        importlib.import_module(name)
    found = {}
    for name, module in list(sys.modules.items()):
        if not name.startswith(("tamsel.", "zorvbase.", "zorvutils.")):
            continue
        for value in vars(module).values():
            for f in (value, *(vars(value).values() if isinstance(value, type) else ())):
                f = f.__func__ if isinstance(f, classmethod) else f
                if type(f) is SHARED and f.__module__ in PACKAGE_MODULES:
                    found[f.__module__, f.__qualname__] = f
    return [found[key] for key in sorted(found)]


FUNCTIONS = package_functions()
X = object()  # parsing fails before any argument is looked at


def parameters(f):
    """The named parameters (those without a default first) and whether *args follows."""
    params = list(inspect.signature(f).parameters.values())
    named = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    star = [p for p in params if p.kind is p.VAR_POSITIONAL]
    assert params == named + star
    return named, bool(star)


def type_error(f, /, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    return str(info.value)


def test_every_package_module_is_covered():
    assert {f.__module__ for f in FUNCTIONS} == set(PACKAGE_MODULES)


def made_at_run_time():
    """One function of each kind that the package modules make at run time."""
    from fanwick.belmaro import QObject
    obj, alive = type("Obj", (C,), {})(("x",)), QObject()
    obj.connect_while_alive("x", print, alive)
    type(obj).class_disconnect(type(obj).class_connect_while_alive("x", print, alive))
    made = [*CLOSURES.values(), *alive.destroyed.slots]
    assert [f.__qualname__ for f in made[-2:]] == ["connect_while_alive.<locals>.cb",
                                                   "class_connect_while_alive.<locals>.cb"]
    return made


EVERY_FUNCTION = FUNCTIONS + made_at_run_time()


@pytest.mark.parametrize("f", EVERY_FUNCTION,
                         ids=[f"{f.__module__}:{f.__qualname__}" for f in EVERY_FUNCTION])
def test_defaults_are_read_only_and_the_signature_shows_them(f):
    # Each face fixes its defaults natively: the signature can only describe the call while
    # nothing replaces them. Builtins refuse a write to their signature in the same words.
    saved, text = f.__defaults__, f.__text_signature__
    message = "^attribute '__defaults__' of 'zorv_function' objects is not writable$"
    for value in [(2, 4), None, (), (object(),)]:
        with pytest.raises(AttributeError, match=message):
            f.__defaults__ = value
    with pytest.raises(AttributeError, match=message):
        del f.__defaults__
    assert f.__defaults__ is saved and f.__text_signature__ == text
    named, _ = parameters(f)  # inspect.signature does not raise
    shown = tuple(p.default for p in named if p.default is not p.empty)
    assert shown == (saved or ())
    assert [type(v) for v in shown] == [type(v) for v in saved or ()]


@pytest.mark.parametrize("f", FUNCTIONS,
                         ids=[f"{f.__module__}:{f.__qualname__}" for f in FUNCTIONS])
def test_signature_is_the_parsed_one(f):
    named, star = parameters(f)
    n = len(named)
    required = sum(p.default is p.empty for p in named)
    name = re.escape(f.__name__)
    for p in named:
        assert type_error(f, *[X] * n, **{p.name: X}) == (
            f"{f.__name__}() got multiple values for keyword argument '{p.name}'")
    assert type_error(f, *[X] * n, no_such_parameter=X) == (
        f"{f.__name__}() got an unexpected keyword argument 'no_such_parameter'")
    exact = not star and required == n
    if not star:
        bound = "exactly" if exact else "at most"
        assert re.fullmatch(rf"{name}\(\) takes {bound} {n} positional arguments?"
                            rf" \({n + 1} given\)", type_error(f, *[X] * (n + 1)))
    if required:
        bound = "exactly" if exact else "at least"
        assert re.fullmatch(rf"{name}\(\) takes {bound} {required} positional arguments?"
                            r" \(0 given\)", type_error(f))


def fresh_mirrowen(method):
    """Runs a CMirrowen method on a new dictionary holding b, a (in that order) in place of the
    first argument; the result and the order of the keys afterwards."""
    import tamsel.mirrowen as M

    def run(_, *args):
        d = M.CMirrowen()
        d["a"], d["b"] = 1, 2
        return method(d, *args), d.keys()
    return run


def default_cases():
    import tamsel._trevalo as T
    import tamsel.dunmaro as Du
    import tamsel.glentor as G
    import tamsel.lexaro as L
    import tamsel.mirrowen as M
    import tamsel.ostrima as O
    import tamsel.tolbray as Tb
    scope = G.CScope(name="C")
    cases = {
        "AsUtf8": (L.AsUtf8, ("h\xe9llo",)),
        "AsUnicode": (L.AsUnicode, (b"h\xc3\xa9llo",)),
        "AsStr": (L.AsStr, ("h\xe9llo",)),
        "Utf8Len": (L.Utf8Len, ("h\xe9llo",)),
        "CharLen": (L.CharLen, (b"h\xc3\xa9llo",)),
        "IntegerForBytes": (L.IntegerForBytes, (b"-1234",)),
        "IntegerForStr": (L.IntegerForStr, ("-1234",)),
        "TextPosInfo": (L.TextPosInfo, (), lambda *a: repr(L.TextPosInfo(*a))),
        "Set": (M.CMirrowen.Set, (None, "a", 3), fresh_mirrowen(M.CMirrowen.Set)),
        "get": (M.CMirrowen.get, (None, "a"), fresh_mirrowen(M.CMirrowen.get)),
        "get missing": (M.CMirrowen.get, (None, "z"), fresh_mirrowen(M.CMirrowen.get)),
        "UpdateNestingLevel": (O.UpdateNestingLevel, (0, "(")),
        "Log1": (T.CLogger.Log1, (T.CLogger(), "s")),
        "Log2": (T.CLogger.Log2, (T.CLogger(), "s")),
        "Log3": (T.CLogger.Log3, (T.CLogger(), "s")),
        "ExprIn": (G.CScope.ExprIn, (scope, "x"),
                   lambda *a: (lambda e: (e.name, e.type_hint))(G.CScope.ExprIn(*a))),
        "GetInfoBytes": (Du.CDunmaro.GetInfoBytes, (Du.CDunmaro(), "n")),
    }
    for module in (L, Tb, O):
        cases[f"{module.__name__}.BytesFindByte"] = (module.BytesFindByte, (b"abcabc", 97))
    return cases


DEFAULT_CASES = default_cases()


@pytest.mark.parametrize("case", DEFAULT_CASES.values(), ids=DEFAULT_CASES.keys())
def test_signature_defaults_are_the_ones_the_call_uses(case):
    f, args, run = (*case, case[0])[:3]
    bound = inspect.signature(f).bind(*args)
    bound.apply_defaults()
    assert len(bound.args) > len(args)
    assert run(*args) == run(*bound.args)


def test_every_function_with_defaults_has_a_case():
    with_defaults = {(f.__module__, f.__qualname__) for f in FUNCTIONS if f.__defaults__}
    covered = {(case[0].__module__, case[0].__qualname__) for case in DEFAULT_CASES.values()}
    assert with_defaults == covered
