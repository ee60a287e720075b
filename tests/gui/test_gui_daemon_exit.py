"""Daemon threads inside Harlune's calls into Python when the interpreter ends them."""

import textwrap

import pytest

import gui_support  # noqa: F401  (the Qt environment for the subprocesses)
from conftest import assert_daemon_threads_exit

# The binding layer deletes the Python-owned Qt objects at exit, before finalisation ends the
# daemon threads: a thread that touches one then sleeps on, in Python code.
DELETED_AT_EXIT = """
    import contextlib, time
    @contextlib.contextmanager
    def deleted_at_exit():
        try:
            yield
        except RuntimeError:
            time.sleep(60)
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
        up = Upstream()
        event_filter = Harlune.ZGuiByTypeEventFilter(up)
        event_filter.SetValidEventTypes([QtCore.QEvent.Type.User.value])
        watched = QtCore.QObject()
        def park():
            with deleted_at_exit():
                event_filter.eventFilter(watched, QtCore.QEvent(QtCore.QEvent.Type.User))
    """,
    # Setting the guard property sends DynamicPropertyChange to the object's Python event().
    "guard-property-event-sleeps": """
        import time
        from PyQt6 import QtCore
        import Harlune
        class Slow(QtCore.QObject):
            def event(self, event):
                time.sleep(0.05)
                return False
        def park():
            with deleted_at_exit():
                Harlune.EnsureInvalidateOnDelete(Slow(), False)
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(textwrap.dedent(DELETED_AT_EXIT) + textwrap.dedent(setup))
