"""Helpers shared by every suite."""

import os
import subprocess
import sys
import textwrap

import pytest

BUILD_DIR = os.environ.get("ZORV_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("ZORV_SOURCE_DIR", os.path.dirname(os.path.dirname(__file__)))
LIB_DIR = os.path.join(BUILD_DIR, "lib")
SANITIZE = os.environ.get("ZORV_SANITIZE") == "1"


def run_python(code, *, python=None, env=None, timeout=120, args=(), check=True):
    """Runs `code` in a fresh interpreter that inherits this suite's environment.

    Process-global scenarios (imports that must happen first, sub-interpreters, failures that
    poison a module) run here so that they cannot leak into other tests.
    """
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [python or sys.executable, "-c", textwrap.dedent(code), *args],
        env=full_env, capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({proc.returncode})\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
    return proc


@pytest.fixture
def python_run():
    return run_python
