"""zorvutils.sandrip: callable chaining, any-of predicates and lenient UTF-8 decoding."""

import _codecs
import builtins
import functools
import gc
import random
import sys
import traceback
import tracemalloc
import types
import weakref

import pytest

from zorvutils import sandrip

Chain = sandrip.ChainSingleArgCallables
AnyOf = sandrip.AnyTestCallableFromCallables
AsUnicodeReplace = sandrip.AsUnicodeReplace


class Log:
    """Callables that record their calls in one shared list."""

    def __init__(self):
        self.calls = []

    def returning(self, name, value):
        def call(*args):
            self.calls.append((name, args))
            return value
        return call

    def raising(self, name, exc):
        def call(*args):
            self.calls.append((name, args))
            raise exc
        return call


@pytest.fixture
def log():
    return Log()


def entry_names(exc):
    """Traceback entry names below the frame that caught the exception."""
    return [f.name for f in traceback.extract_tb(exc.__traceback__)][1:]


# ---- results --------------------------------------------------------------------------------

def _add(n):
    return lambda x: x + n


RESULT_CASES = [
    ("chain-empty", lambda log: Chain()(5), 5, []),
    ("chain-str-methods", lambda log: Chain(str.strip, str.upper)(" a "), "A", []),
    ("chain-order", lambda log: Chain(_add(1), lambda x: x * 10, _add(2))(0), 12, []),
    ("chain-by-keyword", lambda log: Chain(log.returning("f", 4))(arg=3), 4, [("f", (3,))]),
    ("chain-empty-kwargs", lambda log: Chain(str.upper)("a", **{}), "A", []),
    ("chain-passes-results",
     lambda log: Chain(log.returning("f", "r1"), log.returning("g", "r2"))(0),
     "r2", [("f", (0,)), ("g", ("r1",))]),
    ("any-empty", lambda log: AnyOf()(1), False, []),
    ("any-empty-no-args", lambda log: AnyOf()(), False, []),
    ("any-all-called",
     lambda log: AnyOf(log.returning("a", 0), log.returning("b", ""), log.returning("c", [1]))(7),
     True, [("a", (7,)), ("b", (7,)), ("c", (7,))]),
    ("any-stops-at-first-true",
     lambda log: AnyOf(log.returning("a", 1), log.returning("b", 1), log.returning("c", 1))(7),
     True, [("a", (7,))]),
    ("any-all-false",
     lambda log: AnyOf(log.returning("a", None), log.returning("b", False),
                       log.returning("c", ()))(),
     False, [("a", ()), ("b", ()), ("c", ())]),
    ("any-star-args", lambda log: AnyOf(log.returning("a", 0), log.returning("b", 2))(1, "x", None),
     True, [("a", (1, "x", None)), ("b", (1, "x", None))]),
    ("any-builtin", lambda log: AnyOf(isinstance)(3, int), True, []),
    ("decode-invalid", lambda log: AsUnicodeReplace(b"a\xffb"), "a\ufffdb", []),
    ("decode-by-keyword", lambda log: AsUnicodeReplace(s=b"\xc3\xa9"), "\xe9", []),
]


@pytest.mark.parametrize("call, expected, calls", [c[1:] for c in RESULT_CASES],
                         ids=[c[0] for c in RESULT_CASES])
def test_results(log, call, expected, calls):
    result = call(log)
    assert result == expected
    assert type(result) is type(expected)  # or_callable answers the singletons True / False
    assert log.calls == calls


@pytest.mark.parametrize("value", [
    "x", "", type("S", (str,), {})("sub"), None, 5, bytearray(b"\xff"), memoryview(b"a"), object(),
])
def test_non_bytes_returned_as_is(value):
    assert AsUnicodeReplace(value) is value


def test_callables_not_tested_at_creation():
    chained = Chain(1)
    with pytest.raises(TypeError, match="'int' object is not callable"):
        chained(2)
    with pytest.raises(TypeError, match="'str' object is not callable"):
        AnyOf("s")()


