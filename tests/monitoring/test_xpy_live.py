"""The interface record as bound inside each real interpreter of this machine."""

import pytest

from expected_layouts import EXPECTED
from xpy_support import (FUNCTION_WORDS, INTERP_FRAME_CODE_SLOT, INTERPRETERS, VARIABLE_WORDS,
                         expected_function_word, find_or_skip, run_probe, signed64)

_reports = {}


def probe_of(key):
    python = find_or_skip(key)
    if key not in _reports:
        _reports[key] = run_probe(python)
    report, stderr, _ = _reports[key]
    return key, report, stderr


@pytest.fixture(params=INTERPRETERS, scope="module")
def probe(request):
    return probe_of(request.param)


@pytest.fixture(params=[k for k in INTERPRETERS if EXPECTED[k]["major"] == 2], scope="module")
def gen2_probe(request):
    return probe_of(request.param)


def halves(word):
    return word & 0xFFFFFFFF, word >> 32


def generation(report):
    return report["version"][0]


def test_start_up_binds_silently(probe):
    key, report, stderr = probe
    assert report["rc"] == 0
    assert stderr == ""
    words = report["words"]
    assert halves(words[0]) == (1, 0)  # initialized, init_failed
    major, minor = halves(words[1])
    micro, api_version = halves(words[2])
    assert [major, minor, micro] == report["version"]
    assert api_version == report["api_version"]
    assert words[4] == 0  # dll_name: the process's own symbols


def test_flags_and_offsets_match_the_table(probe):
    key, report, _ = probe
    expected = EXPECTED[key]
    words = report["words"]
    assert halves(words[1]) == (expected["major"], expected["minor"])
    assert halves(words[3]) == (expected["pydebug_build"], expected["inline_refcount_ok"])
    assert [signed64(w) for w in words[5:29]] == expected["offsets"]


def test_offsets_find_the_live_objects(probe):
    _, report, _ = probe
    live, signed = report["live"], report["signed"]
    for field, word in (("f_back", 24), ("f_code", 18), ("f_globals", 23)):
        if signed[word] != -1:
            assert live["at_" + field] == live[field], field
    assert live["at_thread_id"] == live["thread_ident"]
    assert live["at_traceobj"] == live["tracer"]
    assert live["at_interp"] == live["interp_head"]



def test_thread_state_leads_to_the_running_frame(probe):
    _, report, _ = probe
    live, version = report["live"], tuple(report["version"][:2])
    if version < (3, 11):
        assert live["at_tstate_frame"] == live["frame"]
    else:
        assert "at_tstate_frame" not in live
        assert live["current_frame_slots"][INTERP_FRAME_CODE_SLOT[version]] == live["main_code"]


def test_trace_fields_follow_the_tracer(probe):
    _, report, _ = probe
    live, version = report["live"], tuple(report["version"][:2])
    active, callback, after = live["trace_active"], live["trace_callback"], live["trace_after"]
    # The tracing count guards the callback itself.
    assert (active["tracing"], callback["tracing"], after["tracing"]) == (0, 1, 0)
    if version <= (3, 10):
        # 3.10 reads it through cframe; the callback runs with tracing switched off.
        assert (active["use_tracing"], callback["use_tracing"], after["use_tracing"]) == (1, 0, 0)
    else:
        assert "use_tracing" not in active
    if version >= (3, 12):
        # -1: no event; 5: the line event being dispatched.
        assert (active["what_event"], callback["what_event"], after["what_event"]) == (-1, 5, -1)
    else:
        assert "what_event" not in active


def test_function_words_are_the_interpreters_own_or_ours(probe):
    _, report, _ = probe
    words, addrs = report["words"], report["addrs"]
    gen = generation(report)
    ours = report["ranges"]
    wrong = []
    for word, binding, names in FUNCTION_WORDS:
        want = expected_function_word(word, binding, names, addrs, gen, report["version"])
        got = words[word]
        if want == "fallback":
            ok = any(lo <= got < hi for lo, hi in ours)
        elif isinstance(want, tuple):
            ok = got == words[want[1]] and got != 0
        else:
            ok = got == want
        if not ok:
            wrong.append((word, names, got, want))
    assert wrong == []


def test_reserved_words_stay_null(probe):
    _, report, _ = probe
    assert report["words"][122] == 0
    assert report["words"][224] == 0


def test_generation_2_aliases(gen2_probe):
    _, report, _ = gen2_probe
    assert generation(report) == 2
    words = report["words"]
    assert [words[41], words[42], words[43], words[223]] == [words[153], words[156], words[158], words[234]]
    assert words[199] == 0 and words[123] == 0 and words[36] != 0


def test_data_words(probe):
    _, report, _ = probe
    words, vars_ = report["words"], report["vars"]
    ids = report["ids"]
    assert [words[208], words[209], words[210]] == [ids["None"], ids["True"], ids["False"]]
    for word, name in VARIABLE_WORDS[1:]:
        assert words[word] == vars_[name] == vars_[name + ".id"], name
    fs_addr, fs_text, bound_text = report["fs_encoding"]
    assert words[211] == fs_addr and bound_text == fs_text
