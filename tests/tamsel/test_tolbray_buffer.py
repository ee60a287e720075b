"""The growable byte buffer and the buffer pool."""

import inspect
import sys
import traceback
import types

import pytest

import tamsel.tolbray as T

from tamsel_support import SANITIZE

import _tamsel_importer as I


def state(b):
    """(capacity, length, inline storage in use), read natively."""
    return I.buf_state(b)


def test_inline_storage_then_heap():
    b = T.CWritableTolbray()
    for i in range(4095):
        b.WriteSingleByte(i % 256)
    assert state(b) == (4096, 4095, True)
    b.WriteSingleByte(7)
    assert state(b) == (8192, 4096, False)
    assert b.ToBytes() == bytes(i % 256 for i in range(4095)) + b"\x07"


@pytest.mark.parametrize("size, capacity", [(4095, 4096), (4096, 8192), (10000, 14096), (0, 4096)])
def test_one_write_enlarges_once(size, capacity):
    b = T.CWritableTolbray()
    b.WriteBytes(b"z" * size)
    assert state(b)[:2] == (capacity, size)


def test_reset_keeps_capacity_and_to_bytes_is_repeatable():
    b = T.CWritableTolbray()
    b.WriteBytes(b"q" * 9000)
    b.Reset()
    assert state(b) == (13096, 0, False) and b.ToBytes() == b""
    b.WriteStr("h\xe9")
    assert b.ToBytes() == b.ToBytes() == "h\xe9".encode() and state(b)[1] == 3


@pytest.mark.parametrize("obj, written", [
    (None, b"None"), (5, b"5"), ("\xe9\u20ac\U0001F600", "\xe9\u20ac\U0001F600".encode()),
    (b"\x00raw", b"\x00raw"), (1.5, b"1.5"), ("", b""),
])
def test_write_object(obj, written):
    b = T.CWritableTolbray()
    b.WriteObject(obj)
    assert b.ToBytes() == written


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class BadStr:
    def __str__(self):
        raise KeyError("no text")


@pytest.mark.parametrize("method, arg, exc, match", [
    ("WriteObject", MyStr("x"), TypeError, r"^Expected str, got MyStr$"),
    ("WriteObject", MyBytes(b"x"), TypeError, r"^Expected bytes, got MyBytes$"),
    ("WriteObject", BadStr(), KeyError, "no text"),
    ("WriteSingleByte", 256, OverflowError, "^value too large to convert to unsigned char$"),
    ("WriteSingleByte", -1, OverflowError, "^can't convert negative value to unsigned char$"),
    ("WriteSingleByte", "a", TypeError, None),
    ("WriteBytes", None, TypeError, "Argument 's'"),
    ("WriteBytes", bytearray(b"x"), TypeError, "Argument 's'"),
    ("WriteBytes", MyBytes(b"x"), TypeError, "Argument 's'"),
    ("WriteStr", MyStr("x"), TypeError, "Argument 's'"),
    ("WriteStr", None, TypeError, None),
    ("WriteStr", "a\ud800", UnicodeEncodeError, None),
])
def test_failed_writes_change_nothing(method, arg, exc, match):
    b = T.CWritableTolbray()
    b.WriteBytes(b"keep")
    with pytest.raises(exc, match=match):
        getattr(b, method)(arg)
    assert b.ToBytes() == b"keep"


def test_write_char_ptr_and_len():
    b = T.CWritableTolbray()
    b.WriteCharPtrAndLen(b"abcdef", 3)
    b.WriteCharPtrAndLen(bytearray(b"xyz"), 3)
    b.WriteCharPtrAndLen(ptr=MyBytes(b"12"), length=0)
    assert b.ToBytes() == b"abcxyz"
    for bad in (4, -1):
        with pytest.raises(ValueError, match="outside the buffer"):
            b.WriteCharPtrAndLen(b"abc", bad)
    with pytest.raises(TypeError):
        b.WriteCharPtrAndLen(None, 0)
    with pytest.raises(TypeError):
        b.WriteCharPtrAndLen("abc", 1)
    assert b.ToBytes() == b"abcxyz"


@pytest.mark.parametrize("call", [lambda b: b.ToBytes(1), lambda b: b.Reset(1),
                                  lambda b: b.WriteBytes(), lambda b: b.WriteBytes(b"", b""),
                                  lambda b: T.CWritableTolbray(1),
                                  lambda b: b.WriteBytes(x=b"")])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call(T.CWritableTolbray())


