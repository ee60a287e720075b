"""Shared by the README's tests: the environment of a user at the top of a clone."""

import os


def user_env():
    """This process's environment without what the build's launchers and CTest set: nothing on
    PYTHONPATH, no pyenv version selected, no sanitizer settings."""
    return {k: v for k, v in os.environ.items()
            if k not in ("PYTHONPATH", "PYENV_VERSION", "LD_PRELOAD", "PYTHONMALLOC")
            and not k.startswith(("ZORV_", "ASAN_", "UBSAN_"))}
