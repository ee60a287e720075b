"""The layout tables against every interpreter's own headers: a probe compiled against each
set of headers prints offsetof() of every field the tables describe, and the binding's own
offset computation must agree. This is what catches a mistyped table entry."""

import ctypes
import glob
import os
import subprocess

import pytest

from xpy_support import TEST_DIR, WORD_OF, find_or_skip

HEADER_PROBES = sorted(glob.glob(os.path.join(TEST_DIR, "headers", "*")))
# Every pyenv interpreter's headers as they are, up to 3.12 also as a trace-refs build, 3.13
# also as a free-threading build; Debian's 3.11 and its debug build as they are.
EXPECTED_PROBES = (
    ["%s_plain" % v for v in ("2.7", "3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13")]
    + ["%s_tracerefs" % v for v in ("2.7", "3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12")]
    + ["3.13_freethreading", "debian-3.11_plain", "debian-3.11d_plain"])

# probe key -> word of the record
RECORD_KEYS = {
    "head.ob_refcnt": "ob_refcnt_offset", "head.ob_type": "ob_type_offset",
    "tstate.next": "tstate_next_offset", "tstate.interp": "tstate_interp_offset",
    "tstate.frame": "tstate_frame_offset", "tstate.c_tracefunc": "tstate_c_tracefunc_offset",
    "tstate.c_traceobj": "tstate_c_traceobj_offset", "tstate.thread_id": "tstate_thread_id_offset",
    "tstate.tracing": "tstate_tracing_offset", "tstate.use_tracing": "tstate_use_tracing_offset",
    "tstate.cframe": "tstate_cframe_offset", "tstate.current_frame": "tstate_cframe_offset",
    "tstate.what_event": "tstate_what_event_offset",
    "frame.f_lineno": "frame_f_lineno_offset", "frame.f_code": "frame_f_code_offset",
    "frame.f_builtins": "frame_f_builtins_offset", "frame.f_trace": "frame_f_trace_offset",
    "frame.f_iblock": "frame_f_iblock_offset", "frame.f_locals": "frame_f_locals_offset",
    "frame.f_globals": "frame_f_globals_offset", "frame.f_back": "frame_f_back_offset",
    "frame.f_stacktop": "frame_f_stacktop_offset", "frame.f_state": "frame_f_state_offset",
    "interp.eval_frame": "interp_eval_frame_offset",
    "cframe.current_frame": "cframe_current_frame_offset",
}
# probe key -> the binding's own offset outside the record (index of xpy_test_own_offsets)
OWN_KEYS = {"tstate310.cframe": 0, "cframe310.use_tracing": 1}


@pytest.fixture(scope="module")
def shim():
    lib = ctypes.CDLL(os.path.join(TEST_DIR, "table_shim.so"))
    lib.xpy_test_field.restype = ctypes.c_int64
    lib.xpy_test_field.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64]
    lib.xpy_test_layout.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int64)]
    lib.xpy_test_own_offsets.argtypes = [ctypes.POINTER(ctypes.c_int64)]
    return lib


def read_probe(path):
    out = subprocess.run([path], capture_output=True, text=True, check=True).stdout
    values = {}
    for line in out.splitlines():
        key, *rest = line.split()
        values[key] = [int(v) for v in rest] if len(rest) > 1 else int(rest[0])
    return values


@pytest.mark.parametrize("name", EXPECTED_PROBES)
def test_every_interpreter_has_its_probe(name):
    label = name.rsplit("_", 1)[0]
    find_or_skip(label.replace("3.11d", "3.11-dbg"))
    assert os.path.exists(os.path.join(TEST_DIR, "headers", name)), "missing header probe " + name


@pytest.mark.parametrize("probe", HEADER_PROBES, ids=os.path.basename)
def test_tables_agree_with_headers(shim, probe):
    headers = read_probe(probe)
    major, minor = headers.pop("version")
    free_threading, trace_refs = headers.pop("build")
    words = (ctypes.c_int64 * 24)()
    shim.xpy_test_layout(major, minor, free_threading, trace_refs, words)
    computed = {name: words[w - 5] for name, w in WORD_OF.items()}
    type_offset = computed["ob_type_offset"]
    own = (ctypes.c_int64 * 2)()
    shim.xpy_test_own_offsets(own)

    mismatches = {}
    seen_words = set()
    for key, value in headers.items():
        if key in RECORD_KEYS:
            got = computed[RECORD_KEYS[key]]
            seen_words.add(RECORD_KEYS[key])
        elif key in OWN_KEYS:
            got = own[OWN_KEYS[key]]
        elif key.startswith(("cframe310.", "cframe311.")):
            table = b"cframe_" + key[len("cframe"):key.index(".")].encode()
            got = shim.xpy_test_field(table, key.split(".")[1].encode(), type_offset)
        elif key == "moduledef.total":
            got = shim.xpy_test_field(b"moduledef", None, type_offset)
        elif key.startswith("moduledef."):
            got = shim.xpy_test_field(b"moduledef", key.split(".")[1].encode(), type_offset)
        else:
            raise AssertionError("unknown probe key " + key)
        if got != value:
            mismatches[key] = (value, got)
    assert mismatches == {}
    # A field the headers do not have must be absent in the record too.
    absent = {name: computed[name] for name in WORD_OF if name not in seen_words}
    assert set(absent.values()) <= {-1}, absent
    if "tstate310.cframe" not in headers:
        assert list(own) == [-1, -1]
