"""quenvar's frame, traceback, thread-state, code and generator accessors, called live inside
every interpreter of this machine (a probe subprocess each) and compared with what the
interpreter itself reports; the borrow rule on free-threading object heads through a plain C
host bound to a stand-in library."""

import os
import re
import subprocess

import pytest

from xpy_support import INTERPRETERS, QUENVAR, TEST_DIR, fake, find_or_skip, run_json_script

PROBE = "xpy_accessor_probe.py"
HEADER = "EXCEPTION IN DEBUG TRACER:\n"
_reports = {}


def version_of(key):
    return (3, 11) if key.startswith("debian-") else tuple(int(p) for p in key.split("."))


@pytest.fixture(params=INTERPRETERS, scope="module")
def probe(request):
    key = request.param
    python = find_or_skip(key)
    if key not in _reports:
        _reports[key] = run_json_script(python, PROBE)
    report, stderr = _reports[key]
    assert tuple(report["version"][:2]) == version_of(key)
    return version_of(key), report["results"], stderr


def results(probe, scenario):
    _, res, _ = probe
    got = res[scenario]
    assert "error" not in got, got["error"]
    return got


def test_probe_is_silent_and_complete(probe):
    _, res, stderr = probe
    assert stderr == ""
    assert {name: r["error"] for name, r in res.items() if "error" in r} == {}


@pytest.mark.parametrize("scenario", ["frames", "frame_trace", "generators", "tracebacks",
                                      "thread_states", "code_objects", "modules"])
def test_agrees_with_python(probe, scenario):
    got = results(probe, scenario)
    pairs = {k: v for k, v in got.items() if k.startswith("same:")}
    assert pairs
    assert {k: v for k, v in pairs.items() if v[0] != v[1]} == {}


# ---- frames -------------------------------------------------------------------------------

def test_outermost_frame(probe):
    r = results(probe, "frames")
    assert (r["outermost:inner"], r["outermost:outer"], r["back_of_outermost_is_null"]) == (0, 1, True)
    assert r["module_frame_locals"] is True


def test_block_count_and_trace_lines_by_version(probe):
    version = probe[0]
    r = results(probe, "frames")
    blocks = (0, 1) if version <= (3, 10) else (-1, -1)   # 3.11 frames keep no block stack
    assert (r["iblock:plain"], r["iblock:in_try"]) == blocks
    assert r["trace_lines_supported"] == (1 if version >= (3, 7) else 0)
    t = results(probe, "frame_trace")
    assert t["set_lines"] == 0
    if version >= (3, 7):
        assert (t["lines_attr"], t["lines_attr_on"]) == (False, True)
    else:
        assert (t["lines_attr"], t["lines_attr_on"]) == ("missing", "missing")


def test_frame_like_objects(probe):
    r = results(probe, "frame_like")
    assert r["back"] is True
    assert r["back_none"] == [True, None]          # None: NULL without an exception
    assert r["back_missing"] == "AttributeError"   # a failed lookup keeps its exception
    assert r["outermost"] == [0, 1]
    assert (r["globals"], r["locals_none"], r["globals_missing"]) == (True, True, "AttributeError")
    # code, builtins, generator, line, block count, suspension, filename, code name
    assert r["rejected"] == [True, True, True, -1, -1, 0, True, True]
    assert r["rejected_int"] == [True, 0]
    assert (r["trace"], r["trace_none"], r["trace_fresh"]) == (True, True, True)
    assert r["trace_missing"] == [True, None]      # the borrow rule clears
    assert (r["set_trace"], r["set_trace_null"]) == (True, True)
    assert r["set_trace_refused"] is None          # logged and cleared


def test_frame_trace_references(probe):
    r = results(probe, "frame_trace")
    assert r["fresh_is_null"] is True
    assert r["borrow_refs"] == 0
    assert (r["set_refs"], r["set_again_refs"]) == (1, 1)
    assert r["cleared"] == [True, 0]
    assert r["reset_same"] == ["<lambda>", 3]      # field, local, argument: still alive


# ---- generators ---------------------------------------------------------------------------

def suspended_expectation(state, version):
    if state == "created":   # a frame that has not started has its stack top set up to 3.9
        return 1 if version <= (3, 9) else 0
    return {"suspended": 1, "running": 0, "finished": 0, "plain_frame": 0,
            "coroutine_frame": 1}[state]


