"""A clone in a folder whose path has spaces, configured and built as tools/setup.sh does it
(normal configuration): configuring it again with nothing changed builds nothing, and the
suites that put the build's paths into shell commands and the loader's environment pass there."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR, cache_value
from docs_support import user_env

JOBS = str(os.cpu_count() or 2)


def source_files():
    """What a clone holds: the tree's files that git tracks or would track."""
    try:
        out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             cwd=SOURCE_DIR, capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("the source tree is not a git work tree")
    return [p for p in out.decode().split("\0") if p and os.path.lexists(os.path.join(SOURCE_DIR, p))]


def run(*command, timeout=1200):
    proc = subprocess.run(command, env=user_env(), capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"{command}\n{proc.stdout[-6000:]}\n{proc.stderr[-6000:]}"
    return proc.stdout


def configure(clone):
    # What tools/setup.sh passes, with this build's interpreter and generator.
    return run("cmake", "-S", clone, "-B", os.path.join(clone, "build"),
               "-G", cache_value("CMAKE_GENERATOR"),
               "-DZORV_PYTHON312=" + cache_value("ZORV_PYTHON312"))


def build(clone):
    return run("cmake", "--build", os.path.join(clone, "build"), "-j" + JOBS)


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clone")
    top = str(folder / "a folder with spaces" / "zorv")
    for name in source_files():
        target = os.path.join(top, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE_DIR, name), target, follow_symlinks=False)
    configure(top)
    build(top)
    yield top
    shutil.rmtree(folder, ignore_errors=True)  # a build's worth of space


def binaries(folder):
    """Every object file, module and program of a build folder, with its modification time."""
    found = {}
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found[path] = os.stat(path).st_mtime_ns
    return found


def test_configuring_again_builds_nothing(clone):
    before = binaries(os.path.join(clone, "build"))
    assert before
    configure(clone)
    out = build(clone)
    assert not re.findall(r"^.*\b(?:Building|Linking|Generating)\b.*$", out, re.M), out
    assert binaries(os.path.join(clone, "build")) == before


def test_suites_pass_in_a_folder_with_spaces(clone):
    # The three whose tests put build paths into bash -c and LD_PRELOAD.
    out = run("ctest", "--test-dir", os.path.join(clone, "build"), "-R", "^(readme|kelmoor|gui)-",
              "--output-on-failure", "-j" + JOBS)
    assert re.search(r"^100% tests passed, 0 tests failed out of", out, re.M), out
    assert "readme-py3.12" in out and "kelmoor-py3.12" in out
