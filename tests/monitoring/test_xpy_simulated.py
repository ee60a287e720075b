"""Builds this machine lacks, simulated: quenvar binds a stand-in interpreter library by name
inside a plain C host, one scenario per process."""

import os

import pytest

from xpy_support import fake, host_words, offsets_of, run_host, signed64

_ = -1
NO_FRAME = {k: _ for k in ("frame_f_lineno_offset", "frame_f_code_offset", "frame_f_builtins_offset",
                           "frame_f_trace_offset", "frame_f_iblock_offset", "frame_f_locals_offset",
                           "frame_f_globals_offset", "frame_f_back_offset",
                           "frame_f_stacktop_offset", "frame_f_state_offset")}
TSTATE_313 = {"tstate_next_offset": 8, "tstate_interp_offset": 16, "tstate_frame_offset": _,
              "tstate_tracing_offset": 60, "tstate_what_event_offset": 64,
              "tstate_cframe_offset": 72, "tstate_c_tracefunc_offset": 88,
              "tstate_c_traceobj_offset": 104, "tstate_thread_id_offset": 152,
              "tstate_use_tracing_offset": _}
NO_TSTATE = {k: _ for k in TSTATE_313}


def bind(name, tmp_path, *extra):
    log = tmp_path / "binding.log"
    lines, stderr = run_host("dll=" + fake(name), "log=%s" % log, "initdll", "loaded", "range",
                             *extra, "words")
    return lines, stderr, log.read_text(), host_words(lines)


def flags(words):
    return {"initialized": words[0] & 0xFFFFFFFF, "init_failed": words[0] >> 32,
            "version": (words[1] & 0xFFFFFFFF, signed64(words[1]) >> 32, words[2] & 0xFFFFFFFF),
            "pydebug_build": words[3] & 0xFFFFFFFF, "inline_refcount_ok": words[3] >> 32}


def progress(free_threading, trace_refs, refcnt, type_, generation=3):
    lines = []
    if generation == 3:
        # The address itself differs per process: only its form is compared.
        lines.append("IsFreeThreadingBuild(): c_func_ptr = " + ("0x" if free_threading else "(nil)\n"))
    lines += ["FindInitFunction() succeeded major_version = %d, free_t_build = %d, pydebug_build = %d\n"
              % (generation, free_threading, trace_refs),
              "refcnt offset = %d, type offset = %d\n" % (refcnt, type_),
              "XPy_InitializeGlobalData() succeeded\n"]
    return lines


def log_matches(text, expected):
    got = text.splitlines(keepends=True)
    assert len(got) == len(expected), text
    for line, want in zip(got, expected):
        if want.endswith("\n"):
            assert line == want
        else:
            assert line.startswith(want) and line.endswith("\n") and len(line) > len(want) + 1


@pytest.mark.parametrize("name, version, pydebug, heads, tstate, stderr", [
    ("ft313", (3, 13, 0), 0, (-1, 24), TSTATE_313, ""),
    ("tr312", (3, 12, 1), 1, (16, 24), None, ""),
    ("fttr313", (3, 13, 0), 1, (-1, 40), TSTATE_313, ""),
    ("py314", (3, 14, 0), 0, (0, 8), TSTATE_313, ""),
    ("py315", (3, 15, 0), 0, (0, 8), NO_TSTATE, "Cannot find tstate fields for this python version\n"),
], ids=["free-threading", "trace-refs", "free-threading+trace-refs", "3.14", "3.15"])
def test_simulated_builds(tmp_path, name, version, pydebug, heads, tstate, stderr):
    lines, err, log, words = bind(name, tmp_path)
    assert "initdll 0" in lines and "loaded 1" in lines
    assert err == stderr
    f = flags(words)
    assert (f["initialized"], f["init_failed"]) == (1, 0)
    assert f["version"] == version
    assert (f["pydebug_build"], f["inline_refcount_ok"]) == (pydebug, 0)
    offsets = offsets_of(words)
    assert (offsets["ob_refcnt_offset"], offsets["ob_type_offset"]) == heads
    if tstate is not None:
        assert {k: offsets[k] for k in tstate} == tstate
    assert {k: offsets[k] for k in NO_FRAME} == NO_FRAME
    log_matches(log, progress(name.startswith("ft"), pydebug, *heads))


