"""Stand-in of the IDE's zorvbase.pellacor: LogException() reports the exception being handled.

Tests read `logged` (one (type, value) pair per call) and may set `fail` to make the next call
raise it.
"""

import sys

logged = []
fail = None


def LogException():
    exc = sys.exception()
    if fail is not None:
        raise fail
    logged.append((type(exc), exc))
