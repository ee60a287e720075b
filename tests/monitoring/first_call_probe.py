"""Stdlib-only probe (2.7 included): calls one of quenvar's object helpers as the process's
first call into the binding, first while start-up is made to fail, then for real, and reports
what each call gave as one JSON object on stdout.

Usage: python first_call_probe.py QUENVAR_SO HELPER
"""
import ctypes
import json
import sys

P = ctypes.py_object


def main():
    path, first = sys.argv[1], sys.argv[2]
    lib = ctypes.PyDLL(path, ctypes.RTLD_GLOBAL)
    record = ctypes.c_uint32 * 2

    def initialized():
        return list(record.in_dll(lib, "global_XPy_C_API_Data"))  # initialized, init_failed

    def inner():
        return sys._getframe()

    frame = inner()  # its back frame is main's
    a, b = "spam" * 3, "".join(["spam"] * 3)
    helpers = {
        "XPy_BorrowType": (ctypes.c_void_p, [P], (frame,), id(type(frame))),
        "XPy_PyObjectsEqual": (ctypes.c_int, [P, P], (a, b), 1),
        "XPyFrame_GetBack": (ctypes.c_void_p, [P], (frame,), id(sys._getframe())),
    }
    for name, (restype, argtypes, _, _) in helpers.items():
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = argtypes

    def call(name):
        fn, args, want = getattr(lib, name), helpers[name][2], helpers[name][3]
        try:
            got = fn(*args)
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)
        if name == "XPyFrame_GetBack" and got:
            ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(got))
        return got == want

    report = {"before": initialized()}
    lib.XPy_DbgSetFailOnImport(1)
    report["refused"] = dict((name, call(name)) for name in sorted(helpers))
    report["after_refused"] = initialized()
    lib.XPy_DbgSetFailOnImport(0)
    report["first"] = call(first)
    report["after_first"] = initialized()
    report["rest"] = dict((name, call(name)) for name in sorted(helpers) if name != first)
    sys.stdout.write(json.dumps(report))


main()
