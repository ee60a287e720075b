"""Stand-in of the IDE's fanwick.sorvanet: the GUI main thread is the interpreter's main thread,
and callables handed to RunLaterOnMainThread wait in `pending` until run_pending() runs them."""

import threading

pending = []


def OnMainThread():
    return threading.current_thread() is threading.main_thread()


def RunLaterOnMainThread(callable_):
    pending.append(callable_)


def run_pending():
    while pending:
        pending.pop(0)()
