"""Stdlib-only probe, run by every interpreter under test (2.7 included): calls quenvar's
accessors on live frames, tracebacks, thread states, code objects, generators and coroutines,
next to what the interpreter itself says about the same objects, and prints one JSON object:
{"version": [...], "results": {scenario: {observation: value} or {"error": text}}}.

Observations named "same:..." are pairs [what quenvar gave, what Python says]; the others are
compared with per-version expectations by the test.

Usage: python xpy_accessor_probe.py QUENVAR_SO [SCENARIO...]
"""
import ctypes
import gc
import json
import sys
import threading
import traceback

from ctypes import c_char_p, c_int, c_int64, c_uint64, c_void_p, py_object

PY = sys.version_info[:2]
lib = ctypes.PyDLL(sys.argv[1], ctypes.RTLD_GLOBAL)
assert lib.XPy_Initialize() == 0
api = ctypes.pythonapi
api.PyThreadState_Get.restype = c_void_p
api.PyInterpreterState_Head.restype = c_void_p
api.PyThreadState_New.restype = c_void_p
api.PyThreadState_New.argtypes = [c_void_p]
api.PyThreadState_Clear.argtypes = [c_void_p]
api.PyThreadState_Delete.argtypes = [c_void_p]
api.Py_DecRef.argtypes = [c_void_p]
api.Py_IncRef.argtypes = [c_void_p]
libc = ctypes.CDLL(None)
libc.free.argtypes = [c_void_p]

TRACEFUNC = ctypes.CFUNCTYPE(c_int, c_void_p, c_void_p, c_int, c_void_p)

class OBJ(c_void_p):
    """An object argument, passed as its address (see addr)."""
SIGS = {
    # name: (restype, argtypes); restype "new"/"borrowed" are object results
    "get_frame_back": ("new", [OBJ]),
    "is_outermost_frame": (c_int, [OBJ]),
    "get_frame_lineno": (c_int, [OBJ]),
    "get_frame_iblock": (c_int, [OBJ]),
    "get_frame_code": ("new", [OBJ]),
    "get_frame_generator": ("new", [OBJ]),
    "get_frame_builtins": ("new", [OBJ]),
    "get_frame_globals": ("new", [OBJ]),
    "get_frame_locals": ("new", [OBJ]),
    "borrow_frame_trace": ("borrowed", [OBJ]),
    "get_frame_filename": ("new", [OBJ]),
    "get_frame_code_name": ("new", [OBJ]),
    "is_frame_trace_lines_supported": (c_int, []),
    "set_frame_trace_lines": (c_int, [OBJ, c_int]),
    "set_frame_trace": (None, [OBJ, OBJ]),
    "get_frame_suspended_generator": (c_int, [OBJ]),
    "borrow_traceback_frame": ("borrowed", [OBJ]),
    "get_traceback_frame": ("new", [OBJ]),
    "borrow_traceback_next": ("borrowed", [OBJ]),
    "get_thread_state_frame": ("new", [c_void_p]),
    "get_stack_depth": (c_int, [c_void_p]),
    "borrow_thread_state_traceobj": ("borrowed", [c_void_p]),
    "borrow_thread_state_interp": (c_void_p, [c_void_p]),
    "get_thread_state_thread_id": (c_uint64, [c_void_p]),
    "get_thread_state_use_tracing": (c_int, [c_void_p]),
    "set_thread_state_use_tracing": (None, [c_void_p, c_int]),
    "get_thread_state_tracing": (c_int, [c_void_p]),
    "get_thread_state_what_event": (c_int, [c_void_p]),
    "increment_thread_state_tracing": (None, [c_void_p]),
    "decrement_thread_state_tracing": (None, [c_void_p]),
    "add_to_thread_state_tracing": (None, [c_void_p, c_int]),
    "set_thread_state_trace_cfunc": (c_int, [c_void_p, c_void_p, OBJ]),
    "borrow_code_name": ("borrowed", [OBJ]),
    "borrow_code_filename": ("borrowed", [OBJ]),
    "get_code_name": ("new", [OBJ]),
    "get_code_filename": ("new", [OBJ]),
    "get_code_firstlineno": (c_int64, [OBJ]),
    "get_generator_suspended": (c_int, [OBJ]),
    "do_one_arg_call": ("new", [OBJ, OBJ]),
    "do_two_arg_call": ("new", [OBJ, OBJ, OBJ]),
    "do_three_arg_call": ("new", [OBJ, OBJ, OBJ, OBJ]),
    "lookup_python_function": (c_void_p, [c_char_p]),
    "_pystring_to_c_string": (c_char_p, [OBJ]),
    "_pystring_to_c_string_copy": (c_void_p, [OBJ]),
    "string_objects_equal": (c_int, [OBJ, OBJ]),
    "pyobjects_equal": (c_int, [OBJ, OBJ]),
    "get_imported_module": ("new", [c_char_p]),
}


