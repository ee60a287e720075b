"""Log lines of quenvar whose repr texts are made while Python code resets the module, in a
fresh interpreter (extra module instances stay in the process); prints the log text as JSON.

Usage: python log_repr_scenarios.py SCENARIO LINE POSITION COUNT
  resets:   the repr of the text at POSITION (first, second) resets COUNT module instances;
  reenable: that repr resets the module, turns its log on again and has one event logged;
  nested:   that repr resets its line's module, turns its log on again and makes the same
            line through the next of COUNT module instances: COUNT lines, each inside the last.
LINE is "callback" (the initial callback's first line) or "policy" (the debug policy's).
"""

import importlib.util
import io
import json
import sys

import quenvar

PY_START = sys.monitoring.events.PY_START


class Text:
    """An object with a repr of its own; `action` runs, once, when the repr is made. Callable:
    it also serves as a second callback and as a debug-policy callback."""

    def __init__(self, name, action=None):
        self.name, self.action = name, action

    def __call__(self, *args):
        return 2

    def __repr__(self):
        action, self.action = self.action, None
        if action:
            action()
        return "<%s>" % self.name


class ThreadId(int):
    """A thread id whose repr does the same (the policy line's second text)."""

    def __new__(cls, name, action=None):
        self = int.__new__(cls, 12345)
        self.name, self.action = name, action
        return self

    __repr__ = Text.__repr__


def sample():
    return 1


LOG = io.StringIO()


def enable(q):
    q.set_dprintf_file(LOG, -1, 0)
    q.set_dprintf_mask(0x3ff)


def callback_line(q, first, second):
    # A first argument that is no code object: the line is written, then the lookup fails.
    q.CInitialCallback(PY_START, second, 1).Callback(first, 0)


def policy_line(q, first, second):
    q.CPerThread.SetDebugPolicyCallback(first)
    q.CPerThread(second).GetDebugPolicy()


LINES = {"callback": (callback_line, Text), "policy": (policy_line, ThreadId)}


def extra_modules(count):
    spec = importlib.util.find_spec("quenvar")
    modules = []
    for _ in range(count):
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules.append(module)
    return modules


def run_line(q, line, position, action, level=1):
    write, second_type = LINES[line]
    first = Text("first%d" % level, action if position == "first" else None)
    second = second_type("second%d" % level, action if position == "second" else None)
    write(q, first, second)


def main():
    scenario, line, position, count = sys.argv[1:5]
    modules = [quenvar] + extra_modules(int(count) - 1)
    for q in modules:
        enable(q)
    if scenario == "resets":
        run_line(quenvar, line, position, lambda: [q.reset() for q in modules])
    elif scenario == "reenable":
        def action():
            quenvar.reset()
            enable(quenvar)
            quenvar.CInitialCallback(PY_START, Text("event"), 1).Callback(sample.__code__, 0)
        run_line(quenvar, line, position, action)
    elif scenario == "nested":
        def nest(level):
            def action():
                q = modules[level - 1]
                q.reset()
                enable(q)
                if level < len(modules):
                    run_line(modules[level], line, position, nest(level + 1), level + 1)
            return action
        run_line(quenvar, line, position, nest(1))
    sys.stdout.write(json.dumps(LOG.getvalue()))


main()
