"""Module definitions, evaluation hooks, version getters, object helpers and the binding log
settings, inside each real interpreter of this machine."""

import os
import subprocess

import pytest

from xpy_support import INTERP_FRAME_CODE_SLOT, INTERPRETERS, QUENVAR, TEST_DIR, HERE, find_or_skip

_reports = {}


def run_module_probe(python, timeout=120):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([python, os.path.join(HERE, "module_defs_probe.py"), QUENVAR, TEST_DIR],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stderr
    import json
    return json.loads(proc.stdout), proc.stderr


@pytest.fixture(params=INTERPRETERS, scope="module")
def probe(request):
    key = request.param
    python = find_or_skip(key)
    if key not in _reports:
        _reports[key] = run_module_probe(python)
    report, stderr = _reports[key]
    return key, report, stderr


def version(report):
    return tuple(report["version"])


def test_binding_log_settings(probe):
    _, report, _ = probe
    assert report["set_file_before_init"] == 0
    assert report["before_init_log"] == \
        "XPy_SetDPrintfFile() called when global_XPy_C_API_Data.initialized is false\n"
    assert (report["first_mask"], report["second_mask"]) == (84, 0)
    assert report["rc"] == 0
    assert report["set_file_after_init"] == 1
    assert report["log_file_refs_added"] == 1


def test_version_getters(probe):
    _, report, _ = probe
    assert [report["major"], report["minor"]] == report["version"]


def test_object_helpers(probe):
    _, report, _ = probe
    assert report["borrow_type_ok"] and report["borrow_type_refs_delta"] == 0
    assert (report["equal_strings"], report["unequal_strings"]) == (1, 0)
    assert report["raising_eq"] == "KeyError: no compare"
    assert report["equal_refs_delta"] == [0, 0]
    assert report["frame_back_ok"] and report["frame_back_refs_delta"] == 0
    assert report["outermost_back"] is None
    assert report["non_frame_back"] == [None, None, None] and report["null_back"] is None
    assert report["lookup_repr"] is True and report["lookup_missing"] is None


OBJECT_HELPERS = ["XPy_BorrowType", "XPy_PyObjectsEqual", "XPyFrame_GetBack"]


@pytest.mark.parametrize("key", INTERPRETERS)
@pytest.mark.parametrize("first", OBJECT_HELPERS)
def test_object_helpers_start_the_binding_up(key, first):
    python = find_or_skip(key)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([python, os.path.join(HERE, "first_call_probe.py"), QUENVAR, first],
                          capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    import json
    report = json.loads(proc.stdout)
    assert report["before"] == [0, 0]
    # Start-up refused: each reports it, and the record stays unbound.
    assert report["refused"] == dict.fromkeys(OBJECT_HELPERS, "ImportError: Unable to init XPy")
    assert report["after_refused"] == [0, 0]
    # The first call binds the record and answers right; so do the others after it.
    assert report["first"] is True
    assert report["after_first"] == [1, 0]
    assert report["rest"] == dict.fromkeys(set(OBJECT_HELPERS) - {first}, True)
    assert proc.stderr == ""


# Which hook pair serves each version.
HOOK_FORMS = {(3, 6): "NoThreadState", (3, 7): "NoThreadState", (3, 8): "NoThreadState",
              (3, 9): "WithThreadState", (3, 10): "WithThreadState", (3, 11): "PyInterpreterFrame"}


def test_evaluation_hooks(probe):
    _, report, _ = probe
    hooks = report["hooks"]
    form = HOOK_FORMS.get(version(report))
    assert hooks["live"] == ([form] if form else [])
    for other in ("NoThreadState", "WithThreadState", "PyInterpreterFrame"):
        if other != form:
            assert hooks[other] is None and hooks[other + "_set"] == -1, other
    if form:
        assert hooks[form] == "default"
        # set, get, a call through the hook, restore, get
        assert hooks["round_trip"] == [0, True, [2, 3, 4], True, 0, True]


def expected_slots(ver, create=0, exec_=0, gil=0, interp=0):
    slots = []
    if create:
        slots.append([1, create])
    if exec_:
        slots.append([2, exec_])
    if gil and ver >= (3, 13):
        slots.append([4, gil])
    if not slots:
        return None
    if ver >= (3, 12):
        slots.append([3, interp])
    return slots + [[0, 0]]


DEF_CASES = {
    "exec_only": dict(exec_=0x2222),
    "nothing": dict(),
    "create_exec": dict(create=0x1111, exec_=0x2222),
    "exec_gil": dict(exec_=0x2222, gil=1),
    "gil_only": dict(gil=1),
    "exec_negative_interp": dict(exec_=0x2222, interp=-1),
}


@pytest.mark.parametrize("case", sorted(DEF_CASES))
def test_built_definitions(probe, case):
    _, report, _ = probe
    ver = version(report)
    if ver < (3, 5):
        assert report["defs"] is None
        pytest.skip("no multi-phase definitions before 3.5")
    got = report["defs"][case]
    assert (got["name"], got["doc"], got["size"], got["methods"]) == ("rec_" + case, "doc", 16, 0)
    assert got["funcs"] == [0x3333, 0x4444, 0x5555]
    assert got["index_set"]  # the interpreter took it as a definition
    assert got["slots"] == expected_slots(ver, **DEF_CASES[case])


def test_single_phase_module(probe):
    _, report, _ = probe
    assert report["init_module"] == {"type": "module", "name": "xpy_single", "doc": None}


def test_consumer_imports(probe):
    _, report, stderr = probe
    consumer = report["consumer"]
    assert consumer["answer"] == 42 and consumer["file"] == "xpy_consumer.so"
    assert consumer["doc"] == ("Built against quenvar's public headers." if version(report) >= (3, 0) else None)
    # Multi-phase start-up runs the exec step; 2.x has single-phase start-up only.
    assert consumer["exec_ran"] == (1 if version(report) >= (3, 0) else None)
    assert stderr == ""


def test_consumer_finds_the_running_frame_by_the_records_rule(probe):
    _, report, _ = probe
    found = report["consumer"]["running_frame"]
    if version(report) <= (3, 10):
        assert found["is_frame"]  # the frame object, through the frame word
    else:  # an interpreter frame, through the cframe word, holding the caller's code
        assert found["slots"][INTERP_FRAME_CODE_SLOT[version(report)]] == found["code"]
