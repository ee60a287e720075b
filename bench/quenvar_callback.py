"""quenvar.CInitialCallback against a plain-Python sys.monitoring callback doing the same
filtering (per-code-object breakpoint set, per-thread debug policy), over workloads that need no
debugger attention.

Configurations, interleaved in one process, best of several repeats:
  (a) the debugger's tool registered with no events (the baseline),
  (b) a plain-Python callback per event,
  (c) CInitialCallback per event with a counting second callback (0 calls asserted),
  floor: a built-in C function as the callback that returns None at once (`_quenvar_floor.noop`,
         built into build/tests/lib), the least any callback can cost.
The figures are ns per monitoring event over (a).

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
EVENTS = (E.LINE, E.PY_START, E.PY_RESUME, E.PY_RETURN, E.PY_YIELD)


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

WORKLOADS = [
    ("LINE-heavy loop, breakpoint never hit", line_work, 20000),
    ("call-heavy loop (PY_START/PY_RETURN)", call_work, 10000),
    ("LINE-heavy loop in 4 threads", threaded_line_work, 5000),
    ("LINE-heavy loop, fresh copy of its code", fresh_line_work, 20000),
]


# ---- configurations ----------------------------------------------------------------------

class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


def python_callbacks():
    """The same filtering as the native fast path, written in Python."""
    bp_by_code = {line_work.__code__: {LINE_BP}, callee.__code__: {CALLEE_BP}, call_work.__code__: set()}
    policy_by_thread = {}
    get_ident = threading.get_ident
    second = Counter()

    def line(code, lineno):
        bps = bp_by_code.get(code)
        if bps is None:
            bps = bp_by_code[code] = set()
        if lineno not in bps:
            return None
        if policy_by_thread.get(get_ident(), 1) == 0:
            return None
        return second(code, lineno)

    def other(code, offset, *rest):
        bps = bp_by_code.get(code)
        if bps is None:
            bps = bp_by_code[code] = set()
        if policy_by_thread.get(get_ident(), 1) == 0:
            return None
        return None  # a breakpoint set and nothing stepping: nothing to report

    return {event: (line if event == E.LINE else other) for event in EVENTS}, second


def native_callbacks():
    second = Counter()
    callbacks = {event: quenvar.CInitialCallback(event, second, 1) for event in EVENTS}
    return {event: cb.Callback for event, cb in callbacks.items()}, second


def floor_callbacks():
    from _quenvar_floor import noop
    return {event: noop for event in EVENTS}, None


def prepare_records():
    quenvar.reset()
    # As the debugger does: each record, made by the callback at the code's first event (with
    # its frame), gets its breakpoint set when it is made.
    breakpoints = {line_work.__code__: {LINE_BP}, callee.__code__: {CALLEE_BP}}

    def made(record):
        record.fEnabledBpLinenos = set(breakpoints.get(record.fCodeObjectWeakRef(), ()))

    quenvar.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(made)


def install(callbacks):
    for event in EVENTS:
        M.register_callback(TOOL, event, callbacks.get(event) if callbacks else None)
    M.set_events(TOOL, 0)
    if callbacks:
        mask = 0
        for event in EVENTS:
            mask |= event
        M.set_events(TOOL, mask)


def count_events(fn, n):
    counts = [0]

    def count(*args):
        counts[0] += 1

    install({event: count for event in EVENTS})
    fn(n)
    install(None)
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
    configs = [("(a) no events", None), ("(b) Python callback", python_callbacks),
               ("(c) CInitialCallback", native_callbacks), ("floor: C builtin", floor_callbacks)]
    rows = []
    gc.disable()
    try:
        for title, fn, n in WORKLOADS:
            events = count_events(fn, n)
            best = {name: float("inf") for name, _ in configs}
            seconds = {}
            for r in range(opts.repeats):
                order = configs if r % 2 == 0 else configs[::-1]
                for name, make in order:
                    callbacks, second = make() if make else (None, None)
                    install(callbacks)
                    fn(n // 10)  # warm up: instrumentation, records
                    best[name] = min(best[name], time_once(fn, n))
                    install(None)
                    if second is not None:
                        seconds[name] = seconds.get(name, 0) + second.calls
            assert seconds.get("(c) CInitialCallback") == 0, seconds
            assert seconds.get("(b) Python callback") == 0, seconds
            base = best["(a) no events"]
            over = {name: (best[name] - base) / events * 1e9 for name, _ in configs}
            rows.append((title, events, best, over))
    finally:
        gc.enable()
        install(None)
        M.free_tool_id(TOOL)

    print("ns per monitoring event over (a), best of %d" % opts.repeats)
    print(f"{'workload':<40} {'events':>8} {'(b) py':>9} {'(c) native':>11} {'floor':>8} "
          f"{'(c)/floor':>10} {'(c)/(b)':>8}")
    for title, events, best, over in rows:
        b, c, f = over["(b) Python callback"], over["(c) CInitialCallback"], over["floor: C builtin"]
        print(f"{title:<40} {events:>8} {b:>9.1f} {c:>11.1f} {f:>8.1f} {c / f:>9.2f}x {c / b:>7.3f}x")
    title, events, best, over = rows[0]
    c, f, b = over["(c) CInitialCallback"], over["floor: C builtin"], over["(b) Python callback"]
    print("LINE workload: (c) overhead is %.2fx the floor's (target <= 2) and %.3fx that of (b) (target <= 0.1)"
          % (c / f, c / b))
    copy = rows[3][3]["(c) CInitialCallback"]
    print("fresh copy: (c) overhead per event is %.2fx that of the original code (target <= 1.5)" % (copy / c))


if __name__ == "__main__":
    main()
