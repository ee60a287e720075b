"""CIsDefinedSupport: construction, its 32 cached kind filters and the filter index, seen from
Python and through the native method table (the test importer binds it as the engine does)."""

import ctypes
import gc
import itertools
import sys

import pytest

import _ostrima_standins as core
import tamsel.glentor as G
from tamsel.ambrolin import CAmbrolin
from tamsel.mardovan import CMardovan
from tamsel.ostrima import CIsDefinedSupport

from ostrima_support import flags

I = pytest.importorskip("_ostrima_importer")

NAMES = [G.kSetPrefix, G.kSetTypeHintPrefix, G.kImportPrefix, G.kFromImportPrefix,
         G.kImportAsNamePrefix, G.kArgPrefix]
COMPLETION = [G.kFunctionPrefix, G.kUnboundMethodPrefix, G.kMethodPrefix, G.kClassPrefix,
              G.kTypedLiteralPrefix, G.kPlainEquivSpec, G.kTypeHintPrefix]


def expected_prefixes(names, type_params, used, local, completion):
    return tuple((NAMES if names else []) + ([G.kTypeParameterPrefix] if type_params else [])
                 + ([G.kGetPrefix] if used else [])
                 + ([G.kGlobalPrefix, G.kNonlocalPrefix] if local else [])
                 + (COMPLETION if completion else []))


@pytest.fixture
def support():
    return CIsDefinedSupport(CMardovan(), CAmbrolin())


def test_new_object_has_none_fields():
    s = CIsDefinedSupport.__new__(CIsDefinedSupport)
    assert (s._fEngine, s._fLocCache, s._fInfoFilterList) == (None, None, None)


def test_class_contract():
    assert CIsDefinedSupport.__basicsize__ == 48
    assert CIsDefinedSupport.__module__ == "tamsel.ostrima"
    assert CIsDefinedSupport._kCompletionPrefixes == COMPLETION
    with pytest.raises(TypeError):
        type("Sub", (CIsDefinedSupport,), {})


def test_fields_are_stored_and_read_only(support):
    engine, cache = support._fEngine, support._fLocCache
    assert isinstance(engine, CMardovan) and isinstance(cache, CAmbrolin)
    for attr in ("_fEngine", "_fLocCache", "_fInfoFilterList"):
        with pytest.raises(AttributeError):
            setattr(support, attr, None)
    # The layout importers rely on: fields after the head and the table pointer.
    assert ctypes.py_object.from_address(id(support) + 24).value is engine
    assert ctypes.py_object.from_address(id(support) + 32).value is cache
    assert ctypes.py_object.from_address(id(support) + 40).value is support._fInfoFilterList


@pytest.mark.parametrize("bits", list(itertools.product((0, 1), repeat=5)))
def test_every_filter_and_its_index(support, bits):
    names, type_params, used, local, completion = bits
    index = names * 1 + type_params * 2 + used * 4 + local * 8 + completion * 16
    fl = flags(include_used=used, local_only=local, include_names=names,
               include_type_params=type_params)
    assert I.filter_index(support, fl, completion) == index
    cached = support._fInfoFilterList[index]
    assert cached.prefixes == expected_prefixes(*bits)
    assert I.get_filter(support, fl, completion) is cached
    built = I.build_filter(support, fl, completion)
    assert built is not cached and built.prefixes == cached.prefixes


def test_filters_are_distinct_objects(support):
    assert len({id(f) for f in support._fInfoFilterList}) == 32
    assert support._fInfoFilterList[0].prefixes == ()
    assert support._fInfoFilterList[0].kinds == b""


def test_stub_only_flag_is_not_part_of_the_index(support):
    a = flags(include_used=1, include_names=1)
    b = flags(include_used=1, include_names=1, pyi_only=1)
    assert I.filter_index(support, a, False) == I.filter_index(support, b, False) == 5
    assert I.get_filter(support, a, False) is I.get_filter(support, b, False)


def test_none_arguments_are_accepted():
    s = CIsDefinedSupport(None, None)
    assert s._fEngine is None and s._fLocCache is None
    s = CIsDefinedSupport(loc_cache=None, engine=None)
    assert len(s._fInfoFilterList) == 32


