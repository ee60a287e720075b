"""The built library itself: one file for every interpreter, no interpreter linked, exactly
the binding's names exported."""

import os
import subprocess

import pytest

from xpy_support import INTERPRETERS, QUENVAR, find_or_skip, run_probe

EXPORTS = {
    "global_XPy_C_API_Data", "XPy_Initialize", "XPy_InitializeWithDllPtr",
    "XPy_DbgSetFailOnImport", "XPy_SetDPrintfNativeFile",
    "init_dp_data", "set_dp_data_file_obj", "valid_single_dp_py_file",
    "valid_single_dp_native_file", "valid_dp_py_file", "valid_dp_native_file",
    "write_str_to_native_file", "do_dp_no_py", "do_dp_no_py_v",
}


def nm(*flags):
    out = subprocess.run(["nm", "-D", *flags, QUENVAR], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def test_file_name_has_no_abi_tag():
    assert os.path.basename(QUENVAR) == "quenvar.so" and os.path.exists(QUENVAR)


def test_exports_exactly_the_binding():
    assert set(nm("--defined-only")) == EXPORTS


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
