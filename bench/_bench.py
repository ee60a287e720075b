"""Shared benchmark runner: native versus plain-Python cases, interleaved in one process.

A case is (name, native, python[, args]). Each side is either a callable, timed as a call with
`args`, or a statement string, timed as written with `args` bound as a0, a1, ... (so that a
Python-level expression such as ``a0.decode("utf-8", "replace")`` is measured without a wrapper
frame of its own). Every repeat times every case once, both sides back to back in alternating
order, so drift of the machine hits both sides alike; the best repeat counts.
"""

import argparse
import gc
import sys
import timeit
from typing import Any, Callable, NamedTuple, Sequence, Union

Side = Union[Callable[..., Any], str]


class Case(NamedTuple):
    name: str
    native: Side
    python: Side
    args: tuple = ()


class Result(NamedTuple):
    name: str
    native_ns: float
    python_ns: float

    @property
    def ratio(self) -> float:
        return self.python_ns / self.native_ns


def _value(side: Side, args: tuple) -> Any:
    if isinstance(side, str):
        return eval(side, {f"a{i}": a for i, a in enumerate(args)})
    return side(*args)


def _timer(side: Side, args: tuple) -> timeit.Timer:
    names = {f"a{i}": a for i, a in enumerate(args)}
    if isinstance(side, str):
        return timeit.Timer(side, globals=names)
    names["fn"] = side
    return timeit.Timer(f"fn({', '.join(f'a{i}' for i in range(len(args)))})", globals=names)


def _loops(timer: timeit.Timer, min_time: float) -> int:
    """The number of loops (1, 2, 5, 10, 20, 50 ...) that lasts at least `min_time`: the
    calibration costs about as long as the timings it prepares, a quick run is quick."""
    number = 1
    while True:
        for step in (1, 2, 5):
            if timer.timeit(number * step) >= min_time:
                return number * step
        number *= 10


def run(cases: Sequence[Case], *, repeats: int = 7, min_time: float = 0.05,
        title: str = "") -> list:
    """Times the cases and prints the table; returns a list of Result."""
    timers = []
    for case in cases:
        # Which case runs, for a run that is slow, hangs or crashes; the table stays on stdout.
        print(f"case: {case.name}", file=sys.stderr, flush=True)
        # Both sides must do the same job before their times mean anything.
        expected, got = _value(case.python, case.args), _value(case.native, case.args)
        if got != expected:
            raise AssertionError(f"{case.name}: native gave {got!r}, python {expected!r}")
        native, python = _timer(case.native, case.args), _timer(case.python, case.args)
        timers.append((native, python, _loops(python, min_time)))

    best = [[float("inf"), float("inf")] for _ in cases]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            for i, (native, python, number) in enumerate(timers):
                order = (0, 1) if (r + i) % 2 == 0 else (1, 0)
                for side in order:
                    t = (native, python)[side].timeit(number) / number
                    best[i][side] = min(best[i][side], t)
    finally:
        if gc_was_enabled:
            gc.enable()

    results = [Result(c.name, b[0] * 1e9, b[1] * 1e9) for c, b in zip(cases, best)]
    width = max([len(r.name) for r in results] + [4])
    if title:
        print(title)
    print(f"{'case':<{width}}  {'native ns':>10}  {'python ns':>10}  {'python/native':>13}")
    for r in results:
        print(f"{r.name:<{width}}  {r.native_ns:>10.1f}  {r.python_ns:>10.1f}  {r.ratio:>12.2f}x")
    return results


def main(cases: Sequence[Case], title: str = "") -> list:
    """Command-line entry of a benchmark script: --repeats and --min-time."""
    parser = argparse.ArgumentParser(description=title or None)
    parser.add_argument("--repeats", type=int, default=7, help="best of this many (default 7)")
    parser.add_argument("--min-time", type=float, default=0.05,
                        help="seconds per side and repeat (default 0.05)")
    opts = parser.parse_args()
    return run(cases, repeats=opts.repeats, min_time=opts.min_time, title=title)
