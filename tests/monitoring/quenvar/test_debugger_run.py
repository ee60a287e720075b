"""The debugger's main road end to end: CInitialCallback instances registered with
sys.monitoring over a small program, breakpoints in one file and not in others, real threads.
Every scenario runs in its own interpreter with a timeout."""

import os
import textwrap

import pytest

from quenvar_support import run_scenario

PROG = """\
import other


def run(n):
    total = 0
    for i in range(n):
        total += other.work(i)
    return total


def spin(state):
    while not state["stop"]:
        state["count"] += 1


def gen(n):
    for i in range(n):
        yield i
"""
BP_LINE = 7  # `total += other.work(i)`
SPIN_LINE = 13  # `state["count"] += 1`

OTHER = """\
def work(i):
    x = i * 2
    return x
"""

PRELUDE = """\
import os, sys, threading, time
sys.path.insert(0, {dir!r})
import quenvar
import prog, other
from debugger_driver import Debugger
PROG_FILE = prog.__file__
SPIN_LINE = %d
""" % SPIN_LINE


@pytest.fixture
def scenario(tmp_path):
    (tmp_path / "prog.py").write_text(PROG)
    (tmp_path / "other.py").write_text(OTHER)

    def run(code, timeout=60):
        return run_scenario(PRELUDE.format(dir=str(tmp_path)) + textwrap.dedent(code), timeout=timeout)

    return run


def test_breakpoint_in_a_loop_reported_exactly_n_times(scenario):
    proc = scenario("""
        dbg = Debugger({PROG_FILE: [%d]})
        dbg.start()
        prog.run(25)
        list(prog.gen(5))
        dbg.stop()
        me = threading.get_ident()
        assert dbg.events == [("LINE", PROG_FILE, %d, me)] * 25, dbg.events
        print("ok")
    """ % (BP_LINE, BP_LINE))
    assert proc.stdout.strip() == "ok"


def test_no_breakpoints_nothing_reaches_the_second_callback(scenario):
    scenario("""
        dbg = Debugger({})
        dbg.start()
        prog.run(50)
        list(prog.gen(5))
        t = threading.Thread(target=prog.run, args=(20,)); t.start(); t.join()
        dbg.stop()
        assert dbg.events == [], dbg.events[:5]
    """)


def test_return_events_when_the_code_needs_them(scenario):
    scenario("""
        dbg = Debugger({PROG_FILE: []})
        dbg.start()
        quenvar.CPerCodeObject.GetPerCodeObject(prog.gen.__code__).fReturnEventsNeededCount = 1
        list(prog.gen(3))
        dbg.stop()
        names = [e[0] for e in dbg.events]
        # Every yield and the final return reach the debugger; resumptions do not.
        assert names == ["PY_YIELD"] * 3 + ["PY_RETURN"], names
    """)


def test_internal_code_is_silent_and_disabled_once(scenario):
    proc = scenario("""
        import io
        log = io.StringIO()
        quenvar.set_dprintf_file(log, -1, 0)
        quenvar.set_dprintf_mask(quenvar.kLogInitialMonitoringCallbacks)
        dbg = Debugger({})
        dbg.start()
        dbg.busy_work(50)
        first = log.getvalue().count("Disabling monitoring callbacks for")
        for _ in range(20):
            dbg.busy_work(50)
        second = log.getvalue().count("Disabling monitoring callbacks for")
        dbg.stop()
        quenvar.set_dprintf_file(None, -1, 0)
        assert dbg.events == []
        assert first > 0 and second == first, (first, second)
        print(first)
    """)
    assert int(proc.stdout) >= 3  # PY_START, the lines, PY_RETURN of busy_work


def test_thread_with_policy_0_is_silent(scenario):
    scenario("""
        dbg = Debugger({PROG_FILE: [%d]})
        dbg.start()
        go = threading.Event()
        def body(n):
            go.wait(10)
            prog.run(n)
        quiet = threading.Thread(target=body, args=(10,))
        loud = threading.Thread(target=body, args=(7,))
        quiet.start(); loud.start()
        # Both threads are alive (distinct idents) and already have records whose cached
        # policy the new callback replaces.
        quenvar.CPerThread.SetDebugPolicyCallback(lambda tid: 0 if tid == quiet.ident else 1)
        go.set()
        quiet.join(); loud.join()
        dbg.stop()
        threads = [e[3] for e in dbg.events]
        assert threads == [loud.ident] * 7, (threads, quiet.ident, loud.ident)
    """ % BP_LINE)