@pytest.mark.parametrize("state", ["created", "suspended", "running", "finished", "plain_frame",
                                   "coroutine_frame"])
def test_frame_of_suspended_generator(probe, state):
    version = probe[0]
    r = results(probe, "generators")
    if state == "coroutine_frame" and version < (3, 5):
        pytest.skip("no coroutines")
    assert r[state] == suspended_expectation(state, version)


def test_generator_of_frame_and_its_state(probe):
    version = probe[0]
    r = results(probe, "generators")
    want = "same" if version >= (3, 11) else "null"
    assert r["frame_generator"] == want
    if version >= (3, 5):
        assert r["coroutine_frame_generator"] == want
    if version >= (3, 11):
        assert r["gen_suspended"] == [1, 0, 0]    # suspended, created, running
    else:   # no gi_suspended before 3.11: -1 with the AttributeError left set
        assert r["gen_suspended"] == ["AttributeError"] * 3
    assert r["not_a_generator"] == 0


# ---- tracebacks ---------------------------------------------------------------------------

def test_traceback_chain(probe):
    r = results(probe, "tracebacks")
    assert len(r["same:chain"][0]) == 3 and r["last_has_no_next"] is True
    assert [r["get_frame_refs"], r["borrow_frame_refs"], r["borrow_next_refs"]] == [0, 0, 0]


def test_traceback_imitations(probe):
    r = results(probe, "tracebacks")
    # borrowed and new: NULL without an exception when tb_frame is not a frame
    assert r["not_a_frame"] == [True, None, True, None]
    assert (r["fake_next_is_traceback"], r["next_not_traceback"]) == (True, True)
    # only the new-reference getter keeps its exception
    assert r["missing"] == ["AttributeError", None, None]


# ---- thread states ------------------------------------------------------------------------

def test_thread_state_fields(probe):
    version = probe[0]
    r = results(probe, "thread_states")
    assert (r["traceobj_idle"], r["traceobj_is_tracer"]) == (True, True)
    assert (r["tracing_idle"], r["tracing_in_tracer"]) == (0, 1)
    if version <= (3, 10):  # 3.10: the field of the thread state's cframe record
        assert (r["use_tracing_idle"], r["use_tracing_on"], r["fresh_use_tracing"]) == (0, 1, [0, 7])
    else:   # the field is gone: reads give 1, writes do nothing
        assert (r["use_tracing_idle"], r["use_tracing_on"], r["fresh_use_tracing"]) == (1, 1, [1, 1])
    assert (r["what_event"], r["fresh_what_event"]) == (-1, -1)


def test_thread_state_without_frame(probe):
    r = results(probe, "thread_states")
    assert (r["fresh_frame_null"], r["fresh_depth"]) == (True, 0)


def test_current_frame_references(probe):
    assert results(probe, "thread_states")["frame_refs"] == 0


def test_tracing_count(probe):
    r = results(probe, "thread_states")
    # start, +1, +3, +0, -3, -1
    assert r["fresh_counts"] == [0, 1, 4, 4, 1, 0]
    # On 3.10 the count re-installs the trace function of the thread state it moves.
    assert r["own_tracer_kept"] is True


def test_tracing_count_suspends_tracing_and_monitoring(probe):
    version = probe[0]
    r = results(probe, "tracing_suspension")
    assert (r["tracing_raised"], r["tracing_after"]) == (1, 0)
    assert r["traced_calls"] == ["shown"]
    if version >= (3, 12):
        assert r["monitored_calls"] == ["shown"]
        assert r["what_event_in_callback"] == [0]   # PY_START


def test_native_trace_function(probe):
    version = probe[0]
    r = results(probe, "trace_cfunc")
    assert [r["own"], r["own_gettrace"], r["own_called"], r["own_cleared"]] == [0, True, True, True]
    if (3, 10) <= version <= (3, 12):
        assert [r["other"], r["other_traceobj"], r["other_reset"]] == [0, True, 0]
    else:   # no interpreter function for another thread: refused, nothing changed
        assert [r["other"], r["other_traceobj"], r["other_reset"]] == [-1, False, -1]
    assert (r["other_traceobj_after"], r["own_untouched"]) == (True, True)


# ---- code objects, calls, texts, modules --------------------------------------------------

