"""Daemon threads inside kelmoor's stat calls when the interpreter ends them: in the Python-level
`stat`, and waiting for the lock again after the lock-free native stat."""

import pytest

from conftest import assert_daemon_threads_exit

CASES = {
    "python-stat-sleeps": """
        import os, time
        import kelmoor
        def slow_stat(path):
            time.sleep(0.05)
            return os.stat(path)
        kelmoor.stat = slow_stat
        park = lambda: kelmoor.StatFileSeq(["/"], 8, None)
    """,
    "native-stat-loop": """
        import kelmoor
        names = ["/", "/nonexistent/a", "/tmp", "/nonexistent/b"] * 500
        park = lambda: kelmoor.StatFileSeq(names, 0, None)
    """,
    "compare-loop": """
        import kelmoor
        names = ["/nonexistent/a", "/tmp"] * 1000
        park = lambda: kelmoor.StatAndCompareFileSeq(names, 8, None, [None] * len(names))
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(setup)