def test_suspended_worker_stops_and_goes_on(scenario):
    scenario("""
        dbg = Debugger({})
        dbg.start()
        work, other_state = {"stop": False, "count": 0}, {"stop": False, "count": 0}
        worker = threading.Thread(target=prog.spin, args=(work,))
        runner = threading.Thread(target=prog.spin, args=(other_state,))
        worker.start(); runner.start()
        while work["count"] < 1000 or other_state["count"] < 1000:
            time.sleep(0.01)

        def stopped(state, within):
            deadline = time.monotonic() + within
            while time.monotonic() < deadline:
                before = state["count"]
                time.sleep(0.2)
                if state["count"] == before:
                    return True
            return False

        dbg.suspend(worker)
        assert stopped(work, 2.0), "worker did not stop"
        parked = work["count"]
        runner_before = other_state["count"]
        time.sleep(0.3)
        assert work["count"] == parked
        assert other_state["count"] > runner_before, "other threads must keep running"
        dbg.resume(worker)
        deadline = time.monotonic() + 5
        while work["count"] == parked and time.monotonic() < deadline:
            time.sleep(0.01)
        assert work["count"] > parked, "worker did not resume"
        work["stop"] = other_state["stop"] = True
        worker.join(); runner.join()
        dbg.stop()
        assert dbg.events == []
    """, timeout=90)


def test_stepping_one_thread_delivers_only_its_lines(scenario):
    scenario("""
        dbg = Debugger({})
        dbg.start()
        go = threading.Event()
        def body(n):
            go.wait(10)
            prog.run(n)
        a = threading.Thread(target=body, args=(5,))
        b = threading.Thread(target=body, args=(5,))
        a.start(); b.start()
        dbg.step(a)
        go.set()
        a.join(); b.join()
        dbg.stop()
        assert dbg.events, "the stepped thread must see its events"
        assert {e[3] for e in dbg.events} == {a.ident}
        lines = [(os.path.basename(e[1]), e[2]) for e in dbg.events if e[0] == "LINE"]
        assert ("prog.py", %d) in lines and ("other.py", 2) in lines
        assert lines.count(("other.py", 2)) == 5
    """ % BP_LINE)


# What reaches the program while the debugger's second callback waits (for its user) at a
# breakpoint of an endless loop: Ctrl-C in two forms, and what its own signal handler raises.
INTERRUPTS = [
    ("interrupt_main", "_thread.interrupt_main()", "KeyboardInterrupt"),
    ("SIGINT", "os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt"),
    ("SIGALRM-handler", "os.kill(os.getpid(), signal.SIGALRM)", "TimeoutError"),
]


@pytest.mark.parametrize("trigger, expected", [row[1:] for row in INTERRUPTS], ids=[row[0] for row in INTERRUPTS])
def test_interrupt_reaches_the_program_while_the_debugger_waits(scenario, trigger, expected):
    proc = scenario("""
        import _thread, signal

        def alarm(signum, frame):
            raise TimeoutError("alarm")

        signal.signal(signal.SIGALRM, alarm)
        state = {"stop": False, "count": 0}
        waiting = threading.Event()
        fired = []

        class Waiting(Debugger):
            def _second_callback(self, name):
                def second(code, arg, *rest):
                    waiting.set()
                    while not state["stop"]:
                        time.sleep(0.05)
                return second

        def fire():
            waiting.wait(10)
            time.sleep(0.1)
            fired.append(time.monotonic())
            %s
            time.sleep(3)
            state["stop"] = True  # an interrupt that got lost: the loop ends anyway

        dbg = Waiting({PROG_FILE: [SPIN_LINE]})
        dbg.start()
        threading.Thread(target=fire, daemon=True).start()
        try:
            prog.spin(state)
            outcome = "not interrupted"
        except %s:
            outcome = time.monotonic() - fired[0]
        dbg.stop()
        assert outcome != "not interrupted" and outcome < 1.0, outcome
        print("ok")
    """ % (trigger, expected))
    assert proc.stdout.strip() == "ok"


