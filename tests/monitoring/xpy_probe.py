"""Stdlib-only probe, run by every interpreter under test (2.7 included): binds quenvar's
interface record in this process and reports it, with what the interpreter itself says about
the same symbols and objects, as one JSON object on stdout.

Usage: python xpy_probe.py QUENVAR_SO NAMES_JSON [LOG_FD]
"""
import ctypes
import json
import sys
import threading


def main():
    path, names_file = sys.argv[1], sys.argv[2]
    log_fd = int(sys.argv[3]) if len(sys.argv) > 3 else None
    with open(names_file) as f:
        names = json.load(f)

    lib = ctypes.PyDLL(path, ctypes.RTLD_GLOBAL)
    if log_fd is not None:
        lib.XPy_SetDPrintfNativeFile(log_fd, ctypes.c_int64(0))
    rc = lib.XPy_Initialize()
    words = list((ctypes.c_uint64 * 241).in_dll(lib, "global_XPy_C_API_Data"))
    signed = list((ctypes.c_int64 * 241).in_dll(lib, "global_XPy_C_API_Data"))

    api = ctypes.pythonapi
    addrs = {}
    for name in names:
        try:
            addrs[name] = ctypes.addressof(ctypes.c_char.in_dll(api, name))
        except ValueError:
            addrs[name] = None

    builtins = __import__("builtins" if sys.version_info[0] >= 3 else "__builtin__")
    var_values = {}
    for name in names:
        if name.startswith("PyExc_"):
            var_values[name] = ctypes.c_void_p.in_dll(api, name).value
            var_values[name + ".id"] = id(getattr(builtins, name[len("PyExc_"):]))
    fs = ctypes.c_char_p.in_dll(api, "Py_FileSystemDefaultEncoding")
    fs_text = ctypes.c_char_p(words[211]).value if words[211] else None

    ranges = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            if line.rstrip().endswith("/quenvar.so"):
                lo, hi = line.split()[0].split("-")
                ranges.append((int(lo, 16), int(hi, 16)))

    def read_ptr(addr):
        return ctypes.c_void_p.from_address(addr).value

    frame = sys._getframe()
    live = {"frame": id(frame), "f_back": id(frame.f_back), "f_code": id(frame.f_code),
            "f_globals": id(frame.f_globals)}
    for field, word in (("f_back", 24), ("f_code", 18), ("f_globals", 23)):
        if signed[word] != -1:
            live["at_" + field] = read_ptr(id(frame) + signed[word])

    api.PyThreadState_Get.restype = ctypes.c_void_p
    tstate = api.PyThreadState_Get()
    get_ident = getattr(threading, "get_ident", None) or __import__("thread").get_ident
    live["thread_ident"] = get_ident()
    if signed[12] != -1:
        live["at_thread_id"] = ctypes.c_uint64.from_address(tstate + signed[12]).value

    def int_at(addr):
        return ctypes.c_int.from_address(addr).value

    # The thread state's trace fields: outside a callback, inside one (line event), and after
    # the tracer is removed. 3.10 keeps use_tracing in the record that its cframe points to,
    # which the binding reaches through offsets of its own; 3.12 and later name the event
    # being dispatched in what_event.
    lib.get_thread_state_use_tracing.argtypes = [ctypes.c_void_p]

    def tracing_fields():
        fields = {"tracing": int_at(tstate + signed[13])}
        if signed[14] != -1:
            fields["use_tracing"] = int_at(tstate + signed[14])
        elif sys.version_info[:2] == (3, 10):
            fields["use_tracing"] = lib.get_thread_state_use_tracing(tstate)
        if signed[16] != -1:
            fields["what_event"] = int_at(tstate + signed[16])
        return fields

    in_callback = []

    def tracer(frame, event, arg):
        if event == "line" and not in_callback:
            in_callback.append(tracing_fields())
        return tracer

    def traced():
        x = 1
        return x

    sys.settrace(tracer)
    try:
        at_traceobj = read_ptr(tstate + signed[11]) if signed[11] != -1 else None
        traced()
        live["trace_active"] = tracing_fields()
    finally:
        sys.settrace(None)
    live["trace_callback"] = in_callback[0] if in_callback else None
    live["trace_after"] = tracing_fields()
    live["tracer"] = id(tracer)
    live["at_traceobj"] = at_traceobj

    # The running frame as the thread state holds it: the frame object itself up to 3.10; from
    # 3.11 an interpreter frame, through cframe (3.11, 3.12) or directly (3.13 and later).
    # Read inline, with no Python call in between: a helper function would be the running frame.
    live["main_code"] = id(frame.f_code)
    if signed[9] != -1:
        live["at_tstate_frame"] = ctypes.c_void_p.from_address(tstate + signed[9]).value
    elif signed[15] != -1:
        current = ctypes.c_void_p.from_address(tstate + signed[15]).value
        if signed[28] != -1:
            current = ctypes.c_void_p.from_address(current + signed[28]).value
        # Its first pointer slots; the test knows where each version keeps the code object.
        live["current_frame_slots"] = [read_ptr(current + 8 * i) for i in range(6)] if current else None
    api.PyInterpreterState_Head.restype = ctypes.c_void_p
    live["interp_head"] = api.PyInterpreterState_Head()
    if signed[8] != -1:
        live["at_interp"] = read_ptr(tstate + signed[8])

    report = {
        "rc": rc,
        "words": words,
        "signed": signed,
        "addrs": addrs,
        "vars": var_values,
        "fs_encoding": [ctypes.cast(fs, ctypes.c_void_p).value,
                        fs.value.decode("ascii") if fs.value else None,
                        fs_text.decode("ascii") if fs_text else None],
        "ids": {"None": id(None), "True": id(True), "False": id(False)},
        "ranges": ranges,
        "live": live,
        "version": list(sys.version_info[:3]),
        "api_version": sys.api_version,
    }
    sys.stdout.write(json.dumps(report))


main()
