"""quenvar's debug log through its exported functions, each scenario in a fresh interpreter
(the log is process-wide state). Every scenario runs under 3.12; most run under the other
interpreters of this machine too (2.7 where the scenario has no 3.x-only step)."""

import json
import os
import subprocess
import sys

import pytest

from xpy_support import HERE, QUENVAR, TEST_DIR, find_or_skip

PY3_INTERPRETERS = ["3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
HEADER = "EXCEPTION IN DEBUG TRACER:\n"
STR1_NO_BUFFER = "get_dprintf_repr_str1() failure: _repr_str1 is NULL"
STR2_NO_BUFFER = "<error generating repr: no buffer available>"
ALL_OUTPUTS = ["core_output", "filenames_output", "internal_failures_output", "threading_output",
               "initial_monitoring_callbacks_output", "second_monitoring_callbacks_output"]

_cache = {}


def scenario(name, python=None, timeout=120):
    python = python or sys.executable
    key = (name, python)
    if key not in _cache:
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        proc = subprocess.run([python, os.path.join(HERE, "dprintf_scenarios.py"), QUENVAR, TEST_DIR, name],
                              capture_output=True, text=True, timeout=timeout, env=env)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        _cache[key] = json.loads(proc.stdout), proc.stderr
    return _cache[key]


@pytest.fixture(params=PY3_INTERPRETERS)
def python(request):
    return find_or_skip(request.param)


@pytest.fixture(params=["2.7"] + PY3_INTERPRETERS)
def any_python(request):
    return find_or_skip(request.param)


def test_initial_state():
    got, _ = scenario("initial_state")
    assert got["global_before"] == [0, 84, None]
    assert (got["gDPrintfFile"], got["gDPrintfNativeFileno"], got["gDPrintfMask"]) == (None, -1, 84)
    assert got["get_dprintf_mask"] == 84
    assert got["repr"] == "'abc'"
    # initialised on first use: buffers made, still no descriptor
    assert got["global_after"] == [1, 84, True, True, -1]


RECORD_CASES = [
    # (file, descriptor, mask) -> live per-domain outputs, and (valid for Python, for native)
    (["none", -1, None], [], [0, 0]),
    (["file", -1, None], ["core_output", "internal_failures_output"], [1, 0]),
    (["file", -1, 1023], ALL_OUTPUTS, [1, 0]),
    (["None", -1, 1023], [], [0, 0]),  # None counts as no file
    (["none", 2, None], ["core_output", "internal_failures_output"], [0, 1]),
    (["file", -1, 0], [], [1, 0]),
    (["file", 5, 130], ["filenames_output", "threading_output"], [1, 1]),
]


@pytest.mark.parametrize("index", range(len(RECORD_CASES)))
def test_per_domain_outputs(index):
    got, _ = scenario("records")
    case, live, valid = RECORD_CASES[index]
    row = got["cases"][index]
    assert row["case"] == case
    assert row["live"] == live and row["stray"] == []
    assert row["valid"] == valid


def test_record_life():
    got, _ = scenario("records")
    assert got["created"] == {"initialized": 1, "mask": 84, "enabled": 1, "fd": -1, "buffers": [True, True]}
    assert got["held"] == 1 and got["file_word"]
    # clear drops the file and the buffers; the record stays initialised with its mask
    assert got["cleared"] == {"refs": 0, "initialized": 1, "mask": 7, "fd": -1, "live": [],
                              "buffers": [False, False], "caller_buffer": None}


def test_writes_by_domain_and_mask(any_python):
    got, _ = scenario("writes", any_python)
    written = lambda text: [["write", text], ["flush"]]
    assert got["core"] == written("a x 5|")
    assert got["core_on"] == written("c=1")
    assert got["other_on"] == written("o")
    for silent in ("threading_off", "null_output", "other_off", "core_off", "no_process_file"):
        assert got[silent] == [], silent
    assert got["gDPrintfFile_cleared"] is None


def test_disabled_domain_calls_nothing(any_python):
    got, _ = scenario("writes", any_python)
    assert got["disabled_repr_calls"] == 0
    assert got["repr_on"] == [["write", "<watched>\n"], ["flush"]] and got["enabled_repr_calls"] == 1


def test_pending_exception_kept_across_a_write(any_python):
    got, _ = scenario("writes", any_python)
    assert got["pending_kept"] == [True, True, [["write", "kept|"], ["flush"]]]


def test_no_reference_kept(any_python):
    got, _ = scenario("writes", any_python)
    assert got["refs_delta"] == [0, 0, 0]


def test_native_descriptor(any_python):
    got, _ = scenario("native", any_python)
    assert got["text"] == "core line\nraw|n=3|"
    assert (got["written"], got["nothing"]) == (4, 0)
    assert got["none_file"] == {"gDPrintfFile": None, "gDPrintfNativeFileno": -1, "global_core_live": True}


def test_reentrant_write_dropped(any_python):
    got, _ = scenario("reentrant", any_python)
    # The inner text through the busy output is lost; another output still writes; both flush.
    assert got["events"] == [["write", "outer|"], ["write", "other|"], ["flush"], ["flush"]]
    assert got["inner_repr"] == "fill_str_with_repr() failed: in_dprint_count is not 0"
    assert (got["guard_inside"], got["guard_after"]) == (1, 0)


def test_tracing_suspended_while_writing(any_python):
    got, _ = scenario("tracing", any_python)
    assert got["text"] == "traced?|direct|"
    # Only the direct call is seen by the trace function.
    assert got["seen"] == [["call", "write"], ["line", "write"], ["return", "write"]]


def test_exception_reports(python):
    got, _ = scenario("exceptions", python)
    expected = got["expected"]
    assert expected.startswith(HEADER + "Traceback (most recent call last):\n")
    assert expected.endswith("ValueError: boom\n")
    assert got["logexception"] == {"text": expected, "kept": True}
    assert got["triskexception"] == {"text": expected, "kept": True}
    assert got["tracing_2"] == {"text": "", "kept": True}
    assert got["tracing_1"] and got["no_core_header"]
    assert got["nothing_pending"] == []


def test_exception_report_without_a_stream(python):
    got, _ = scenario("exceptions", python)
    assert got["stderr_none"] == {"text": HEADER, "kept": True}
    assert got["after_none"] == "after|"
    # An output without a file object prints into None: sys.stderr itself stays.
    assert got["no_file"] == {"text": HEADER, "kept": True}
    assert got["stderr_kept"]


def test_formatting_failure(python):
    got, _ = scenario("formatting", python)
    text = got["text"]
    assert text.startswith(HEADER + "Traceback (most recent call last):\n")
    assert text.endswith("RuntimeError: no repr\nDPRINTF error: exception while formatting string\n")
    assert got["kept"] == [True, True]


def test_repr_texts(python):
    got, _ = scenario("repr_texts", python)
    assert (got["str1"], got["str2"], got["global"]) == ("'abc'", "[1, 2]", "(3,)")
    assert got["str2_null"] == "<error generating repr: no buffer available>"
    assert got["long"] == 4000
    assert got["non_ascii"] == "(non-ascii string)"
    assert got["raises"] == ["exception getting repr in fill_str_with_repr()", True]
    assert got["after_clear"] == [STR1_NO_BUFFER, STR2_NO_BUFFER]  # buffers are not made again
    text = got["dprintf_repr_raises"]
    assert text.startswith("exception getting repr in DPRINTF_REPR\n" + HEADER)
    assert text.endswith("RuntimeError: no repr\n")


# get_dprintf_repr_str1 or 2, the record cleared in the repr or in the repr's finaliser
CLEARED = {"1_repr": STR1_NO_BUFFER, "1_del": STR1_NO_BUFFER, "2_repr": STR2_NO_BUFFER, "2_del": STR2_NO_BUFFER}


@pytest.mark.parametrize("case", sorted(CLEARED))
def test_repr_that_clears_the_record(python, case):
    # The record's buffers go while the text is being made: the fixed text, and fixed texts
    # from then on.
    got, _ = scenario("repr_cleared", python)
    assert got[case] == [CLEARED[case], CLEARED[case]]


@pytest.mark.parametrize("held, count", [("1", 1), ("1", 5), ("2", 1), ("2", 5)])
def test_repr_text_held_while_records_are_cleared(python, held, count):
    # The held text is still the one made; the other lost its buffer during its repr.
    got, _ = scenario("repr_cleared", python)
    expected = ["'held'", STR2_NO_BUFFER] if held == "1" else [STR1_NO_BUFFER, "'held'"]
    assert got["held%s_%d" % (held, count)] == expected


@pytest.mark.parametrize("depth", [8, 9, 10])
def test_nested_lines_in_reprs_that_clear(python, depth):
    # Innermost line first: each first text as it was made, each second one lost in its repr.
    got, _ = scenario("repr_cleared", python)
    expected = [[k, "'inner%d'" % k, STR2_NO_BUFFER] for k in range(depth, 0, -1)]
    assert got["nested_%d" % depth] == expected


def test_frame_text(any_python):
    got, _ = scenario("frame_text", any_python)
    assert got["text"] == got["expected"]
    assert got["null"] == "<NULL>"


SAFE_TEXTS = {
    "null": ("(NULL)", "(NULL)"), "ascii": ("abc", "abc"), "utf8": ("\u00e9", "(non-ascii string)"),
    "py_null": ("(NULL PyObject*)",) * 2, "py_str": ("abc",) * 2, "py_sub": ("sub",) * 2,
    "py_int": ("(non-PyString PyObject*)",) * 2, "py_bytes": ("(non-PyString PyObject*)",) * 2,
    "py_surrogate": ("(NULL)",) * 2,
}


@pytest.mark.parametrize("case", sorted(SAFE_TEXTS))
def test_safe_texts(case):
    got, _ = scenario("safe_texts")
    without, with_file = SAFE_TEXTS[case]
    assert (got["without"][case], got["with"][case]) == (without, with_file)


def test_failed_text_conversion_keeps_the_callers_exception():
    got, _ = scenario("safe_texts")
    assert got["surrogate_pending"] == ["(NULL)", True]


def test_no_thread_state(any_python):
    got, stderr = scenario("no_thread_state", any_python)
    assert got == {"events": [], "repr": "fill_str_with_repr() failed: tstate is NULL"}
    assert stderr == ""


# ---- the native halves of the module's log functions (through a test shim) ---------------

FAILURE = "Failure in dprintf_wrap()\n" + HEADER
DPRINTF_CASES = {
    "before_file": [None, ""],
    "str": [None, "hello|"],
    "other_off": [None, ""],
    "callable": [None, "lazy|"],
    "subclass": [None, "sub|"],
    "not_a_str": ["TypeError: s must be a string or a callable that returns a string",
                  FAILURE + "TypeError: s must be a string or a callable that returns a string\n"],
    "not_callable": ["TypeError: 'int' object is not callable",
                     FAILURE + "TypeError: 'int' object is not callable\n"],
    "surrogate": [None, ""],
    "silenced": [None, ""],
    "after_overflow": [None, "still|"],
}


@pytest.mark.parametrize("case", sorted(DPRINTF_CASES))
def test_module_dprintf(case):
    got, _ = scenario("module_functions")
    assert got[case] == DPRINTF_CASES[case]


def test_module_dprintf_failing_callable():
    got, _ = scenario("module_functions")
    result, text = got["raises"]
    assert result == "KeyError: 'inside'"
    assert text.startswith(FAILURE + "Traceback (most recent call last):\n")
    assert text.endswith("KeyError: 'inside'\n")
    assert got["other_calls"] == 0  # a disabled domain never calls the callable


def test_module_settings():
    got, _ = scenario("module_functions")
    assert got["initial_mask"] == 84
    assert (got["set_file"], got["file_held"], got["set_mask"]) == (None, True, None)
    # the module's mask is its own; the process-wide route keeps gDPrintfMask
    assert got["masks"] == [0, 84] and got["process_wide"] == "process-wide|"
    assert got["overflow"] == "OverflowError"
    assert got["none_file"] == [None, -1, True, [None, ""]]
    assert got["after_reset"] == [STR1_NO_BUFFER, STR2_NO_BUFFER, [None, "back|"]]
