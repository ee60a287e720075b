"""A small debugger side over quenvar, doing what the IDE's debugger does with it (stdlib only).

It takes the debugger's sys.monitoring tool id, makes one CInitialCallback per event kind with
a second callback that records what reaches it, marks its own file internal, sets breakpoints
as per-code-object records are made, and suspends, resumes and steps threads through their
per-thread records.
"""

import sys
import threading

import quenvar

M = sys.monitoring
E = M.events
EVENTS = {"LINE": E.LINE, "PY_START": E.PY_START, "PY_RESUME": E.PY_RESUME, "PY_RETURN": E.PY_RETURN,
          "PY_YIELD": E.PY_YIELD}


class Debugger:
    def __init__(self, breakpoints=None, internal=(), can_disable=1):
        self.tool = M.DEBUGGER_ID
        self.events = []  # (event name, filename, line or offset, thread ident)
        self.breakpoints = {quenvar.get_canonical_pathname(path): set(lines)
                            for path, lines in (breakpoints or {}).items()}
        own = [__file__] + list(internal)
        quenvar.SetInternalPathnameDict({quenvar.get_canonical_pathname(path): True for path in own})
        quenvar.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(self._code_object_made)
        self.callbacks = {event: quenvar.CInitialCallback(event, self._second_callback(name), can_disable)
                          for name, event in EVENTS.items()}
        self.suspended = set()

    def start(self):
        M.use_tool_id(self.tool, "zorv-test-debugger")
        mask = 0
        for event, callback in self.callbacks.items():
            M.register_callback(self.tool, event, callback.Callback)
            mask |= event
        M.set_events(self.tool, mask)

    def stop(self):
        M.set_events(self.tool, 0)
        for event in self.callbacks:
            M.register_callback(self.tool, event, None)
        M.free_tool_id(self.tool)

    def _code_object_made(self, record):
        record.fEnabledBpLinenos = set(self.breakpoints.get(record.fCanonicalPathname, ()))

    def _second_callback(self, name):
        events = self.events

        def second(code, arg, *rest):
            events.append((name, code.co_filename, arg, threading.get_ident()))

        return second

    def _set_all(self, field, value):
        for callback in self.callbacks.values():
            setattr(callback, field, value)

    def suspend(self, thread):
        record = quenvar.CPerThread.GetPerThread(thread_id=thread.ident)
        record.fSuspendLock.acquire()
        record.fCheckSuspendLock = 1
        self.suspended.add(thread.ident)
        self._set_all("fAnySuspendThread", 1)

    def resume(self, thread):
        record = quenvar.CPerThread.GetPerThread(thread_id=thread.ident)
        record.fCheckSuspendLock = 0
        self.suspended.discard(thread.ident)
        if not self.suspended:
            self._set_all("fAnySuspendThread", 0)
        record.fSuspendLock.release()

    def step(self, thread):
        record = quenvar.CPerThread.GetPerThread(thread_id=thread.ident)
        record.fSteppingEventsNeeded = True
        self._set_all("fSteppingEventsNeededEveryThread", 1)

    def busy_work(self, n):
        """Code of the debugger itself that the monitored program runs."""
        total = 0
        for i in range(n):
            total += i
        return total
