"""The built library itself: one file for every interpreter, no interpreter linked, exactly
the binding's names exported."""

import os
import subprocess

import pytest

from xpy_support import BUILD_DIR, INTERPRETERS, QUENVAR, find_or_skip, run_probe

# The binding's own names; the module's other parts add theirs to the same export list.
BINDING_EXPORTS = {
    "global_XPy_C_API_Data", "XPy_Initialize", "XPy_InitializeWithDllPtr",
    "XPy_DbgSetFailOnImport", "XPy_SetDPrintfNativeFile",
}
# The debug log's functions and globals.
LOG_EXPORTS = {
    "gDPrintfFile", "gDPrintfNativeFileno", "gDPrintfMask", "gUnsafeGlobalDPData",
    "create_dp_data", "init_dp_data", "clear_dp_data", "free_dp_data", "set_dp_data_mask",
    "get_dp_data_mask", "set_dp_data_file_obj", "valid_single_dp_py_file",
    "valid_single_dp_native_file", "valid_dp_py_file", "valid_dp_native_file",
    "do_dp", "do_dp_v", "do_dp_logexception", "do_dprintf", "do_triskexception", "do_dprintf_repr",
    "get_dprintf_repr_str1", "get_dprintf_repr_str2", "get_dprintf_frame_str1",
    "dprint_check_str", "dprint_check_pystr", "dprint_no_tstate", "do_dp_no_py", "do_dp_no_py_v",
    "write_str_to_native_file", "set_dprintf_file", "set_dprintf_mask", "get_dprintf_mask",
}
# Module definitions, evaluation hooks, version getters, object helpers, binding log settings.
MODULE_DEF_EXPORTS = {
    "XPyModuleDef_Init", "XPy_InitModule", "XPy_GetMajorVersion", "XPy_GetMinorVersion",
    "XPy_BorrowType", "XPy_PyObjectsEqual", "XPyFrame_GetBack", "XPy_LookupPythonFunction",
    "XPy_GetEvalFrameFunctionNoThreadState", "XPy_SetEvalFrameFunctionNoThreadState",
    "XPy_GetEvalFrameFunctionWithThreadState", "XPy_SetEvalFrameFunctionWithThreadState",
    "XPy_GetEvalFrameFunctionPyInterpreterFrame", "XPy_SetEvalFrameFunctionPyInterpreterFrame",
    "XPy_SetDPrintfFile", "XPy_SetDPrintfMask",
}
CU_HASH_EXPORTS = {
    "CU_InitHashTable", "CU_DeleteHashEntry", "CU_DeallocHashEntry", "CU_DeleteHashTable",
    "CU_DeallocHashTable", "CU_FirstHashEntry", "CU_NextHashEntry", "CU_HashStats",
}
EXPORT_MAP = os.path.join(BUILD_DIR, "monitoring", "quenvar.map")


def listed_exports():
    with open(EXPORT_MAP) as f:
        text = f.read()
    listed = text.split("global:", 1)[1].split("local:", 1)[0]
    return {name.strip() for name in listed.split(";") if name.strip()}


def nm(*flags):
    out = subprocess.run(["nm", "-D", *flags, QUENVAR], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def test_file_name_has_no_abi_tag():
    assert os.path.basename(QUENVAR) == "quenvar.so" and os.path.exists(QUENVAR)


def test_exports_exactly_the_listed_names():
    exported = set(nm("--defined-only"))
    assert BINDING_EXPORTS <= exported
    # Nothing of our own leaks out, and every listed name exists.
    assert exported == listed_exports()


def test_exports_the_log_module_definitions_and_hash_table():
    exported = set(nm("--defined-only"))
    assert LOG_EXPORTS | MODULE_DEF_EXPORTS | CU_HASH_EXPORTS <= exported
    # No other name of these families: the inline find/create calls stay in the header.
    assert {s for s in exported if s.startswith("CU_")} == CU_HASH_EXPORTS
    assert {s for s in exported if s.startswith("XPy")} == \
        MODULE_DEF_EXPORTS | {s for s in BINDING_EXPORTS if s.startswith("XPy")}


def test_needs_no_interpreter_symbol():
    undefined = nm("--undefined-only")
    assert [s for s in undefined if s.startswith(("Py", "_Py"))] == []


def test_links_no_interpreter_library():
    out = subprocess.run(["ldd", QUENVAR], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in out


def test_no_interpreter_header_in_the_sources():
    src = os.path.join(os.environ.get("ZORV_SOURCE_DIR", ""), "monitoring")
    for name in os.listdir(src):
        with open(os.path.join(src, name), errors="replace") as f:
            assert "Python.h" not in f.read(), name


# Progress lines on the binding log, set to a pipe before the first start-up.
def expected_progress(key):
    lines = ["XPy_Initialize() called\n"]
    if key != "2.7":
        lines.append("IsFreeThreadingBuild(): c_func_ptr = (nil)\n")
    lines += ["FindInitFunction() succeeded major_version = %d, free_t_build = 0, pydebug_build = 0\n"
              % (2 if key == "2.7" else 3),
              "refcnt offset = 0, type offset = 8\n",
              "XPy_InitializeGlobalData() succeeded\n"]
    return "".join(lines)


@pytest.mark.parametrize("key", INTERPRETERS)
def test_progress_lines(key):
    python = find_or_skip(key)
    report, stderr, log = run_probe(python, log=True)
    assert report["rc"] == 0 and stderr == ""
    assert log == expected_progress(key)
