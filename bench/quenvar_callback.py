"""quenvar.CInitialCallback against a plain-Python sys.monitoring callback doing the same
filtering (per-code-object breakpoint set and counters, per-thread name, debug policy and
stepping flag), one event kind at a time, over workloads that need no debugger attention.

Configurations, interleaved in one process, best of several repeats:
  (a) the debugger's tool registered with no events (the baseline),
  (b) a plain-Python callback for the row's event kind,
  (c) CInitialCallback for the row's event kind with a counting second callback (0 calls
      asserted),
  floor: a built-in C function as the callback that returns None at once (`_quenvar_floor.noop`,
         built into build/tests/lib), the least any callback can cost.
Each workload runs without a thread-name callback and with one (the name is then known after
the thread's first event). The figures are ns per monitoring event over (a).

Run: build/python3.12 bench/quenvar_callback.py
"""

import argparse
import gc
import sys
import threading
import time
import types

import quenvar

M = sys.monitoring
E = M.events
TOOL = M.DEBUGGER_ID
KINDS = {"LINE": E.LINE, "PY_START": E.PY_START, "PY_RETURN": E.PY_RETURN, "PY_YIELD": E.PY_YIELD,
         "PY_RESUME": E.PY_RESUME}


# ---- workloads ---------------------------------------------------------------------------

def line_work(n):
    x = 0
    for i in range(n):
        x += i
        x ^= 1
        x -= 1
    if x < -10 ** 12:
        x = 0  # the breakpoint: never runs
    return x


LINE_BP = line_work.__code__.co_firstlineno + 7


def callee(i):
    return i + 1


def call_work(n):
    total = 0
    for i in range(n):
        total = callee(total)
    return total


CALLEE_BP = callee.__code__.co_firstlineno + 5  # a line of another function: never reached


def numbers(n):
    for i in range(n):
        yield i


def generator_work(n):
    total = 0
    for i in numbers(n):
        total += i
    return total


