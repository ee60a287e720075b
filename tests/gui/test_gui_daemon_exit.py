"""Daemon threads inside Harlune's calls into Python when the interpreter ends them."""

import textwrap

import pytest

import gui_support  # noqa: F401  (the Qt environment for the subprocesses)
from conftest import assert_daemon_threads_exit

# At exit the binding layer walks and deletes the Qt objects that Python owns while daemon
# threads still run, and that walk does not survive wrappers made or deleted meanwhile: the
# scenarios make every wrapper before the main thread returns and hand the Qt objects to C++.
KEPT = """
    from PyQt6 import sip
    def kept(obj):
        sip.transferto(obj, None)
        return obj
"""

CASES = {
    # The filter passes a chosen event to its upstream object's Python eventFilter.
    "filter-upstream-sleeps": """
        import time
        from PyQt6 import QtCore
        import Harlune
        class Upstream(QtCore.QObject):
            def eventFilter(self, watched, event):
                time.sleep(0.05)
                return False
        up = kept(Upstream())
        event_filter = kept(Harlune.ZGuiByTypeEventFilter(up))
        event_filter.SetValidEventTypes([QtCore.QEvent.Type.User.value])
        watched = kept(QtCore.QObject())
        event = QtCore.QEvent(QtCore.QEvent.Type.User)
        park = lambda: event_filter.eventFilter(watched, event)
    """,
    # Setting the guard property sends DynamicPropertyChange to the object's Python event().
    "guard-property-event-sleeps": """
        import threading, time
        from PyQt6 import QtCore
        import Harlune
        class Slow(QtCore.QObject):
            def event(self, event):
                time.sleep(0.05)
                return False
        fresh = threading.local()
        def park():
            # Each thread guards fresh objects of its own, made at its first call.
            if not hasattr(fresh, "objects"):
                fresh.objects = [kept(Slow()) for _ in range(100)]
            if not fresh.objects:
                time.sleep(60)
            Harlune.EnsureInvalidateOnDelete(fresh.objects.pop(), False)
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(textwrap.dedent(KEPT) + textwrap.dedent(setup))