def addr(obj):
    """The object's address, or NULL for the NULL marker."""
    return None if obj is NULL else id(obj)


class _Null(object):
    pass


NULL = _Null()


def to_object(address, new):
    if not address:
        return NULL
    obj = ctypes.cast(c_void_p(address), py_object).value
    if new:
        api.Py_DecRef(c_void_p(address))   # the accessor's reference; `obj` holds its own
    return obj


class Native(object):
    def __getattr__(self, name):
        restype, argtypes = SIGS[name]
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        kind = restype if restype in ("new", "borrowed") else None
        fn.restype = c_void_p if kind else restype

        def raw(*args):
            return fn(*[addr(a) if t is OBJ else a for a, t in zip(args, argtypes)])

        def call(*args):
            result = raw(*args)
            return to_object(result, kind == "new") if kind else result
        call.raw = raw   # the bare result: a new reference stays the caller's to drop
        call.fn = fn     # the ctypes function itself: calling it adds no Python frame
        setattr(self, name, call)
        return call


q = Native()


def value_or_error(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return type(e).__name__


def raises(fn, *args):
    """The name of the exception that the call left set, or None (PyDLL raises it)."""
    try:
        fn(*args)
    except Exception as e:
        return type(e).__name__
    return None


def same(a, b):
    return a is b


# ---- the log ------------------------------------------------------------------------------

class LogFile(object):
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def text(self):
        return "".join(self.parts)


class logging_to(object):
    """Routes the process-wide log to a fresh LogFile for the block."""

    def __init__(self, mask):
        self.mask = mask

    def __enter__(self):
        self.file = LogFile()
        lib.set_dprintf_mask(self.mask)
        lib.set_dprintf_file(py_object(self.file), -1, c_int64(0))
        return self.file

    def __exit__(self, *exc):
        lib.set_dprintf_file(py_object(None), -1, c_int64(0))
        lib.set_dprintf_mask(84)


kLogFilenames, kLogCore, kLogInternalFailures = 2, 4, 64
HEADER = "EXCEPTION IN DEBUG TRACER:\n"
HAS_LOG = hasattr(lib, "set_dprintf_file") and hasattr(lib, "set_dprintf_mask")


# ---- fixtures -----------------------------------------------------------------------------

class FrameLike(object):
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class FreshTrace(object):
    """f_trace makes a new object on every access, so nothing else holds it."""

    @property
    def f_trace(self):
        return object()


class RefusesTrace(object):
    __slots__ = ()


def tstate():
    return api.PyThreadState_Get()


class FreshThreadState(object):
    """A thread state of this interpreter that runs nothing: no frame, count 0."""

    def __enter__(self):
        self.ts = api.PyThreadState_New(api.PyInterpreterState_Head())
        return self.ts

    def __exit__(self, *exc):
        api.PyThreadState_Clear(self.ts)
        api.PyThreadState_Delete(self.ts)


def gen_states():
    """Frames of generators in each state, with the state Python reports."""
    def body(record=False):
        if record:
            frames["running"] = (q.get_frame_suspended_generator(sys._getframe()),
                                 value_or_error(q.get_generator_suspended, frames["gen"]))
        yield 1

    frames = {}
    created = body()
    suspended = body()
    next(suspended)
    frames["gen"] = body(True)
    next(frames["gen"])   # records its own state from inside
    finished = body()
    next(finished)
    finished_frame = finished.gi_frame
    for _ in finished:
        pass
    return created, suspended, frames["running"], finished_frame


COROUTINE_SRC = '''
class Pause(object):
    def __await__(self):
        yield

async def coro_body():
    await Pause()

def make_suspended_coroutine():
    c = coro_body()
    c.send(None)
    return c
'''


def refdelta(obj, fn, n=1000):
    gc.collect()
    before = sys.getrefcount(obj)
    for _ in range(n):
        fn()
    return sys.getrefcount(obj) - before


# ---- scenarios ----------------------------------------------------------------------------

SCENARIOS = []


def scenario(fn):
    SCENARIOS.append(fn)
    return fn


@scenario
def frames():
    r = {}

    def inner():
        frame = sys._getframe()
        back = frame.f_back
        r["same:back"] = [id(q.get_frame_back(frame)), id(back)]
        r["same:code"] = [id(q.get_frame_code(frame)), id(frame.f_code)]
        r["same:builtins"] = [id(q.get_frame_builtins(frame)), id(frame.f_builtins)]
        r["same:globals"] = [id(q.get_frame_globals(frame)), id(frame.f_globals)]
        r["same:filename"] = [q.get_frame_filename(frame), frame.f_code.co_filename]
        r["same:code_name"] = [q.get_frame_code_name(frame), frame.f_code.co_name]
        r["same:lineno"] = [q.get_frame_lineno(back), back.f_lineno]
        locals_ = frame.f_locals   # makes the mapping on every version
        got = q.get_frame_locals(frame)
        r["same:locals_keys"] = [sorted(got.keys()) if got is not NULL else None, sorted(locals_.keys())]
        r["outermost:inner"] = q.is_outermost_frame(frame)
        outer = frame
        while outer.f_back is not None:
            outer = outer.f_back
        r["outermost:outer"] = q.is_outermost_frame(outer)
        r["back_of_outermost_is_null"] = q.get_frame_back(outer) is NULL
        r["iblock:plain"] = q.get_frame_iblock(frame)
        try:
            r["iblock:in_try"] = q.get_frame_iblock(frame)
        finally:
            pass
    inner()

    # a module-level frame: its locals mapping is its globals
    ns = {"q": q, "sys": sys}
    exec("frame = sys._getframe()\nresult = q.get_frame_locals(frame) is frame.f_locals", ns)
    r["module_frame_locals"] = ns["result"]
    r["trace_lines_supported"] = q.is_frame_trace_lines_supported()
    return r


@scenario
def frame_like():
    r = {}
    frame = sys._getframe()
    sentinel = {"a": 1}
    fl = FrameLike(f_back=frame, f_globals=sentinel, f_locals=None, f_trace=None)
    r["back"] = q.get_frame_back(fl) is frame
    r["back_none"] = [q.get_frame_back(FrameLike(f_back=None)) is NULL, raises(q.get_frame_back, FrameLike(f_back=None))]
    r["back_missing"] = raises(q.get_frame_back, FrameLike())
    r["outermost"] = [q.is_outermost_frame(fl), q.is_outermost_frame(FrameLike(f_back=None))]
    r["globals"] = q.get_frame_globals(fl) is sentinel
    r["locals_none"] = q.get_frame_locals(fl) is None
    r["globals_missing"] = raises(q.get_frame_globals, FrameLike())
    # Accessors that need a real frame refuse the imitation without touching it.
    r["rejected"] = [q.get_frame_code(fl) is NULL, q.get_frame_builtins(fl) is NULL,
                     q.get_frame_generator(fl) is NULL, q.get_frame_lineno(fl),
                     q.get_frame_iblock(fl), q.get_frame_suspended_generator(fl),
                     q.get_frame_filename(fl) is NULL, q.get_frame_code_name(fl) is None]
    r["rejected_int"] = [q.get_frame_code(5) is NULL, q.get_frame_suspended_generator(5)]
    fn = lambda *a: None
    fl2 = FrameLike(f_trace=fn)
    r["trace"] = q.borrow_frame_trace(fl2) is fn
    r["trace_none"] = q.borrow_frame_trace(fl) is NULL
    r["trace_fresh"] = q.borrow_frame_trace(FreshTrace()) is NULL
    r["trace_missing"] = [q.borrow_frame_trace(FrameLike()) is NULL, raises(q.borrow_frame_trace, FrameLike())]
    q.set_frame_trace(fl, fn)
    r["set_trace"] = fl.f_trace is fn
    q.set_frame_trace(fl, NULL)
    r["set_trace_null"] = fl.f_trace is None
    r["set_trace_refused"] = raises(q.set_frame_trace, RefusesTrace(), fn)
    return r


@scenario
def frame_trace():
    r = {}

    def tracer(*a):
        return None

    def fresh():
        return sys._getframe()

    frame = fresh()
    r["fresh_is_null"] = q.borrow_frame_trace(frame) is NULL
    frame.f_trace = tracer
    r["same:after_python_set"] = [id(q.borrow_frame_trace(frame)), id(tracer)]
    r["borrow_refs"] = refdelta(tracer, lambda: q.borrow_frame_trace(frame))
    frame.f_trace = None
    other = fresh()
    before = sys.getrefcount(tracer)
    q.set_frame_trace(other, tracer)
    r["set_refs"] = sys.getrefcount(tracer) - before
    r["same:set"] = [id(other.f_trace), id(tracer)]
    q.set_frame_trace(other, tracer)   # the same function again: still one reference
    r["set_again_refs"] = sys.getrefcount(tracer) - before
    q.set_frame_trace(other, NULL)
    r["cleared"] = [other.f_trace is None, sys.getrefcount(tracer) - before]
    # Setting the function that the field already holds, through the field's own pointer: the
    # field's reference is the only one, so the new one must be taken before the old goes.
    holder = fresh()
    q.set_frame_trace(holder, lambda *a: None)
    q.set_frame_trace.fn(id(holder), q.borrow_frame_trace.fn(id(holder)))
    kept = holder.f_trace
    r["reset_same"] = [getattr(kept, "__name__", None), sys.getrefcount(kept)]  # field, kept, argument
    r["set_lines"] = q.set_frame_trace_lines(other, 0)
    r["lines_attr"] = getattr(other, "f_trace_lines", "missing")
    q.set_frame_trace_lines(other, 1)
    r["lines_attr_on"] = getattr(other, "f_trace_lines", "missing")
    return r


@scenario
def generators():
    r = {}
    created, suspended, running, finished_frame = gen_states()
    r["created"] = q.get_frame_suspended_generator(created.gi_frame)
    r["suspended"] = q.get_frame_suspended_generator(suspended.gi_frame)
    r["running"] = running[0]
    r["finished"] = q.get_frame_suspended_generator(finished_frame)
    r["plain_frame"] = q.get_frame_suspended_generator(sys._getframe())
    # What Python says: started, not running, not finished.
    started = suspended.gi_frame.f_lasti != -1 and not suspended.gi_running
    r["same:suspended"] = [r["suspended"], int(started)]
    gen = q.get_frame_generator(suspended.gi_frame)
    r["frame_generator"] = "null" if gen is NULL else ("same" if gen is suspended else "other")
    r["gen_suspended"] = [value_or_error(q.get_generator_suspended, suspended),
                          value_or_error(q.get_generator_suspended, created), running[1]]
    if PY >= (3, 11):
        r["same:gi_suspended"] = [q.get_generator_suspended(suspended), int(suspended.gi_suspended)]
    r["not_a_generator"] = q.get_generator_suspended(5)
    if PY >= (3, 5):
        ns = {}
        exec(COROUTINE_SRC, ns)
        coro = ns["make_suspended_coroutine"]()
        r["coroutine_frame"] = q.get_frame_suspended_generator(coro.cr_frame)
        gen = q.get_frame_generator(coro.cr_frame)
        r["coroutine_frame_generator"] = "null" if gen is NULL else ("same" if gen is coro else "other")
        if PY >= (3, 11):
            r["same:cr_suspended"] = [q.get_generator_suspended(coro), int(coro.cr_suspended)]
        coro.close()
    return r


@scenario
def tracebacks():
    r = {}

    def a():
        b()

    def b():
        raise ValueError("x")

    try:
        a()
    except ValueError:
        tb = sys.exc_info()[2]
    chain, python_chain = [], []
    t = tb
    while t is not NULL:
        chain.append(id(q.borrow_traceback_frame(t)))
        python_chain.append(id(t.tb_frame))
        nxt = q.borrow_traceback_next(t)
        if nxt is not NULL:
            assert nxt is t.tb_next
        else:
            r["last_has_no_next"] = t.tb_next is None
        t = nxt
    r["same:chain"] = [chain, python_chain]
    r["same:get_frame"] = [id(q.get_traceback_frame(tb)), id(tb.tb_frame)]
    r["get_frame_refs"] = refdelta(tb.tb_frame, lambda: q.get_traceback_frame(tb))
    r["borrow_frame_refs"] = refdelta(tb.tb_frame, lambda: q.borrow_traceback_frame(tb))
    r["borrow_next_refs"] = refdelta(tb.tb_next, lambda: q.borrow_traceback_next(tb))
    fake = FrameLike(tb_frame=5, tb_next=tb)
    r["not_a_frame"] = [q.borrow_traceback_frame(fake) is NULL, raises(q.borrow_traceback_frame, fake),
                        q.get_traceback_frame(fake) is NULL, raises(q.get_traceback_frame, fake)]
    r["fake_next_is_traceback"] = q.borrow_traceback_next(fake) is tb
    r["next_not_traceback"] = q.borrow_traceback_next(FrameLike(tb_next=5)) is NULL
    r["missing"] = [raises(q.get_traceback_frame, FrameLike()), raises(q.borrow_traceback_frame, FrameLike()),
                    raises(q.borrow_traceback_next, FrameLike())]
    return r


@scenario
def thread_states():
    r = {}
    ts = tstate()
    frame = to_object(q.get_thread_state_frame.fn(ts), True)
    me = sys._getframe()
    r["same:frame"] = [id(frame), id(me)]
    before = sys.getrefcount(me)
    for _ in range(1000):
        to_object(q.get_thread_state_frame.fn(ts), True)   # the current frame is `me`
    r["frame_refs"] = sys.getrefcount(me) - before
    depth, f = 0, me
    while f is not None:
        depth += 1
        f = f.f_back
    r["same:depth"] = [q.get_stack_depth.fn(ts), depth]
    r["same:depth_null"] = [q.get_stack_depth.fn(None), depth]
    r["same:interp"] = [q.borrow_thread_state_interp(ts), api.PyInterpreterState_Head()]
    get_ident = getattr(threading, "get_ident", None) or __import__("thread").get_ident
    r["same:thread_id"] = [q.get_thread_state_thread_id(ts), get_ident()]
    r["traceobj_idle"] = q.borrow_thread_state_traceobj(ts) is NULL
    r["what_event"] = q.get_thread_state_what_event(ts)
    seen = {}

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "traced":
            seen["tracing"] = q.get_thread_state_tracing(ts)
            seen["use_tracing"] = q.get_thread_state_use_tracing(ts)
        return None

    def traced():
        pass

    r["tracing_idle"] = q.get_thread_state_tracing(ts)
    r["use_tracing_idle"] = q.get_thread_state_use_tracing(ts)
    sys.settrace(tracer)
    try:
        r["traceobj_is_tracer"] = q.borrow_thread_state_traceobj(ts) is tracer
        r["use_tracing_on"] = q.get_thread_state_use_tracing(ts)
        traced()
    finally:
        sys.settrace(None)
    r["tracing_in_tracer"] = seen.get("tracing")

    with FreshThreadState() as fresh:
        r["fresh_frame_null"] = q.get_thread_state_frame(fresh) is NULL
        r["fresh_depth"] = q.get_stack_depth(fresh)
        r["fresh_what_event"] = q.get_thread_state_what_event(fresh)
        counts = [q.get_thread_state_tracing(fresh)]
        q.increment_thread_state_tracing(fresh)
        counts.append(q.get_thread_state_tracing(fresh))
        q.add_to_thread_state_tracing(fresh, 3)
        counts.append(q.get_thread_state_tracing(fresh))
        q.add_to_thread_state_tracing(fresh, 0)
        counts.append(q.get_thread_state_tracing(fresh))
        q.add_to_thread_state_tracing(fresh, -3)
        counts.append(q.get_thread_state_tracing(fresh))
        q.decrement_thread_state_tracing(fresh)
        counts.append(q.get_thread_state_tracing(fresh))
        r["fresh_counts"] = counts
        before = q.get_thread_state_use_tracing(fresh)
        q.set_thread_state_use_tracing(fresh, 7)
        r["fresh_use_tracing"] = [before, q.get_thread_state_use_tracing(fresh)]
        q.set_thread_state_use_tracing(fresh, before)
        # Moving another thread state's count leaves this thread's trace function alone.
        sys.settrace(tracer)
        try:
            q.add_to_thread_state_tracing(fresh, 1)
            q.add_to_thread_state_tracing(fresh, -1)
            r["own_tracer_kept"] = sys.gettrace() is tracer
        finally:
            sys.settrace(None)
    return r


@scenario
def tracing_suspension():
    r = {}
    ts = tstate()
    events = []

    def tracer(frame, event, arg):
        if event == "call":
            events.append(frame.f_code.co_name)
        return None

    def hidden():
        pass

    def shown():
        pass

    sys.settrace(tracer)
    try:
        q.add_to_thread_state_tracing(ts, 1)
        hidden()
        r["tracing_raised"] = q.get_thread_state_tracing(ts)
        q.add_to_thread_state_tracing(ts, -1)
        shown()
    finally:
        sys.settrace(None)
    r["traced_calls"] = [e for e in events if e in ("hidden", "shown")]
    r["tracing_after"] = q.get_thread_state_tracing(ts)
    if PY >= (3, 12):
        mon = sys.monitoring
        tool = 4
        starts = []
        mon.use_tool_id(tool, "accessor probe")
        try:
            mon.register_callback(tool, mon.events.PY_START,
                                  lambda code, offset: starts.append(
                                      (code.co_name, q.get_thread_state_what_event(ts))))
            mon.set_events(tool, mon.events.PY_START)
            q.add_to_thread_state_tracing(ts, 1)
            hidden()
            q.add_to_thread_state_tracing(ts, -1)
            shown()
            mon.set_events(tool, 0)
        finally:
            mon.register_callback(tool, mon.events.PY_START, None)
            mon.free_tool_id(tool)
        r["monitored_calls"] = [s[0] for s in starts if s[0] in ("hidden", "shown")]
        r["what_event_in_callback"] = [s[1] for s in starts if s[0] == "shown"]
    return r


@scenario
def trace_cfunc():
    r = {}
    ts = tstate()
    calls = []
    callback = TRACEFUNC(lambda obj, frame, what, arg: calls.append(what) or 0)
    marker = FrameLike()

    def traced():
        return 1

    r["own"] = q.set_thread_state_trace_cfunc(ts, ctypes.cast(callback, c_void_p), marker)
    try:
        r["own_gettrace"] = sys.gettrace() is marker
        traced()
    finally:
        q.set_thread_state_trace_cfunc(ts, None, NULL)
    r["own_called"] = len(calls) > 0
    r["own_cleared"] = sys.gettrace() is None

    ready, release = threading.Event(), threading.Event()
    holder = {}

    def worker():
        holder["ts"] = tstate()
        ready.set()
        release.wait()

    t = threading.Thread(target=worker)
    t.start()
    ready.wait()
    try:
        other = holder["ts"]
        r["other"] = q.set_thread_state_trace_cfunc(other, ctypes.cast(callback, c_void_p), marker)
        r["other_traceobj"] = q.borrow_thread_state_traceobj(other) is marker
        r["other_reset"] = q.set_thread_state_trace_cfunc(other, None, NULL)
        r["other_traceobj_after"] = q.borrow_thread_state_traceobj(other) is NULL
        r["own_untouched"] = sys.gettrace() is None
    finally:
        release.set()
        t.join()
    return r


@scenario
def code_objects():
    r = {}

    def sample():
        pass

    code = sample.__code__
    r["same:borrow_name"] = [id(q.borrow_code_name(code)), id(code.co_name)]
    r["same:borrow_filename"] = [id(q.borrow_code_filename(code)), id(code.co_filename)]
    r["same:get_name"] = [q.get_code_name(code), code.co_name]
    r["same:get_filename"] = [q.get_code_filename(code), code.co_filename]
    r["same:firstlineno"] = [q.get_code_firstlineno(code), code.co_firstlineno]
    name = code.co_filename
    before = sys.getrefcount(name)
    got = q.get_code_filename.raw(code)
    r["get_adds_one"] = sys.getrefcount(name) - before
    api.Py_DecRef(c_void_p(got))
    r["refs"] = [refdelta(name, lambda: q.borrow_code_filename(code)),
                 refdelta(name, lambda: q.get_code_filename(code)),
                 refdelta(code.co_name, lambda: q.get_code_name(code))]
    r["firstlineno_missing"] = raises(q.get_code_firstlineno, FrameLike())
    r["firstlineno_not_int"] = raises(q.get_code_firstlineno, FrameLike(co_firstlineno="x"))
    r["filename_missing"] = raises(q.get_code_filename, FrameLike())
    r["borrow_missing"] = [q.borrow_code_name(FrameLike()) is NULL, raises(q.borrow_code_name, FrameLike())]
    return r


@scenario
def calls():
    r = {}

    def f(*args):
        return list(args)

    a, b, c = object(), object(), object()
    r["one"] = q.do_one_arg_call(f, a) == [a]
    r["two"] = q.do_two_arg_call(f, a, b) == [a, b]
    r["three"] = q.do_three_arg_call(f, a, b, c) == [a, b, c]

    def boom(*args):
        raise KeyError("boom")

    r["raises"] = [raises(q.do_one_arg_call, boom, a), raises(q.do_two_arg_call, boom, a, b),
                   raises(q.do_three_arg_call, boom, a, b, c)]
    r["refs"] = [refdelta(a, lambda: q.do_one_arg_call(f, a)),
                 refdelta(b, lambda: q.do_three_arg_call(f, a, b, c)),
                 refdelta(f, lambda: q.do_two_arg_call(f, a, b))]
    return r


@scenario
def texts():
    r = {}
    r["ascii"] = q._pystring_to_c_string("abc").decode("ascii")
    r["utf8"] = q._pystring_to_c_string(u"\u00e9t\u00e9" if PY >= (3, 0) else "abc").decode("utf-8")
    bad = u"\udc80" if PY >= (3, 0) else u"\u00e9"
    r["unconvertible"] = [q._pystring_to_c_string(bad) is None, raises(q._pystring_to_c_string, bad)]
    copy = q._pystring_to_c_string_copy("copied")
    r["copy"] = ctypes.string_at(copy).decode("ascii")
    libc.free(copy)
    r["copy_unconvertible"] = q._pystring_to_c_string_copy(bad) is None

    class Sub(str):
        pass

    cases = [("abc", "abc"), ("abc", "abd"), ("abc", "ab"), ("a\0b", "a\0c"), ("a\0b", "a\0b"),
             ("abc", Sub("abc")), ("abc", 5), (5, 5), (bad, bad)]
    r["equal"] = [q.string_objects_equal(x, y) for x, y in cases]
    r["equal_unicode_str"] = q.string_objects_equal(u"abc", "abc")
    r["equal_bytes_str"] = q.string_objects_equal(b"abc", u"abc")

    class Raises(object):
        def __eq__(self, other):
            raise RuntimeError("no")

    r["pyobjects"] = [q.pyobjects_equal(1, 1), q.pyobjects_equal(1, 2), q.pyobjects_equal("x", "x"),
                      raises(q.pyobjects_equal, Raises(), 1)]
    return r


@scenario
def modules():
    r = {}
    r["sys"] = q.get_imported_module(b"sys") is sys
    r["missing"] = raises(q.get_imported_module, b"no_such_module_for_the_probe")
    r["refs"] = refdelta(sys, lambda: q.get_imported_module(b"sys"))
    getattr_addr = ctypes.cast(api.PyObject_GetAttr, c_void_p).value
    r["same:lookup"] = [q.lookup_python_function(b"PyObject_GetAttr"), getattr_addr]
    r["lookup_missing"] = q.lookup_python_function(b"no_such_symbol_for_the_probe") is None
    return r


@scenario
def references():
    """Every getter leaves exactly one reference to its caller, every borrower none."""
    r = {}

    def inner():
        return sys._getframe()

    frame = sys._getframe()
    gen = (i for i in range(3))
    next(gen)
    cases = [
        ("get_frame_back", frame, frame.f_back),
        ("get_frame_code", frame, frame.f_code),
        ("get_frame_globals", frame, frame.f_globals),
        ("get_frame_builtins", frame, frame.f_builtins),
        ("get_frame_filename", frame, frame.f_code.co_filename),
        ("get_frame_code_name", frame, frame.f_code.co_name),
        ("get_frame_code_name/no code", FrameLike(), None),
        ("get_frame_globals/frame-like", FrameLike(f_globals=frame.f_globals), frame.f_globals),
        ("get_frame_back/frame-like", FrameLike(f_back=frame), frame),
        ("get_code_name", frame.f_code, frame.f_code.co_name),
        ("borrow_code_name", frame.f_code, frame.f_code.co_name),
        ("borrow_code_filename", frame.f_code, frame.f_code.co_filename),
        ("borrow_frame_trace/frame-like", FrameLike(f_trace=inner), inner),
    ]
    if PY >= (3, 11):
        cases.append(("get_frame_generator", gen.gi_frame, gen))
    out = {}
    for label, arg, result in cases:
        name = label.split("/")[0]
        fn = getattr(q, name)
        out[label] = refdelta(result, lambda: fn(arg))
        out[label + ":immortal"] = sys.getrefcount(result) > 1 << 30
        if SIGS[name][0] == "new":
            before = sys.getrefcount(result)
            raw = fn.raw(arg)
            delta = sys.getrefcount(result) - before
            api.Py_DecRef(c_void_p(raw))
            out[label + ":one"] = delta
    r["deltas"] = out
    r["stack_depth_frames"] = refdelta(frame, lambda: q.get_stack_depth(None))
    return r


@scenario
def log_lines():
    if not HAS_LOG:
        return {"skipped": "no log functions exported"}
    r = {}
    everything = kLogFilenames | kLogCore | kLogInternalFailures
    with logging_to(everything) as log:
        q.borrow_frame_trace(FreshTrace())
    r["borrow_fresh"] = log.text()
    with logging_to(everything) as log:
        q.borrow_code_name(FrameLike())
    r["borrow_missing"] = log.text()
    with logging_to(everything) as log:
        q.set_frame_trace(RefusesTrace(), None)
    r["set_trace_refused"] = log.text()
    with logging_to(everything) as log:
        raises(q.get_code_firstlineno, FrameLike())
    r["firstlineno"] = log.text()
    bad = u"\udc80" if PY >= (3, 0) else u"\u00e9"
    with logging_to(everything) as log:
        q._pystring_to_c_string(bad)
    r["unconvertible"] = log.text()
    with logging_to(kLogInternalFailures) as log:
        q._pystring_to_c_string(bad)
    r["unconvertible_masked"] = log.text()
    created, suspended, _, _ = gen_states()
    with logging_to(everything) as log:
        q.get_frame_suspended_generator(suspended.gi_frame)
    r["suspended"] = log.text()
    with logging_to(everything) as log:
        q.borrow_frame_trace(FrameLike(f_trace=None))
        r["quiet_untraced_frame"] = q.borrow_frame_trace(sys._getframe()) is NULL
        q.get_frame_back(sys._getframe())
    r["quiet"] = log.text()
    return r


def main():
    results = {}
    only = sys.argv[2:]
    for fn in SCENARIOS:
        if only and fn.__name__ not in only:
            continue
        try:
            results[fn.__name__] = fn()
        except Exception:
            results[fn.__name__] = {"error": traceback.format_exc()}
    sys.stdout.write(json.dumps({"version": list(sys.version_info[:3]), "results": results}))


main()
