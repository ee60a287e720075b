"""The interface record as bound inside each real interpreter of this machine."""

import pytest

from expected_layouts import EXPECTED
from xpy_support import (FUNCTION_WORDS, INTERPRETERS, VARIABLE_WORDS, expected_function_word,
                         find_or_skip, run_probe, signed64)

_reports = {}


@pytest.fixture(params=INTERPRETERS, scope="module")
def probe(request):
    key = request.param
    python = find_or_skip(key)
    if key not in _reports:
        _reports[key] = run_probe(python)
    report, stderr, _ = _reports[key]
    return key, report, stderr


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


def test_generation_2_aliases(probe):
    _, report, _ = probe
    if generation(report) != 2:
        pytest.skip("generation 3")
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
