"""Scenarios of quenvar's debug log, each run in a fresh interpreter (the log is process-wide
state): binds quenvar through ctypes, runs one scenario and prints its findings as JSON.

Stdlib only; the scenarios without a 3.x-only step also run under 2.7.

Usage: python dprintf_scenarios.py QUENVAR_SO TEST_DIR SCENARIO
"""
import ctypes
import io
import json
import os
import sys

P = ctypes.py_object
VP = ctypes.c_void_p
kLogOther, kLogFilenames, kLogCore, kLogBreakpoints = 1, 2, 4, 8
kLogInternalFailures, kLogThreading = 64, 128
ALL_DOMAINS = 1023
NULL = object()  # stands for a NULL object pointer where None would pass the None object
DOMAIN_FIELDS = ["core_output", "filenames_output", "internal_failures_output", "threading_output",
                 "initial_monitoring_callbacks_output", "second_monitoring_callbacks_output"]


class DPOutput(ctypes.Structure):
    _fields_ = [("enabled", ctypes.c_uint32), ("file_obj", VP), ("native_fileno", ctypes.c_int),
                ("win32_handle", ctypes.c_ssize_t), ("in_dprint_count", ctypes.c_uint32)]


class DPData(ctypes.Structure):
    _fields_ = [("initialized", ctypes.c_uint32), ("mask", ctypes.c_int), ("output", DPOutput)] + \
               [(name, VP) for name in DOMAIN_FIELDS] + [("_repr_str1", VP), ("_repr_str2", VP)]


class Recorder(object):
    """A log file that keeps every write and flush."""

    def __init__(self):
        self.events = []

    def write(self, text):
        self.events.append(["write", text])

    def flush(self):
        self.events.append(["flush"])

    def text(self):
        return "".join(e[1] for e in self.events if e[0] == "write")


class Log(object):
    def __init__(self, path, test_dir):
        self.lib = lib = ctypes.PyDLL(path, ctypes.RTLD_GLOBAL)
        # The same entry points with the interpreter lock released: no thread state.
        self.unlocked = ctypes.CDLL(path)
        assert lib.XPy_Initialize() == 0
        lib.create_dp_data.restype = VP
        lib.set_dp_data_file_obj.argtypes = [VP, VP, ctypes.c_int, ctypes.c_ssize_t]
        lib.set_dp_data_mask.argtypes = [VP, ctypes.c_int]
        lib.clear_dp_data.argtypes = [VP]
        lib.free_dp_data.argtypes = [VP]
        lib.set_dprintf_file.argtypes = [P, ctypes.c_int, ctypes.c_ssize_t]
        lib.do_dp_logexception.argtypes = [VP]
        lib.dprint_no_tstate.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.write_str_to_native_file.argtypes = [VP, ctypes.c_char_p]
        lib.write_str_to_native_file.restype = ctypes.c_ssize_t
        for name in ("get_dprintf_repr_str1", "get_dprintf_repr_str2"):
            getattr(lib, name).argtypes = [VP, P]
            getattr(lib, name).restype = ctypes.c_char_p
        lib.get_dprintf_frame_str1.argtypes = [P]
        lib.get_dprintf_frame_str1.restype = ctypes.c_char_p
        # Prototypes that pass a NULL object pointer.
        self.frame_str_ptr = ctypes.PYFUNCTYPE(ctypes.c_char_p, VP)(self.fn("get_dprintf_frame_str1"))
        self.check_pystr_ptr = ctypes.PYFUNCTYPE(ctypes.c_char_p, VP)(self.fn("dprint_check_pystr"))
        lib.dprint_check_str.argtypes = [ctypes.c_char_p]
        lib.dprint_check_str.restype = ctypes.c_char_p
        lib.dprint_check_pystr.argtypes = [P]
        lib.dprint_check_pystr.restype = ctypes.c_char_p
        lib.do_dprintf_repr.argtypes = [ctypes.c_int, ctypes.c_char_p, P, ctypes.c_char_p]
        self.helper = ctypes.PyDLL(os.path.join(test_dir, "log_helper.so"))
        self.helper.log_call_pending.restype = P
        self.helper.log_call_pending.argtypes = [VP, P, P, P, VP, VP, VP, VP]

    def set_file(self, addr, file, fd=-1):
        self.lib.set_dp_data_file_obj(addr, None if file is NULL else id(file), fd, 0)

    def record(self, file=NULL, fd=-1, mask=None):
        addr = self.lib.create_dp_data()
        if file is not NULL or fd != -1:
            self.set_file(addr, file, fd)
        if mask is not None:
            self.lib.set_dp_data_mask(addr, mask)
        return addr

    @staticmethod
    def data(addr):
        return DPData.from_address(addr)

    def out(self, addr, field=None):
        """The output itself, or one of the per-domain output pointers."""
        if field is None:
            return VP(addr + DPData.output.offset)
        return VP(getattr(self.data(addr), field))

    def fn(self, name):
        return ctypes.cast(getattr(self.lib, name), VP).value

    def call_pending(self, name, exc, *args):
        """Calls `name` with `exc` pending; returns (result, pending type, pending value)."""
        args = list(args) + [None] * (4 - len(args))
        tb = getattr(exc, "__traceback__", None)
        return self.helper.log_call_pending(self.fn(name), type(exc) if exc else None, exc, tb, *args)