SAME = """\
def helper(x):
    y = x + 1
    return y
"""


# Breakpoints by file (a, b, c hold the same function); the calls, in order; the lines that
# must reach the debugger.
EQUAL_FUNCTIONS = [
    ("plain", (), {"a": [2], "b": [3]}, "abcba", [("a", 2), ("b", 3), ("b", 3), ("a", 2)]),
    ("first-internal", ("a",), {"b": [2], "c": [3]}, "abcba", [("b", 2), ("c", 3), ("b", 2)]),
    ("copy-first", (), {"b": [2]}, "cab", [("b", 2)]),
]


@pytest.mark.parametrize("internal, breakpoints, calls, expected", [row[1:] for row in EQUAL_FUNCTIONS],
                         ids=[row[0] for row in EQUAL_FUNCTIONS])
def test_equal_functions_in_several_files(tmp_path, internal, breakpoints, calls, expected):
    for name in "abc":
        (tmp_path / name).mkdir()
        (tmp_path / name / "same.py").write_text(SAME)
    run_scenario(textwrap.dedent("""
        import importlib.util, os
        from debugger_driver import Debugger
        D = {dir!r}
        FILE = {{name: os.path.join(D, name, "same.py") for name in "abc"}}

        def load(name):
            spec = importlib.util.spec_from_file_location("same_" + name, FILE[name])
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module

        modules = {{name: load(name) for name in "abc"}}
        codes = [m.helper.__code__ for m in modules.values()]
        assert codes[0] == codes[1] == codes[2]
        dbg = Debugger({{FILE[name]: lines for name, lines in {breakpoints!r}.items()}},
                       internal=[FILE[name] for name in {internal!r}])
        dbg.start()
        for name in {calls!r}:
            modules[name].helper(1)
        dbg.stop()
        lines = [(os.path.basename(os.path.dirname(e[1])), e[2]) for e in dbg.events if e[0] == "LINE"]
        assert lines == {expected!r}, lines
    """.format(dir=str(tmp_path), breakpoints=breakpoints, internal=internal, calls=calls, expected=expected)))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_child_is_silent_until_it_updates_its_pid(scenario):
    scenario("""
        dbg = Debugger({PROG_FILE: [%d]})
        dbg.start()
        prog.run(2)
        assert len(dbg.events) == 2
        pid = os.fork()
        if pid == 0:
            del dbg.events[:]
            prog.run(3)
            silent = dbg.events == []
            quenvar.UpdateThisProcessPid()
            prog.run(3)
            code = 0 if silent and len(dbg.events) == 3 else 3
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        prog.run(1)
        assert len(dbg.events) == 3
        dbg.stop()
    """ % BP_LINE)


def test_exit_with_callbacks_still_registered(scenario):
    proc = scenario("""
        dbg = Debugger({PROG_FILE: [%d]})
        dbg.start()
        state = {"stop": False, "count": 0}
        threading.Thread(target=prog.spin, args=(state,), daemon=True).start()
        t = threading.Thread(target=prog.run, args=(3,)); t.start(); t.join()
        prog.run(3)
        while state["count"] < 100:
            time.sleep(0.01)
        print("exiting")
    """ % BP_LINE)
    assert proc.stdout.strip() == "exiting"
    assert proc.stderr == ""


