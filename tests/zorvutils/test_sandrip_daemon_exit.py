"""Daemon threads inside sandrip's calls into Python when the interpreter ends them."""

import pytest

from conftest import assert_daemon_threads_exit

CASES = {
    "chain-link-sleeps": """
        import time
        from zorvutils import sandrip
        park = lambda f=sandrip.ChainSingleArgCallables(time.sleep, str): f(0.05)
    """,
    "any-of-test-sleeps": """
        import time
        from zorvutils import sandrip
        test = sandrip.AnyTestCallableFromCallables(lambda x: time.sleep(x), bool)
        park = lambda: test(0.05)
    """,
    "decoder-sleeps": """
        import time, types
        from zorvutils import sandrip
        def utf_8_decode(s, errors, final):
            time.sleep(0.05)
            return s.decode(), len(s)
        sandrip.codecs = types.SimpleNamespace(utf_8_decode=utf_8_decode)
        park = lambda: sandrip.AsUnicodeReplace(b"abc")
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(setup)
