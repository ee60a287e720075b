"""The generated binding is made again whenever anything it is generated from changes."""

import glob
import os
import subprocess
import tomllib

import pytest

import PyQt6
import sipbuild
from conftest import BUILD_DIR, cache_value

BINDINGS = os.path.join(PyQt6.__path__[0], "bindings")
SIPBUILD = os.path.dirname(sipbuild.__file__)
with open(os.path.join(BINDINGS, "QtCore", "QtCore.toml"), "rb") as f:
    ABI_MAJOR = tomllib.load(f)["sip-abi-version"].split(".")[0]


def regenerates_after(path):
    """Whether building would run the generator again had `path` just changed; the build tool
    is asked, nothing is built."""
    generator = cache_value("CMAKE_GENERATOR")
    if generator == "Unix Makefiles":
        out = subprocess.run(
            ["make", "-n", "-W", path, "-f", "gui/CMakeFiles/Harlune.dir/build.make", "gui/sip-out/sip.h"],
            cwd=BUILD_DIR, capture_output=True, text=True, check=True).stdout
        return "sip-build" in out
    if generator == "Ninja":
        out = subprocess.run(["ninja", "-t", "query", "gui/sip-out/sip.h"], cwd=BUILD_DIR,
                             capture_output=True, text=True, check=True).stdout
        return path in out.split()
    pytest.skip(f"no way to ask {generator} what it would rebuild")


@pytest.mark.parametrize("path, expected", [
    ("{source}/gui/Harlune.sip", True),
    (f"{BINDINGS}/QtCore/qobject.sip", True),
    (f"{BINDINGS}/QtCore/QtCoremod.sip", True),
    (f"{BINDINGS}/QtWidgets/qapplication.sip", True),
    (f"{BINDINGS}/QtCore/QtCore.toml", True),
    (f"{SIPBUILD}/version.py", True),
    (glob.glob(f"{SIPBUILD}/code_generator*.so")[0], True),
    (f"{SIPBUILD}/module/source/{ABI_MAJOR}/sip.h.in", True),
    ("{source}/gui/application.cpp", False),  # compiled, not generated from
], ids=["own", "pyqt6-class", "pyqt6-module", "pyqt6-widgets", "pyqt6-abi", "generator-version",
        "generator-core", "generator-header", "own-source"])
def test_generation_depends_on(path, expected):
    path = path.format(source=cache_value("CMAKE_HOME_DIRECTORY"))
    assert os.path.exists(path)
    assert regenerates_after(path) == expected
