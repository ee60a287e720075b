"""Daemon threads inside destroyable's calls into Python when the interpreter ends them."""

import pytest

from conftest import assert_daemon_threads_exit

CASES = {
    "handler-sleeps-in-emit": """
        import time
        import zorvbase.destroyable as D
        class Obj(D.CDestroyable):
            pass
        obj = Obj(("tick",))
        obj.connect("tick", lambda: time.sleep(0.05))
        park = lambda: obj.emit("tick")
    """,
    "class-handler-sleeps-in-emit": """
        import time
        import zorvbase.destroyable as D
        class Obj(D.CDestroyable):
            pass
        obj = Obj(("tick",))
        Obj.class_connect("tick", lambda *args: time.sleep(0.05))
        park = lambda: obj.emit("tick")
    """,
    "destroy-hook-sleeps": """
        import time
        import zorvbase.destroyable as D
        class Obj(D.CDestroyable):
            def _destroy_impl(self):
                time.sleep(0.05)
        def park():
            obj = Obj(("destroy",))
            obj.connect("destroy", lambda *args: time.sleep(0.05))
            obj.destroy()
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(setup)
