"""quenvar under whole programs: test modules of the running interpreter's own test suite
(`python -m test <module>`), undebugged, under a small debugger on quenvar, and under the same
debugger with a no-op C function as every first callback.

Modes, each run in a fresh process of the running interpreter, interleaved (every round runs
every module in every mode, in a rotating order); the figure is the CPU time of the test run
itself, median of the rounds:
  undebugged: the test module alone,
  quenvar: the debugger's tool with one CInitialCallback per event kind (LINE, PY_START,
           PY_RESUME, PY_RETURN, PY_YIELD), each with a counting second callback; this file is
           the debugger's own code; 20 breakpoints in stdlib files (the first raise statement
           of 20 modules that the tests use), set on each per-code-object record as it is made,
  no-op: the same debugger with `_quenvar_floor.noop` (built into build/tests/lib) as every
         first callback.
Printed per module: quenvar/no-op, quenvar/undebugged and no-op/undebugged, the median of the
rounds' ratios with their range, and how often the second callbacks ran.

Run: build/python3.12 bench/quenvar_program.py
Quick run (one round of one small module): build/python3.12 bench/quenvar_program.py --quick
"""

import argparse
import ast
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MODULES = ["test_json", "test_collections", "test_statistics", "test_pickle", "test_difflib", "test_re",
           "test_itertools", "test_enum", "test_ast", "test_textwrap", "test_functools"]
QUICK_MODULES = ["test_textwrap"]
MODES = ["undebugged", "no-op", "quenvar"]
BREAKPOINT_MODULES = ["json.decoder", "json.encoder", "json", "collections", "random", "statistics",
                      "pickle", "difflib", "re._parser", "re._compiler", "re", "enum", "ast", "textwrap",
                      "functools", "typing", "inspect", "copy", "fractions", "unittest.case"]


# ---- the child: one test module in one mode -----------------------------------------------

def first_raise_line(module):
    """The line of the module's first raise statement (a line that rarely runs)."""
    path = importlib.util.find_spec(module).origin
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    lines = [node.lineno for node in ast.walk(tree) if isinstance(node, ast.Raise)]
    return path, min(lines)


def start_debugger(first_callback):
    """The small debugger: quenvar's records with breakpoints, one first callback per event kind.
    Gives the counts of the second callbacks' calls."""
    import quenvar

    M = sys.monitoring
    events = [M.events.LINE, M.events.PY_START, M.events.PY_RESUME, M.events.PY_RETURN, M.events.PY_YIELD]
    breakpoints = {}
    for module in BREAKPOINT_MODULES:
        path, line = first_raise_line(module)
        breakpoints.setdefault(quenvar.get_canonical_pathname(path), set()).add(line)
    assert sum(map(len, breakpoints.values())) == 20
    quenvar.SetInternalPathnameDict({quenvar.get_canonical_pathname(__file__): True})

    def made(record):
        record.fEnabledBpLinenos = set(breakpoints.get(record.fCanonicalPathname, ()))

    quenvar.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(made)
    counts = dict.fromkeys(events, 0)

    def counting(event):
        def second(*args):
            counts[event] += 1

        return second

    callbacks = {event: quenvar.CInitialCallback(event, counting(event), 1) for event in events}
    if first_callback == "no-op":
        from _quenvar_floor import noop
        firsts = dict.fromkeys(events, noop)
    else:
        firsts = {event: callback.Callback for event, callback in callbacks.items()}
    M.use_tool_id(M.DEBUGGER_ID, "quenvar-program-bench")
    for event in events:
        M.register_callback(M.DEBUGGER_ID, event, firsts[event])
    mask = 0
    for event in events:
        mask |= event
    M.set_events(M.DEBUGGER_ID, mask)
    return counts


def child(mode, module, result_path):
    counts = start_debugger(mode) if mode != "undebugged" else {}
    from test.libregrtest.main import main

    sys.argv = [sys.argv[0], module, "--randseed", "1"]
    status = None
    start = time.process_time()
    try:
        main()
    except SystemExit as exit:
        status = exit.code
    cpu = time.process_time() - start
    if mode != "undebugged":
        sys.monitoring.set_events(sys.monitoring.DEBUGGER_ID, 0)
    with open(result_path, "w", encoding="utf-8") as f:
        json.dump({"cpu": cpu, "status": status, "second_calls": sum(counts.values())}, f)


# ---- the parent: rounds, ratios, table ----------------------------------------------------

def run_one(mode, module, workdir):
    print(f"case: {module} {mode}", file=sys.stderr, flush=True)
    result_path = os.path.join(workdir, "result.json")
    cwd = tempfile.mkdtemp(dir=workdir)
    try:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", mode, module, result_path],
                              cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)
    try:
        with open(result_path, encoding="utf-8") as f:
            result = json.load(f)
        os.remove(result_path)
    except OSError:
        result = None
    if proc.returncode != 0 or not result or result["status"] not in (0, None):
        sys.exit(f"{module} failed in mode {mode} (exit status {proc.returncode}):\n"
                 f"{proc.stdout[-3000:]}{proc.stderr[-3000:]}")
    return result


def ratio_text(values):
    return f"{statistics.median(values):5.2f}x ({min(values):.2f}-{max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--modules", help="comma-separated test modules (default: %s)" % ",".join(MODULES))
    parser.add_argument("--quick", action="store_true", help="one round of %s" % ",".join(QUICK_MODULES))
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(*opts.child)
    modules = opts.modules.split(",") if opts.modules else QUICK_MODULES if opts.quick else MODULES
    rounds = 1 if opts.quick else opts.repeats

    cpu = {(m, mode): [] for m in modules for mode in MODES}
    calls = {}
    with tempfile.TemporaryDirectory(prefix="quenvar-program-") as workdir:
        for r in range(rounds):
            for i, module in enumerate(modules):
                shift = (r + i) % len(MODES)
                for mode in MODES[shift:] + MODES[:shift]:
                    result = run_one(mode, module, workdir)
                    cpu[module, mode].append(result["cpu"])
                    if mode == "quenvar":
                        calls[module] = result["second_calls"]

    version = "%d.%d.%d" % sys.version_info[:3]
    print(f"CPU seconds of `python -m test <module>` under Python {version}, median of {rounds} round(s); "
          "ratios per round: median (range)")
    print(f"{'module':<18} {'undebugged':>10} {'no-op':>7} {'quenvar':>8}  {'quenvar/no-op':<22} "
          f"{'quenvar/undebugged':<22} {'no-op/undebugged':<22} {'second calls':>12}")
    worst = None
    for module in modules:
        med = {mode: statistics.median(cpu[module, mode]) for mode in MODES}
        ratios = {(a, b): [x / y for x, y in zip(cpu[module, a], cpu[module, b])]
                  for a, b in [("quenvar", "no-op"), ("quenvar", "undebugged"), ("no-op", "undebugged")]}
        q_over_noop = statistics.median(ratios["quenvar", "no-op"])
        if worst is None or q_over_noop > worst[1]:
            worst = (module, q_over_noop)
        print(f"{module:<18} {med['undebugged']:>10.2f} {med['no-op']:>7.2f} {med['quenvar']:>8.2f}  "
              f"{ratio_text(ratios['quenvar', 'no-op']):<22} {ratio_text(ratios['quenvar', 'undebugged']):<22} "
              f"{ratio_text(ratios['no-op', 'undebugged']):<22} {calls[module]:>12}")
    print("largest quenvar/no-op: %.2fx (%s; target <= 1.3)" % (worst[1], worst[0]))


if __name__ == "__main__":
    main()
