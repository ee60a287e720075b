"""Helpers shared by every suite."""

import os
import re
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


def cache_value(name, build_dir=BUILD_DIR):
    """The value of `name` in a build folder's CMakeCache.txt."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M).group(1)


def preload_env(library):
    """The environment of a child process that preloads `library` after what this one preloads
    (the sanitizer's runtime must stay first). The loader splits LD_PRELOAD at spaces and colons
    with no way to escape them, so a build folder with a space in its path would be torn apart:
    the library goes by its file name alone, and its folder on LD_LIBRARY_PATH (split at colons
    only) lets the loader find it."""
    folder, name = os.path.split(library)
    return {"LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), name])),
            "LD_LIBRARY_PATH": ":".join(filter(None, [folder, os.environ.get("LD_LIBRARY_PATH")]))}


@pytest.fixture
def python_run():
    return run_python


_DAEMON_EXIT_SCRIPT = '''
import _thread, threading, time
{setup}

def loop():
    while True:
        park()

for i in range({threads}):
    if i % 2:
        _thread.start_new_thread(loop, ())
    else:
        threading.Thread(target=loop, daemon=True).start()
time.sleep({settle})
'''


def assert_daemon_threads_exit(setup, *, threads=4, runs=5, settle=0.3, python=None, env=None,
                               timeout=60):
    """The main thread returns while daemon threads are parked inside a native path of ours.

    `setup` defines `park()`: one call that enters our native code and, from there, Python code
    that blocks (a sleeping callable, `__eq__`, handler, `write` ...). On 3.12/3.13 finalisation
    ends such a thread with pthread_exit, a forced unwind through our frames. The process must
    exit 0 with nothing on stderr, in every one of `runs` fresh interpreters (run side by side).
    """
    script = _DAEMON_EXIT_SCRIPT.format(setup=textwrap.dedent(setup), threads=threads, settle=settle)
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    procs = [subprocess.Popen([python or sys.executable, "-c", script], env=full_env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(runs)]
    failures = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failures.append(f"timed out\n{err}")
            continue
        if proc.returncode != 0 or err:
            failures.append(f"exit status {proc.returncode}\n--- stdout\n{out}\n--- stderr\n{err}")
    assert not failures, f"{len(failures)} of {runs} runs failed; first:\n{failures[0]}"