# ---- argument errors ------------------------------------------------------------------------

_chained = Chain(str)
_or = AnyOf(bool)

ARG_ERRORS = [
    (_chained, (), {}, "chained() takes exactly 1 positional argument (0 given)"),
    (_chained, (1, 2), {}, "chained() takes exactly 1 positional argument (2 given)"),
    (_chained, (), {"x": 1}, "chained() takes exactly 1 positional argument (0 given)"),
    (_chained, (1,), {"arg": 2}, "chained() got multiple values for keyword argument 'arg'"),
    (_chained, (1,), {"x": 2}, "chained() got an unexpected keyword argument 'x'"),
    (_chained, (), {"arg": 1, "x": 2}, "chained() got an unexpected keyword argument 'x'"),
    (AsUnicodeReplace, (), {}, "AsUnicodeReplace() takes exactly 1 positional argument (0 given)"),
    (AsUnicodeReplace, (b"", b""), {},
     "AsUnicodeReplace() takes exactly 1 positional argument (2 given)"),
    (AsUnicodeReplace, (b"",), {"s": b""},
     "AsUnicodeReplace() got multiple values for keyword argument 's'"),
    (AsUnicodeReplace, (), {"s": b"", "t": 1},
     "AsUnicodeReplace() got an unexpected keyword argument 't'"),
    (Chain, (), {"f": 1}, "ChainSingleArgCallables() got an unexpected keyword argument 'f'"),
    (Chain, (str,), {"a": 1, "b": 2},
     "ChainSingleArgCallables() got an unexpected keyword argument 'a'"),
    (AnyOf, (), {"g": 1}, "AnyTestCallableFromCallables() got an unexpected keyword argument 'g'"),
    (_or, (1,), {"k": 2}, "or_callable() got an unexpected keyword argument 'k'"),
]


