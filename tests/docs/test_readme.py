"""The README's commands, run as written (with this build's folder for `build/`) in a user's
environment: nothing on PYTHONPATH, no pyenv version selected, no sanitizer settings. The two
set-up commands are what CI runs; here only their early stop is run."""

import ast
import os
import pathlib
import re
import stat
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

README = os.path.join(SOURCE_DIR, "README.md")
BENCH_DIR = os.path.join(SOURCE_DIR, "bench")
SETUP = os.path.join(SOURCE_DIR, "tools", "setup.sh")
OPTIONAL_LAUNCHERS = {"python3.13": "pyenv has no 3.13", "python-gui": "Harlune was not built"}


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def blocks(lang):
    """The lines of the README's code blocks in `lang`, without comments."""
    out = []
    for block in re.findall(rf"^```{lang}\n(.*?)^```", readme(), re.M | re.S):
        out.append([re.sub(r"\s+#.*", "", line).strip() for line in block.splitlines()
                    if line.strip()])
    return out


def bench_scripts():
    return sorted(n for n in os.listdir(BENCH_DIR) if n.endswith(".py") and n != "_bench.py")


def bench_command(name):
    with open(os.path.join(BENCH_DIR, name), encoding="utf-8") as f:
        m = re.search(r"Run: (\S.*)$", f.read(), re.M)
    return m and m.group(1).strip()


def user_env():
    return {k: v for k, v in os.environ.items()
            if k not in ("PYTHONPATH", "PYENV_VERSION", "LD_PRELOAD", "PYTHONMALLOC")
            and not k.startswith(("ZORV_", "ASAN_", "UBSAN_"))}


def as_written(command):
    """The command with this build's folder for the README's `build/`."""
    return re.sub(r"(?<![\w./-])build/", BUILD_DIR.rstrip("/") + "/", command)


# ---- the set-up commands --------------------------------------------------------------------

def test_setup_commands_are_what_ci_runs():
    setup = blocks("sh")[0]
    assert setup == ["bash tools/setup.sh", "bash tools/test.sh"]
    with open(os.path.join(SOURCE_DIR, ".ci", "run"), encoding="utf-8") as f:
        ci = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
    assert ci[-2:] == setup


# ---- every other command, as written --------------------------------------------------------

RUN_COMMANDS = [c for block in blocks("sh")[1:] for c in block]
BENCH_COMMANDS = [bench_command(n) for n in bench_scripts()]


def test_commands_use_the_launchers():
    assert RUN_COMMANDS and all(c.startswith("build/python") for c in RUN_COMMANDS)
    assert "PYTHONPATH=" not in readme()  # no command sets the path by hand
    # The README's pattern is each script's own command.
    [pattern] = re.findall(r"`(build/python3\.12 bench/<module>\.py)`", readme())
    assert BENCH_COMMANDS == [pattern.replace("<module>", n[:-3]) for n in bench_scripts()]


def run(command, **kw):
    launcher = os.path.join(BUILD_DIR, command.split()[0].split("/", 1)[1])
    if not os.path.exists(launcher):
        name = os.path.basename(launcher)
        if name in OPTIONAL_LAUNCHERS:
            pytest.skip(OPTIONAL_LAUNCHERS[name])
        pytest.fail(f"the build wrote no {launcher}")
    return subprocess.run(["bash", "-c", as_written(command)], cwd=SOURCE_DIR, env=user_env(),
                          capture_output=True, text=True, **kw)


@pytest.mark.parametrize("command", RUN_COMMANDS)
def test_readme_command(command):
    proc = run(command, timeout=120)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr


@pytest.mark.parametrize("command", BENCH_COMMANDS, ids=bench_scripts())
def test_benchmark_command(command):
    # One short repeat of each: the table is printed, both sides agreed on every case.
    script = command.split()[-1]
    with open(os.path.join(SOURCE_DIR, script), encoding="utf-8") as f:
        quick = " --repeats 1" + (" --min-time 0.001" if "from _bench import" in f.read() else "")
    proc = run(command + quick, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"python/native|ns per monitoring event", proc.stdout), proc.stdout


def test_launcher_keeps_callers_path(tmp_path):
    (tmp_path / "mine.py").write_text("import sys, zorvutils.sandrip\nprint(sys.path[1:5])\n")
    env = dict(user_env(), PYTHONPATH=str(tmp_path))
    out = subprocess.run([os.path.join(BUILD_DIR, "python3.12"), "-c", "import mine"],
                         env=env, capture_output=True, text=True, check=True).stdout
    assert ast.literal_eval(out) == [os.path.join(BUILD_DIR, "lib"),
                                     os.path.join(SOURCE_DIR, "tests", "standins"),
                                     os.path.join(BUILD_DIR, "tests", "lib"), str(tmp_path)]


# ---- the early stop of tools/setup.sh -------------------------------------------------------

def readme_messages():
    """The README's lines of tools/setup.sh, as patterns: each <placeholder> stands for text."""
    [lines] = blocks("text")
    return [re.compile("".join(".+" if part.startswith("<") else re.escape(part)
                               for part in re.split(r"(<\w+>)", line)) + "$") for line in lines]


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.fixture
def machine(tmp_path):
    """A machine without pyenv on PATH: stand-ins of apt-get, sudo and cmake note that they
    were reached, and a pyenv folder of our own."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    reached = tmp_path / "reached"
    for tool in ("apt-get", "cmake"):
        executable(bin_dir / tool, f'#!/bin/sh\necho {tool} "$@" >> {reached}\nexit 1\n')
    executable(bin_dir / "sudo", '#!/bin/sh\nexec "$@"\n')
    root = tmp_path / "pyenv"
    (root / "versions").mkdir(parents=True)
    clone = tmp_path / "clone"  # no build/ folder of an earlier run
    (clone / "tools").mkdir(parents=True)
    os.symlink(SETUP, clone / "tools" / "setup.sh")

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

        def setup(self, *args):
            env = dict(user_env(), PATH=f"{bin_dir}:/usr/bin:/bin", PYENV_ROOT=str(root),
                       HOME=str(tmp_path))
            proc = subprocess.run(["bash", str(clone / "tools" / "setup.sh"), *args], env=env,
                                  capture_output=True, text=True, timeout=60, cwd=tmp_path)
            self.reached = reached.read_text() if reached.exists() else ""
            return proc

    return Machine()


def broken(path):
    return executable(path, "#!/bin/sh\nexit 3\n")


PY = "-DZORV_PYTHON312:FILEPATH="


@pytest.mark.parametrize("arg, line", [
    (None, 0),                                                       # none in pyenv's folder
    (lambda m, d: "-DZORV_PYTHON312=/nonexistent/python3.12", 1),
    (lambda m, d: PY + broken(d / "python3.12"), 1),
    (lambda m, d: PY + m.python(d, version="3.11"), 2),
    (lambda m, d: PY + m.python(d, headers=False), 3),
    (lambda m, d: PY + m.python(d, library=False), 4),
], ids=["none", "missing", "not-runnable", "3.11", "no-headers", "no-libpython"])
def test_setup_stops_before_installing(machine, tmp_path, arg, line):
    # Each README line is what the user sees, and nothing was installed.
    (tmp_path / "py").mkdir()
    proc = machine.setup(*([arg(machine, tmp_path / "py")] if arg else []))
    assert proc.returncode == 1 and machine.reached == "" and proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == "tools/setup.sh: nothing was installed"
    [message] = proc.stderr.splitlines()[:-1]
    assert readme_messages()[line].match(message), message
    if arg is None:
        assert f"({machine.pyenv_root}/versions)" in message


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
