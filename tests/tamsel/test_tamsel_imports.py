"""lexaro and tolbray import each other: either may come first, and a failed import of one
because the other is missing succeeds on a retry once it is back. Each scenario runs in a
fresh interpreter."""

import textwrap

import pytest

# Exercises every binding between the two modules.
CHECK_BINDINGS = r"""
import tamsel.lexaro as L, tamsel.tolbray as T
assert T.Utf8Concat2("a", b"b") == b"ab"                        # tolbray -> Utf8Concat5
assert T.Ucs4CharAtUtf8Pos("\xe9".encode(), 0, 2) == "\xe9"       # -> _NonInlineUcs4CharAtUtf8Pos
assert T.AdjustUtf8Pos(b"a\xc3\xa9", 2, 0, 3) == 1                # -> IsUtf8LeadByte
r = T.CEncodedTolbrayReader()
r.InitWithBytes(bytes([0x81, 0x82, 0xc3, 0xa9, 0x81, 0x81, 0x81]))
assert r.ReadStrDictInto({}, True) == {"\xe9": b"\xc3\xa9"}      # -> AsStr
# lexaro -> CWritableTolbray
assert L.Utf8Concat5(b"x" * 101, "y", None, None, None) == b"x" * 101 + b"y"
assert type(T.ObtainWritableTolbray()) is T.CWritableTolbray
"""


@pytest.mark.parametrize("first, second", [("tamsel.lexaro", "tamsel.tolbray"),
                                           ("tamsel.tolbray", "tamsel.lexaro")])
def test_either_module_first(python_run, first, second):
    python_run(textwrap.dedent(f"""
        import sys, importlib
        importlib.import_module({first!r})
        assert {second!r} in sys.modules
    """) + CHECK_BINDINGS)


@pytest.mark.parametrize("target, missing", [("tamsel.tolbray", "tamsel.lexaro"),
                                             ("tamsel.lexaro", "tamsel.tolbray")])
def test_missing_partner_fails_cleanly_then_retry_succeeds(python_run, target, missing):
    python_run(textwrap.dedent(f"""
        import sys, importlib, traceback

        class Block:
            def find_spec(self, fullname, path=None, target=None):
                if fullname == {missing!r}:
                    raise ModuleNotFoundError("No module named " + repr(fullname), name=fullname)
                return None

        blocker = Block()
        sys.meta_path.insert(0, blocker)
        try:
            importlib.import_module({target!r})
        except ImportError as e:
            assert e.name == {missing!r}, e
            entries = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "init " + {target!r} in entries, entries
        else:
            raise AssertionError("the import did not fail")
        assert {target!r} not in sys.modules and {missing!r} not in sys.modules
        sys.meta_path.remove(blocker)
        importlib.import_module({target!r})
        assert {missing!r} in sys.modules
    """) + CHECK_BINDINGS)


def test_pool_starts_empty(python_run):
    python_run("""
        import tamsel.tolbray as T
        a, b = T.ObtainWritableTolbray(), T.ObtainWritableTolbray()
        assert a is not b and a.ToBytes() == b""
    """)


@pytest.mark.parametrize("name, short", [("tamsel.lexaro", "lexaro"), ("tamsel.tolbray", "tolbray")])
def test_exec_on_second_module_object_is_refused(python_run, name, short):
    python_run(textwrap.dedent(f"""
        import importlib.util, sys
        spec = importlib.util.find_spec({name!r})
        one, two = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
        assert one is not two
        spec.loader.exec_module(one)
        spec.loader.exec_module(one)  # the same object again: nothing to do
        try:
            spec.loader.exec_module(two)
        except RuntimeError as e:
            assert str(e) == ("Module '{short}' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise AssertionError("a second module object was initialised")
        assert sys.modules[{name!r}] is one
    """) + CHECK_BINDINGS)
