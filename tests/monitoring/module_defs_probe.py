"""Stdlib-only probe, run by every interpreter under test (2.7 included): exercises quenvar's
module definitions, evaluation hooks, version getters, object helpers and binding log settings
in this process and reports the results as one JSON object on stdout.

Usage: python module_defs_probe.py QUENVAR_SO TEST_DIR
"""
import ctypes
import json
import os
import sys

PY3 = sys.version_info[0] >= 3
P = ctypes.py_object
VP = ctypes.c_void_p


class XPyModuleDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("doc", ctypes.c_char_p), ("size", ctypes.c_int64),
                ("methods", VP), ("create", VP), ("exec_", VP),
                ("multiple_interpreters", ctypes.c_int32), ("gil", ctypes.c_int32),
                ("traverse", VP), ("clear", VP), ("free", VP)]


def main():
    path, test_dir = sys.argv[1], sys.argv[2]
    lib = ctypes.PyDLL(path, ctypes.RTLD_GLOBAL)
    api = ctypes.pythonapi
    api.Py_DecRef.argtypes = [VP]
    api.Py_IncRef.argtypes = [P]
    report = {"version": list(sys.version_info[:2])}

    # ---- the binding log record, before start-up
    read_end, write_end = os.pipe()
    lib.XPy_SetDPrintfNativeFile(write_end, ctypes.c_int64(0))
    lib.XPy_SetDPrintfFile.argtypes = [P, ctypes.c_int, ctypes.c_int64]
    report["set_file_before_init"] = lib.XPy_SetDPrintfFile(sys.stdout, -1, 0)
    report["first_mask"] = lib.XPy_SetDPrintfMask(0)
    report["second_mask"] = lib.XPy_SetDPrintfMask(84)
    lib.XPy_SetDPrintfMask(0)  # quiet from here on
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        report["before_init_log"] = r.read().decode()

    report["rc"] = lib.XPy_Initialize()

    class LogFile(object):
        def write(self, text):
            pass

        def flush(self):
            pass

    log_file = LogFile()
    before = sys.getrefcount(log_file)
    report["set_file_after_init"] = lib.XPy_SetDPrintfFile(log_file, -1, 0)
    report["log_file_refs_added"] = sys.getrefcount(log_file) - before

    # ---- versions and small helpers
    lib.XPy_GetMajorVersion.restype = ctypes.c_uint
    report["major"] = lib.XPy_GetMajorVersion()
    report["minor"] = lib.XPy_GetMinorVersion()

    lib.XPy_BorrowType.argtypes = [P]
    lib.XPy_BorrowType.restype = VP
    obj = object.__new__(LogFile)
    type_refs = sys.getrefcount(LogFile)
    borrowed = [lib.XPy_BorrowType(obj) for _ in range(1000)]
    report["borrow_type_ok"] = all(b == id(LogFile) for b in borrowed)
    report["borrow_type_refs_delta"] = sys.getrefcount(LogFile) - type_refs

    lib.XPy_PyObjectsEqual.argtypes = [P, P]

    class Raising(object):
        def __eq__(self, other):
            raise KeyError("no compare")

    a, b = "spam" * 3, "".join(["spam"] * 3)
    report["equal_strings"] = lib.XPy_PyObjectsEqual(a, b)
    report["unequal_strings"] = lib.XPy_PyObjectsEqual(a, "eggs")
    try:
        lib.XPy_PyObjectsEqual(Raising(), Raising())
        report["raising_eq"] = "no exception"
    except KeyError as e:
        report["raising_eq"] = "KeyError: %s" % e.args[0]
    refs = [sys.getrefcount(a), sys.getrefcount(b)]
    for _ in range(1000):
        lib.XPy_PyObjectsEqual(a, b)
    report["equal_refs_delta"] = [sys.getrefcount(a) - refs[0], sys.getrefcount(b) - refs[1]]

    lib.XPyFrame_GetBack.argtypes = [P]
    lib.XPyFrame_GetBack.restype = VP

    def inner():
        return sys._getframe()

    frame = inner()  # its back frame is this one
    here = sys._getframe()
    back_refs = sys.getrefcount(here)
    backs = []
    for _ in range(1000):
        got = lib.XPyFrame_GetBack(frame)
        backs.append(got)
        if got:
            api.Py_DecRef(got)
    report["frame_back_ok"] = all(x == id(here) for x in backs)
    report["frame_back_refs_delta"] = sys.getrefcount(here) - back_refs
    outermost = here
    while outermost.f_back is not None:
        outermost = outermost.f_back
    report["outermost_back"] = lib.XPyFrame_GetBack(outermost)
    # Anything but a frame has no back frame, whether the interpreter's PyFrame_GetBack (3.9
    # and later) or the raw field serves: NULL, and no exception (the call would raise it).
    frame_like = type("FrameLike", (object,), {"f_back": here})()
    report["non_frame_back"] = [lib.XPyFrame_GetBack(obj) for obj in (12345, "frame", frame_like)]
    report["null_back"] = ctypes.PYFUNCTYPE(VP, VP)(("XPyFrame_GetBack", lib))(None)

    lib.XPy_LookupPythonFunction.argtypes = [ctypes.c_char_p]
    lib.XPy_LookupPythonFunction.restype = VP
    report["lookup_repr"] = lib.XPy_LookupPythonFunction(b"PyObject_Repr") == \
        ctypes.cast(api.PyObject_Repr, VP).value
    report["lookup_missing"] = lib.XPy_LookupPythonFunction(b"NoSuchFunctionAnywhere")

    report["hooks"] = probe_hooks(lib, api, test_dir)
    report["defs"] = probe_defs(lib)
    report["init_module"] = probe_init_module(lib)
    report["consumer"] = probe_consumer(test_dir)
    sys.stdout.write(json.dumps(report))


