"""quenvar's substitutes for interface functions, called live on the interpreters that lack
the real ones (2.7 to 3.10): frame fields, thread-state frame and interpreter, and the
tracing count."""

import json
import os
import subprocess

import pytest

from xpy_support import HERE, QUENVAR, find_or_skip

OLD_INTERPRETERS = ["2.7", "3.6", "3.7", "3.8", "3.9", "3.10"]


@pytest.fixture(params=OLD_INTERPRETERS, scope="module")
def report(request):
    python = find_or_skip(request.param)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([python, os.path.join(HERE, "xpy_fallback_probe.py"), QUENVAR],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return request.param, json.loads(proc.stdout)


def ours(report, word):
    value = report["words"][str(word)]
    return any(lo <= value < hi for lo, hi in report["ranges"])


def test_frame_field_substitutes(report):
    key, r = report
    for word in (95, 97, 98):  # builtins, globals, locals: 3.11 has the real ones
        assert ours(r, word), word
    # A function's frame without a locals mapping gives None; the module frame its globals.
    assert r["frame"] == {"locals_is_none": True, "globals_ok": True, "code_ok": True,
                          "builtins_ok": True}
    assert r["module_locals_ok"]
    assert r["none_refs_per_call"] == 0.0


def test_thread_state_substitutes(report):
    key, r = report
    assert r["tstate_frame_ok"] and r["tstate_interp_ok"]
    assert ours(r, 164) == ours(r, 165) == (key in ("2.7", "3.6", "3.7", "3.8"))


def test_tracing_count(report):
    key, r = report
    assert ours(r, 171) and ours(r, 172)
    counts = [c for c, _ in r["tracing_steps"]]
    assert counts == [1, 2, 1, 0]
    audits = [a for _, a in r["tracing_steps"]]
    if key == "3.10":
        # 0 -> 1 and 1 -> 0 set the thread's trace function again; 1 -> 2 and 2 -> 1 do not.
        assert audits == [1, 0, 0, 1]
    elif key in ("3.8", "3.9"):
        assert audits == [0, 0, 0, 0]