def test_trace_refs_detection_fills_the_creation_word(tmp_path):
    lines, _, _, words = bind("tr312", tmp_path, "sym=PyModule_Create2TraceRefs")
    sym = [int(l.split()[2]) for l in lines if l.startswith("sym ")][0]
    assert words[123] == sym != 0 and words[36] == 0


def in_ranges(lines, value):
    ranges = [tuple(map(int, l.split()[1:])) for l in lines if l.startswith("range ")]
    return any(lo <= value < hi for lo, hi in ranges)


def test_generation_2_narrow_build(tmp_path):
    names = ["Py_InitModule4_64", "PyUnicodeUCS2_AsEncodedString", "_PyUnicodeUCS2_AsString",
             "PyUnicodeUCS4_FromEncodedObject", "PyUnicodeUCS2_FromFormatV",
             "PyUnicode_FromString", "PyUnicodeUCS2_FromStringAndSize",
             "PyUnicodeUCS2_FromWideChar", "PyString_AsString", "PyString_FromString",
             "PyString_Size", "PyString_Type", "PyInt_FromLong", "PyInt_AsSsize_t"]
    lines, err, log, words = bind("gen2ucs2", tmp_path, *["sym=" + n for n in names])
    sym = {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("sym ")}
    assert err == ""
    assert flags(words)["version"] == (2, 7, 18)
    assert flags(words)["inline_refcount_ok"] == 1
    # Lookup order: the plain name, then UCS2, then UCS4.
    assert words[195] == sym["PyUnicodeUCS2_AsEncodedString"]
    assert words[196] == sym["_PyUnicodeUCS2_AsString"]
    assert words[200] == sym["PyUnicodeUCS4_FromEncodedObject"]
    assert words[201] == sym["PyUnicode_FromString"]
    assert words[198] == sym["PyUnicodeUCS2_FromFormatV"]
    assert words[202] == sym["PyUnicodeUCS2_FromStringAndSize"]
    assert words[203] == sym["PyUnicodeUCS2_FromWideChar"]
    assert words[199] == 0  # generation 3 only, although the fake has it
    assert in_ranges(lines, words[197])
    assert words[36] == sym["Py_InitModule4_64"] and words[123] == 0
    assert [words[41], words[42], words[43], words[223]] == [
        sym["PyString_AsString"], sym["PyString_FromString"], sym["PyString_Size"], sym["PyString_Type"]]
    # Neither PyLong_AsSsize_t nor PyLong_FromSsize_t: the version was read through ours.
    assert in_ranges(lines, words[116]) and in_ranges(lines, words[119])
    assert words[107] == sym["PyInt_FromLong"] and words[105] == sym["PyInt_AsSsize_t"]
    log_matches(log, progress(0, 0, 0, 8, generation=2))


def test_missing_as_ssize_t_reads_through_as_long_long(tmp_path):
    lines, _, _, words = bind("py314", tmp_path, "sym=PyLong_AsLongLong")
    sym = int([l for l in lines if l.startswith("sym ")][0].split()[2])
    assert in_ranges(lines, words[116]) and words[115] == sym
    assert flags(words)["version"] == (3, 14, 0)


def test_missing_version_info(tmp_path):
    lines, err, log, words = bind("noversion", tmp_path)
    assert "initdll 0" in lines
    assert err == ("Unable to get version numbers\n"
                   "fake PyErr_Print\n"
                   "Cannot find tstate fields for this python version\n")
    assert flags(words)["version"] == (0, 0, 0) and words[2] >> 32 == 0
    assert flags(words)["initialized"] == 1 and flags(words)["inline_refcount_ok"] == 0
    assert set(offsets_of(words)[k] for k in NO_FRAME) == {-1}


def test_missing_data_symbol_fails_start_up(tmp_path):
    lines, err, log, words = bind("nokeyerror", tmp_path, "initdll")
    assert err == "GetPtr() failed for PyExc_KeyError\n"
    assert lines[lines.index("initdll -1") + 1] == "loaded 1"
    # The latch: the next call raises at once and looks nothing up.
    assert lines.count("initdll -1") == 2
    assert lines.count("fake PyErr_Format: Unable to init XPy") == 1
    f = flags(words)
    assert (f["initialized"], f["init_failed"]) == (0, 1)
    assert log.endswith("XPy_InitializeGlobalData() failed\n")