def raised(exc):
    try:
        raise exc
    except Exception as e:
        return e


def excepthook_text(exc):
    """What the interpreter's own report prints for `exc`."""
    saved = sys.stderr
    sys.stderr = buf = io.StringIO()
    try:
        sys.__excepthook__(type(exc), exc, exc.__traceback__)
    finally:
        sys.stderr = saved
    return buf.getvalue()


HEADER = "EXCEPTION IN DEBUG TRACER:\n"


# ---- scenarios ----------------------------------------------------------------------------

def initial_state(log):
    lib = log.lib
    g = DPData.in_dll(lib, "gUnsafeGlobalDPData")
    before = [g.initialized, g.mask, g._repr_str1]
    return {
        "global_before": before,
        "gDPrintfFile": VP.in_dll(lib, "gDPrintfFile").value,
        "gDPrintfNativeFileno": ctypes.c_int.in_dll(lib, "gDPrintfNativeFileno").value,
        "gDPrintfMask": ctypes.c_int.in_dll(lib, "gDPrintfMask").value,
        "get_dprintf_mask": lib.get_dprintf_mask(),
        # first use initialises the process-wide record
        "repr": lib.get_dprintf_repr_str1(None, "abc").decode(),
        "global_after": [g.initialized, g.mask, bool(g._repr_str1), bool(g._repr_str2),
                         g.output.native_fileno],
    }


def records(log):
    lib = log.lib
    file = Recorder()
    base = sys.getrefcount(file)
    cases = []
    for kind, fd, mask in [("none", -1, None), ("file", -1, None), ("file", -1, ALL_DOMAINS),
                           ("None", -1, ALL_DOMAINS), ("none", 2, None), ("file", -1, 0),
                           ("file", 5, kLogThreading | kLogFilenames)]:
        obj = {"none": NULL, "file": file, "None": None}[kind]
        addr = log.record(obj, fd, mask)
        if kind == "None":
            log.set_file(addr, None)
        d = log.data(addr)
        own = addr + DPData.output.offset
        live = [f for f in DOMAIN_FIELDS if getattr(d, f) == own]
        stray = [f for f in DOMAIN_FIELDS if getattr(d, f) not in (None, own)]
        cases.append({"case": [kind, fd, mask], "live": live, "stray": stray, "mask": d.mask,
                      "valid": [lib.valid_dp_py_file(VP(addr)), lib.valid_dp_native_file(VP(addr))]})
        lib.free_dp_data(addr)
    del obj
    fresh = log.record()
    d = log.data(fresh)
    created = {"initialized": d.initialized, "mask": d.mask, "enabled": d.output.enabled,
               "fd": d.output.native_fileno, "buffers": [bool(d._repr_str1), bool(d._repr_str2)]}
    log.set_file(fresh, file)
    held = sys.getrefcount(file) - base
    file_word = ctypes.c_void_p.from_address(fresh + 16).value == id(file)
    lib.set_dp_data_mask(fresh, 7)
    lib.clear_dp_data(fresh)
    cleared = {"refs": sys.getrefcount(file) - base, "initialized": d.initialized, "mask": d.mask,
               "fd": d.output.native_fileno, "live": [f for f in DOMAIN_FIELDS if getattr(d, f)],
               "buffers": [bool(d._repr_str1), bool(d._repr_str2)]}
    lib.free_dp_data(fresh)
    lib.free_dp_data(None)
    # A buffer the caller put into a record is the record's: clearing frees it.
    libc = ctypes.CDLL(None)
    libc.malloc.restype = VP
    own = log.record()
    log.data(own)._repr_str1 = libc.malloc(4001)
    lib.clear_dp_data(own)
    cleared["caller_buffer"] = log.data(own)._repr_str1
    lib.free_dp_data(own)
    return {"cases": cases, "created": created, "held": held, "file_word": file_word,
            "cleared": cleared}


