"""The offset function's rules on small tables, and the nested sizes start-up fills in."""

import ctypes
import os

import pytest

from xpy_support import TEST_DIR

HEAD, VAR_HEAD = "<PyObject_HEAD>", "<PyObject_VAR_HEAD>"


@pytest.fixture(scope="module")
def shim():
    lib = ctypes.CDLL(os.path.join(TEST_DIR, "table_shim.so"))
    lib.xpy_test_custom.restype = ctypes.c_int64
    lib.xpy_test_custom.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_int64),
                                    ctypes.c_int, ctypes.c_char_p, ctypes.c_int64]
    lib.xpy_test_field.restype = ctypes.c_int64
    lib.xpy_test_field.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64]
    lib.xpy_test_layout.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int64)]
    return lib


def offset(shim, entries, field, type_offset=8):
    names = (ctypes.c_char_p * max(len(entries), 1))(*[n.encode() for n, _ in entries])
    sizes = (ctypes.c_int64 * max(len(entries), 1))(*[s for _, s in entries])
    return shim.xpy_test_custom(names, sizes, len(entries), field and field.encode(), type_offset)


# (table, field or None for the total, ob_type_offset, result)
RULES = {
    "empty table, total": ([], None, 8, 0),
    "empty table, any field": ([], "a", 8, -1),
    "missing field": ([("a", 8)], "b", 8, -1),
    "natural alignment": ([("a", 1), ("b", 2), ("c", 4), ("d", 8)], "d", 8, 8),
    "alignment caps at 8": ([("a", 1), ("b", 16)], "b", 8, 8),
    "no padding after the last field": ([("a", 8), ("b", 1)], None, 8, 9),
    "field before an unsized record": ([("a", 4), ("n", -1), ("b", 8)], "a", 8, 0),
    "the unsized record itself": ([("a", 4), ("n", -1), ("b", 8)], "n", 8, -1),
    "field after an unsized record": ([("a", 4), ("n", -1), ("b", 8)], "b", 8, -1),
    "total with an unsized record": ([("a", 4), ("n", -1)], None, 8, -1),
    "zero size": ([("a", 0), ("b", 8)], "b", 8, -1),
    "object head, normal": ([(HEAD, -1), ("x", 8)], "x", 8, 16),
    "object head, trace-refs": ([(HEAD, -1), ("x", 8)], "x", 24, 32),
    "variable head": ([(VAR_HEAD, -1), ("x", 8)], "x", 8, 24),
    "head before ob_type_offset is known": ([(HEAD, -1), ("x", 8)], "x", 0, -1),
    "variable head before ob_type_offset is known": ([(VAR_HEAD, -1), ("x", 8)], None, 0, -1),
    "names compare exactly": ([("f_back", 8), ("f_backx", 8)], "f_backx", 8, 8),
}


@pytest.mark.parametrize("case", list(RULES))
def test_offset_rules(shim, case):
    entries, field, type_offset, want = RULES[case]
    assert offset(shim, entries, field, type_offset) == want


@pytest.mark.parametrize("table, size", [
    ("core_config_37", 220), ("main_config_37", 80), ("config_38", 360), ("moduledef", 104)])
def test_record_sizes(shim, table, size):
    assert shim.xpy_test_field(table.encode(), None, 8) == size


@pytest.mark.parametrize("minor, eval_frame", [(6, 112), (7, 464), (8, 568), (9, -1), (5, -1)])
def test_eval_frame_offset(shim, minor, eval_frame):
    words = (ctypes.c_int64 * 24)()
    shim.xpy_test_layout(3, minor, 0, 0, words)
    assert words[27 - 5] == eval_frame

