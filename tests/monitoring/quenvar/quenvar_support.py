"""Reading quenvar's module state from Python, and the interpreters the scenarios need."""

import ctypes
import glob
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(os.path.dirname(HERE))
STANDINS = os.path.join(TESTS_DIR, "standins")

# The suite-wide helpers (run_python, LIB_DIR, ...): this folder has a conftest of its own, so
# the top one is loaded by its path.
_spec = importlib.util.spec_from_file_location("zorv_tests_conftest", os.path.join(TESTS_DIR, "conftest.py"))
_top = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_top)
LIB_DIR = _top.LIB_DIR
SANITIZE = _top.SANITIZE


def run_scenario(code, *, python=None, path=None, env=None, check=True, timeout=120):
    """`code` in a fresh interpreter; PYTHONPATH is the suite's plus this folder (or `path`),
    and `env` on top of the suite's environment."""
    if path is None:
        path = os.environ.get("PYTHONPATH", "") + ":" + HERE
    return _top.run_python(code, python=python, env=dict(env or {}, PYTHONPATH=path), check=check,
                           timeout=timeout)


def stat_counter_preload():
    """LD_PRELOAD for a scenario that counts the C library's status calls (the kelmoor suite's
    counting library), after whatever this suite preloads (the sanitizer runtime comes first)."""
    counter = os.path.join(_top.BUILD_DIR, "tests", "filestatus", "libstat_counter.so")
    return ":".join(p for p in (os.environ.get("LD_PRELOAD"), counter) if p)

PYENV_VERSIONS = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"), "versions")

# MonitoringState: (field, offset, kind)
STATE_FIELDS = [
    ("line_event", 0, "i32"), ("py_start_event", 4, "i32"), ("py_return_event", 8, "i32"),
    ("py_yield_event", 12, "i32"), ("py_resume_event", 16, "i32"),
    ("initial_callback_class", 24, "obj"), ("disable", 32, "obj"), ("threading", 40, "obj"),
    ("file_ops_data", 48, "ptr"), ("log_data", 56, "ptr"),
    ("per_file_class", 64, "obj"), ("per_code_object_class", 72, "obj"),
    ("per_thread_class", 80, "obj"), ("code_extra_index", 88, "i32"),
    ("internal_pathname_dict", 96, "obj"), ("preserve_errno", 104, "u32"), ("pid", 108, "i32"),
    ("log", 112, "obj"), ("log_exception", 120, "obj"), ("tss_key", 128, "ptr"),
    ("thread_state_key", 136, "obj"),
]

_get_state = ctypes.pythonapi.PyModule_GetState
_get_state.argtypes = [ctypes.py_object]
_get_state.restype = ctypes.c_void_p


def state_address(module):
    return _get_state(module)


def read_state(module):
    """The state's fields: ints, addresses for pointers, and objects (or None when empty)."""
    base = state_address(module)
    out = {}
    for name, offset, kind in STATE_FIELDS:
        if kind == "i32":
            out[name] = ctypes.c_int32.from_address(base + offset).value
        elif kind == "u32":
            out[name] = ctypes.c_uint32.from_address(base + offset).value
        else:
            address = ctypes.c_void_p.from_address(base + offset).value
            if kind == "obj" and address:
                out[name] = ctypes.cast(address, ctypes.py_object).value
            else:
                out[name] = address
    return out


def write_state_i32(module, name, value):
    offset = dict((n, o) for n, o, _ in STATE_FIELDS)[name]
    ctypes.c_int32.from_address(state_address(module) + offset).value = value


def slot_record(module, code):
    """What the code object's extra slot at the module's index holds (its record), or None."""
    api = ctypes.pythonapi
    get_extra = getattr(api, "PyUnstable_Code_GetExtra", None) or api._PyCode_GetExtra
    get_extra.argtypes = [ctypes.py_object, ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_void_p)]
    get_extra.restype = ctypes.c_int
    out = ctypes.c_void_p()
    assert get_extra(code, read_state(module)["code_extra_index"], ctypes.byref(out)) == 0
    return ctypes.cast(out.value, ctypes.py_object).value if out.value else None


def find_interpreter(version):
    found = sorted(glob.glob(os.path.join(PYENV_VERSIONS, version + ".*", "bin", "python" + version)))
    return found[-1] if found else None


def module_clear_function(module):
    """The module definition's clear function, callable from ctypes (3.12 and 3.13 layout)."""
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.argtypes = [ctypes.py_object]
    get_def.restype = ctypes.c_void_p
    definition = get_def(module)
    m_clear = ctypes.c_void_p.from_address(definition + 88).value
    proto = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
    return proto(m_clear)


def growth_per_call(call, warm=3000, short=2000, long=10000):
    """Bytes of traced memory that each call keeps, from two measured runs of different
    lengths, so that a bounded cache filled during the runs does not count as a leak."""
    import gc
    import tracemalloc

    def run(n):
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(n):
            call()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        return after - before

    for _ in range(warm):
        call()
    return (run(long) - run(short)) / (long - short)


assert_daemon_threads_exit = _top.assert_daemon_threads_exit
