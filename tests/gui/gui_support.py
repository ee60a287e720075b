"""Shared by the Harlune tests: the Qt environment, one application object for the in-process
tests, an event-loop spinner, and subprocess scenarios for what is global to a process."""

import atexit
import os
import shutil
import tempfile
import textwrap

# Before Qt is loaded: no display, and a private runtime folder.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
if not os.environ.get("XDG_RUNTIME_DIR") or not os.path.isdir(os.environ["XDG_RUNTIME_DIR"]):
    _runtime = tempfile.mkdtemp(prefix="harlune-xdg-")
    os.environ["XDG_RUNTIME_DIR"] = _runtime
    atexit.register(shutil.rmtree, _runtime, True)

from PyQt6 import QtCore, QtWidgets, sip  # noqa: E402

import Harlune  # noqa: E402
from conftest import run_python  # noqa: E402


def application():
    """The in-process tests' one application object (a plain QApplication: ZGuiApplication's
    own tests run in subprocesses, since a process holds one application at a time)."""
    app = QtWidgets.QApplication.instance()
    if app is None:
        app = QtWidgets.QApplication(["harlune-tests"])
        application.app = app  # kept for the whole run
    return app


def spin(until=lambda: False, limit=200):
    """Processes events one round at a time until `until()` is true or `limit` rounds ran;
    returns the number of rounds."""
    app = application()
    for rounds in range(1, limit + 1):
        app.processEvents(QtCore.QEventLoop.ProcessEventsFlag.AllEvents)
        if until():
            return rounds
    return limit


PRELUDE = """
import os, sys
from PyQt6 import QtCore, QtGui, QtWidgets, sip
import Harlune
import _harlune_probe as probe
"""


def run_gui(code, **kw):
    """Runs a scenario in a fresh interpreter (with this suite's Qt environment)."""
    kw.setdefault("timeout", 60)
    return run_python(PRELUDE + textwrap.dedent(code), **kw)
