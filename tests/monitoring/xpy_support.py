"""Shared pieces of the binding suite: the interpreters of this machine, the probe runner,
the words of the interface record and how each is bound, and the stand-in host runner."""

import glob
import json
import os
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ.get("ZORV_BUILD_DIR", "")
QUENVAR = os.path.join(BUILD_DIR, "lib", "quenvar.so")
TEST_DIR = os.path.join(BUILD_DIR, "tests", "monitoring")
HERE = os.path.dirname(os.path.abspath(__file__))
PYENV_VERSIONS = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"), "versions")

# Every interpreter the binding is checked against, by the keys find_interpreter knows.
INTERPRETERS = ["2.7", "3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13",
                "debian-3.11", "debian-3.11-dbg"]


MISSING_INTERPRETERS = []


def find_or_skip(key):
    """The interpreter's path; skips the test visibly when this machine lacks it."""
    import pytest
    python = find_interpreter(key)
    if python is None:
        if key not in MISSING_INTERPRETERS:
            MISSING_INTERPRETERS.append(key)
        pytest.skip("interpreter %s not found" % key)
    return python


def find_interpreter(key):
    if key == "debian-3.11":
        path = "/usr/bin/python3"
    elif key == "debian-3.11-dbg":
        path = "/usr/bin/python3-dbg"
    else:
        found = sorted(glob.glob(os.path.join(PYENV_VERSIONS, key + ".*", "bin", "python" + key)))
        path = found[-1] if found else None
    return path if path and os.path.exists(path) else None


# ---- the words of the record --------------------------------------------------------------

OFFSET_WORDS = [
    "ob_refcnt_offset", "ob_type_offset",
    "tstate_next_offset", "tstate_interp_offset", "tstate_frame_offset",
    "tstate_c_tracefunc_offset", "tstate_c_traceobj_offset", "tstate_thread_id_offset",
    "tstate_tracing_offset", "tstate_use_tracing_offset", "tstate_cframe_offset",
    "tstate_what_event_offset",
    "frame_f_lineno_offset", "frame_f_code_offset", "frame_f_builtins_offset",
    "frame_f_trace_offset", "frame_f_iblock_offset", "frame_f_locals_offset",
    "frame_f_globals_offset", "frame_f_back_offset", "frame_f_stacktop_offset",
    "frame_f_state_offset", "interp_eval_frame_offset", "cframe_current_frame_offset",
]
WORD_OF = {name: 5 + i for i, name in enumerate(OFFSET_WORDS)}

# Where the interpreter frame keeps its code object (pointer slot), 3.11 and later.
INTERP_FRAME_CODE_SLOT = {(3, 11): 4, (3, 12): 0, (3, 13): 0}


def uni(suffix, prefix=""):
    return [prefix + "PyUnicode" + v + suffix for v in ("", "UCS2", "UCS4")]