def writes(log):
    lib = log.lib
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    rec = log.record(file)
    got = {}

    def step(name, fn):
        del file.events[:]
        fn()
        got[name] = list(file.events)

    step("core", lambda: lib.do_dp(log.out(rec, "core_output"), b"a %s %d|", b"x", ctypes.c_int(5)))
    step("threading_off", lambda: lib.do_dp(log.out(rec, "threading_output"), b"never"))
    step("null_output", lambda: lib.do_dp(None, b"never"))
    step("other_off", lambda: lib.do_dprintf(kLogOther, b"never"))
    step("core_on", lambda: lib.do_dprintf(kLogCore, b"c=%d", ctypes.c_int(1)))
    lib.set_dprintf_mask(kLogOther)
    step("other_on", lambda: lib.do_dprintf(kLogOther, b"o"))
    step("core_off", lambda: lib.do_dprintf(kLogCore, b"never"))
    lib.set_dprintf_mask(84)

    # A disabled domain looks at nothing: no repr is made.
    class Watched(object):
        calls = 0

        def __repr__(self):
            Watched.calls += 1
            return "watched"

    w = Watched()
    lib.do_dprintf(kLogOther, b"%R", P(w))
    lib.do_dprintf_repr(kLogOther, b"<", w, b">")
    lib.do_dp(log.out(rec, "threading_output"), b"%R", P(w))
    got["disabled_repr_calls"] = Watched.calls
    step("repr_on", lambda: lib.do_dprintf_repr(kLogCore, b"<", w, b">\n"))
    got["enabled_repr_calls"] = Watched.calls

    # The caller's pending exception survives a write.
    pending = raised(KeyError("mine"))
    result = log.call_pending("do_dp", pending, log.out(rec, "core_output"), b"kept|")
    got["pending_kept"] = [result[1] is KeyError, result[2] is pending, file.events[-2:]]

    # Repeated writes, repr texts and reports hold on to nothing.
    quiet = Recorder()
    lib.set_dprintf_file(quiet, -1, 0)
    log.set_file(rec, quiet)
    refs = [sys.getrefcount(quiet), sys.getrefcount(w), sys.getrefcount(pending)]
    for _ in range(1000):
        lib.do_dp(log.out(rec, "core_output"), b"%R|", P(w))
        lib.do_dprintf_repr(kLogCore, b"<", w, b">")
        lib.get_dprintf_repr_str1(VP(rec), w)
        log.call_pending("do_dp_logexception", pending, log.out(rec, "internal_failures_output"))
    del quiet.events[:]
    got["refs_delta"] = [sys.getrefcount(quiet) - refs[0], sys.getrefcount(w) - refs[1],
                         sys.getrefcount(pending) - refs[2]]
    lib.set_dprintf_file(file, -1, 0)
    log.set_file(rec, file)

    # Writing without a process-wide file writes nothing, whatever the record holds.
    lib.set_dprintf_file(None, -1, 0)
    step("no_process_file", lambda: lib.do_dp(log.out(rec, "core_output"), b"never"))
    got["gDPrintfFile_cleared"] = VP.in_dll(lib, "gDPrintfFile").value
    return got