def test_code_objects(probe):
    r = results(probe, "code_objects")
    assert r["get_adds_one"] == 1
    assert r["refs"] == [0, 0, 0]
    assert (r["firstlineno_missing"], r["firstlineno_not_int"]) == ("AttributeError", "TypeError")
    assert r["filename_missing"] == "AttributeError"
    assert r["borrow_missing"] == [True, None]


def test_calls(probe):
    r = results(probe, "calls")
    assert (r["one"], r["two"], r["three"]) == (True, True, True)
    assert r["raises"] == ["KeyError"] * 3
    assert r["refs"] == [0, 0, 0]


def test_texts(probe):
    version = probe[0]
    r = results(probe, "texts")
    assert (r["ascii"], r["copy"]) == ("abc", "copied")
    assert r["utf8"] == ("\u00e9t\u00e9" if version >= (3, 0) else "abc")
    assert r["unconvertible"] == [True, None]     # logged and cleared
    assert r["copy_unconvertible"] is True
    assert r["pyobjects"] == [1, 0, 1, "RuntimeError"]


EQUAL_CASES = [("abc", "abc", 1), ("abc", "abd", 0), ("abc", "ab", 0), ("a\\0b", "a\\0c", 0),
               ("a\\0b", "a\\0b", 1), ("abc", "Sub('abc')", 1), ("abc", "5", 0), ("5", "5", 0),
               ("unconvertible", "unconvertible", 0)]


@pytest.mark.parametrize("index", range(len(EQUAL_CASES)),
                         ids=["%s-%s" % c[:2] for c in EQUAL_CASES])
def test_string_objects_equal(probe, index):
    assert results(probe, "texts")["equal"][index] == EQUAL_CASES[index][2]


def test_string_kinds(probe):
    version = probe[0]
    r = results(probe, "texts")
    assert r["equal_unicode_str"] == 1
    assert r["equal_bytes_str"] == (1 if version < (3, 0) else 0)


def test_modules_and_symbols(probe):
    r = results(probe, "modules")
    assert (r["sys"], r["missing"], r["refs"]) == (True, "KeyError", 0)
    assert r["lookup_missing"] is True


def test_getters_give_one_reference_and_borrowers_none(probe):
    deltas = results(probe, "references")["deltas"]
    loops = {k: v for k, v in deltas.items() if ":" not in k}
    assert loops and set(loops.values()) == {0}
    for name in loops:
        if name + ":one" in deltas and not deltas[name + ":immortal"]:
            assert deltas[name + ":one"] == 1, name
    assert results(probe, "references")["stack_depth_frames"] == 0


# ---- log lines ----------------------------------------------------------------------------

def test_failure_lines(probe):
    r = results(probe, "log_lines")
    assert r["borrow_fresh"] == "borrow_attrib failed\n"   # nothing pending: no report
    for key, line, detail in [
            ("borrow_missing", "borrow_attrib failed\n", "co_name"),
            ("set_trace_refused", "Exception raised when setting f_trace on frame", "f_trace"),
            ("firstlineno", "get_code_firstlineno", "co_firstlineno")]:
        text = r[key]
        assert text.startswith(line + HEADER), key
        assert "AttributeError" in text and detail in text, key
    assert r["unconvertible"] == "FAILURE: Could not convert unicode to UTF-8: (NULL)"
    assert r["unconvertible_masked"] == ""
    assert (r["quiet"], r["quiet_untraced_frame"]) == ("", True)


def test_suspended_generator_lines(probe):
    version = probe[0]
    text = results(probe, "log_lines")["suspended"]
    if version <= (3, 9):
        assert re.fullmatch(r"STACKTOP OF FRAME: [0-9a-f]+\n", text)
    elif version == (3, 10):
        assert text == "STATE OF FRAME: -1\n"
    else:
        assert text == ""


# ---- free-threading heads (no such interpreter here: a plain C host and a stand-in) ----------

@pytest.mark.parametrize("fake_name, type_offset", [("ft313", 24), ("fttr313", 40)])
def test_borrow_rule_reads_the_split_count(fake_name, type_offset):
    proc = subprocess.run([os.path.join(TEST_DIR, "xpy_accessor_host"), QUENVAR, fake(fake_name)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["init 0", "offsets -1 %d" % type_offset]
    assert lines[2:] == [
        "only-the-fetched-one refused 0",
        "held-locally borrowed 1",
        "held-by-another-thread borrowed 0",
        "shared-merged-flag-only refused 0",
        "immortal borrowed 4294967295",
    ]