# (word, binding, names): names are looked up first to last; "fb" words hold a fallback of
# quenvar's own when none is found, "req"/"opt" words hold NULL then.
FUNCTION_WORDS = [
    (29, "req", ["Py_AtExit"]), (30, "req", ["Py_BuildValue"]), (31, "req", ["Py_DecRef"]),
    (32, "req", ["Py_FatalError"]), (33, "req", ["Py_GetRecursionLimit"]),
    (34, "req", ["Py_IncRef"]), (35, "fb", ["_Py_IsFinalizing", "Py_IsFinalizing"]),
    (36, "g2", ["Py_InitModule4_64", "Py_InitModule4TraceRefs_64"]),
    (37, "req", ["Py_SetRecursionLimit"]), (38, "opt", ["Py_AddPendingCall"]),
    (39, "req", ["PyArg_ParseTuple"]), (40, "req", ["PyArg_ParseTupleAndKeywords"]),
    (41, "g3", ["PyBytes_AsString"]), (42, "g3", ["PyBytes_FromString"]),
    (43, "g3", ["PyBytes_Size"]), (44, "req", ["PyCallable_Check"]),
    (45, "req", ["PyCFunction_NewEx"]), (46, "opt", ["PyCObject_FromVoidPtr"]),
    (47, "opt", ["PyCObject_AsVoidPtr"]), (48, "opt", ["PyCObject_SetVoidPtr"]),
    (49, "fb", ["PyCapsule_GetPointer"]), (50, "fb", ["PyCapsule_New"]),
    (51, "fb", ["PyCapsule_SetDestructor"]),
    (52, "fb", ["_PyCode_GetExtra", "PyUnstable_Code_GetExtra"]),
    (53, "fb", ["_PyCode_SetExtra", "PyUnstable_Code_SetExtra"]),
    (54, "req", ["PyDict_DelItem"]), (55, "req", ["PyDict_GetItem"]),
    (56, "req", ["PyDict_GetItemString"]), (57, "req", ["PyDict_Next"]),
    (58, "req", ["PyDict_New"]), (59, "req", ["PyDict_SetItem"]),
    (60, "req", ["PyDict_SetItemString"]), (61, "req", ["PyDict_Size"]),
    (62, "req", ["PyDict_Values"]), (63, "req", ["_PyErr_BadInternalCall"]),
    (64, "req", ["PyErr_Clear"]), (65, "req", ["PyErr_Display"]), (66, "req", ["PyErr_Fetch"]),
    (67, "req", ["PyErr_Format"]), (68, "req", ["PyErr_GivenExceptionMatches"]),
    (69, "req", ["PyErr_Restore"]), (70, "req", ["PyErr_NoMemory"]),
    (71, "req", ["PyErr_NormalizeException"]), (72, "req", ["PyErr_Occurred"]),
    (73, "req", ["PyErr_Print"]), (74, "req", ["PyErr_SetString"]),
    (75, "req", ["PyErr_SetObject"]), (76, "fb", ["PyErr_GetHandledException"]),
    (77, "fb", ["PyErr_SetHandledException"]), (78, "fb", ["PyErr_GetRaisedException"]),
    (79, "fb", ["PyErr_SetRaisedException"]), (80, "req", ["PyEval_CallObjectWithKeywords"]),
    (81, "req", ["PyEval_GetBuiltins"]),
    (82, "fb", ["_PyEval_RequestCodeExtraIndex", "PyUnstable_Eval_RequestCodeExtraIndex"]),
    (83, "req", ["PyEval_RestoreThread"]), (84, "req", ["PyEval_SaveThread"]),
    (85, "req", ["PyEval_SetTrace"]), (86, "from312", ["PyEval_SetTraceAllThreads"]),
    (87, "fb", ["_PyEval_SetTrace"]), (88, "req", ["PyEval_AcquireThread"]),
    (89, "req", ["PyEval_ReleaseThread"]), (90, "g2", ["PyFile_SetEncoding"]),
    (91, "req", ["PyFile_WriteObject"]), (92, "req", ["PyFrame_FastToLocals"]),
    (93, "opt", ["PyFrame_GetBack"]), (94, "fb", ["PyFrame_GetCode"]),
    (95, "fb", ["PyFrame_GetBuiltins"]), (96, "fb", ["PyFrame_GetGenerator"]),
    (97, "fb", ["PyFrame_GetGlobals"]), (98, "fb", ["PyFrame_GetLocals"]),
    (99, "fb", ["PyFrame_GetLineNumber"]), (100, "req", ["PyFrame_LocalsToFast"]),
    (101, "req", ["PyGILState_Ensure"]), (102, "req", ["PyGILState_Release"]),
    (103, "req", ["PyImport_ImportModule"]), (104, "g2", ["PyInt_AsLong"]),
    (105, "g2", ["PyInt_AsSsize_t"]), (106, "g2", ["PyInt_FromSsize_t"]),
    (107, "g2", ["PyInt_FromLong"]), (108, "req", ["PyInterpreterState_ThreadHead"]),
    (109, "req", ["PyIter_Next"]), (110, "req", ["PyList_Append"]),
    (111, "req", ["PyList_GetItem"]), (112, "req", ["PyList_New"]),
    (113, "req", ["PyList_SetItem"]), (114, "req", ["PyList_Size"]),
    (115, "req", ["PyLong_AsLongLong"]), (116, "fb", ["PyLong_AsSsize_t"]),
    (117, "req", ["PyLong_AsVoidPtr"]), (118, "req", ["PyLong_FromLongLong"]),
    (119, "fb", ["PyLong_FromSsize_t"]), (120, "req", ["PyLong_FromVoidPtr"]),
    (121, "g3", ["PyMapping_Values"]), (122, "null", []),
    (123, "g3", ["PyModule_Create2", "PyModule_Create2TraceRefs"]),
    (124, "req", ["PyModule_GetDict"]), (125, "fb", ["PyModule_GetState"]),
    (126, "req", ["PyModule_GetName"]), (127, "req", ["PyModule_New"]),
    (128, "opt", ["PyModuleDef_Init"]), (129, "req", ["_PyObject_GetDictPtr"]),
    (130, "req", ["PyObject_CallMethod"]), (131, "req", ["PyObject_CallObject"]),
    (132, "g2", ["PyObject_Compare"]), (133, "req", ["PyObject_DelItem"]),
    (134, "req", ["PyObject_GetAttrString"]), (135, "req", ["PyObject_GetAttr"]),
    (136, "req", ["PyObject_GetItem"]), (137, "req", ["PyObject_IsTrue"]),
    (138, "req", ["PyObject_Repr"]), (139, "req", ["PyObject_RichCompareBool"]),
    (140, "req", ["PyObject_SetAttrString"]), (141, "req", ["PyObject_SetAttr"]),
    (142, "req", ["PyObject_SetItem"]), (143, "req", ["PyObject_Type"]),
    (144, "fb", ["PyObject_VectorcallDict"]), (145, "req", ["PyRun_String"]),
    (146, "req", ["PySequence_Length"]), (147, "req", ["PySequence_GetItem"]),
    (148, "req", ["PySet_New"]), (149, "req", ["PySet_Add"]), (150, "req", ["PySet_Contains"]),
    (151, "req", ["PySet_Discard"]), (152, "req", ["PySet_Size"]),
    (153, "g2", ["PyString_AsString"]), (154, "g2", ["PyString_FromFormatV"]),
    (155, "g2", ["PyString_FromFormat"]), (156, "g2", ["PyString_FromString"]),
    (157, "g2", ["PyString_FromStringAndSize"]), (158, "g2", ["PyString_Size"]),
    (159, "req", ["PySys_GetObject"]), (160, "req", ["PySys_SetObject"]),
    (161, "req", ["PyThreadState_Clear"]), (162, "req", ["PyThreadState_Get"]),
    (163, "fb", ["PyThreadState_GetDict"]), (164, "fb", ["PyThreadState_GetFrame"]),
    (165, "fb", ["PyThreadState_GetInterpreter"]), (166, "req", ["PyThreadState_Next"]),
    (167, "req", ["PyThreadState_New"]), (168, "req", ["PyThreadState_Delete"]),
    (169, "req", ["_PyThreadState_Init"]), (170, "fb", ["_PyThreadState_SetCurrent"]),
    (171, "fb", ["PyThreadState_EnterTracing"]), (172, "fb", ["PyThreadState_LeaveTracing"]),
    (173, "req", ["PyThread_start_new_thread"]), (174, "req", ["PyThread_get_thread_ident"]),
    (175, "req", ["PyThread_allocate_lock"]), (176, "req", ["PyThread_free_lock"]),
    (177, "req", ["PyThread_acquire_lock"]), (178, "fb", ["PyThread_acquire_lock_timed"]),
    (179, "req", ["PyThread_release_lock"]), (180, "fb", ["PyThread_tss_alloc"]),
    (181, "fb", ["PyThread_tss_free"]), (182, "fb", ["PyThread_tss_create"]),
    (183, "fb", ["PyThread_tss_delete"]), (184, "fb", ["PyThread_tss_set"]),
    (185, "fb", ["PyThread_tss_get"]), (186, "req", ["PyType_IsSubtype"]),
    (187, "fb", ["PyType_FromModuleAndSpec"]), (188, "fb", ["PyType_GetModule"]),
    (189, "fb", ["PyType_GetModuleState"]), (190, "fb", ["PyType_GetSlot"]),
    (191, "req", ["PyTuple_GetItem"]), (192, "req", ["PyTuple_New"]),
    (193, "req", ["PyTuple_SetItem"]), (194, "req", ["PyTuple_Size"]),
    (195, "req", uni("_AsEncodedString")),
    (196, "fb", uni("_AsString", "_")),  # then, on generation 3, uni("_AsUTF8")
    (197, "fb", uni("_AsUTF8AndSize")), (198, "req", uni("_FromFormatV")),
    (199, "g3", uni("_FromFormat")), (200, "req", uni("_FromEncodedObject")),
    (201, "req", uni("_FromString")), (202, "req", uni("_FromStringAndSize")),
    (203, "req", uni("_FromWideChar")), (204, "opt", ["PyVectorcall_NARGS"]),
    (205, "req", ["PyWeakref_NewRef"]), (206, "opt", ["_PyInterpreterState_GetEvalFrameFunc"]),
    (207, "opt", ["_PyInterpreterState_SetEvalFrameFunc"]),
    (208, "req", ["_Py_NoneStruct"]), (209, "req", ["_Py_TrueStruct"]),
    (210, "req", ["_Py_FalseStruct", "_Py_ZeroStruct"]),
    (223, "g3", ["PyBytes_Type"]), (224, "null", []), (225, "req", ["PyCode_Type"]),
    (226, "g2", ["PyClass_Type"]), (227, "req", ["PyDict_Type"]), (228, "req", ["PyFrame_Type"]),
    (229, "req", ["PyFunction_Type"]), (230, "req", ["PyList_Type"]),
    (231, "req", ["PyLong_Type"]), (232, "req", ["PyMethod_Type"]),
    (233, "req", ["PyModule_Type"]), (234, "g2", ["PyString_Type"]),
    (235, "req", ["PyTuple_Type"]), (236, "req", ["PyTraceBack_Type"]),
    (237, "req", ["PyType_Type"]), (238, "req", ["PyUnicode_Type"]),
    (239, "opt", ["PyGen_Type"]), (240, "opt", ["PyCoro_Type"]),
]
VARIABLE_WORDS = [(211 + i, n) for i, n in enumerate([
    "Py_FileSystemDefaultEncoding", "PyExc_AssertionError", "PyExc_AttributeError",
    "PyExc_ImportError", "PyExc_IndexError", "PyExc_KeyError", "PyExc_MemoryError",
    "PyExc_OSError", "PyExc_RuntimeError", "PyExc_TypeError", "PyExc_ValueError",
    "PyExc_StopIteration"])]
