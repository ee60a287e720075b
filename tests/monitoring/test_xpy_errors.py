"""The start-up's ImportError as a real 3.12 interpreter sees it, each case in a fresh
process."""

import pytest

from xpy_support import QUENVAR, TEST_DIR

PRELUDE = """
import ctypes, sys
sys.path.insert(0, %r)
lib = ctypes.PyDLL(%r, ctypes.RTLD_GLOBAL)
words = (ctypes.c_uint64 * 241).in_dll(lib, "global_XPy_C_API_Data")
""" % (TEST_DIR, QUENVAR)


def test_fail_switch_raises_import_error_and_keeps_the_record(python_run):
    python_run(PRELUDE + """
assert lib.XPy_Initialize() == 0
before = list(words)
assert lib.XPy_DbgSetFailOnImport(1) == 0
try:
    lib.XPy_Initialize()
except ImportError as e:
    assert str(e) == "Unable to init XPy", e
else:
    raise AssertionError("no ImportError")
assert list(words) == before
assert lib.XPy_InitializeWithDllPtr(None) == 0
assert lib.XPy_DbgSetFailOnImport(0) == 1
assert lib.XPy_Initialize() == 0
""")


def test_failure_keeps_an_exception_already_pending(python_run):
    python_run(PRELUDE + """
import xpy_pending_helper
lib.XPy_DbgSetFailOnImport(1)
addr = ctypes.cast(lib.XPy_Initialize, ctypes.c_void_p).value
rc, exc_type, value = xpy_pending_helper.call_with_pending(addr)
assert (rc, exc_type, str(value)) == (-1, ValueError, "pending before the call"), (rc, exc_type, value)
""")
