"""ZGuiByTypeEventFilter: only chosen event types reach the upstream object's eventFilter."""

import gc

import pytest

from gui_support import Harlune, QtCore, QtWidgets, application, run_gui, sip

QEvent = QtCore.QEvent
USER = QEvent.Type.User.value


class Upstream(QtCore.QObject):
    def __init__(self, answer=False):
        super().__init__()
        self.answer = answer
        self.seen = []

    def eventFilter(self, watched, event):
        self.seen.append((watched, event.type().value))
        return self.answer


class Watched(QtCore.QObject):
    def __init__(self):
        super().__init__()
        self.received = []

    def event(self, event):
        if event.type().value >= USER:
            self.received.append(event.type().value)
        return super().event(event)


@pytest.fixture
def setup():
    application()
    upstream, watched = Upstream(), Watched()
    filt = Harlune.ZGuiByTypeEventFilter(upstream, upstream)
    watched.installEventFilter(filt)
    yield upstream, watched, filt
    watched.removeEventFilter(filt)


def send(obj, *types):
    for t in types:
        QtCore.QCoreApplication.sendEvent(obj, QEvent(QEvent.Type(t)))


def test_new_filter_passes_everything(setup):
    upstream, watched, _ = setup
    send(watched, USER + 1, USER + 2)
    assert upstream.seen == [] and watched.received == [USER + 1, USER + 2]


@pytest.mark.parametrize("types, sent, reached", [
    ([USER + 1], [USER + 1, USER + 2], [USER + 1]),
    ([USER + 1, USER + 1, USER + 2], [USER + 1, USER + 2, USER + 3], [USER + 1, USER + 2]),
    ((t for t in (USER + 3,)), [USER + 3], [USER + 3]),
], ids=["one", "duplicates-collapse", "any-iterable"])
def test_only_listed_types_reach_upstream(setup, types, sent, reached):
    upstream, watched, filt = setup
    filt.SetValidEventTypes(types)
    send(watched, *sent)
    assert [t for _, t in upstream.seen] == reached
    assert all(w is watched for w, _ in upstream.seen)
    assert watched.received == sent  # the upstream answered false: every event went on


def test_empty_list_and_replacement(setup):
    upstream, watched, filt = setup
    filt.SetValidEventTypes([USER + 1, USER + 2])
    filt.SetValidEventTypes([USER + 2])  # replaces, does not add
    send(watched, USER + 1, USER + 2)
    filt.SetValidEventTypes([])
    send(watched, USER + 1, USER + 2)
    assert [t for _, t in upstream.seen] == [USER + 2]


def test_true_answer_stops_the_event(setup):
    upstream, watched, filt = setup
    upstream.answer = True
    filt.SetValidEventTypes([USER + 1])
    send(watched, USER + 1, USER + 2)
    assert watched.received == [USER + 2]


def test_mouse_press_stopped_release_passes():
    application()

    class Widget(QtWidgets.QWidget):
        def __init__(self):
            super().__init__()
            self.presses = self.releases = 0

        def mousePressEvent(self, event):
            self.presses += 1

        def mouseReleaseEvent(self, event):
            self.releases += 1

    upstream, widget = Upstream(answer=True), Widget()
    filt = Harlune.ZGuiByTypeEventFilter(upstream, upstream)
    filt.SetValidEventTypes([QEvent.Type.MouseButtonPress.value])
    widget.installEventFilter(filt)
    pos = QtCore.QPointF(1, 1)
    button = QtCore.Qt.MouseButton.LeftButton
    for kind in (QEvent.Type.MouseButtonPress, QEvent.Type.MouseButtonRelease):
        event = QtGui_mouse(kind, pos, button)
        QtCore.QCoreApplication.sendEvent(widget, event)
    assert [t for _, t in upstream.seen] == [2] and upstream.seen[0][0] is widget
    assert (widget.presses, widget.releases) == (0, 1)
    widget.removeEventFilter(filt)


def QtGui_mouse(kind, pos, button):
    from PyQt6 import QtGui
    return QtGui.QMouseEvent(kind, pos, pos, button, button, QtCore.Qt.KeyboardModifier.NoModifier)


def test_listed_type_without_upstream_passes():
    application()
    watched = Watched()
    filt = Harlune.ZGuiByTypeEventFilter(None)
    filt.SetValidEventTypes([USER + 1])
    watched.installEventFilter(filt)
    send(watched, USER + 1)
    assert watched.received == [USER + 1]