def native(log):
    lib = log.lib
    r, w = os.pipe()
    lib.set_dprintf_file(Recorder(), w, 0)
    lib.dprint_no_tstate(kLogCore, b"core line\n")
    lib.dprint_no_tstate(kLogOther, b"never\n")
    rec = log.record(None, w)
    written = lib.write_str_to_native_file(log.out(rec), b"raw|")
    lib.do_dp_no_py(log.out(rec, "core_output"), b"n=%d|", ctypes.c_int(3))
    lib.do_dp_no_py(log.out(rec, "threading_output"), b"never")
    unset = log.record()
    nothing = lib.write_str_to_native_file(log.out(unset), b"never")
    # A file of None: no process-wide file, no process-wide descriptor, but the process-wide
    # record is live through the descriptor.
    lib.set_dprintf_file(None, 2, 0)
    g = DPData.in_dll(lib, "gUnsafeGlobalDPData")
    none_file = {"gDPrintfFile": VP.in_dll(lib, "gDPrintfFile").value,
                 "gDPrintfNativeFileno": ctypes.c_int.in_dll(lib, "gDPrintfNativeFileno").value,
                 "global_core_live": g.core_output == ctypes.addressof(g.output)}
    lib.dprint_no_tstate(kLogCore, b"never: no process-wide descriptor\n")
    os.close(w)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    return {"text": text, "written": written, "nothing": nothing, "none_file": none_file}


def reentrant(log):
    lib = log.lib
    rec = log.record()
    other = log.record()

    class Nested(Recorder):
        def write(self, text):
            Recorder.write(self, text)
            if text == "outer|":
                lib.do_dp(log.out(rec, "core_output"), b"dropped|")
                lib.do_dp(log.out(other, "core_output"), b"other|")
                self.inner_repr = lib.get_dprintf_repr_str1(VP(rec), 5).decode()
                self.guard = log.data(rec).output.in_dprint_count

    file = Nested()
    lib.set_dprintf_file(file, -1, 0)
    log.set_file(rec, file)
    log.set_file(other, file)
    lib.do_dp(log.out(rec, "core_output"), b"outer|")
    return {"events": file.events, "inner_repr": file.inner_repr, "guard_inside": file.guard,
            "guard_after": log.data(rec).output.in_dprint_count}


def tracing(log):
    lib = log.lib
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    rec = log.record(file)
    seen = []

    def tracer(frame, event, arg):
        seen.append([event, frame.f_code.co_name])
        return tracer

    out = log.out(rec, "core_output")
    sys.settrace(tracer)
    lib.do_dp(out, b"traced?|")
    file.write("direct|")
    sys.settrace(None)
    return {"seen": [s for s in seen if s[1] in ("write", "flush")], "text": file.text()}


def exceptions(log):
    lib = log.lib
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    rec = log.record(file)
    got = {}

    def boom():
        raise ValueError("boom")

    exc = None
    try:
        boom()
    except ValueError as e:
        exc = e
    expected = excepthook_text(exc)
    out = log.out(rec, "internal_failures_output")

    def report(name, *args):
        del file.events[:]
        result = log.call_pending(name, exc, *args)
        return {"text": file.text(), "kept": result[2] is exc}

    got["logexception"] = report("do_dp_logexception", out)
    got["triskexception"] = report("do_triskexception")
    got["expected"] = HEADER + expected

    # sys.stderr of None: only the header; later texts are written normally.
    saved = sys.stderr
    sys.stderr = None
    got["stderr_none"] = report("do_dp_logexception", out)
    sys.stderr = saved
    del file.events[:]
    lib.do_dp(out, b"after|")
    got["after_none"] = file.text()

    # An output without a file object: sys.stderr is kept, not deleted.
    fd_only = log.record(NULL, 2)
    got["no_file"] = report("do_dp_logexception", log.out(fd_only))
    got["stderr_kept"] = sys.stderr is saved

    # Tracing level 2 or more: no report.
    api = ctypes.pythonapi
    api.PyThreadState_Get.restype = VP
    enter = lib.increment_thread_state_tracing
    leave = lib.decrement_thread_state_tracing
    tstate = VP(api.PyThreadState_Get())
    enter(tstate)
    enter(tstate)
    got["tracing_2"] = report("do_dp_logexception", out)
    leave(tstate)
    got["tracing_1"] = report("do_dp_logexception", out)["text"] == HEADER + expected
    leave(tstate)

    # Without kLogCore in the process-wide mask the header is not written.
    lib.set_dprintf_mask(kLogInternalFailures)
    got["no_core_header"] = report("do_dp_logexception", out)["text"] == expected
    lib.set_dprintf_mask(84)

    # Nothing pending: nothing written.
    del file.events[:]
    lib.do_dp_logexception(out)
    lib.do_triskexception()
    lib.do_dp_logexception(None)
    got["nothing_pending"] = file.events
    return got


