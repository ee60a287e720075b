"""Stdlib-only probe: calls quenvar's own substitutes for interface functions that an older
interpreter lacks, through the interface record, and reports what they did as JSON.

Usage: python xpy_fallback_probe.py QUENVAR_SO
"""
import ctypes
import json
import sys

lib = ctypes.PyDLL(sys.argv[1], ctypes.RTLD_GLOBAL)
assert lib.XPy_Initialize() == 0
words = (ctypes.c_uint64 * 241).in_dll(lib, "global_XPy_C_API_Data")
signed = (ctypes.c_int64 * 241).in_dll(lib, "global_XPy_C_API_Data")
report = {"words": {}}


def fn(word, restype, *argtypes):
    report["words"][word] = words[word]
    return ctypes.PYFUNCTYPE(restype, *argtypes)(words[word])


ctypes.pythonapi.PyThreadState_Get.restype = ctypes.c_void_p
tstate = ctypes.pythonapi.PyThreadState_Get()
ctypes.pythonapi.PyInterpreterState_Head.restype = ctypes.c_void_p


def int_at(addr):
    return ctypes.c_int.from_address(addr)


# Frame fields: a function's frame has no locals mapping until someone asks for it.
get_locals = fn(98, ctypes.py_object, ctypes.py_object)
get_globals = fn(97, ctypes.py_object, ctypes.py_object)
get_code = fn(94, ctypes.py_object, ctypes.py_object)
get_builtins = fn(95, ctypes.py_object, ctypes.py_object)


def inner():
    frame = sys._getframe()
    return {"locals_is_none": get_locals(frame) is None,
            "globals_ok": get_globals(frame) is globals(),
            "code_ok": get_code(frame) is inner.__code__,
            "builtins_ok": get_builtins(frame) is frame.f_builtins}


report["frame"] = inner()


# A substitute returns a new reference, also to None. ctypes takes over the reference of a
# py_object result: a new one leaves the count as it was, a borrowed one lowers it per call.
def none_refs_per_call():
    frame = sys._getframe()
    before = sys.getrefcount(None)
    for _ in range(100):
        get_locals(frame)
    return (sys.getrefcount(None) - before) / 100.0


report["none_refs_per_call"] = none_refs_per_call()
report["module_locals_ok"] = get_locals(sys._getframe()) is globals()

# Thread state: current frame and interpreter.
get_frame = fn(164, ctypes.py_object, ctypes.c_void_p)
report["tstate_frame_ok"] = get_frame(tstate) is sys._getframe()
get_interp = fn(165, ctypes.c_void_p, ctypes.c_void_p)
report["tstate_interp_ok"] = get_interp(tstate) == ctypes.pythonapi.PyInterpreterState_Head()

# The tracing count, and whether entering or leaving set the trace function again: setting
# it is audited as "sys.settrace" where the interpreter has audit hooks (3.8 and later).
enter = fn(171, None, ctypes.c_void_p)
leave = fn(172, None, ctypes.c_void_p)
tracing = int_at(tstate + signed[13])
audits = []
if hasattr(sys, "addaudithook"):
    sys.addaudithook(lambda event, args: audits.append(event) if event == "sys.settrace" else None)

steps = []
base = tracing.value
for step in (enter, enter, leave, leave):
    before = len(audits)
    step(tstate)
    steps.append([tracing.value - base,
                  len(audits) - before if hasattr(sys, "addaudithook") else None])
report["tracing_steps"] = steps

ranges = []
with open("/proc/self/maps") as maps:
    for line in maps:
        if line.rstrip().endswith("/quenvar.so"):
            lo, hi = line.split()[0].split("-")
            ranges.append((int(lo, 16), int(hi, 16)))
report["ranges"] = ranges
sys.stdout.write(json.dumps(report))