@pytest.mark.parametrize("args, message", [
    ((5, None), "Cannot convert int to tamsel.mardovan.CMardovan"),
    ((None, 5), "Cannot convert int to tamsel.ambrolin.CAmbrolin"),
    ((CAmbrolin(), None), "Cannot convert tamsel.ambrolin.CAmbrolin to tamsel.mardovan.CMardovan"),
])
def test_constructor_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        CIsDefinedSupport(*args)
    assert str(info.value) == message


def test_constructor_argument_errors():
    with pytest.raises(TypeError):
        CIsDefinedSupport(None)
    with pytest.raises(TypeError):
        CIsDefinedSupport(None, None, None)
    with pytest.raises(TypeError):
        CIsDefinedSupport(None, loc_cache=None, other=1)


def test_failed_init_keeps_what_was_stored(support):
    engine, filters = support._fEngine, support._fInfoFilterList
    with pytest.raises(TypeError):
        support.__init__(None, 5)
    # The engine was tested and stored before the cache failed.
    assert support._fEngine is None and support._fInfoFilterList is filters
    assert engine is not None


def test_reinit_replaces_fields_and_rebuilds(support):
    old = support._fInfoFilterList
    engine = CMardovan()
    support.__init__(engine, None)
    assert support._fEngine is engine and support._fLocCache is None
    assert support._fInfoFilterList is not old and len(support._fInfoFilterList) == 32


def test_completion_prefixes_are_read_per_construction(monkeypatch):
    monkeypatch.setattr(CIsDefinedSupport, "_kCompletionPrefixes", [G.kSelfPrefix])
    s = CIsDefinedSupport(None, None)
    assert s._fInfoFilterList[16].prefixes == (G.kSelfPrefix,)
    monkeypatch.undo()
    # Existing objects keep their filters.
    assert s._fInfoFilterList[16].prefixes == (G.kSelfPrefix,)
    assert CIsDefinedSupport(None, None)._fInfoFilterList[16].prefixes == tuple(COMPLETION)


def test_prefix_variables_are_read_at_each_build(support):
    capsule = G.__pyx_capi__["kGetPrefix"]
    old = core.get_variable(capsule)
    core.set_variable(capsule, b":Q")
    try:
        assert I.build_filter(support, flags(include_used=1), False).prefixes == (b":Q",)
        assert I.get_filter(support, flags(include_used=1), False).prefixes == (old,)
    finally:
        core.set_variable(capsule, old)


def test_kind_filter_failure_propagates_from_init():
    capsule = G.__pyx_capi__["kArgPrefix"]
    old = core.get_variable(capsule)
    core.set_variable(capsule, 5)  # the stand-in filter rejects a prefix that is not bytes
    try:
        with pytest.raises(TypeError, match="not a kind prefix"):
            CIsDefinedSupport(None, None)
    finally:
        core.set_variable(capsule, old)


def test_cached_entry_of_another_type(support):
    support._fInfoFilterList[5] = 5
    with pytest.raises(TypeError) as info:
        I.get_filter(support, flags(include_used=1, include_names=1), False)
    assert str(info.value) == "Cannot convert int to tamsel.glentor.CKindFilter"
    support._fInfoFilterList[5] = None
    assert I.get_filter(support, flags(include_used=1, include_names=1), False) is None


def test_no_filter_list():
    s = CIsDefinedSupport.__new__(CIsDefinedSupport)
    with pytest.raises(TypeError) as info:
        I.get_filter(s, flags(), False)
    assert str(info.value) == "'NoneType' object is not subscriptable"
    assert I.filter_index(s, flags(local_only=1), True) == 24


def test_collector_breaks_cycles():
    engine = CMardovan()
    s = CIsDefinedSupport(engine, None)
    s._fInfoFilterList.append(s)  # a cycle through the cached list
    ref = sys.getrefcount(engine)
    del s
    gc.collect()
    assert sys.getrefcount(engine) == ref - 1


def test_construction_does_not_leak():
    engine, cache = CMardovan(), CAmbrolin()
    for _ in range(20):
        CIsDefinedSupport(engine, cache)
    before = (sys.getrefcount(engine), sys.getrefcount(cache), sys.getrefcount(G.kSetPrefix))
    for _ in range(200):
        CIsDefinedSupport(engine, cache)
    assert (sys.getrefcount(engine), sys.getrefcount(cache),
            sys.getrefcount(G.kSetPrefix)) == before
