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


# parent -> (a -> (a1,), b, c), all with Python wrappers; `hooks` names the node whose guard's
# property-change event runs Python code that deletes a node of the tree.
WALK = """
PROPERTY = b'ZORV_ENSURE_WRAPPER_INVALIDATION'
hooks = {hooks}

class Node(QtCore.QObject):
    def event(self, event):
        if event.type() == QtCore.QEvent.Type.DynamicPropertyChange:
            victim = hooks.pop(self.objectName(), None)
            if victim:
                sip.delete(nodes[victim])
                if sip.isdeleted(self):
                    return True
        return super().event(event)

app = QtWidgets.QApplication([])
nodes = {{}}
for name, parent in [('parent', None), ('a', 'parent'), ('a1', 'a'), ('b', 'parent'), ('c', 'parent')]:
    nodes[name] = Node(nodes.get(parent))
    nodes[name].setObjectName(name)
found = {call}
alive = [n for n, o in nodes.items() if not sip.isdeleted(o)]
print('alive', alive)
print('guarded', [n for n in alive
                  if PROPERTY in [bytes(p) for p in nodes[n].dynamicPropertyNames()]])
names = {{id(o): n for n, o in nodes.items()}}  # a listed wrapper may be dead by now
print('found', found and [names[id(o)] for o in found])
"""


@pytest.mark.parametrize("call, hooks, alive, guarded_, found", [
    ("Harlune.EnsureInvalidateOnDelete(nodes['parent'], True)", {"a": "b"},
     "parent a a1 c", "parent a a1 c", None),
    ("Harlune.EnsureInvalidateOnDelete(nodes['parent'], True)", {"a": "a"},
     "parent b c", "parent b c", None),
    ("Harlune.EnsureInvalidateOnDelete(nodes['parent'], True)", {"a1": "b"},
     "parent a a1 c", "parent a a1 c", None),
    ("Harlune.EnsureInvalidateOnDelete(nodes['parent'], True)", {"parent": "parent"}, "", "", None),
    ("Harlune.EnsureInvalidateOnDelete(nodes['parent'], True)", {"a": "parent"}, "", "", None),
    ("Harlune.GetWrappedDescendents(nodes['parent'])", {"a": "b"},
     "parent a a1 c", "a a1 c", "a a1 c"),
    ("Harlune.GetWrappedDescendents(nodes['parent'])", {"a": "a"}, "parent b c", "b c", "b c"),
    ("Harlune.GetWrappedDescendents(nodes['parent'])", {"b": "parent"}, "", "", "a a1"),
], ids=["later-sibling", "itself", "parents-sibling", "root-itself", "root-by-child",
        "wrapped-later-sibling", "wrapped-itself", "wrapped-root-by-child"])
def test_walk_skips_objects_deleted_by_python_code(call, hooks, alive, guarded_, found):
    # Freed memory is scribbled over, so that a use of a stale pointer cannot pass unseen.
    out = run_gui(WALK.format(hooks=hooks, call=call), env={"MALLOC_PERTURB_": "165"}, check=False)
    assert out.returncode == 0, out.stderr

    def names(text):
        return str(text.split()) if text else "[]"
    assert out.stdout.splitlines() == [
        f"alive {names(alive)}", f"guarded {names(guarded_)}",
        f"found {names(found) if found is not None else None}"]


# An instance of a Python subclass gives up its guard while it lives, then its wrapper goes.
# Other wrappers of the class take the freed wrapper's memory, so that a virtual operation
# dispatched through a stale pointer back to it reaches one of them.
DERIVED = """
app = QtWidgets.QApplication([])
got = []

class Sub({base}):
    def customEvent(self, event):
        got.append(self.objectName())
{event}
parent = QtCore.QObject()
o = Sub({args})
o.setObjectName('guarded')
o.destroyed.connect(lambda: got.append('destroyed'))
address = sip.unwrapinstance(o)
Harlune.EnsureInvalidateOnDelete(o, False)
o.setProperty('ZORV_ENSURE_WRAPPER_INVALIDATION', 1)
print(sip.isdeleted(o), flush=True)
del o
others = [Sub({args}) for _ in range(100)]
for i, other in enumerate(others):
    other.setObjectName(f'other {{i}}')
obj = sip.wrapinstance(address, QtCore.QObject)  # the object lives on, without a wrapper
QtCore.QCoreApplication.sendEvent(obj, QtCore.QEvent(QtCore.QEvent.Type.User))
print(obj.objectName(), got, flush=True)
sip.delete(obj)
print(got)
"""

SUPER_EVENT = """
    def event(self, event):
        return super().event(event)
"""


@pytest.mark.parametrize("base, args, event", [
    ("QtCore.QObject", "parent", ""),
    ("QtCore.QObject", "", ""),  # owned by its wrapper until it is marked deleted
    # The guard's release sends a property-change event, which must not reach Python either.
    ("QtCore.QObject", "parent", SUPER_EVENT),
    ("Harlune.ZGuiByTypeEventFilter", "None, parent", SUPER_EVENT),
], ids=["child", "python-owned", "event-calls-base", "harlune-class"])
def test_released_guard_detaches_an_instance_of_a_python_subclass(base, args, event):
    out = run_gui(DERIVED.format(base=base, args=args, event=event), check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "Calling InvalidatSipWrapper on Sub", "True", "guarded []", "['destroyed']"]
