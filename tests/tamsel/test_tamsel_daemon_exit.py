"""Daemon threads inside the tamsel modules' calls into Python when the interpreter ends them."""

import textwrap

import pytest

from conftest import assert_daemon_threads_exit

# Each defines `Slow`, whose special methods sleep, and park(), a call that reaches them from
# native code.
SLOW = """
    import time
    class Slow:
        def __index__(self):
            time.sleep(0.05)
            return 1
        def __hash__(self):
            time.sleep(0.05)
            return 1
        def __eq__(self, other):
            time.sleep(0.05)
            return False
        def __iter__(self):
            time.sleep(0.05)
            return iter(())
        def __bool__(self):
            time.sleep(0.05)
            return True
        def __str__(self):
            time.sleep(0.05)
            return "s"
"""

CASES = {
    "lexaro-index": "import tamsel.lexaro as L\npark = lambda: L.OrdAt(b'abc', Slow())",
    "lexaro-iteration": "import tamsel.lexaro as L\npark = lambda: L.IsSequenceOfStrings(Slow())",
    "tolbray-str": """
        import tamsel.tolbray as T
        buffer = T.CWritableTolbray()
        def park():
            buffer.WriteObject(Slow())
            buffer.Reset()
    """,
    "tolbray-index": "import tamsel.tolbray as T\npark = lambda: T.AdjustPosArg(Slow(), 3)",
    "mirrowen-hash": """
        import tamsel.mirrowen as M
        d = M.CMirrowen(10)
        park = lambda: d.__setitem__(Slow(), 2)
    """,
    "mirrowen-eq": """
        import tamsel.mirrowen as M
        d = M.CMirrowen(10)
        d[Slow()] = 1
        park = lambda: Slow() in d
    """,
    "mirrowen-bool": """
        import tamsel.mirrowen as M
        d = M.CMirrowen(10)
        park = lambda: d.Set(1, 2, Slow())
    """,
    "ostrima-index": "import tamsel.ostrima as O\npark = lambda: O.UpdateNestingLevel(Slow(), '(')",
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(textwrap.dedent(SLOW) + textwrap.dedent(setup))