def probe_hooks(lib, api, test_dir):
    try:
        default = ctypes.cast(api._PyEval_EvalFrameDefault, VP).value
    except AttributeError:
        default = None
    out = {"default": default is not None}
    pairs = {}
    for form in ("NoThreadState", "WithThreadState", "PyInterpreterFrame"):
        get = getattr(lib, "XPy_GetEvalFrameFunction" + form)
        get.restype = VP
        set_ = getattr(lib, "XPy_SetEvalFrameFunction" + form)
        set_.argtypes = [VP]
        pairs[form] = (get, set_)
        current = get()
        out[form] = "default" if current and current == default else current
    live = [form for form in pairs if out[form] == "default"]
    out["live"] = live
    for form in pairs:
        if form not in live:
            out[form + "_set"] = pairs[form][1](None)
    if live:
        get, set_ = pairs[live[0]]
        hook_lib = ctypes.CDLL(os.path.join(test_dir, "eval_hook.so"))
        hook_lib.xpy_hook_set_next.argtypes = [VP]
        hook = ctypes.cast(hook_lib.xpy_hook_forward, VP).value
        hook_lib.xpy_hook_set_next(default)
        calls = hook_lib.xpy_hook_calls

        def f(x):
            return x + 1

        # No Python function may run between the set and the restore except through `map`.
        rc = set_(hook); got = get(); result = list(map(f, [1, 2, 3])); restore = set_(default)
        out["round_trip"] = [rc, got == hook, result, calls() >= 3, restore, get() == default]
    return out


def probe_defs(lib):
    """Slots and fields of the definitions built for a table of records."""
    lib.XPyModuleDef_Init.argtypes = [ctypes.POINTER(XPyModuleDef)]
    lib.XPyModuleDef_Init.restype = VP
    if not PY3 or sys.version_info[:2] < (3, 5):
        return None
    create, exec_ = 0x1111, 0x2222
    cases = {
        "exec_only": dict(exec_=exec_),
        "nothing": dict(),
        "create_exec": dict(create=create, exec_=exec_),
        "exec_gil": dict(exec_=exec_, gil=1),
        "gil_only": dict(gil=1),
        "exec_negative_interp": dict(exec_=exec_, multiple_interpreters=-1),
    }
    out = {}
    keep = []
    for key, fields in sorted(cases.items()):
        rec = XPyModuleDef(name=("rec_" + key).encode(), doc=b"doc", size=16, **fields)
        rec.traverse, rec.clear, rec.free = 0x3333, 0x4444, 0x5555
        keep.append(rec)
        addr = lib.XPyModuleDef_Init(ctypes.byref(rec))
        at = lambda off: ctypes.c_int64.from_address(addr + off).value
        slots = []
        slot_addr = at(72)
        while slot_addr:
            slot_id = ctypes.c_int32.from_address(slot_addr).value
            value = ctypes.c_int64.from_address(slot_addr + 8).value
            slots.append([slot_id, value])
            if slot_id == 0:
                break
            slot_addr += 16
        out[key] = {"name": ctypes.string_at(at(40)).decode(), "doc": ctypes.string_at(at(48)).decode(),
                    "size": at(56), "methods": at(64), "slots": slots if at(72) else None,
                    "funcs": [at(80), at(88), at(96)], "index_set": at(24) != 0}
    return out


def probe_init_module(lib):
    lib.XPy_InitModule.argtypes = [ctypes.c_char_p, VP]
    lib.XPy_InitModule.restype = VP
    addr = lib.XPy_InitModule(b"xpy_single", None)
    if not PY3:  # 2.x hands out the reference that sys.modules owns
        ctypes.pythonapi.Py_IncRef(ctypes.cast(addr, P))
    module = ctypes.cast(addr, P).value
    ctypes.pythonapi.Py_DecRef(addr)  # `module` holds a reference of its own
    return {"type": type(module).__name__, "name": module.__name__, "doc": module.__doc__}


def probe_consumer(test_dir):
    sys.path.insert(0, os.path.join(test_dir, "consumer"))
    import xpy_consumer
    # Read inline, with no Python call in between: a helper function would be the running frame.
    frame = sys._getframe()
    found = xpy_consumer.running_frame()
    slots = [ctypes.c_void_p.from_address(found + 8 * i).value for i in range(6)] if found else None
    return {"answer": xpy_consumer.answer(), "exec_ran": getattr(xpy_consumer, "exec_ran", None),
            "doc": xpy_consumer.__doc__, "file": os.path.basename(xpy_consumer.__file__),
            "running_frame": {"is_frame": found == id(frame), "slots": slots, "code": id(frame.f_code)}}


main()