def formatting(log):
    lib = log.lib
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    rec = log.record(file)

    class BadRepr(object):
        def __repr__(self):
            raise RuntimeError("no repr")

    bad = BadRepr()
    try:
        repr(bad)
    except RuntimeError as e:
        pass
    pending = raised(KeyError("caller's"))
    result = log.call_pending("do_dp", pending, log.out(rec, "core_output"), b"%R", id(bad))
    text = file.text()
    return {"text": text, "kept": [result[1] is KeyError, result[2] is pending]}


def repr_texts(log):
    lib = log.lib
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    rec = log.record(file)

    class Long(object):
        def __repr__(self):
            return "x" * 5000

    class Raises(object):
        def __repr__(self):
            raise RuntimeError("no repr")

    got = {
        "str1": lib.get_dprintf_repr_str1(VP(rec), "abc").decode(),
        "str2": lib.get_dprintf_repr_str2(VP(rec), [1, 2]).decode(),
        "global": lib.get_dprintf_repr_str1(None, (3,)).decode(),
        "str2_null": lib.get_dprintf_repr_str2(None, 1).decode(),
        "long": len(lib.get_dprintf_repr_str1(VP(rec), Long())),
        "non_ascii": lib.get_dprintf_repr_str1(VP(rec), "\u00e9").decode(),
    }
    pending = raised(KeyError("caller's"))
    raises = Raises()
    result = log.call_pending("get_dprintf_repr_str1", pending, VP(rec), id(raises))
    got["raises"] = [ctypes.string_at(result[0]).decode(), result[2] is pending]
    # A cleared record does not make its buffers again.
    lib.clear_dp_data(rec)
    got["after_clear"] = [lib.get_dprintf_repr_str1(VP(rec), "a").decode(),
                          lib.get_dprintf_repr_str2(VP(rec), "b").decode()]
    del file.events[:]
    lib.do_dprintf_repr(kLogCore, b"pre ", Raises(), b" post\n")
    got["dprintf_repr_raises"] = file.text()
    return got


def repr_cleared(log):
    """Repr texts of objects whose repr (or the repr's own finaliser) clears the record, and
    texts held by a line while that happens."""
    lib = log.lib
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    raw = {which: ctypes.PYFUNCTYPE(VP, VP, P)(log.fn("get_dprintf_repr_str" + which)) for which in "12"}
    got = {}

    def clearing(records, when="repr"):
        class Text(str):
            def __del__(self):
                if when == "del":
                    for rec in records:
                        lib.clear_dp_data(rec)

        class Clears(object):
            def __repr__(self):
                if when == "repr":
                    for rec in records:
                        lib.clear_dp_data(rec)
                return Text("cleared")
        return Clears()

    for which in ("1", "2"):
        fill = getattr(lib, "get_dprintf_repr_str" + which)
        for when in ("repr", "del"):
            rec = log.record(file)
            text = fill(VP(rec), clearing([rec], when)).decode()
            got["%s_%s" % (which, when)] = [text, fill(VP(rec), "after").decode()]
            lib.free_dp_data(rec)

    # A line's first (or second) text, held while the repr of the other one clears the
    # line's record, alone or with four others.
    for held in ("1", "2"):
        for count in (1, 5):
            records = [log.record(file) for _ in range(count)]
            rec = VP(records[0])
            kept = raw[held](rec, "held")
            other = "2" if held == "1" else "1"
            texts = {other: getattr(lib, "get_dprintf_repr_str" + other)(rec, clearing(records)).decode(),
                     held: ctypes.string_at(kept).decode()}
            got["held%s_%d" % (held, count)] = [texts["1"], texts["2"]]
            for r in records:
                lib.free_dp_data(r)

    # Lines nested in the reprs of their second texts: each repr clears its line's record and
    # makes the next line with a new record, while every outer line holds its first text.
    for depth in (8, 9, 10):
        records = []
        lines = []

        class Level(object):
            def __init__(self, k):
                self.k = k

            def __repr__(self):
                lib.clear_dp_data(records[self.k - 1])
                if self.k < depth:
                    line(self.k + 1)
                return "level%d" % self.k

        def line(k):
            records.append(log.record(file))
            rec = VP(records[-1])
            first = raw["1"](rec, "inner%d" % k)
            second = lib.get_dprintf_repr_str2(rec, Level(k)).decode()
            lines.append([k, ctypes.string_at(first).decode(), second])

        line(1)
        got["nested_%d" % depth] = lines
        for rec in records:
            lib.free_dp_data(rec)
    return got


