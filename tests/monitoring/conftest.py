"""Reports, at the end of the run, every interpreter of the binding suite that this machine
lacks, so that a skipped interpreter is never silent."""

from xpy_support import MISSING_INTERPRETERS


def pytest_terminal_summary(terminalreporter):
    for key in MISSING_INTERPRETERS:
        terminalreporter.write_line("binding suite: interpreter %s not found, skipped" % key)