def test_file_that_takes_a_deleted_files_inode_has_its_own_breakpoints(tmp_path):
    # x.py is registered with a breakpoint and deleted; the new file that gets its inode is a
    # file of its own, with its own breakpoint (the debugger keeps one line set per canonical
    # pathname).
    proc = run_scenario(textwrap.dedent("""
        import os, threading
        import quenvar
        from debugger_driver import Debugger
        D = %r
        x = os.path.join(D, "x.py")
        with open(x, "w") as f:
            f.write("a = 1\\nb = 2\\n")
        dbg = Debugger({x: [1]})
        dbg.start()
        exec(compile(open(x).read(), x, "exec"), {})
        st = os.stat(x)
        os.unlink(x)
        for i in range(200):
            y = os.path.join(D, "y%%d.py" %% i)
            with open(y, "w") as f:
                f.write("c = 3\\nd = 4\\n")
            if (os.stat(y).st_dev, os.stat(y).st_ino) == (st.st_dev, st.st_ino):
                break
        else:
            print("no reuse")
            raise SystemExit(0)
        dbg.breakpoints.setdefault(quenvar.get_canonical_pathname(y), set()).add(2)
        exec(compile(open(y).read(), y, "exec"), {})
        dbg.stop()
        me = threading.get_ident()
        assert quenvar.get_canonical_pathname(y) == y
        assert dbg.events == [("LINE", x, 1, me), ("LINE", y, 2, me)], dbg.events
        print("ok")
    """ % str(tmp_path)))
    if proc.stdout.strip() == "no reuse":
        pytest.skip("the file system gave the deleted file's inode to no new file")
    assert proc.stdout.strip() == "ok"


def test_breakpoints_in_a_script_whose_name_is_not_utf8(tmp_path):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.py"
    with open(raw, "wb") as f:
        f.write(b"total = 0\nfor i in range(1000):\n    total += i\n")
    proc = run_scenario(textwrap.dedent("""
        import runpy, threading
        from zorvbase import trisk
        from debugger_driver import Debugger
        name = %r
        dbg = Debugger({name: [3]})
        dbg.start()
        runpy.run_path(name)
        dbg.stop()
        assert dbg.events == [("LINE", name, 3, threading.get_ident())] * 1000, dbg.events[:3]
        assert trisk.calls == []
        print("ok")
    """ % os.fsdecode(raw)))
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("filename", ["a\0b.py", "\ud800.py"], ids=["embedded-nul", "unencodable"])
def test_code_of_a_name_no_file_can_have_fails_once(tmp_path, filename):
    proc = run_scenario(textwrap.dedent("""
        import os
        import quenvar
        from zorvbase import trisk
        from debugger_driver import Debugger

        def loop(n):
            total = 0
            for i in range(n):
                total += i
            return total

        loop.__code__ = loop.__code__.replace(co_filename=os.path.join(%r, %r))
        dbg = Debugger({})
        dbg.start()
        loop(1000)
        loop(1000)
        dbg.stop()
        assert len(trisk.calls) == 1, len(trisk.calls)
        record = quenvar.CPerCodeObject.GetPerCodeObject(loop.__code__, create=False)
        assert record.fCanonicalPathname is None and dbg.events == []
        print("ok")
    """ % (str(tmp_path), filename)))
    assert proc.stdout.strip() == "ok"


# The program's SIGINT handler, and the debugger's checksum callback during which the signal
# arrives (at the first event of the newly imported module's code).
CHECKSUM_SIGNALS = [
    ("own-exception", "raise Stop('pressed')", "Stop", [1]),
    ("press-twice-to-quit", "raise KeyboardInterrupt", "KeyboardInterrupt", [1]),
]


@pytest.mark.parametrize("raises, caught, expected", [row[1:] for row in CHECKSUM_SIGNALS],
                         ids=[row[0] for row in CHECKSUM_SIGNALS])
def test_signal_during_the_checksum_callback_reaches_the_program(scenario, tmp_path, raises, caught, expected):
    (tmp_path / "fresh.py").write_text("value = 1\n")
    proc = scenario("""
        import signal

        class Stop(Exception):
            pass

        presses = []

        def handler(signum, frame):
            presses.append(signum)
            %s

        signal.signal(signal.SIGINT, handler)
        sent = []

        def checksum(pathname):
            if pathname.endswith("fresh.py") and not sent:
                sent.append(pathname)
                os.kill(os.getpid(), signal.SIGINT)  # the user presses Ctrl-C just now
            return "sum"

        quenvar.set_checksum_callback(checksum)
        dbg = Debugger({})
        dbg.start()
        caught = []
        try:
            import fresh
        except %s:
            caught.append(len(presses))
        sum(range(1000))
        dbg.stop()
        print(caught, len(presses))
    """ % (raises, caught))
    assert proc.stdout.split("\n")[0] == "%r 1" % (expected,)