GEN2_ALIASES = {41: 153, 42: 156, 43: 158, 223: 234}


def all_symbol_names():
    names = set(uni("_AsUTF8"))
    for _, _, candidates in FUNCTION_WORDS:
        names.update(candidates)
    names.update(n for _, n in VARIABLE_WORDS)
    return sorted(names)


def expected_function_word(word, binding, candidates, addrs, generation, version):
    """What the word must hold: an address, 0, or "fallback" (an address inside quenvar)."""
    if word in GEN2_ALIASES and generation == 2:
        return ("alias", GEN2_ALIASES[word])
    if binding == "null":
        return 0
    if binding == "g2" and generation != 2 or binding == "g3" and generation != 3:
        return 0
    if binding == "from312" and tuple(version[:2]) < (3, 12):
        return "fallback"
    if word == 196 and generation == 3:
        candidates = candidates + uni("_AsUTF8")
    if word == 210:
        candidates = candidates[:1] if generation == 3 else candidates[1:]
    for name in candidates:
        if addrs.get(name):
            return addrs[name]
    return "fallback" if binding == "fb" else 0


# ---- running things -----------------------------------------------------------------------

def run_probe(python, log=False, timeout=120):
    """Runs the probe under `python`; returns (report, stderr, log text or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        names = os.path.join(tmp, "names.json")
        with open(names, "w") as f:
            json.dump(all_symbol_names(), f)
        args = [python, os.path.join(HERE, "xpy_probe.py"), QUENVAR, names]
        pass_fds = ()
        if log:
            read_end, write_end = os.pipe()
            args.append(str(write_end))
            pass_fds = (write_end,)
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=pass_fds, env=env)
        log_text = None
        if log:
            os.close(write_end)
            with os.fdopen(read_end, "rb") as r:
                out, err = proc.communicate(timeout=timeout)
                log_text = r.read().decode()
        else:
            out, err = proc.communicate(timeout=timeout)
        if proc.returncode != 0:
            raise AssertionError("probe failed under %s (%d)\n%s" % (python, proc.returncode, err.decode()))
        return json.loads(out), err.decode(), log_text


def run_host(*actions, timeout=60):
    """Runs the plain C host (no interpreter in the process); returns (stdout lines, stderr)."""
    proc = subprocess.run([os.path.join(TEST_DIR, "xpy_sim_host"), QUENVAR, *actions],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.splitlines(), proc.stderr


def fake(name):
    return os.path.join(TEST_DIR, "fake_%s.so" % name)


def host_words(lines):
    words = {}
    for line in lines:
        if line.startswith("word "):
            _, i, v = line.split()
            words[int(i)] = int(v)
    return words


def signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def offsets_of(words):
    return {name: signed64(words[w]) for name, w in WORD_OF.items()}


def run_json_script(python, script, *args, timeout=120):
    """Runs a stdlib-only script of this folder under `python` with quenvar's path as its first
    argument; returns (the JSON object it printed, its stderr)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([python, os.path.join(HERE, script), QUENVAR, *args],
                          capture_output=True, env=env, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("%s failed under %s (%d)\n%s" % (script, python, proc.returncode,
                                                             proc.stderr.decode(errors="replace")))
    return json.loads(proc.stdout), proc.stderr.decode(errors="replace")


# ---- the pathname layer, in this interpreter through ctypes --------------------------------

FILEOPS_SHIM = os.path.join(TEST_DIR, "fileops_shim.so")
LOG_CORE, LOG_FILENAMES, LOG_INTERNAL_FAILURES = 4, 2, 64
STAT_FAILURES_OFFSET = 80  # FileOpsData's second table
TABLE_ENTRIES_OFFSET, TABLE_FIND_OFFSET, ENTRY_VALUE_OFFSET = 44, 64, 24

_pathname_libs = {}


def pathname_library(path):
    """quenvar.so, or the test shim that also reaches the module functions' native halves,
    loaded into this interpreter and bound, with the pathname functions declared."""
    import ctypes
    from ctypes import POINTER, c_char_p, c_int, c_int16, c_size_t, c_ssize_t, c_void_p, py_object
    if path in _pathname_libs:
        return _pathname_libs[path]
    lib = ctypes.PyDLL(path, ctypes.RTLD_GLOBAL if path == QUENVAR else ctypes.RTLD_LOCAL)
    V, P, S = c_void_p, py_object, c_char_p
    signatures = {
        "XPy_Initialize": ([], c_int),
        "create_dp_data": ([], V), "free_dp_data": ([V], None),
        "set_dp_data_file_obj": ([V, P, c_int, c_ssize_t], None),
        "set_dp_data_mask": ([V, c_int], None),
        "set_dprintf_file": ([P, c_int, c_ssize_t], None),
        "create_file_ops_data": ([V], V), "destroy_file_ops_data": ([V], None),
        "get_absname": ([V, S], S), "prune_py_c_or_o": ([S], None),
        "lookup_canonical_pathname": ([V, S, S], S),
        "register_canonical_pathname": ([V, S, S, POINTER(c_int16)], S),
        "samefile": ([V, S, S], c_int),
        "set_checksum_callback": ([V, P], c_int),
        "get_checksum_for_pathname": ([V, P], P),
        "lookup_canonical_pathname_pystr": ([V, P, P], P),
        "register_canonical_pathname_pystr": ([V, P, P], P),
    }
    if path == FILEOPS_SHIM:
        signatures.update({
            "fileops_shim_lookup": ([V, P, P], P), "fileops_shim_register": ([V, P, P], P),
            "fileops_shim_get_canonical": ([V, P, P], P),
            "fileops_shim_set_checksum_callback": ([V, P], P),
            "fileops_shim_get_checksum_callback": ([V], P),
            "fileops_shim_kind_of_text": ([S, c_size_t], c_int),
            "fileops_shim_kind_of_object": ([V, P], c_int),
        })
    for name, (args, res) in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, res
    assert lib.XPy_Initialize() == 0
    _pathname_libs[path] = lib
    return lib


def _b(text):
    return text if text is None or isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def _s(raw):
    return None if raw is None else raw.decode("utf-8", "surrogateescape")


class PathnameData:
    """One FileOpsData with its own log data, whose every line lands in `self.log`."""

    def __init__(self, lib, mask=LOG_CORE | LOG_FILENAMES | LOG_INTERNAL_FAILURES):
        import io
        self.lib, self.log = lib, io.StringIO()
        lib.set_dprintf_file(self.log, -1, 0)
        self.dp = lib.create_dp_data()
        lib.set_dp_data_file_obj(self.dp, self.log, -1, 0)
        lib.set_dp_data_mask(self.dp, mask)
        self.data = lib.create_file_ops_data(self.dp)
        assert self.data

    def close(self):
        if self.data:
            self.lib.destroy_file_ops_data(self.data)
            self.data = None
        if self.dp:
            self.lib.free_dp_data(self.dp)
            self.dp = None
            self.lib.set_dprintf_file(None, -1, 0)

    def lines(self):
        return self.log.getvalue()

    def clear_log(self):
        self.log.seek(0)
        self.log.truncate()

    # text-level functions (str in, str or None out)
    def register(self, text, checksum=None):
        import ctypes
        flag = ctypes.c_int16(-1)
        got = self.lib.register_canonical_pathname(self.data, _b(text), _b(checksum), ctypes.byref(flag))
        return _s(got), flag.value

    def lookup(self, text, checksum=None):
        return _s(self.lib.lookup_canonical_pathname(self.data, _b(text), _b(checksum)))

    def absname(self, text):
        return _s(self.lib.get_absname(self.data, _b(text)))

    def samefile(self, a, b):
        return self.lib.samefile(self.data, _b(a), _b(b))

    def prune(self, text):
        import ctypes
        buf = ctypes.create_string_buffer(_b(text))
        self.lib.prune_py_c_or_o(buf)
        return _s(buf.value)

    # the stat-failure table, read and aged in place
    def _failure_table(self):
        return self.data + STAT_FAILURES_OFFSET

    def stat_failure_count(self):
        import ctypes
        return ctypes.c_int.from_address(self._failure_table() + TABLE_ENTRIES_OFFSET).value

    def age_stat_failure(self, name, seconds):
        """Moves the recorded time of a failed stat `seconds` into the past."""
        import ctypes
        table = self._failure_table()
        find = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)(
            ctypes.c_void_p.from_address(table + TABLE_FIND_OFFSET).value)
        entry = find(table, _b(name))
        assert entry, name
        ctypes.c_int64.from_address(entry + ENTRY_VALUE_OFFSET).value -= seconds
