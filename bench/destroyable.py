"""zorvbase.destroyable against a plain-Python signal implementation doing the same job:
handler records, per-instance and class-wide handler lists, an emission stack, stop by name,
handlers' exceptions logged, disconnection by record.

Run: build/python3.12 bench/destroyable.py

The GUI main-loop module is kept out (as in a process without the GUI), so neither side asks
which thread it runs on.
"""

import logging
import sys

sys.modules["fanwick.belmaro"] = sys.modules["fanwick.sorvanet"] = None

from _bench import Case, main
from zorvbase import destroyable

_stack = []
_class_handlers = {}
_signals_for_cls = {}


class PyRecord:
    __slots__ = ("signal_name", "proc", "extra", "cls", "while_alive")

    def __init__(self, signal_name, proc, extra, cls):
        self.signal_name, self.proc, self.extra, self.cls = signal_name, proc, extra, cls
        self.while_alive = None


class PyItem:
    __slots__ = ("obj", "signal_name", "handlers", "stopped")

    def __init__(self, obj, signal_name, handlers):
        self.obj, self.signal_name, self.handlers, self.stopped = obj, signal_name, handlers, False


class PyDestroyable:
    __slots__ = ("_catchers", "_destroyed", "__dict__", "__weakref__")

    def __init__(self, signals=()):
        if type(self) not in _signals_for_cls:
            _signals_for_cls[type(self)] = set(list(signals) + ["destroy"])
        self._catchers = {}
        self._destroyed = False

    @classmethod
    def signals(cls):
        return _signals_for_cls.get(cls, frozenset())

    def connect(self, signal_name, proc, *extra):
        if signal_name not in self.signals():
            raise TypeError("Bad signal %s passed to connect" % signal_name)
        record = PyRecord(signal_name, proc, extra, None)
        lst = self._catchers.get(signal_name)
        if lst is None:
            lst = self._catchers[signal_name] = []
        lst.append(record)
        return record

    def destroyed(self):
        return self._destroyed

    def num_catchers(self, signal_name):
        if self.destroyed():
            return 0
        return len(self._catchers.get(signal_name, ()))

    def destroy(self):
        if self.destroyed():
            return
        self._destroyed = True
        self.emit("destroy", self)
        for cls in type.mro(self.__class__):
            impl = cls.__dict__.get("_destroy_impl")
            if impl is not None:
                try:
                    impl(self)
                except BaseException:
                    logging.exception("Exception raised while calling: " + repr(impl))
        for lst in list(self._catchers.values()):
            for r in lst:
                r.while_alive = None
        self._catchers = None
        self.__dict__.clear()
        self._destroyed = True

    def disconnect(self, record):
        if self.destroyed():
            record.proc, record.extra, record.cls = None, (), None
            return
        for d in (self._catchers, _class_handlers):
            lst = d.get(record.signal_name)
            if lst is not None:
                for i, r in enumerate(lst):
                    if r is record:
                        del lst[i]
                        if not lst:
                            del d[record.signal_name]
                        record.proc, record.extra, record.cls = None, (), None
                        return
        record.proc, record.extra, record.cls = None, (), None

    def emit(self, signal_name, *args):
        if self._catchers is None:
            return None
        handlers = list(self._catchers.get(signal_name, ()))
        for r in _class_handlers.get(signal_name, ()):
            if isinstance(self, r.cls):
                handlers.append(r)
        if not handlers:
            return False
        item = PyItem(self, signal_name, handlers)
        _stack.append(item)
        try:
            i = 0
            while i < len(handlers):
                r = handlers[i]
                i += 1
                if r.proc is None:
                    continue
                call_args = args + r.extra if len(r.extra) > 0 else args
                try:
                    r.proc(*call_args)
                except BaseException:
                    logging.exception("Error during emit(): %r" % repr(r.proc))
                if item.stopped:
                    return True
            return False
        finally:
            del _stack[-1]

    def emit_stop_by_name(self, name):
        for item in reversed(_stack):
            if item.obj == self and item.signal_name == name:
                item.stopped = True
                return


def handler(*args):
    return None


class Sink:
    def on(self, *args):
        return None


def cases():
    native_cls = type("NativeObj", (destroyable.CDestroyable,), {})
    python_cls = type("PythonObj", (PyDestroyable,), {})
    sink = Sink()

    def pair(*signals):
        return native_cls(signals), python_cls(signals)

    n0, p0 = pair("a")
    n1, p1 = pair("a")
    n1.connect("a", handler), p1.connect("a", handler)
    n3, p3 = pair("a")
    for o in (n3, p3):
        o.connect("a", handler)
        o.connect("a", sink.on)
        o.connect("a", handler, 1, 2)
    nstop, pstop = pair("a")
    for o in (nstop, pstop):
        o.connect("a", lambda *a, o=o: o.emit_stop_by_name("a"))
        o.connect("a", handler)
    ncd, pcd = pair("a")

    def make_and_destroy(cls):
        o = cls(("a",))
        o.connect("destroy", handler)
        o.destroy()
        return o.emit("a")

    def connect_disconnect(o):
        o.disconnect(o.connect("a", handler, 1))
        return o.num_catchers("a")

    return [
        Case("emit: no handlers", n0.emit, p0.emit, ("a", 1)),
        Case("emit: 1 handler, no args", n1.emit, p1.emit, ("a",)),
        Case("emit: 1 handler, 2 args", n1.emit, p1.emit, ("a", 1, 2)),
        Case("emit: 3 handlers (function, bound method, extras)", n3.emit, p3.emit, ("a", 7)),
        Case("emit: stopped by the first handler", nstop.emit, pstop.emit, ("a",)),
        Case("connect + disconnect", lambda: connect_disconnect(ncd),
             lambda: connect_disconnect(pcd)),
        Case("construct, connect, destroy", lambda: make_and_destroy(native_cls),
             lambda: make_and_destroy(python_cls)),
    ]


if __name__ == "__main__":
    main(cases(), title="zorvbase.destroyable")