def test_loaded_library_stays_loaded_and_callable(tmp_path):
    # The fake was not loaded before start-up; the stored addresses must still be mapped.
    lines, _, _, words = bind("py312", tmp_path, "sym=PyErr_Occurred")
    assert "loaded 1" in lines
    assert words[72] == int([l for l in lines if l.startswith("sym ")][0].split()[2])


# The start-up's edge cases. Each row: host actions, the host's lines from the first action
# on (record words left out), standard error, and flags the record must then hold.
EDGE_CASES = {
    "second call binds nothing again": (
        ["dll=" + fake("py312"), "initdll", "initdll", "init"],
        ["initdll 0", "initdll 0", "init 0"], "", None),
    "detection failure latches": (
        ["dll=" + fake("nocreate"), "initdll", "initdll", "init", "nulldll", "words"],
        # The ImportError of the second call is still pending at the later ones.
        ["initdll -1", "fake PyErr_Format: Unable to init XPy", "initdll -1", "init -1",
         "nulldll -1"],
        "Failed to find module init function\n", {"initialized": 0, "init_failed": 1}),
    "pending exception is kept": (
        ["dll=" + fake("nocreate"), "initdll", "pending", "initdll", "init"],
        ["initdll -1", "pending 1", "initdll -1", "init -1"],
        "Failed to find module init function\n", None),
    "fail-on-import switch": (
        ["dll=" + fake("py312"), "initdll", "failswitch=1", "init", "nulldll", "failswitch=0", "init"],
        ["initdll 0", "failswitch 0", "fake PyErr_Format: Unable to init XPy", "init -1",
         "nulldll 0", "failswitch 1", "init 0"], "", None),
    "plain host: no interpreter at all": (
        ["init", "init", "nulldll", "words"], ["init -1", "init -1", "nulldll -1"],
        "Failed to find module init function\n", {"initialized": 0, "init_failed": 1}),
}
# In-place reference counts by version and build.
for _name, _inline_ok in [("py311", 1), ("py312", 0), ("py314", 0), ("gen2ucs2", 1), ("tr312", 0),
                          ("ft313", 0), ("fttr313", 0)]:
    EDGE_CASES["inline refcount, " + _name] = (
        ["dll=" + fake(_name), "initdll", "words"], ["initdll 0"], "",
        {"initialized": 1, "inline_refcount_ok": _inline_ok})


@pytest.mark.parametrize("case", list(EDGE_CASES))
def test_start_up_edge_cases(case):
    actions, want, stderr, want_flags = EDGE_CASES[case]
    lines, err = run_host(*actions)
    assert [l for l in lines if not l.startswith("word ")] == want
    assert err == stderr
    if want_flags:
        got = flags(host_words(lines))
        assert {k: got[k] for k in want_flags} == want_flags


def test_second_call_logs_only_its_own_line(tmp_path):
    log = tmp_path / "log"
    run_host("dll=" + fake("py312"), "initdll", "log=%s" % log, "init", "init")
    assert log.read_text() == "XPy_Initialize() called\n" * 2


def test_fail_switch_leaves_an_unbound_record_unbound():
    lines, _ = run_host("failswitch=1", "init", "words")
    words = host_words(lines)
    assert lines[:2] == ["failswitch 0", "init -1"]
    assert all(v == 0 for v in words.values())


def test_missing_ssize_conversions_fail_the_version_read_cleanly(tmp_path):
    # Generation 3 without PyLong_FromSsize_t: its substitute has nothing to call, so the
    # version read fails and is reported; start-up goes on.
    lines, err, log, words = bind("nossize3", tmp_path)
    assert "initdll 0" in lines
    assert err == "Unable to get version numbers\nCannot find tstate fields for this python version\n"
    # -1 for the item that failed, 0 for those after it
    assert flags(words)["version"] == (0xFFFFFFFF, 0, 0)
    assert flags(words)["inline_refcount_ok"] == 0
    assert in_ranges(lines, words[116]) and in_ranges(lines, words[119])


def test_detection_failure_progress_lines(tmp_path):
    log = tmp_path / "log"
    run_host("log=%s" % log, "init", "init")
    assert log.read_text() == ("XPy_Initialize() called\n"
                               "XPy_InitializeGlobalData() failed\n"
                               "XPy_Initialize() called\n")