def frame_text(log):
    lib = log.lib

    def suspended():
        yield sys._getframe()

    gen = suspended()
    frame = next(gen)
    code = frame.f_code
    return {"text": lib.get_dprintf_frame_str1(frame).decode(),
            "expected": "line %d of suspended (%s: %d)" % (frame.f_lineno, code.co_filename, code.co_firstlineno),
            "null": log.frame_str_ptr(None).decode()}


def safe_texts(log):
    lib = log.lib

    class S(str):
        pass

    def both():
        return {
            "null": lib.dprint_check_str(None).decode(),
            "ascii": lib.dprint_check_str(b"abc").decode(),
            "utf8": lib.dprint_check_str(b"\xc3\xa9").decode("utf-8"),
            "py_null": log.check_pystr_ptr(None).decode(),
            "py_str": lib.dprint_check_pystr("abc").decode(),
            "py_sub": lib.dprint_check_pystr(S("sub")).decode(),
            "py_int": lib.dprint_check_pystr(5).decode(),
            "py_bytes": lib.dprint_check_pystr(b"abc").decode(),
            "py_surrogate": lib.dprint_check_pystr("\ud800").decode(),
        }

    without = both()
    lib.set_dprintf_file(Recorder(), -1, 0)
    with_file = both()
    pending = raised(KeyError("caller's"))
    surrogate = "\ud800"
    result = log.call_pending("dprint_check_pystr", pending, id(surrogate))
    return {"without": without, "with": with_file,
            "surrogate_pending": [ctypes.string_at(result[0]).decode(), result[2] is pending]}


def no_thread_state(log):
    lib, un = log.lib, log.unlocked
    file = Recorder()
    lib.set_dprintf_file(file, -1, 0)
    rec = log.record(file)
    un.do_dp(log.out(rec, "core_output"), b"never")
    un.do_dprintf(kLogCore, b"never")
    un.do_dp_logexception(log.out(rec, "core_output"))
    un.do_triskexception()
    un.do_dprintf_repr.argtypes = [ctypes.c_int, ctypes.c_char_p, VP, ctypes.c_char_p]
    un.do_dprintf_repr(kLogCore, b"<", id(file), b">")
    un.get_dprintf_repr_str1.argtypes = [VP, VP]
    un.get_dprintf_repr_str1.restype = ctypes.c_char_p
    text = un.get_dprintf_repr_str1(VP(rec), id(file)).decode()
    return {"events": file.events, "repr": text}