def threaded_line_work(n):
    threads = [threading.Thread(target=line_work, args=(n,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# The same source compiled again (as a fresh import of a module does): equal code, an object
# of its own, with the same breakpoint.
fresh_line_work = types.FunctionType(line_work.__code__.replace(), globals(), "fresh_line_work")
assert fresh_line_work.__code__ == line_work.__code__ and fresh_line_work.__code__ is not line_work.__code__

# line_work again as code of its own without a breakpoint (its breakpoint set is empty, as in most
# code): a code object of another name is not equal to the original.
plain_line_work = types.FunctionType(line_work.__code__.replace(co_name="plain_line_work"), globals(),
                                     "plain_line_work")
assert plain_line_work.__code__ != line_work.__code__

# (title, event kind, workload, n)
WORKLOADS = [
    ("LINE, breakpoint never hit", "LINE", line_work, 20000),
    ("LINE, no breakpoint in the code", "LINE", plain_line_work, 20000),
    ("PY_START, calls", "PY_START", call_work, 20000),
    ("PY_RETURN, calls", "PY_RETURN", call_work, 20000),
    ("PY_YIELD, generator", "PY_YIELD", generator_work, 20000),
    ("PY_RESUME, generator", "PY_RESUME", generator_work, 20000),
    ("LINE in 4 threads", "LINE", threaded_line_work, 5000),
    ("LINE, fresh copy of its code", "LINE", fresh_line_work, 20000),
]


def thread_name(record):
    return threading.current_thread().name


# ---- configurations ----------------------------------------------------------------------

class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


def python_callback(event, named):
    """The same filtering as the native callback, written in Python."""
    breakpoints = {line_work.__code__: {LINE_BP}, fresh_line_work.__code__: {LINE_BP},
                   callee.__code__: {CALLEE_BP}}
    codes = {}
    threads = {}
    get_ident = threading.get_ident
    name_callback = thread_name if named else None
    second = Counter()
    returns = event in (E.PY_RETURN, E.PY_YIELD)

    class Code:
        __slots__ = ("linenos", "stepping", "returns")

        def __init__(self, code):
            self.linenos = set(breakpoints.get(code, ()))
            self.stepping = self.returns = 0

    class Thread:
        __slots__ = ("name", "policy", "stepping")

        def __init__(self):
            self.name, self.policy, self.stepping = None, 1, False

    def per_thread():
        record = threads.get(get_ident())
        if record is None:
            record = threads[get_ident()] = Thread()
        if record.name is None and name_callback is not None:
            record.name = name_callback(record)
        return record

    def line(code, lineno):
        record = codes.get(code)
        if record is None:
            record = codes[code] = Code(code)
        if not record.stepping and record.linenos is not None and lineno not in record.linenos:
            return None
        thread = per_thread()
        if thread.policy == 0:
            return None
        return second(code, lineno)

    def other(code, *rest):
        record = codes.get(code)
        if record is None:
            record = codes[code] = Code(code)
        thread = per_thread()
        if thread.policy == 0:
            return None
        if thread.stepping or record.stepping or record.linenos is None or (returns and record.returns):
            return second(code, *rest)
        return None

    return (line if event == E.LINE else other), second


def native_callback(event, named):
    quenvar.CPerThread.SetGetThreadNameCallback(thread_name if named else None)
    second = Counter()
    return quenvar.CInitialCallback(event, second, 1).Callback, second


def floor_callback(event, named):
    from _quenvar_floor import noop
    return noop, None


def prepare_records():
    quenvar.reset()
    # As the debugger does: each record, made by the callback at the code's first event (with
    # its frame), gets its breakpoint set when it is made.
    breakpoints = {line_work.__code__: {LINE_BP}, callee.__code__: {CALLEE_BP}}

    def made(record):
        record.fEnabledBpLinenos = set(breakpoints.get(record.fCodeObjectWeakRef(), ()))

    quenvar.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(made)


def install(event, callback):
    M.set_events(TOOL, 0)
    for each in KINDS.values():
        M.register_callback(TOOL, each, None)
    if callback is not None:
        M.register_callback(TOOL, event, callback)
        M.set_events(TOOL, event)


def count_events(event, fn, n):
    counts = [0]

    def count(*args):
        counts[0] += 1

    install(event, count)
    fn(n)
    install(event, None)
    return counts[0]


def time_once(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9)
    opts = parser.parse_args()

    M.use_tool_id(TOOL, "quenvar-bench")
    prepare_records()
    configs = [("(a) no events", None), ("(b) Python callback", python_callback),
               ("(c) CInitialCallback", native_callback), ("floor: C builtin", floor_callback)]
    rows = []
    gc.disable()
    try:
        for named in (False, True):
            for title, kind, fn, n in WORKLOADS:
                event = KINDS[kind]
                events = count_events(event, fn, n)
                best = {name: float("inf") for name, _ in configs}
                seconds = {}
                for r in range(opts.repeats):
                    order = configs if r % 2 == 0 else configs[::-1]
                    for name, make in order:
                        callback, second = make(event, named) if make else (None, None)
                        install(event, callback)
                        fn(n // 10)  # warm up: instrumentation, records, the thread's name
                        best[name] = min(best[name], time_once(fn, n))
                        install(event, None)
                        if second is not None:
                            seconds[name] = seconds.get(name, 0) + second.calls
                assert seconds.get("(c) CInitialCallback") == 0, seconds
                assert seconds.get("(b) Python callback") == 0, seconds
                base = best["(a) no events"]
                over = {name: (best[name] - base) / events * 1e9 for name, _ in configs}
                rows.append((title + (", thread name" if named else ""), kind, named, events, over))
    finally:
        gc.enable()
        install(None, None)
        quenvar.CPerThread.SetGetThreadNameCallback(None)
        M.free_tool_id(TOOL)

    print("ns per monitoring event over (a), best of %d" % opts.repeats)
    print(f"{'workload':<46} {'events':>8} {'(b) py':>9} {'(c) native':>11} {'floor':>8} "
          f"{'(c)/floor':>10} {'(c)/(b)':>8}")
    for title, kind, named, events, over in rows:
        b, c, f = over["(b) Python callback"], over["(c) CInitialCallback"], over["floor: C builtin"]
        print(f"{title:<46} {events:>8} {b:>9.1f} {c:>11.1f} {f:>8.1f} {c / f:>9.2f}x {c / b:>7.3f}x")
    kinds = [row for row in rows if "threads" not in row[0] and "copy" not in row[0]]
    worst = max(kinds, key=lambda row: row[4]["(c) CInitialCallback"] / row[4]["floor: C builtin"])
    over = worst[4]
    print("event kinds: the largest (c) overhead is %.2fx the floor's (%s; target <= 2)"
          % (over["(c) CInitialCallback"] / over["floor: C builtin"], worst[0]))
    [line] = [row[4]["(c) CInitialCallback"] for row in rows if row[0] == WORKLOADS[0][0]]
    [copy] = [row[4]["(c) CInitialCallback"] for row in rows if row[0] == WORKLOADS[-1][0]]
    print("fresh copy: (c) overhead per event is %.2fx that of the original code (target <= 1.5)" % (copy / line))


if __name__ == "__main__":
    main()
