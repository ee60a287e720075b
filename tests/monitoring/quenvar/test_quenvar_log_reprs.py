"""Log lines whose repr texts are made while Python code resets the module: every text a line
holds is the one made for it, a text made after the reset is the fixed text of a missing
buffer (also once the log is turned on again), and the log goes on."""

import json
import os

import pytest

from quenvar_support import HERE, run_scenario

STR1_NO_BUFFER = "get_dprintf_repr_str1() failure: _repr_str1 is NULL"
STR2_NO_BUFFER = "<error generating repr: no buffer available>"

LINES = {
    "callback": "Initial callback called for %s\n second callback is %s\n",
    "policy": "CPerThread_GetDebugPolicy_direct(): calling %s (per_thread.fThreadId=%s)\n",
}


def scenario(*args):
    proc = run_scenario("import runpy, sys; sys.argv = ['x'] + %r; runpy.run_path(%r, run_name='__main__')"
                        % ([str(a) for a in args], os.path.join(HERE, "log_repr_scenarios.py")))
    return json.loads(proc.stdout)


def line(kind, position, level=1):
    """The line (of `level`) whose text at `position` resets the module: the texts made from
    the reset on are fixed ones; with the reset in the second repr, the first text is held."""
    if position == "first":
        return LINES[kind] % (STR1_NO_BUFFER, STR2_NO_BUFFER)
    return LINES[kind] % ("<first%d>" % level, STR2_NO_BUFFER)


CASES = [(kind, position) for kind in sorted(LINES) for position in ("first", "second")]


@pytest.mark.parametrize("kind, position", CASES)
@pytest.mark.parametrize("modules", [1, 5])
def test_repr_that_resets_modules(kind, position, modules):
    # Five: the module and four more instances of it, all reset by the one repr.
    text = scenario("resets", kind, position, modules)
    assert line(kind, position) in text


@pytest.mark.parametrize("kind, position", CASES)
def test_repr_that_turns_the_log_on_again(kind, position):
    text = scenario("reenable", kind, position, 1)
    assert line(kind, position) in text
    # The event logged inside the repr: the fixed texts, though the log is on again.
    assert LINES["callback"] % (STR1_NO_BUFFER, STR2_NO_BUFFER) in text


@pytest.mark.parametrize("kind, position", CASES)
@pytest.mark.parametrize("depth", [8, 9, 10])
def test_nested_lines_in_reprs_that_reset(kind, position, depth):
    # One module instance per line; each line is made inside a repr of the line before it,
    # which resets that line's module. The innermost line comes first.
    text = scenario("nested", kind, position, depth)
    expected = [line(kind, position, level) for level in range(depth, 0, -1)]
    found = [text.index(each) for each in expected]
    assert found == sorted(found)


def test_texts_stay_fixed_after_reset():
    # A fresh module's lines have real repr texts; after reset(), set_dprintf_file and
    # set_dprintf_mask turn the log on again, but the record's repr buffers are gone for good.
    proc = run_scenario("""
        import io, sys, quenvar
        def line():
            log = io.StringIO()
            quenvar.set_dprintf_file(log, -1, 0)
            quenvar.set_dprintf_mask(0x3ff)
            quenvar.CInitialCallback(sys.monitoring.events.PY_START, "second", 1).Callback("code", 0)
            quenvar.dprintf(quenvar.kLogCore, "plain|")
            return log.getvalue()
        print(repr(line()))
        quenvar.reset()
        print(repr(line()))
        """)
    before, after = [eval(text) for text in proc.stdout.splitlines()]
    assert LINES["callback"] % ("'code'", "'second'") in before
    assert LINES["callback"] % (STR1_NO_BUFFER, STR2_NO_BUFFER) in after
    assert "plain|" in after