def test_keyword_arguments():
    b = T.CWritableTolbray()
    b.WriteBytes(s=b"a")
    b.WriteSingleByte(val=98)
    b.WriteObject(o="c")
    assert b.ToBytes() == b"abc"


# ---- bound methods ---------------------------------------------------------------------------

WRITER_METHODS = ["WriteSingleByte", "WriteBytes", "WriteStr", "WriteObject",
                  "WriteCharPtrAndLen", "ToBytes", "Reset"]


def test_bound_methods_are_builtin_methods():
    """`write = buf.WriteBytes` is a builtin method, which the interpreter calls directly."""
    b = T.CWritableTolbray()
    for name in WRITER_METHODS:
        function, bound = getattr(T.CWritableTolbray, name), getattr(b, name)
        assert type(bound) is types.BuiltinMethodType and bound.__self__ is b
        assert (bound.__name__, bound.__qualname__, bound.__module__) == (
            function.__name__, function.__qualname__, function.__module__)
        signature = inspect.signature(function)
        assert inspect.signature(bound) == signature.replace(
            parameters=list(signature.parameters.values())[1:])


def outcome(call):
    """A call's value, or its exception's type, text and traceback entries."""
    try:
        return "value", call()
    except Exception as e:
        return type(e), str(e), [f.name for f in traceback.extract_tb(e.__traceback__)]


BOUND_CALLS = [
    ("WriteSingleByte", (65,), {}), ("WriteSingleByte", (), {"val": 66}),
    ("WriteSingleByte", (256,), {}), ("WriteSingleByte", (-1,), {}),
    ("WriteSingleByte", ("a",), {}),
    ("WriteBytes", (b"ab",), {}), ("WriteBytes", (), {"s": b"c"}),
    ("WriteBytes", (bytearray(b"x"),), {}), ("WriteBytes", (MyBytes(b"x"),), {}),
    ("WriteBytes", (None,), {}), ("WriteBytes", (), {}), ("WriteBytes", (b"", b""), {}),
    ("WriteBytes", (), {"x": b""}), ("WriteBytes", (b"",), {"s": b""}),
    ("WriteStr", ("h\xe9",), {}), ("WriteStr", (None,), {}), ("WriteStr", ("a\ud800",), {}),
    ("WriteStr", (MyStr("x"),), {}),
    ("WriteObject", (None,), {}), ("WriteObject", (5,), {}), ("WriteObject", (MyStr("x"),), {}),
    ("WriteObject", (BadStr(),), {}), ("WriteObject", (), {"o": b"o"}),
    ("WriteCharPtrAndLen", (b"abc", 2), {}), ("WriteCharPtrAndLen", (bytearray(b"xy"), 5), {}),
    ("WriteCharPtrAndLen", (b"x", -1), {}), ("WriteCharPtrAndLen", (None, 0), {}),
    ("WriteCharPtrAndLen", (), {"length": 1, "ptr": b"pq"}), ("WriteCharPtrAndLen", (b"x",), {}),
    ("ToBytes", (), {}), ("ToBytes", (1,), {}),
    ("Reset", (), {}), ("Reset", (), {"self": None}),
]


@pytest.mark.parametrize("name, args, kwargs", BOUND_CALLS)
def test_bound_method_calls_as_the_function_does(name, args, kwargs):
    bound, unbound = T.CWritableTolbray(), T.CWritableTolbray()
    for b in (bound, unbound):
        b.WriteBytes(b"keep")
    got = outcome(lambda: getattr(bound, name)(*args, **kwargs))
    expected = outcome(lambda: getattr(T.CWritableTolbray, name)(unbound, *args, **kwargs))
    assert got == expected and bound.ToBytes() == unbound.ToBytes()


def test_bound_to_another_object():
    bound = T.CWritableTolbray.WriteBytes.__get__(b"x")
    with pytest.raises(TypeError, match="^descriptor 'WriteBytes' requires a "):
        bound(b"y")


def test_unconstructed_buffer_still_works():
    b = T.CWritableTolbray.__new__(T.CWritableTolbray)
    assert state(b) == (0, 0, False) and b.ToBytes() == b""
    b.WriteBytes(b"abc")
    assert state(b) == (4099, 3, False) and b.ToBytes() == b"abc"


def test_second_init_releases_the_heap_block():
    b = T.CWritableTolbray()
    b.WriteBytes(b"x" * 10000)
    b.__init__()
    assert state(b) == (4096, 0, True) and b.ToBytes() == b""


