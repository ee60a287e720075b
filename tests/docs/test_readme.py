"""The README's commands, run as written (with this build's folder for `build`) in a user's
environment: nothing on PYTHONPATH, no pyenv version selected, no sanitizer settings. The two
set-up commands are what CI runs; here tools/setup.sh runs only to its early stops, on a machine
of stand-ins, and tools/test.sh and tools/check_format.sh on small clones of their own."""

import ast
import glob
import json
import os
import pathlib
import re
import shlex
import shutil
import stat
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, cache_value
from docs_support import user_env

README = os.path.join(SOURCE_DIR, "README.md")
BENCH_DIR = os.path.join(SOURCE_DIR, "bench")
TOOLS = os.path.join(SOURCE_DIR, "tools")
OPTIONAL_LAUNCHERS = {"python3.13": "pyenv has no 3.13", "python-gui": "Harlune was not built"}


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(title):
    """The README's text under the heading `## title`."""
    [text] = re.findall(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", readme(), re.M | re.S)
    return text


def blocks(lang, text):
    """The lines of the code blocks in `lang` of `text`, without comments."""
    out = []
    for block in re.findall(rf"^```{lang}\n(.*?)^```", text, re.M | re.S):
        out.append([re.sub(r"\s+#.*", "", line).strip() for line in block.splitlines()
                    if line.strip()])
    return out


def bench_scripts():
    return sorted(n for n in os.listdir(BENCH_DIR) if n.endswith(".py") and n != "_bench.py")


def bench_command(name, label="Run"):
    """The command after `label:` in the script's docstring (a label may say more before the
    colon: "Quick run (one round): ...")."""
    with open(os.path.join(BENCH_DIR, name), encoding="utf-8") as f:
        m = re.search(rf"\b{label}(?: \([^)]*\))?: (\S.*)$", f.read(), re.M)
    return m and m.group(1).strip()


def as_written(command):
    """The command with this build's folder for the README's `build`, quoted for the shell."""
    folder = shlex.quote(BUILD_DIR.rstrip("/"))
    return re.sub(r"(?<![\w./-])build(?=/|\s|$)", lambda _: folder, command)


# ---- the set-up commands --------------------------------------------------------------------

def test_setup_commands_are_what_ci_runs():
    setup = blocks("sh", section("Set-up and tests"))[0]
    assert setup == ["bash tools/setup.sh", "bash tools/test.sh"]
    with open(os.path.join(SOURCE_DIR, ".ci", "run"), encoding="utf-8") as f:
        ci = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
    assert ci[-2:] == setup


# ---- every other command, as written --------------------------------------------------------

[RUN_COMMANDS] = blocks("sh", section("Running the modules"))
[WORK_COMMANDS] = blocks("sh", section("Working on the code"))
[PYTEST_COMMAND] = [c for c in WORK_COMMANDS if c.startswith("build/pytest")]
BENCH_COMMANDS = [bench_command(n) for n in bench_scripts()]


def test_commands_use_the_launchers():
    assert RUN_COMMANDS and all(c.startswith("build/python") for c in RUN_COMMANDS)
    assert "PYTHONPATH=" not in readme()  # no command sets the path by hand
    # The README's pattern is each script's own command.
    [pattern] = re.findall(r"`(build/python3\.12 bench/<module>\.py)`", readme())
    assert BENCH_COMMANDS == [pattern.replace("<module>", n[:-3]) for n in bench_scripts()]


def run(command, **kw):
    first = command.split()[0]
    if first.startswith("build/"):
        launcher = os.path.join(BUILD_DIR, first.split("/", 1)[1])
        if not os.path.exists(launcher):
            name = os.path.basename(launcher)
            if name in OPTIONAL_LAUNCHERS:
                pytest.skip(OPTIONAL_LAUNCHERS[name])
            pytest.fail(f"the build wrote no {launcher}")
    return subprocess.run(["bash", "-c", as_written(command)], cwd=SOURCE_DIR, env=user_env(),
                          capture_output=True, text=True, **kw)


@pytest.mark.parametrize("command", RUN_COMMANDS + WORK_COMMANDS)
def test_readme_command(command):
    proc = run(command, timeout=600)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr


def test_one_test_runs_as_ctest_runs_it():
    # Only the chosen tests, and none of the warnings that pytest shows without CTest's options.
    proc = run(PYTEST_COMMAND, timeout=120)
    assert re.search(r"^\d+ passed, \d+ deselected in [\d.]+s$", proc.stdout, re.M), proc.stdout
    # CTest runs every pytest suite through such a launcher, with no environment of its own.
    listing = subprocess.run(["ctest", "--test-dir", BUILD_DIR, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True).stdout
    suites = [t for t in json.loads(listing)["tests"] if re.search(r"-py[\w.]+$", t["name"])]
    assert suites and {os.path.dirname(t["command"][0]) for t in suites} == {BUILD_DIR}
    assert {os.path.basename(t["command"][0]) for t in suites} <= {
        "pytest3.12", "pytest3.13", "pytest-gui"}
    assert not any("ENVIRONMENT" in {p["name"] for p in t.get("properties", [])} for t in suites)


def test_compile_commands_cover_the_modules():
    with open(os.path.join(BUILD_DIR, "compile_commands.json"), encoding="utf-8") as f:
        compiled = {entry["file"] for entry in json.load(f)}
    sources = [os.path.join(SOURCE_DIR, folder, name)
               for folder in ("native", "monitoring", "tamsel", "zorvbase", "zorvutils",
                              "filestatus")
               for name in os.listdir(os.path.join(SOURCE_DIR, folder))
               if name.endswith((".c", ".cpp"))]
    assert sources and set(sources) <= compiled


@pytest.mark.parametrize("name", bench_scripts())
def test_benchmark_command(name):
    # A quick run of each, as its docstring says (else one short repeat): the table is printed,
    # both sides agreed on every case, and standard error names only the cases.
    command = bench_command(name)
    with open(os.path.join(BENCH_DIR, name), encoding="utf-8") as f:
        shared_runner = "from _bench import" in f.read()
    quick = bench_command(name, "Quick run")
    if quick:
        assert quick.startswith(command + " ")
    else:
        quick = command + " --repeats 1" + (" --min-time 0.001" if shared_runner else "")
    proc = run(quick, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"python/native|ns per monitoring event|quenvar/no-op", proc.stdout), proc.stdout
    assert all(line.startswith("case: ") for line in proc.stderr.splitlines()), proc.stderr
    if shared_runner:  # each case named as it starts, in the table's order
        cases = [line.split("  ")[0] for line in proc.stdout.splitlines()
                 if re.search(r"\d\.\d\dx$", line)]
        assert proc.stderr.splitlines() == [f"case: {c}" for c in cases]


def test_quick_benchmark_is_quick():
    # The calibration honours --min-time: a quick run of the shared runner's cases takes a
    # small part of a second, not a fifth of a second per case.
    code = ("import time; from _bench import Case, run\n"
            "t = time.perf_counter()\n"
            "run([Case(str(i), abs, lambda x: x, (1,)) for i in range(20)], repeats=1,"
            " min_time=0.001)\n"
            "print(time.perf_counter() - t)\n")
    proc = subprocess.run([os.path.join(BUILD_DIR, "python3.12"), "-c", code], cwd=BENCH_DIR,
                          env=user_env(), capture_output=True, text=True, check=True)
    assert float(proc.stdout.splitlines()[-1]) < 1.0


def test_launcher_keeps_callers_path(tmp_path):
    (tmp_path / "mine.py").write_text("import sys, zorvutils.sandrip\nprint(sys.path[1:5])\n")
    env = dict(user_env(), PYTHONPATH=str(tmp_path))
    out = subprocess.run([os.path.join(BUILD_DIR, "python3.12"), "-c", "import mine"],
                         env=env, capture_output=True, text=True, check=True).stdout
    assert ast.literal_eval(out) == [os.path.join(BUILD_DIR, "lib"),
                                     os.path.join(SOURCE_DIR, "tests", "standins"),
                                     os.path.join(BUILD_DIR, "tests", "lib"), str(tmp_path)]


# ---- the tools, in a clone of their own (in a folder whose path has a space) -----------------

def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.fixture
def clone(tmp_path):
    """A clone without build folders: the tools, linked to this tree's."""
    top = tmp_path / "a clone"
    (top / "tools").mkdir(parents=True)
    for name in os.listdir(TOOLS):
        os.symlink(os.path.join(TOOLS, name), top / "tools" / name)
    return top


def tool(clone, name, *args, env=None, timeout=60):
    return subprocess.run(["bash", str(clone / "tools" / name), *args], env=env or user_env(),
                          capture_output=True, text=True, timeout=timeout, cwd=clone.parent)


def test_tests_want_a_build(clone):
    proc = tool(clone, "test.sh")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ("tools/test.sh: build/ build-asan/ not built yet: "
                           "run bash tools/setup.sh first\n")


def test_tests_end_with_one_summary(clone):
    # Stand-in build folders whose CTest runs pass or fail as told.
    for folder, tests in [("build", {"good-py3.12": "true", "bad-py3.12": "false"}),
                          ("build-asan", {"good-py3.12": "true", "worse-py3.12": "false"})]:
        (clone / folder).mkdir()
        (clone / folder / "CTestTestfile.cmake").write_text(
            "".join(f'add_test([=[{name}]=] "{cmd}")\n' for name, cmd in tests.items()))
    proc = tool(clone, "test.sh")
    assert proc.returncode == 1
    assert proc.stdout.splitlines()[-3:] == [
        "=== summary",
        "build: 50% tests passed, 1 tests failed out of 2: bad-py3.12 (Failed)",
        "build-asan: 50% tests passed, 1 tests failed out of 2: worse-py3.12 (Failed)"]


def test_format_failure_names_the_mend(clone):
    shutil.copy(os.path.join(SOURCE_DIR, ".clang-format"), clone)
    (clone / "native").mkdir()
    source = clone / "native" / "unkempt.cpp"
    source.write_text("int  f( ){return 0;}\n")
    proc = tool(clone, "check_format.sh")
    assert proc.returncode == 1 and "unkempt.cpp" in proc.stderr
    mend = "bash tools/check_format.sh --fix"
    assert proc.stderr.splitlines()[-1] == f"tools/check_format.sh: not in the house style; {mend} rewrites it"
    assert mend in section("Working on the code")
    assert tool(clone, "check_format.sh", "--fix").returncode == 0
    assert source.read_text() == "int f() { return 0; }\n"
    assert tool(clone, "check_format.sh").returncode == 0


# ---- the early stops of tools/setup.sh ------------------------------------------------------

def readme_messages():
    """The README's lines of tools/setup.sh, as patterns: each <placeholder> stands for text."""
    [lines] = blocks("text", section("Set-up and tests"))
    return [re.compile("".join(".+" if part.startswith("<") else re.escape(part)
                               for part in re.split(r"(<\w+>)", line)) + "$") for line in lines]


NONE, MISSING, NOT_RUNNABLE, VERSION, NO_HEADERS, NO_LIBPYTHON, REMEMBERED = range(7)


@pytest.fixture
def machine(tmp_path, clone):
    """A machine without pyenv on PATH: stand-ins of apt-get, sudo and cmake note that they
    were reached, and a pyenv folder of our own."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    reached = tmp_path / "reached"
    for name in ("apt-get", "cmake"):
        executable(bin_dir / name, f'#!/bin/sh\necho {name} "$@" >> "{reached}"\nexit 1\n')
    executable(bin_dir / "sudo", '#!/bin/sh\nexec "$@"\n')
    root = tmp_path / "pyenv"
    (root / "versions").mkdir(parents=True)

    class Machine:
        pyenv_root = str(root)

        def python(self, where, version="3.12", headers=True, library=True):
            """An interpreter that reports `version` and an install folder with or without
            Python.h and libpython."""
            where.mkdir(parents=True, exist_ok=True)
            include, lib = where / "include", where / "libpython3.12.so"
            include.mkdir()
            if headers:
                (include / "Python.h").write_text("")
            if library:
                lib.write_text("")
            return executable(where / "python3.12", f"#!/bin/sh\nprintf '%s\\n' {version} "
                                                    f"{include} {lib}\n")

        def remember(self, python):
            """An earlier configure run that chose `python`."""
            (clone / "build").mkdir()
            (clone / "build" / "CMakeCache.txt").write_text(f"ZORV_PYTHON312:FILEPATH={python}\n")

        def setup(self, *args):
            env = dict(user_env(), PATH=f"{bin_dir}:/usr/bin:/bin", PYENV_ROOT=str(root),
                       HOME=str(tmp_path))
            proc = tool(clone, "setup.sh", *args, env=env)
            self.reached = reached.read_text() if reached.exists() else ""
            return proc

    return Machine()


def broken(path):
    return executable(path, "#!/bin/sh\nexit 3\n")


PY = "-DZORV_PYTHON312:FILEPATH="


def pyenv_python(version):
    """The machine's own pyenv build of `version` (next to the 3.12 this build uses), if any."""
    versions = os.path.dirname(os.path.dirname(os.path.dirname(cache_value("ZORV_PYTHON312"))))
    found = sorted(glob.glob(os.path.join(versions, f"{version}.*", "bin", f"python{version}")))
    if not found:
        pytest.skip(f"no pyenv Python {version} in {versions}")
    return found[-1]


@pytest.mark.parametrize("args, remembered, lines, says", [
    (lambda m, d: [], None, [NONE], "({root}/versions)"),           # none in pyenv's folder
    (lambda m, d: ["-DZORV_PYTHON312=/nonexistent/python3.12"], None, [MISSING], None),
    (lambda m, d: [PY + broken(d / "python3.12")], None, [NOT_RUNNABLE], None),
    (lambda m, d: [PY + m.python(d, version="3.11")], None, [VERSION], None),
    (lambda m, d: [PY + pyenv_python("2.7")], None, [VERSION], "is Python 2.7, not 3.12"),
    (lambda m, d: [PY + m.python(d, headers=False)], None, [NO_HEADERS], None),
    (lambda m, d: [PY + m.python(d, library=False)], None, [NO_LIBPYTHON], None),
    # CMake's other spellings of the setting, each read before anything is installed.
    (lambda m, d: ["-DZORV_PYTHON312=" + m.python(d, version="3.11")], None, [VERSION], None),
    (lambda m, d: ["-D", "ZORV_PYTHON312=" + m.python(d, version="3.11")], None, [VERSION],
     None),
    (lambda m, d: ["-D", PY[2:] + m.python(d, version="3.11")], None, [VERSION], None),
    # What build/ remembers says so; what is named wins over it.
    (lambda m, d: [], "/gone/python3.12", [MISSING, REMEMBERED], "/gone/python3.12 does not"),
    (lambda m, d: ["-D", "ZORV_PYTHON312=" + m.python(d, version="3.11")], "/gone/python3.12",
     [VERSION], "is Python 3.11"),
], ids=["none", "missing", "not-runnable", "3.11", "2.7", "no-headers", "no-libpython",
        "plain", "spaced", "spaced-typed", "remembered-gone", "named-over-remembered"])
def test_setup_stops_before_installing(machine, tmp_path, args, remembered, lines, says):
    # Each README line is what the user sees, and nothing was installed.
    (tmp_path / "py").mkdir()
    if remembered:
        machine.remember(remembered)
    proc = machine.setup(*args(machine, tmp_path / "py"))
    assert proc.returncode == 1 and machine.reached == "" and proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == "tools/setup.sh: nothing was installed"
    messages = proc.stderr.splitlines()[:-1]
    patterns = readme_messages()
    assert len(messages) == len(lines), messages
    assert all(patterns[i].match(m) for i, m in zip(lines, messages)), messages
    if says:
        assert says.format(root=machine.pyenv_root) in messages[0]


def test_setup_takes_newest_pyenv_312(machine):
    versions = os.path.join(machine.pyenv_root, "versions")
    for v in ("3.12.2", "3.12.10"):
        machine.python(pathlib.Path(versions, v, "bin"))
    proc = machine.setup()
    chosen = os.path.join(versions, "3.12.10", "bin", "python3.12")
    assert proc.returncode == 1  # the stand-in of apt-get fails
    assert proc.stderr.splitlines()[:2] == [
        f"tools/setup.sh: CPython 3.12: {chosen}",
        f"tools/setup.sh: no CPython 3.13 in {versions}: quenvar's suite runs under 3.12 only"]
    assert machine.reached == "apt-get update\n"


@pytest.mark.parametrize("args", [["--help"], ["-DZORV_PYTHON312=/nonexistent", "-h"]])
def test_setup_help_installs_nothing(machine, args):
    proc = machine.setup(*args)
    assert (proc.returncode, proc.stderr, machine.reached) == (0, "", "")
    assert proc.stdout.startswith("usage: bash tools/setup.sh [-DZORV_PYTHON312=/path/to/python3.12]")
