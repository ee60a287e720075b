"""Reports, at the end of the run, every interpreter of the binding suite that this machine
lacks, so that a skipped interpreter is never silent."""

import pytest

from xpy_support import MISSING_INTERPRETERS


def pytest_terminal_summary(terminalreporter):
    for key in MISSING_INTERPRETERS:
        terminalreporter.write_line("binding suite: interpreter %s not found, skipped" % key)


@pytest.fixture
def pathnames():
    """Fresh pathname data in quenvar.so, logging every domain of the layer."""
    from xpy_support import QUENVAR, PathnameData, pathname_library
    data = PathnameData(pathname_library(QUENVAR))
    yield data
    data.close()


@pytest.fixture
def shim_pathnames():
    """The same, in the test shim, which also reaches the module functions' native halves."""
    from xpy_support import FILEOPS_SHIM, PathnameData, pathname_library
    data = PathnameData(pathname_library(FILEOPS_SHIM))
    yield data
    data.close()