RAISED = "fake PyErr_SetString: RuntimeError: "

# Substitutes for functions the stand-in lacks, called with null arguments:
# (stand-in, word, result kind, result, raises, standard error).
SUBSTITUTES = [
    ("py312", 49, "ptr", "0", True, "PyCapsule not available"),
    ("py312", 50, "ptr", "0", True, "PyCapsule not available"),
    ("py312", 51, "int", "-1", True, "PyCapsule not available"),
    ("py312", 52, "int", "-1", True, "_PyCode_GetExtra not available"),
    ("py312", 53, "int", "-1", True, "_PyCode_SetExtra not available"),
    ("py312", 82, "ssize", "-1", True, "_PyEval_RequestCodeExtraIndex not available"),
    ("py312", 180, "ptr", "0", True, "PyThread_tss_alloc not available"),
    ("py312", 182, "int", "-1", True, "PyThread_tss_create not available"),
    ("py312", 184, "int", "-1", True, "PyThread_tss_set not available"),
    ("py312", 185, "ptr", "0", True, "PyThread_tss_get not available"),
    ("py312", 190, "ptr", "0", True, "PyType_GetSlot not available"),
    ("py312", 197, "ptr", "0", True, "PyUnicode_AsUTF8AndSize not available"),
    ("py312", 76, "ptr", "0", False, "PyErr_GetHandledException not available"),
    ("py312", 77, "void", "done", False, "PyErr_SetHandledException not available"),
    ("py312", 78, "ptr", "0", False, "PyErr_GetRaisedException not available"),
    ("py312", 79, "void", "done", False, "PyErr_SetRaisedException not available"),
    ("py312", 87, "int", "-1", False, "Backup__PyEval_SetTrace() called\n"),
    ("py312", 125, "ptr", "0", False, "PyModule_GetState() not available before 3.9"),
    ("py312", 144, "ptr", "0", False, "Backup_PyObject_VectorcallDict called\n"),
    ("py312", 163, "ptr", "0", False, "Backup_PyThreadState_GetDict called\n"),
    ("py312", 178, "int", "0", False, "Backup_PyThread_acquire_lock_timed() called\n"),
    ("py312", 181, "void", "done", False, "PyThread_tss_free not available"),
    ("py312", 183, "void", "done", False, "PyThread_tss_delete not available"),
    ("py312", 187, "ptr", "0", False, "PyType_FromModuleAndSpec() not available before 3.9"),
    ("py312", 188, "ptr", "0", False, "PyType_GetModule() not available before 3.9"),
    ("py312", 189, "ptr", "0", False, "PyType_GetModuleState() not available before 3.9"),
    ("py311", 86, "void", "done", False, "Backup_PyEval_SetTraceAllThreads called\n"),
    ("py312", 35, "int", "0", False, ""),
    ("py312", 96, "ptr", "0", False, ""),
    # No frame table from 3.11 on, no thread-state frame field: nothing is read.
    ("py312", 94, "ptr", "0", False, ""),
    ("py312", 164, "ptr", "0", False, ""),
    # 3.11 and later: the interpreter's own tracing switch is not touched.
    ("py312", 170, "void", "done", False, ""),
    ("py312", 171, "void", "done", False, ""),
    ("py312", 172, "void", "done", False, ""),
    # No thread-state layout at all.
    ("py315", 165, "ptr", "0", False, "Backup_PyThreadState_GetInterpreter called\n"),
]


@pytest.mark.parametrize("name, word, kind, result, raises, stderr", SUBSTITUTES,
                         ids=["%s-%d" % (row[0], row[1]) for row in SUBSTITUTES])
def test_substitutes(name, word, kind, result, raises, stderr):
    lines, err = run_host("dll=" + fake(name), "initdll", "range", "words", "call=%d:%s" % (word, kind))
    # Only ours: the stand-in has no function of that name.
    assert in_ranges(lines, host_words(lines)[word])
    startup_err = "Cannot find tstate fields for this python version\n" if name == "py315" else ""
    assert err == startup_err + stderr
    after = [l for l in lines[lines.index("initdll 0") + 1:] if not l.startswith(("range ", "word "))]
    assert after == ([RAISED + stderr] if raises else []) + ["call %d %s" % (word, result)]