@pytest.mark.parametrize("function, args, kwargs, message", ARG_ERRORS)
def test_argument_errors(function, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == message


# ---- names, docstrings, tracebacks ----------------------------------------------------------

CHAIN_DOC = (
    " Create a callable that takes one arg that calls the given callables\n"
    "    in the order they are specified, using the return value of one for the \n"
    "    argument of the next one and returning the return value of the final\n"
    "    callable.  Often used in cunjunction with the operator module to remove\n"
    "    bytecode overhead from repeated calls. ")
ANY_DOC = (" Create a callable that returns the value of \n"
           "    any(c(*args) for c in callables) ")
DECODE_DOC = ("Convert to unicode if bytes, replacing any errors with the replacement\n"
              "    character.  Encoding is assumed to be utf8 ")


@pytest.mark.parametrize("function, name, qualname, doc", [
    (Chain, "ChainSingleArgCallables", "ChainSingleArgCallables", CHAIN_DOC),
    (AnyOf, "AnyTestCallableFromCallables", "AnyTestCallableFromCallables", ANY_DOC),
    (AsUnicodeReplace, "AsUnicodeReplace", "AsUnicodeReplace", DECODE_DOC),
    (Chain(), "chained", "ChainSingleArgCallables.<locals>.chained", None),
    (AnyOf(), "or_callable", "AnyTestCallableFromCallables.<locals>.or_callable", None),
])
def test_names_and_docstrings(function, name, qualname, doc):
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__doc__ == doc
    assert function.__module__ == sandrip.__name__ == "zorvutils.sandrip"


def _boom(*args):
    raise KeyError("boom")


def _call(function, *args, **kwargs):
    return function(*args, **kwargs)


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


class FakeCodecs:
    def utf_8_decode(self, s, errors, final):
        raise LookupError("decoder broke")


@pytest.mark.parametrize("function, args, kwargs, exc, names", [
    (Chain(str, _boom), (1,), {}, KeyError, ["sandrip.ChainSingleArgCallables.chained", "_boom"]),
    (AnyOf(bool, _boom), (0,), {}, KeyError,
     ["sandrip.AnyTestCallableFromCallables.or_callable", "_boom"]),
    (AnyOf(Chain(_boom)), (0,), {}, KeyError,
     ["sandrip.AnyTestCallableFromCallables.or_callable",
      "sandrip.ChainSingleArgCallables.chained", "_boom"]),
    (AnyOf(BadBool), (), {}, ValueError,
     ["sandrip.AnyTestCallableFromCallables.or_callable", "__bool__"]),
    (Chain(), (), {}, TypeError, ["sandrip.ChainSingleArgCallables.chained"]),
    (AnyOf(), (), {"k": 1}, TypeError, ["sandrip.AnyTestCallableFromCallables.or_callable"]),
    (Chain, (), {"k": 1}, TypeError, ["sandrip.ChainSingleArgCallables"]),
    (AnyOf, (), {"k": 1}, TypeError, ["sandrip.AnyTestCallableFromCallables"]),
    (AsUnicodeReplace, (), {}, TypeError, ["sandrip.AsUnicodeReplace"]),
])
def test_traceback_entries(function, args, kwargs, exc, names):
    with pytest.raises(exc) as info:
        _call(function, *args, **kwargs)
    assert entry_names(info.value)[1:] == names  # below _call's own frame


def test_traceback_entry_of_decoder_failure(codecs_global):
    codecs_global(FakeCodecs())
    with pytest.raises(LookupError) as info:
        _call(AsUnicodeReplace, b"x")
    assert entry_names(info.value)[1:] == ["sandrip.AsUnicodeReplace", "utf_8_decode"]


# ---- exceptions and truth tests -------------------------------------------------------------

class Falsy:
    def __len__(self):
        return 0


class WrongBool:
    def __bool__(self):
        return 2


@pytest.mark.parametrize("make", [Chain, AnyOf], ids=["chained", "or_callable"])
def test_exception_propagates_unchanged_and_stops(log, make):
    error = RuntimeError("first")
    function = make(log.returning("a", 0), log.raising("b", error), log.returning("c", 1))
    with pytest.raises(RuntimeError) as info:
        function(1)
    assert info.value is error
    assert [name for name, _ in log.calls] == ["a", "b"]


@pytest.mark.parametrize("result, exc, message", [
    (BadBool(), ValueError, "no truth"),
    (WrongBool(), TypeError, "__bool__ should return bool, returned int"),
])
def test_truth_test_failure_propagates(log, result, exc, message):
    function = AnyOf(log.returning("a", result), log.returning("b", True))
    with pytest.raises(exc, match=message):
        function()
    assert [name for name, _ in log.calls] == ["a"]


def test_truth_test_uses_len(log):
    assert AnyOf(log.returning("a", Falsy()), log.returning("b", [0]))() is True
    assert AnyOf(log.returning("a", Falsy()))() is False


# ---- bound methods --------------------------------------------------------------------------

class Counter:
    def __init__(self, name):
        self.name = name
        self.seen = []

    def step(self, x):
        self.seen.append(x)
        return f"{x}{self.name}"

    @classmethod
    def cls_step(cls, x):
        return (cls.__name__, x)


def test_bound_methods_in_chain():
    a, b = Counter("a"), Counter("b")
    for _ in range(3):
        a.seen.clear(), b.seen.clear()
        assert Chain(a.step, b.step, a.step, Counter.cls_step)(0) == ("Counter", "0aba")
        assert (a.seen, b.seen) == ([0, "0ab"], ["0a"])
    # Bound methods over builtins: the instance comes first, then the value.
    assert Chain(type, types.MethodType(isinstance, 3))(5) is True
    assert Chain(type, types.MethodType(isinstance, 3))("s") is False


def _direct(function, *args):
    # Literal calls: the interpreter lends the slot before the arguments to the callee.
    if len(args) == 0:
        return function()
    if len(args) == 1:
        return function(args[0])
    return function(args[0], args[1], args[2])


INVOCATIONS = [
    ("direct", _direct),
    ("star-args", lambda function, *args: function(*list(args))),
    ("partial", lambda function, *args: functools.partial(function)(*args)),
    ("partial-bound-args", lambda function, *args: functools.partial(function, *args)()),
    ("map", lambda function, *args: next(map(function, *([a] for a in args))) if args
     else function()),
    ("method-of-instance", lambda function, *args: types.MethodType(function, args[0])(*args[1:])
     if args else function()),
]


@pytest.mark.parametrize("invoke", [i[1] for i in INVOCATIONS], ids=[i[0] for i in INVOCATIONS])
@pytest.mark.parametrize("args", [(), (1,), ("x", 2, None)], ids=["0-args", "1-arg", "3-args"])
def test_bound_methods_in_or_callable(invoke, args):
    seen = []

    class Probe:
        def test(self, *args):
            seen.append((self, args))
            return False

        @classmethod
        def cls_test(cls, *args):
            seen.append((cls, args))
            return 0

    p, q = Probe(), Probe()
    last = types.MethodType(lambda self, *rest: seen.append((self, rest)) or rest == args, "last")
    or_callable = AnyOf(p.test, q.test, Probe.cls_test, p.test, last)
    # Repeated: a slot borrowed before the arguments must be handed back after each call.
    for _ in range(3):
        seen.clear()
        assert invoke(or_callable, *args) is True
        assert seen == [(p, args), (q, args), (Probe, args), (p, args), ("last", args)]


# ---- AsUnicodeReplace against bytes.decode ---------------------------------------------------

class Bytes(bytes):
    def decode(self, *args):
        raise AssertionError("the subclass's decode must not be used")


TRICKY = [
    b"", b"abc", b"\x00", b"a\xffb", b"\x80", b"\xbf\x80",
    b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"x\xc3", b"\xe2\x82x", b"\xf0\x9f\x98x",  # truncated
    b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xef\xbb\xbfBOM",  # valid
    b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xe0\x9f\xbf",  # overlong
    b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xed\xa0\xbd\xed\xb8\x80",  # surrogates
    b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80",  # around U+10FFFF
    bytes(range(0xF5, 0x100)), b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xfe\xff",
    b"a" * 1000 + b"\xff" + b"b" * 1000, "\u20ac".encode() * 300 + b"\xe2\x82",
]


@pytest.mark.parametrize("data", TRICKY + [Bytes(b"a\xffb"), Bytes(b"")],
                         ids=lambda data: repr(data)[:40])
def test_decode_matches_bytes_decode(data):
    result = AsUnicodeReplace(data)
    assert type(result) is str
    assert result == bytes(data).decode("utf-8", "replace")


def _random_blob(rng):
    parts = []
    for _ in range(rng.randrange(8)):
        kind = rng.randrange(4)
        if kind == 0:
            parts.append(rng.randbytes(rng.randrange(20)))
        elif kind == 1:
            parts.append(bytes(rng.choice(b"\x80\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff")
                               for _ in range(rng.randrange(6))))
        else:
            text = "".join(chr(rng.choice((rng.randrange(0x80), rng.randrange(0x800),
                                           rng.randrange(0xD800), rng.randrange(0xE000, 0x110000))))
                           for _ in range(rng.randrange(20)))
            raw = text.encode()
            parts.append(raw[:rng.randrange(len(raw) + 1)] if kind == 2 else raw)
    return b"".join(parts)


def test_decode_matches_bytes_decode_on_random_blobs():
    rng = random.Random(20240601)
    for _ in range(3000):
        blob = _random_blob(rng)
        assert AsUnicodeReplace(blob) == blob.decode("utf-8", "replace"), blob


# ---- the global `codecs` --------------------------------------------------------------------

_MISSING = object()


@pytest.fixture
def codecs_global():
    """Replaces or removes the module's `codecs` (and builtins' `codecs`); restores both."""
    saved = (sandrip.__dict__.get("codecs", _MISSING), builtins.__dict__.get("codecs", _MISSING))

    def install(module_value=_MISSING, builtins_value=_MISSING):
        for namespace, value in ((sandrip.__dict__, module_value),
                                 (builtins.__dict__, builtins_value)):
            namespace.pop("codecs", None)
            if value is not _MISSING:
                namespace["codecs"] = value

    yield install
    install(*saved)


class RecordingCodecs:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def utf_8_decode(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_codecs_global_is_the_codecs_module():
    import codecs
    assert sandrip.codecs is codecs


@pytest.mark.parametrize("result, expected", [
    (("text", 1), "text"),
    (["listed", 1], "listed"),
    (type("T", (tuple,), {})(("sub", 1)), "sub"),
    ({0: "keyed"}, "keyed"),
])
def test_replaced_codecs_is_called(codecs_global, result, expected):
    fake = RecordingCodecs(result)
    codecs_global(fake)
    data = b"a\xff"
    assert AsUnicodeReplace(data) == expected
    assert len(fake.calls) == 1
    (s, errors, final), kwargs = fake.calls[0]
    assert s is data and errors == "replace" and final is True and kwargs == {}


@pytest.mark.parametrize("result, exc", [((), IndexError), (None, TypeError)])
def test_unusable_decoder_result(codecs_global, result, exc):
    codecs_global(RecordingCodecs(result))
    with pytest.raises(exc):
        AsUnicodeReplace(b"x")


def test_codecs_found_in_builtins(codecs_global):
    codecs_global(builtins_value=RecordingCodecs(("from builtins", 1)))
    assert AsUnicodeReplace(b"x") == "from builtins"
    builtins.codecs = _module_codecs(RecordingCodecs(("other builtins", 1)).utf_8_decode)
    assert AsUnicodeReplace(b"x") == "other builtins"
    codecs_global(RecordingCodecs(("from module", 1)), builtins.codecs)
    assert AsUnicodeReplace(b"x") == "from module"


def _module_codecs(decoder=_codecs.utf_8_decode):
    module = types.ModuleType("codecs")
    module.utf_8_decode = decoder
    return module


def _recorder(text):
    calls = []

    def utf_8_decode(s, errors, final):
        calls.append((s, errors, final))
        return (text, len(s))
    return utf_8_decode, calls


def test_changes_to_the_decoder_are_seen(codecs_global):
    """Each call finds codecs.utf_8_decode anew, however its module was changed."""
    real = sandrip.codecs
    module = _module_codecs()
    codecs_global(module)
    data = b"a\xff"
    for _ in range(3):
        assert AsUnicodeReplace(data) == "a\ufffd"

    patched, calls = _recorder("patched")
    module.utf_8_decode = patched
    assert AsUnicodeReplace(data) == "patched" and calls == [(data, "replace", True)]

    del module.utf_8_decode
    module.__getattr__ = lambda name: _recorder("from __getattr__")[0]
    assert AsUnicodeReplace(data) == "from __getattr__"
    del module.__getattr__
    with pytest.raises(AttributeError, match="utf_8_decode"):
        AsUnicodeReplace(data)

    module.utf_8_decode = _codecs.utf_8_decode
    assert AsUnicodeReplace(data) == "a\ufffd"
    # A __class__ assignment changes no dictionary, yet changes the attribute.
    by_class, calls = _recorder("by class")
    module.__class__ = type("CodecsModule", (types.ModuleType,),
                            {"utf_8_decode": property(lambda self: by_class)})
    assert AsUnicodeReplace(data) == "by class" and len(calls) == 1

    sandrip.codecs = real
    assert AsUnicodeReplace(data) == "a\ufffd"


def test_patched_codecs_module_is_seen(monkeypatch):
    import codecs
    assert AsUnicodeReplace(b"x") == "x"
    patched, calls = _recorder("patched")
    monkeypatch.setattr(codecs, "utf_8_decode", patched)
    assert AsUnicodeReplace(b"x") == "patched" and calls == [(b"x", "replace", True)]
    monkeypatch.undo()
    assert AsUnicodeReplace(b"\xff") == "\ufffd"


def test_bytes_subclass_buffer_goes_to_the_decoder():
    class Buffered(bytes):
        def __buffer__(self, flags):
            return memoryview(b"zz\xff")

    data = Buffered(b"abc")
    assert AsUnicodeReplace(data) == _codecs.utf_8_decode(data, "replace", True)[0] == "zz\ufffd"


def test_codecs_missing(codecs_global):
    assert AsUnicodeReplace(b"x") == "x"
    codecs_global()
    for _ in range(3):
        with pytest.raises(NameError) as info:
            AsUnicodeReplace(b"x")
        assert str(info.value) == "name 'codecs' is not defined"
    assert entry_names(info.value) == ["sandrip.AsUnicodeReplace"]
    assert AsUnicodeReplace("x") == "x"  # only bytes need the decoder
    assert_no_leaks(lambda: _swallow(NameError, AsUnicodeReplace, b"x"))


# ---- module -----------------------------------------------------------------------------------

def test_module_globals():
    assert sys.modules["sandrip"] is sandrip
    assert sandrip.__test__ == {} and type(sandrip.__test__) is dict
    public = {k for k in vars(sandrip) if not k.startswith("__")}
    assert public == {"codecs", "ChainSingleArgCallables", "AnyTestCallableFromCallables",
                      "AsUnicodeReplace"}


def test_start_up_takes_existing_modules(python_run):
    proc = python_run("""
        import sys, types
        sentinel = object()
        sys.modules["sandrip"] = sentinel
        real = sys.modules["codecs"]
        fake = types.ModuleType("codecs")
        fake.utf_8_decode = lambda s, *rest: ("fake:" + real.utf_8_decode(s, *rest)[0], 0)
        sys.modules["codecs"] = fake
        from zorvutils import sandrip
        sys.modules["codecs"] = real
        assert sys.modules["sandrip"] is sentinel
        assert sandrip.codecs is fake
        print(sandrip.AsUnicodeReplace(b"a\\xff"))
    """)
    assert proc.stdout == "fake:a\ufffd\n"


def test_stand_in_decoder_module_is_never_bypassed(python_run):
    # A stand-in _codecs present at start-up whose function is also codecs.utf_8_decode.
    proc = python_run("""
        import sys, types
        calls = []
        def utf_8_decode(s, errors, final):
            calls.append(s)
            return ("stand-in", len(s))
        real = sys.modules["_codecs"]
        stand_in = types.ModuleType("_codecs")
        stand_in.utf_8_decode = utf_8_decode
        sys.modules["_codecs"] = stand_in
        from zorvutils import sandrip
        sys.modules["_codecs"] = real
        sandrip.codecs.utf_8_decode = utf_8_decode
        print(sandrip.AsUnicodeReplace(b"x"), calls)
    """)
    assert proc.stdout == "stand-in [b'x']\n"


# ---- reference counts and memory ------------------------------------------------------------

def _swallow(exc, function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except exc:
        pass
    else:
        raise AssertionError("no exception")


def assert_no_leaks(body, watched=(), loops=3000):
    """Runs `body` repeatedly; no reference of `watched` and no traced memory may be kept."""
    for _ in range(100):  # free lists, interned names and caches settle first
        body()
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        for _ in range(100):
            body()
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(loops):
            body()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert grown < loops, f"{grown} bytes kept over {loops} loops"


class Obj:
    def method(self, x):
        return x

    def test(self, *args):
        return False


_obj = Obj()
_value = object()
_kw = {"arg": _value}
_bound = _obj.method


def _raise_kept(*args):
    raise KeyError(_value)  # a leaked exception would keep _value


_leak_chain = Chain(_bound, _obj.method, Obj.method.__get__(_obj), len.__call__, str)
_leak_any = AnyOf(_obj.test, _bound, bool)
_leak_raise_chain = Chain(_bound, _raise_kept, _bound)
_leak_bad_bool = AnyOf(lambda *a: BadBool())

LEAK_CASES = [
    ("chain", lambda: _leak_chain([_value])),
    ("chain-keyword", lambda: Chain(_bound)(**_kw)),
    ("chain-callable-raises", lambda: _swallow(KeyError, _leak_raise_chain, _value)),
    ("chain-arg-count", lambda: _swallow(TypeError, _leak_chain, _value, _value)),
    ("chain-multiple-values", lambda: _swallow(TypeError, _leak_chain, _value, **_kw)),
    ("chain-bad-keyword", lambda: _swallow(TypeError, _leak_chain, x=_value)),
    ("factory-keyword", lambda: _swallow(TypeError, Chain, _bound, k=_value)),
    ("any-direct", lambda: _leak_any(_value)),
    ("any-map", lambda: list(map(_leak_any, [_value, 0]))),
    ("any-partial", lambda: functools.partial(_leak_any, _value)()),
    ("any-bad-keyword", lambda: _swallow(TypeError, _leak_any, k=_value)),
    ("any-bad-bool", lambda: _swallow(ValueError, _leak_bad_bool, _value)),
    ("any-callable-raises", lambda: _swallow(KeyError, AnyOf(_obj.test, _raise_kept), _value)),
    ("create-and-drop", lambda: (Chain(_bound, _value), AnyOf(_bound, _value))),
    ("decode", lambda: AsUnicodeReplace(b"a\xff" * 10)),
    ("decode-subclass", lambda: AsUnicodeReplace(Bytes(b"a\xff"))),
    ("decode-passthrough", lambda: AsUnicodeReplace(_value)),
    ("decode-arg-error", lambda: _swallow(TypeError, AsUnicodeReplace, s=_value, t=_value)),
]


@pytest.mark.parametrize("body", [c[1] for c in LEAK_CASES], ids=[c[0] for c in LEAK_CASES])
def test_no_leaks(body):
    assert_no_leaks(body, watched=(_obj, _value, _bound, Obj, _leak_chain, _leak_any))


# ---- closure records ------------------------------------------------------------------------

def test_records_reused_keep_their_own_callables():
    rng = random.Random(7)
    live = []
    for round_ in range(2000):
        if live and rng.random() < 0.5:
            live.pop(rng.randrange(len(live)))
            continue
        tag = (round_,)
        if rng.random() < 0.5:
            live.append(("chain", tag, Chain(lambda x, tag=tag: (x, tag))))
        else:
            live.append(("any", tag, AnyOf(lambda x, tag=tag: x == tag)))
        for kind, tag, function in live:
            if kind == "chain":
                assert function(1) == (1, tag)
            else:
                assert function(tag) is True and function((-1,)) is False


@pytest.mark.parametrize("make", [Chain, AnyOf], ids=["chained", "or_callable"])
def test_dropping_the_function_releases_the_callables(make):
    class Target:
        def __call__(self, *args):
            return args

    target = Target()
    ref = weakref.ref(target)
    function = make(target)
    del target
    assert ref() is not None
    del function
    assert ref() is None  # no collection needed


@pytest.mark.parametrize("make", [Chain, AnyOf], ids=["chained", "or_callable"])
def test_cycle_through_the_callables_is_collected(make):
    class Holder:
        def method(self, *args):
            return args

    gc.collect()
    refs = []
    for _ in range(20):
        holder = Holder()
        holder.function = make(holder.method)
        refs.append(weakref.ref(holder))
        del holder
    gc.collect()
    assert [r() for r in refs] == [None] * 20


def test_deeply_nested_functions():
    chained = Chain()
    for _ in range(100000):
        chained = Chain(chained)
    with pytest.raises(RecursionError):
        chained(1)
    anyof = AnyOf(bool)
    for _ in range(100000):
        anyof = AnyOf(anyof)
    with pytest.raises(RecursionError):
        anyof(1)
    del chained, anyof  # drops through the tuples' own deallocation guard
    assert Chain(Chain(Chain(str)))(1) == "1"