def module_functions(log):
    """The module's log functions, on a record made the way the module's exec step makes it."""
    lib = log.lib
    shim = lib  # the scenario runs with the test shim in place of quenvar.so
    for name in ("shim_set_dprintf_file", "shim_set_dprintf_mask", "shim_get_dprintf_mask", "shim_dprintf"):
        getattr(shim, name).restype = P
    shim.shim_set_dprintf_file.argtypes = [VP, P, ctypes.c_ssize_t, ctypes.c_ssize_t]
    shim.shim_set_dprintf_mask.argtypes = [VP, ctypes.c_int]
    shim.shim_get_dprintf_mask.argtypes = [VP]
    shim.shim_dprintf.argtypes = [VP, ctypes.c_ssize_t, P]
    file = Recorder()
    mod = lib.create_dp_data()
    got = {}

    def dprintf(domain, s):
        del file.events[:]
        try:
            result = shim.shim_dprintf(mod, domain, s)
        except Exception as e:
            result = "%s: %s" % (type(e).__name__, e)
        return [result, file.text()]

    # Before the module is given a file it writes nothing, even with a process-wide file.
    lib.set_dprintf_file(file, -1, 0)
    got["before_file"] = dprintf(kLogCore, "early")
    got["initial_mask"] = shim.shim_get_dprintf_mask(mod)
    got["set_file"] = shim.shim_set_dprintf_file(mod, file, -1, 0)
    got["file_held"] = ctypes.c_void_p.from_address(mod + 16).value == id(file)

    calls = []

    def lazy():
        calls.append(1)
        return "lazy|"

    got["str"] = dprintf(kLogCore, "hello|")
    got["other_off"] = dprintf(kLogOther, lazy)
    got["other_calls"] = len(calls)
    got["callable"] = dprintf(kLogCore, lazy)

    class S(str):
        pass

    got["subclass"] = dprintf(kLogCore, S("sub|"))
    got["not_a_str"] = dprintf(kLogCore, lambda: 5)
    got["not_callable"] = dprintf(kLogCore, 5)

    def fails():
        raise KeyError("inside")

    got["raises"] = dprintf(kLogCore, fails)
    got["surrogate"] = dprintf(kLogCore, "\ud800")

    # The module's mask is its own; the process-wide route keeps gDPrintfMask.
    got["set_mask"] = shim.shim_set_dprintf_mask(mod, 0)
    got["silenced"] = dprintf(kLogCore, "never")
    got["masks"] = [shim.shim_get_dprintf_mask(mod), lib.get_dprintf_mask()]
    del file.events[:]
    lib.do_dprintf(kLogCore, b"process-wide|")
    got["process_wide"] = file.text()
    shim.shim_set_dprintf_mask(mod, 84)

    try:
        shim.shim_set_dprintf_file(mod, file, 1 << 40, 0)
        got["overflow"] = "no exception"
    except OverflowError as e:
        got["overflow"] = "OverflowError"
    got["after_overflow"] = dprintf(kLogCore, "still|")

    # None as the file: no process-wide file; the module's outputs live through the descriptor.
    shim.shim_set_dprintf_file(mod, None, 2, 0)
    d = log.data(mod)
    got["none_file"] = [VP.in_dll(lib, "gDPrintfFile").value,
                        ctypes.c_int.in_dll(lib, "gDPrintfNativeFileno").value,
                        d.core_output == mod + DPData.output.offset, dprintf(kLogCore, "nowhere")]

    # After a reset (clear, then mask 0), new settings do not bring repr texts back.
    lib.clear_dp_data(mod)
    lib.set_dp_data_mask(mod, 0)
    shim.shim_set_dprintf_file(mod, file, -1, 0)
    shim.shim_set_dprintf_mask(mod, 84)
    got["after_reset"] = [lib.get_dprintf_repr_str1(VP(mod), "r1").decode(),
                          lib.get_dprintf_repr_str2(VP(mod), "r2").decode(), dprintf(kLogCore, "back|")]
    lib.free_dp_data(mod)
    return got


SCENARIOS = {f.__name__: f for f in [initial_state, records, writes, native, reentrant, tracing, exceptions,
                                      formatting, repr_texts, repr_cleared, frame_text, safe_texts,
                                      no_thread_state, module_functions]}


def main():
    path, test_dir, name = sys.argv[1:4]
    if name == "module_functions":
        path = os.path.join(test_dir, "log_module_shim.so")
    log = Log(path, test_dir)
    result = SCENARIOS[name](log)
    sys.stdout.write(json.dumps(result))


main()
