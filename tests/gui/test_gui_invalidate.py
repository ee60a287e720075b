"""EnsureInvalidateOnDelete and GetWrappedDescendents: guards that mark wrappers deleted."""

import pytest

import _harlune_probe as probe
from gui_support import Harlune, QtCore, application, run_gui, sip

PROPERTY = "ZORV_ENSURE_WRAPPER_INVALIDATION"


@pytest.fixture
def tree():
    """parent -> (a -> (a1, a2), b): parent made from Python, the rest natively, so that they
    have no Python wrapper until one is looked up."""
    application()
    parent = QtCore.QObject()
    probe.make_tree(sip.unwrapinstance(parent))
    yield parent
    if not sip.isdeleted(parent):
        sip.delete(parent)


def find(parent, name):
    return parent.findChild(QtCore.QObject, name)


def guarded(obj):
    return PROPERTY.encode() in [bytes(n) for n in obj.dynamicPropertyNames()]


def line(wrapper):
    return f"Calling InvalidatSipWrapper on {type(wrapper).__name__}\n"


def test_releasing_the_guard_marks_the_wrapper_deleted(tree, capsys):
    a2 = find(tree, "a2")
    Harlune.EnsureInvalidateOnDelete(a2, False)
    Harlune.EnsureInvalidateOnDelete(a2, False)  # one guard only
    assert guarded(a2)
    a2.setProperty(PROPERTY, 1)
    assert capsys.readouterr().out == line(a2)  # once
    assert sip.isdeleted(a2)
    with pytest.raises(RuntimeError, match="has been deleted"):
        a2.objectName()
    # The object itself lives on; its property now holds a value, so no new guard is made.
    again = find(tree, "a2")
    assert again.objectName() == "a2" and not sip.isdeleted(again)
    Harlune.EnsureInvalidateOnDelete(again, False)
    again.setProperty(PROPERTY, None)
    assert capsys.readouterr().out == "" and not sip.isdeleted(again)


def test_removing_the_property_releases_the_guard(tree, capsys):
    b = find(tree, "b")
    Harlune.EnsureInvalidateOnDelete(b, False)
    b.setProperty(PROPERTY, None)  # an invalid variant removes the property
    assert capsys.readouterr().out == line(b) and sip.isdeleted(b)


def test_guarding_descendants(tree):
    Harlune.EnsureInvalidateOnDelete(tree, True)
    assert all(guarded(o) for o in [tree] + [find(tree, n) for n in ("a", "a1", "a2", "b")])


def test_guarding_without_descendants(tree):
    Harlune.EnsureInvalidateOnDelete(tree, False)
    assert guarded(tree)
    assert not any(guarded(find(tree, n)) for n in ("a", "a1", "a2", "b"))


def test_wrapped_descendants(tree):
    a2, b = find(tree, "a2"), find(tree, "b")
    found = Harlune.GetWrappedDescendents(tree)
    assert len(found) == 2 and found[0] is a2 and found[1] is b  # pre-order, existing only
    assert not guarded(tree)
    assert all(guarded(find(tree, n)) for n in ("a", "a1", "a2", "b"))
    # A second walk finds the same wrappers and guards nothing twice.
    assert Harlune.GetWrappedDescendents(tree) == [a2, b]


def test_wrapper_is_dead_after_qt_deletes_the_object(tree, capsys):
    a, a2 = find(tree, "a"), find(tree, "a2")
    Harlune.EnsureInvalidateOnDelete(tree, True)
    probe.delete_object(sip.unwrapinstance(a))  # behind the binding layer's back
    for wrapper in (a, a2):
        assert sip.isdeleted(wrapper)
        with pytest.raises(RuntimeError):
            wrapper.objectName()
    # PyQt6 may already have marked them itself before Qt destroys the guards.
    assert capsys.readouterr().out in ("", line(a) + line(a2))


def test_objects_without_wrappers_die_quietly(tree, capsys):
    Harlune.EnsureInvalidateOnDelete(tree, True)
    sip.delete(tree)
    assert capsys.readouterr().out == ""


def test_none_is_accepted():
    assert Harlune.EnsureInvalidateOnDelete(None, True) is None
    assert Harlune.GetWrappedDescendents(None) == []


def test_failed_lookup_of_setdeleted_is_printed_and_retried():
    out = run_gui("""
        app = QtWidgets.QApplication([])
        saved = sip.setdeleted
        del sip.setdeleted
        parent = QtCore.QObject()
        probe.make_tree(sip.unwrapinstance(parent))
        first, second = parent.findChild(QtCore.QObject, 'a'), parent.findChild(QtCore.QObject, 'b')
        Harlune.EnsureInvalidateOnDelete(first, False)
        Harlune.EnsureInvalidateOnDelete(second, False)
        first.setProperty('ZORV_ENSURE_WRAPPER_INVALIDATION', 1)
        print('first deleted:', sip.isdeleted(first), flush=True)
        sip.setdeleted = saved
        second.setProperty('ZORV_ENSURE_WRAPPER_INVALIDATION', 1)
        print('second deleted:', sip.isdeleted(second), flush=True)
    """)
    assert out.stdout.splitlines() == [
        "Calling InvalidatSipWrapper on QObject", "first deleted: False",
        "Calling InvalidatSipWrapper on QObject", "second deleted: True"]
    assert "AttributeError" in out.stderr and "setdeleted" in out.stderr


def test_walks_leave_reference_counts_alone(tree):
    import sys
    a2, b = find(tree, "a2"), find(tree, "b")
    before = sys.getrefcount(a2), sys.getrefcount(b)
    for _ in range(10):
        Harlune.GetWrappedDescendents(tree)
        Harlune.EnsureInvalidateOnDelete(tree, True)
    assert (sys.getrefcount(a2), sys.getrefcount(b)) == before