def test_unconvertible_types_leave_the_set_unchanged(setup):
    upstream, watched, filt = setup
    filt.SetValidEventTypes([USER + 1])
    # PyQt6's list conversion names the bad element itself.
    with pytest.raises(TypeError, match="index 1 has type 'str' but 'int' is expected"):
        filt.SetValidEventTypes([USER + 2, "x"])
    send(watched, USER + 1, USER + 2)
    assert [t for _, t in upstream.seen] == [USER + 1]


def test_python_event_filter_replaces_the_type_filter(setup):
    application()

    class Own(Harlune.ZGuiByTypeEventFilter):
        def eventFilter(self, watched, event):
            return event.type().value == USER + 5

    upstream, watched = Upstream(), Watched()
    own = Own(upstream, upstream)
    watched.installEventFilter(own)
    send(watched, USER + 5, USER + 6)
    assert upstream.seen == [] and watched.received == [USER + 6]
    watched.removeEventFilter(own)


def test_python_subclass_may_add_a_signal():
    application()

    class Signalling(Harlune.ZGuiByTypeEventFilter):
        fired = QtCore.pyqtSignal(int)

    got = []
    filt = Signalling(None)
    filt.fired.connect(got.append)
    filt.fired.emit(7)
    assert got == [7]
    assert filt.metaObject().className() == "Signalling"
    assert filt.metaObject().indexOfSignal("fired(int)") >= 0


def test_python_made_filter_is_owned_by_python():
    application()
    alive = QtCore.QObject()
    filt = Harlune.ZGuiByTypeEventFilter(None, alive)
    assert sip.ispyowned(filt) and filt.parent() is alive
    destroyed = []
    filt.destroyed.connect(lambda: destroyed.append(1))
    del filt
    gc.collect()
    assert destroyed == [1] and alive.children() == []


def test_create_instance_lives_with_its_parent():
    application()
    parent, upstream = QtCore.QObject(), Upstream()
    filt = Harlune.ZGuiByTypeEventFilter.CreateInstance(upstream, parent)
    assert type(filt) is Harlune.ZGuiByTypeEventFilter and not sip.ispyowned(filt)
    destroyed = []
    filt.destroyed.connect(lambda: destroyed.append(1))
    filt.SetValidEventTypes([USER + 1])
    del filt
    gc.collect()
    assert destroyed == []
    (child,) = parent.children()
    watched = Watched()
    watched.installEventFilter(child)
    send(watched, USER + 1)
    assert [t for _, t in upstream.seen] == [USER + 1]
    sip.delete(parent)
    assert destroyed == [1]


@pytest.mark.parametrize("make, kill", [
    ("Harlune.ZGuiByTypeEventFilter(upstream, alive)", "sip.delete(upstream)"),
    ("Harlune.ZGuiByTypeEventFilter(upstream, alive)", "probe.delete_object(sip.unwrapinstance(upstream))"),
    ("Harlune.ZGuiByTypeEventFilter.CreateInstance(upstream, alive)", "sip.delete(upstream)"),
], ids=["python-deletes", "qt-deletes", "create-instance"])
def test_dead_upstream_passes_the_event_on(make, kill):
    # Freed memory is scribbled over, so that a call through a stale pointer cannot pass unseen.
    out = run_gui(f"""
        app = QtWidgets.QApplication([])
        seen, received = [], []
        class Upstream(QtCore.QObject):
            def eventFilter(self, watched, event):
                seen.append(event.type().value)
                return True
        class Watched(QtCore.QObject):
            def event(self, event):
                received.append(event.type().value)
                return super().event(event)
        upstream, alive, watched = Upstream(), QtCore.QObject(), Watched()
        filt = {make}
        filt.SetValidEventTypes([{USER + 1}])
        watched.installEventFilter(filt)
        QtCore.QCoreApplication.sendEvent(watched, QtCore.QEvent(QtCore.QEvent.Type({USER + 1})))
        {kill}
        QtCore.QCoreApplication.sendEvent(watched, QtCore.QEvent(QtCore.QEvent.Type({USER + 1})))
        print(seen, received)
    """, env={"MALLOC_PERTURB_": "165"}, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"[{USER + 1}] [{USER + 1}]"]  # stopped once, then passed
