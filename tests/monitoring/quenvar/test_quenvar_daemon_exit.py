"""Daemon threads inside quenvar's calls into Python when the interpreter ends them."""

import pytest

from quenvar_support import assert_daemon_threads_exit

MONITORED = """
    import sys, time, _thread
    import quenvar
    M = sys.monitoring
    def work():
        return 1
    def second(code, *args):
        if code is work.__code__:
            time.sleep(0.05)
    callback = quenvar.CInitialCallback(M.events.PY_START, second, 1)
    M.use_tool_id(M.DEBUGGER_ID, "daemon-exit")
    M.register_callback(M.DEBUGGER_ID, M.events.PY_START, callback.Callback)
    M.set_events(M.DEBUGGER_ID, M.events.PY_START)
"""

CASES = {
    "second-callback-sleeps": MONITORED + "    park = work\n",
    # A pending suspension: the thread waits on its suspend lock, which nobody releases.
    "waits-on-suspend-lock": MONITORED + """
    held = _thread.allocate_lock()
    held.acquire()
    callback.fAnySuspendThread = 1
    def park():
        record = quenvar.CPerThread.GetPerThread()
        record.fSuspendLock = held
        record.fCheckSuspendLock = 1
        work()
    """,
    "log-file-write-sleeps": """
        import time
        import quenvar
        class SlowFile:
            def write(self, text):
                time.sleep(0.05)
            def flush(self):
                pass
        quenvar.set_dprintf_file(SlowFile(), -1, 0)
        quenvar.set_dprintf_mask(quenvar.kLogOther)
        park = lambda: quenvar.dprintf(quenvar.kLogOther, "text\\n")
    """,
    "log-text-callable-sleeps": """
        import os, time
        import quenvar
        quenvar.set_dprintf_file(None, os.open(os.devnull, os.O_WRONLY), 0)
        quenvar.set_dprintf_mask(quenvar.kLogOther)
        park = lambda: quenvar.dprintf(quenvar.kLogOther, lambda: time.sleep(0.05) or "")
    """,
    "checksum-callback-sleeps": """
        import itertools, time
        import quenvar
        quenvar.set_checksum_callback(lambda path: time.sleep(0.05) or "sum")
        names = itertools.count()
        park = lambda: quenvar.register_canonical_pathname(f"/tmp/daemon-exit-{next(names)}.py")
    """,
}


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_daemon_threads_end_quietly(setup):
    assert_daemon_threads_exit(setup)
