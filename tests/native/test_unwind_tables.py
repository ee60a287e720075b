"""Every module we build lets a forced unwind (pthread_exit of a daemon thread at finalisation)
pass through its frames: unwind tables for every frame, but no exception handlers, so that no
frame of ours can turn the unwind into std::terminate or run a destructor on the way."""

import glob
import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR, LIB_DIR

MODULES = sorted(glob.glob(os.path.join(LIB_DIR, "**", "*.so"), recursive=True)
                 + glob.glob(os.path.join(BUILD_DIR, "tests", "lib", "**", "*.so"), recursive=True))


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True).stdout


def test_every_module_is_checked():
    names = {os.path.basename(path).split(".")[0] for path in MODULES}
    assert {"quenvar", "sandrip", "lexaro", "tolbray", "mirrowen", "ostrima", "destroyable",
            "kelmoor"} <= names


@pytest.mark.parametrize("path", MODULES, ids=[os.path.relpath(p, BUILD_DIR) for p in MODULES])
def test_unwind_tables_without_handlers(path):
    sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", readelf("-S", path), re.M))
    assert ".eh_frame" in sections
    assert ".gcc_except_table" not in sections
    assert "__gxx_personality_v0" not in readelf("--dyn-syms", path)