def test_failed_enlargement_keeps_content(python_run):
    # A huge request fails in the allocator; the sanitizer's allocator must be told to fail
    # quietly as well.
    python_run("""
        import tamsel.tolbray as T, _tamsel_importer as I
        for pre in (b"inline", b"h" * 5000):
            b = T.CWritableTolbray()
            b.WriteBytes(pre)
            before = I.buf_state(b)
            for size in (2 ** 62, 2 ** 64 - 1):
                try:
                    I.buf_Grow(b, size)
                except MemoryError as e:
                    assert str(e) == "malloc failed"
                else:
                    raise AssertionError("no MemoryError")
            try:
                I.buf_WriteCharPtrAndLen(b, b"ab", 2 ** 62)  # enlargement fails before any read
            except MemoryError:
                pass
            assert I.buf_state(b) == before and b.ToBytes() == pre
    """, env={"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"})


def test_reference_counts():
    data = b"x" * 100
    b = T.CWritableTolbray()
    before = sys.getrefcount(data)
    for _ in range(200):
        b.WriteBytes(data)
        b.WriteObject(data)
        b.ToBytes()
        b.Reset()
    assert sys.getrefcount(data) == before


# ---- the pool --------------------------------------------------------------------------------

def test_pool_in_a_fresh_process(python_run):
    python_run("""
        import tamsel.tolbray as T
        fresh = T.ObtainWritableTolbray()
        assert type(fresh) is T.CWritableTolbray and fresh.ToBytes() == b""
        a, b = T.CWritableTolbray(), T.CWritableTolbray()
        a.WriteBytes(b"a" * 9000)
        b.WriteBytes(b"b")
        assert T.ReleaseWritableTolbray(a) is None
        T.ReleaseWritableTolbray(buffer=b)
        assert T.ObtainWritableTolbray() is b
        got = T.ObtainWritableTolbray()
        assert got is a and got.ToBytes() == b""
        got.WriteBytes(b"c")   # the grown block is still there
        assert got.ToBytes() == b"c"
        assert T.ObtainWritableTolbray() is not a
    """)


def test_releasing_twice_keeps_one_entry(python_run):
    python_run("""
        import tamsel.tolbray as T
        a = T.ObtainWritableTolbray()
        T.ReleaseWritableTolbray(a)
        T.ReleaseWritableTolbray(a)
        first, second = T.ObtainWritableTolbray(), T.ObtainWritableTolbray()
        assert first is a and second is not a
    """)


def test_release_cost_does_not_grow_with_the_pool(python_run):
    """The double-release test is a constant-time look-up, not a scan of the pool: releasing
    into a pool of 16000 buffers costs what releasing into an empty one does (a scan of the
    pool makes it some 15 to 30 times dearer)."""
    python_run("""
        import time
        import tamsel.tolbray as T

        def release_cost(pool_size, batch=1000):
            for b in [T.CWritableTolbray() for _ in range(pool_size)]:
                T.ReleaseWritableTolbray(b)
            best = float("inf")
            for _ in range(5):
                bufs = [T.CWritableTolbray() for _ in range(batch)]
                start = time.perf_counter()
                for b in bufs:
                    T.ReleaseWritableTolbray(b)
                best = min(best, time.perf_counter() - start)
                got = {id(T.ObtainWritableTolbray()) for _ in range(batch)}
                assert got == set(map(id, bufs))
            for _ in range(pool_size):
                T.ObtainWritableTolbray()
            return best

        small, large = release_cost(0), release_cost(16000)
        assert large < 4 * small, (small, large)
    """)


def test_release_after_obtain_pools_again(python_run):
    python_run("""
        import tamsel.tolbray as T
        a = T.ObtainWritableTolbray()
        for _ in range(3):
            T.ReleaseWritableTolbray(a)
            T.ReleaseWritableTolbray(a)
            assert T.ObtainWritableTolbray() is a
        T.ReleaseWritableTolbray(a)
        assert T.ObtainWritableTolbray() is a and T.ObtainWritableTolbray() is not a
    """)


