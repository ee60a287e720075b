"""Fixtures of the quenvar module suite.

This folder is a CTest suite of its own, run under every interpreter the module serves; the
binding suite, which collects tests/monitoring, leaves it to that suite.
"""

import importlib.util
import io
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_ignore_collect(collection_path, config):
    inside = any(os.path.abspath(str(arg)).startswith(HERE) for arg in config.args)
    return None if inside else True


@pytest.fixture
def q():
    """The module, reset before and after the test."""
    import quenvar
    quenvar.reset()
    yield quenvar
    quenvar.set_dprintf_file(None, -1, 0)
    quenvar.reset()


@pytest.fixture
def log(q):
    """Every log domain of the module written to a text buffer; call it for the text so far."""
    buffer = io.StringIO()
    q.set_dprintf_file(buffer, -1, 0)
    q.set_dprintf_mask(0x3ff)
    yield buffer.getvalue
    q.set_dprintf_file(None, -1, 0)


@pytest.fixture(scope="session")
def fresh_module():
    """Another instance of the module, never reset: a reset takes the repr buffers of the log
    for good, so only this one's lines still show real repr texts."""
    spec = importlib.util.find_spec("quenvar")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def fresh(fresh_module):
    """`fresh_module` with every log domain written to a text buffer: (module, text so far)."""
    buffer = io.StringIO()
    fresh_module.set_dprintf_file(buffer, -1, 0)
    fresh_module.set_dprintf_mask(0x3ff)
    yield fresh_module, buffer.getvalue
    fresh_module.set_dprintf_file(None, -1, 0)


@pytest.fixture
def trisk():
    from zorvbase import trisk
    del trisk.calls[:]
    yield trisk
    del trisk.calls[:]
