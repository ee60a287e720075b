"""A daemon thread inside the start-up frame's Python-level import when the interpreter ends it."""

from conftest import assert_daemon_threads_exit


def test_daemon_thread_inside_module_import():
    # One thread imports sandrip, whose start-up imports codecs anew through a finder that
    # sleeps; the other threads wait for the module lock in Python code.
    assert_daemon_threads_exit("""
        import sys, time
        del sys.modules["codecs"]
        class SlowFinder:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "codecs":
                    time.sleep(10)
                return None
        sys.meta_path.insert(0, SlowFinder)
        def park():
            import zorvutils.sandrip
    """)