def test_pool_against_a_model(python_run):
    """Seeded obtains, writes (inline and heap) and single and double releases of a few buffers
    against a list that refuses a buffer it holds."""
    python_run("""
        import random
        import tamsel.tolbray as T, _tamsel_importer as I
        rng = random.Random(2107)
        pool, held = [], []
        for _ in range(3000):
            op = rng.randrange(4)
            if op == 0 or not held:
                b = T.ObtainWritableTolbray()
                assert b is (pool.pop() if pool else b) and b.ToBytes() == b""
                held.append(b)
            elif op == 1:
                b = rng.choice(held)
                b.WriteBytes(rng.randbytes(rng.choice([1, 100, 4087, 4090, 4095, 6000])))
            else:
                b = held.pop(rng.randrange(len(held)))
                for _ in range(op - 1):  # op 3 releases twice
                    T.ReleaseWritableTolbray(b)
                    if not any(p is b for p in pool):
                        pool.append(b)
                assert I.buf_state(b)[1] == 0
        while pool:
            assert T.ObtainWritableTolbray() is pool.pop()
        assert T.ObtainWritableTolbray() not in held
    """)


def test_released_buffer_whose_storage_names_a_place(python_run):
    """Whatever a buffer's unused inline storage holds, a release that finds another buffer (or
    none) at the place it names pools the buffer."""
    python_run("""
        import struct
        import tamsel.tolbray as T, _tamsel_importer as I
        pooled = [T.CWritableTolbray() for _ in range(4)]
        for b in pooled:
            T.ReleaseWritableTolbray(b)
        for place in [0, 1, 3, 4, 5, 2 ** 40, 2 ** 55 - 1]:
            a = T.CWritableTolbray()
            a.WriteBytes(b"f" * 4088 + struct.pack("<q", place)[:7])  # 4095 bytes: still inline
            assert I.buf_state(a) == (4096, 4095, True)
            T.ReleaseWritableTolbray(a)
            T.ReleaseWritableTolbray(a)
            assert T.ObtainWritableTolbray() is a
            top = T.ObtainWritableTolbray()  # a was pooled once
            assert top is pooled[-1]
            T.ReleaseWritableTolbray(top)
        assert [T.ObtainWritableTolbray() for _ in range(4)] == pooled[::-1]
    """)


@pytest.mark.skipif(SANITIZE, reason="allocation counts under the sanitizer's allocator")
def test_pool_costs_one_list_slot_per_buffer(python_run):
    python_run("""
        import tracemalloc
        import tamsel.tolbray as T
        bufs = [T.CWritableTolbray() for _ in range(20000)]
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for b in bufs:
            T.ReleaseWritableTolbray(b)
        grown = tracemalloc.get_traced_memory()[0] - before
        assert grown < 12 * len(bufs), grown
    """)


def test_release_rejects():
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'Reset'$"):
        T.ReleaseWritableTolbray(None)
    with pytest.raises(TypeError, match="Argument 'buffer' has incorrect type"):
        T.ReleaseWritableTolbray(b"")
    with pytest.raises(TypeError):
        T.ObtainWritableTolbray(1)


def test_model_against_bytearray():
    import random
    rng = random.Random(1707)
    for _ in range(40):
        b, model = T.CWritableTolbray(), bytearray()
        for _ in range(rng.randrange(1, 60)):
            op = rng.randrange(6)
            if op == 0:
                v = rng.randrange(256)
                b.WriteSingleByte(v)
                model.append(v)
            elif op == 1:
                data = rng.randbytes(rng.choice([0, 1, 7, 100, 4000, 9000]))
                b.WriteBytes(data)
                model += data
            elif op == 2:
                text = "".join(chr(rng.choice([0x41, 0xE9, 0x20AC, 0x1F600, 0])) for _ in range(rng.randrange(50)))
                b.WriteStr(text)
                model += text.encode()
            elif op == 3:
                data = bytearray(rng.randbytes(rng.randrange(300)))
                n = rng.randrange(len(data) + 1)
                b.WriteCharPtrAndLen(data, n)
                model += data[:n]
            elif op == 4 and rng.random() < 0.2:
                b.Reset()
                model.clear()
            else:
                assert b.ToBytes() == model
            capacity, length, inline = state(b)
            assert length == len(model) < capacity
            assert inline == (capacity == 4096)
        assert b.ToBytes() == bytes(model)


@pytest.mark.skipif(SANITIZE, reason="allocation counts under the sanitizer's allocator")
def test_no_memory_growth():
    import tracemalloc
    b = T.CWritableTolbray()
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    for _ in range(500):
        x = T.CWritableTolbray()
        x.WriteBytes(b"y" * 5000)
        b.WriteStr("abc")
        b.Reset()
    del x
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    assert grown < 20000
