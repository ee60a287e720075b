"""quenvar's module frame: import, state, constants, argument parser, reset and clear."""

import io
import os
import sys

import pytest

from quenvar_support import LIB_DIR, STANDINS, find_interpreter, read_state, run_scenario


# ---- import -------------------------------------------------------------------------------

def test_one_file_without_abi_tag():
    assert os.path.exists(os.path.join(LIB_DIR, "quenvar.so"))
    import quenvar
    assert quenvar.__file__ == os.path.join(LIB_DIR, "quenvar.so")


CONSTANTS = [
    ("kLogOther", 1), ("kLogFilenames", 2), ("kLogCore", 4), ("kLogBreakpoints", 8),
    ("kLogExceptions", 16), ("kLogIO", 32), ("kLogInternalFailures", 64), ("kLogThreading", 128),
    ("kLogInitialMonitoringCallbacks", 256), ("kLogSecondMonitoringCallbacks", 512),
    ("kRegularPathname", 0), ("kFrozenImportLibPathname", 3), ("kPseudoPathname", 4),
    ("kZorvShellPathname", 5),
]


@pytest.mark.parametrize("name, value", CONSTANTS)
def test_constants(name, value):
    import quenvar
    assert getattr(quenvar, name) == value


@pytest.mark.parametrize("name, event", [
    ("kPyLineEventId", "LINE"), ("kPyStartEventId", "PY_START"), ("kPyReturnEventId", "PY_RETURN"),
    ("kPyYieldEventId", "PY_YIELD"), ("kPyResumeEventId", "PY_RESUME")])
def test_event_ids_are_the_interpreters_objects(name, event):
    import quenvar
    assert getattr(quenvar, name) is getattr(sys.monitoring.events, event)


def test_module_surface():
    import quenvar
    functions = ["lookup_canonical_pathname", "register_canonical_pathname", "set_dprintf_file",
                 "set_dprintf_mask", "get_dprintf_mask", "dprintf", "get_canonical_pathname",
                 "set_checksum_callback", "get_checksum_callback", "SetInternalPathnameDict",
                 "IsInternalFrame", "GetNonInternalFrame", "GetPathnameKind", "UpdateThisProcessPid",
                 "AddToThreadStateTracing", "reset"]
    for name in functions:
        assert callable(getattr(quenvar, name)), name
    assert quenvar.__doc__ is None
    assert quenvar.set_dprintf_mask.__doc__ == "Set the dprintf mask -- use bitwise or'd (|'d) kLog* constants"
    assert quenvar.reset.__doc__ is None and quenvar.UpdateThisProcessPid.__doc__ is None
    for cls in (quenvar.CPerFile, quenvar.CPerCodeObject):
        assert cls.__module__ == "quenvar"
        assert cls.__qualname__ == cls.__name__
        class Sub(cls):  # subclassing is allowed
            pass


def test_module_definition():
    import ctypes
    import quenvar
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.argtypes = [ctypes.py_object]
    get_def.restype = ctypes.c_void_p
    definition = get_def(quenvar)
    word = lambda offset: ctypes.c_void_p.from_address(definition + offset).value
    assert ctypes.string_at(word(40)) == b"quenvar" and word(48) is None
    assert ctypes.c_ssize_t.from_address(definition + 56).value == 144  # the state's size
    assert word(80) and word(88) and word(96) is None  # traverse, clear, free
    slots, entries = word(72), []
    while True:
        slot = ctypes.c_int.from_address(slots + 16 * len(entries)).value
        entries.append((slot, ctypes.c_void_p.from_address(slots + 16 * len(entries) + 8).value))
        if slot == 0:
            break
    lib = ctypes.CDLL(quenvar.__file__)
    exec_fn = ctypes.cast(lib.quenvar_exec, ctypes.c_void_p).value
    # The exec function and "multiple interpreters not supported"; no GIL slot.
    assert entries == [(2, exec_fn), (3, None), (0, None)]


def test_state_after_exec():
    import threading
    import quenvar
    from zorvbase import trisk
    state = read_state(quenvar)
    events = sys.monitoring.events
    assert (state["line_event"], state["py_start_event"], state["py_return_event"],
            state["py_yield_event"], state["py_resume_event"]) == (
        events.LINE, events.PY_START, events.PY_RETURN, events.PY_YIELD, events.PY_RESUME)
    assert state["disable"] is sys.monitoring.DISABLE
    assert state["threading"] is threading
    assert state["file_ops_data"] and state["log_data"] and state["tss_key"]
    assert state["per_file_class"] is quenvar.CPerFile
    assert state["per_code_object_class"] is quenvar.CPerCodeObject
    assert state["code_extra_index"] >= 0
    assert type(state["internal_pathname_dict"]) is dict
    assert state["preserve_errno"] == 1
    assert state["pid"] == os.getpid()
    assert state["log"] is trisk.Log
    assert state["log_exception"] is trisk.LogException
    assert type(state["thread_state_key"]) is object


def test_class_attributes_after_exec():
    code = """
        import quenvar
        assert quenvar.CPerFile._fPerFilesDict == {} and quenvar.CPerFile._fByChecksum == {}
        assert quenvar.CPerFile._fNewPerFileCreatedCallback is None
        assert quenvar.CPerCodeObject._fPerCodeObjectDict == {}
        assert quenvar.CPerCodeObject._fNewPerCodeObjectCreatedCallback is None
        assert quenvar.get_dprintf_mask() == 84
        assert quenvar.get_checksum_callback() is None
        """
    run_scenario(code)


def test_imports_under_the_other_interpreters():
    for version in ("3.12", "3.13"):
        python = find_interpreter(version)
        if python is None:
            pytest.skip("interpreter %s not found" % version)
        proc = run_scenario("import quenvar, sys; print(quenvar.__file__, sys.version_info[:2])",
                            python=python)
        assert proc.stdout.startswith(os.path.join(LIB_DIR, "quenvar.so"))


def test_no_sys_monitoring_before_3_12():
    python = find_interpreter("3.11")
    if python is None:
        pytest.skip("interpreter 3.11 not found")
    proc = run_scenario("""
        try:
            import quenvar
        except AttributeError as e:
            print("AttributeError", e)
        """, python=python)
    assert proc.stdout.strip() == "AttributeError No sys.monitoring attribute"


@pytest.mark.parametrize("prelude, expected", [
    ("sys.modules['threading'] = None", "ImportError"),
    ("sys.modules['zorvbase.trisk'] = None", "ImportError"),
    ("import types; sys.modules['zorvbase.trisk'] = types.ModuleType('zorvbase.trisk')",
     "AttributeError"),
    ("import types; m = types.ModuleType('zorvbase.trisk'); m.Log = print; "
     "sys.modules['zorvbase.trisk'] = m", "AttributeError"),
    ("import types; m = types.ModuleType('zorvbase.trisk'); m.LogException = print; "
     "sys.modules['zorvbase.trisk'] = m", "AttributeError"),
    ("del sys.monitoring.DISABLE", "AttributeError"),
    ("sys.monitoring.events = type('E', (), {'LINE': 1, 'PY_START': 2})", "AttributeError"),
], ids=["no-threading", "no-trisk", "no-Log-nor-LogException", "no-LogException", "no-Log",
        "no-DISABLE", "missing-event"])
def test_exec_failures(prelude, expected):
    proc = run_scenario("""
        import sys
        %s
        try:
            import quenvar
        except Exception as e:
            print(type(e).__name__)
            print(e)
        # A failed exec leaves nothing behind that keeps the next attempt from working.
        import gc; gc.collect()
        """ % prelude)
    import builtins
    out = proc.stdout.splitlines()
    assert out and issubclass(getattr(builtins, out[0]), getattr(builtins, expected)), proc.stdout


def test_without_the_standin_on_the_path():
    path = ":".join(p for p in os.environ.get("PYTHONPATH", "").split(":") if os.path.abspath(p) != STANDINS)
    proc = run_scenario("""
        try:
            import quenvar
        except ImportError as e:
            print(type(e).__name__, e.name)
        """, path=path)
    assert proc.stdout.strip() == "ModuleNotFoundError zorvbase.trisk"


def test_binding_failure_is_an_import_error():
    proc = run_scenario("""
        import ctypes, os
        lib = ctypes.CDLL(os.path.join(%r, "quenvar.so"))
        lib.XPy_DbgSetFailOnImport(1)
        try:
            import quenvar
        except ImportError as e:
            print(e)
        """ % LIB_DIR)
    assert proc.stdout.strip() == "Unable to init XPy"


def test_second_interpreter_is_refused():
    if sys.version_info >= (3, 13):
        code = """
            import _interpreters as i
            r = i.run_string(i.create(), 'import quenvar')
            print(r.type.__name__, r.msg)
            """
    else:
        code = """
            import _xxsubinterpreters as i
            try:
                i.run_string(i.create(), 'import quenvar')
            except i.RunFailedError as e:
                print(e)
            """
    import textwrap
    proc = run_scenario("import quenvar\n" + textwrap.dedent(code))
    assert "ImportError" in proc.stdout
    assert "does not support loading in subinterpreters" in proc.stdout


def test_second_module_object_has_its_own_state():
    run_scenario("""
        import sys
        import quenvar as first
        del sys.modules["quenvar"]
        import quenvar as second
        assert first is not second and first.CPerFile is not second.CPerFile
        from quenvar_support import read_state, state_address
        assert state_address(first) != state_address(second)
        assert read_state(second)["per_file_class"] is second.CPerFile
        # The class layouts were widened once: members read the fields they name.
        for m in (first, second):
            rec = m.CPerFile("/no/such/file.py")
            assert rec.fCanonicalPathname == "/no/such/file.py" and rec.fBpSetByLineno == {}
            assert rec.fKnownPerCodeObjects == set() and rec.fChecksum is None
            code = compile("x = 1", "<string>", "exec")
            pc = m.CPerCodeObject.GetPerCodeObject(code)
            assert (pc.fPathnameToReport, pc.fCanonicalPathname, pc.fIsInternal) == ("<string>", None, False)
            assert pc.fSteppingEventsNeededCount == 0 and pc.fReturnEventsNeededCount == 0
        assert first.CPerFile.__basicsize__ == second.CPerFile.__basicsize__ == object.__basicsize__ + 32
        assert first.CPerCodeObject.__basicsize__ == object.__basicsize__ + 5 * 8 + 2 * 8 + 8
        """)


def test_second_module_object_goes_with_its_last_reference():
    # Classes hold their module, and the state holds them (and the log file, the checksum
    # callback), so each object is only reachable again through the others.
    run_scenario("""
        import gc, importlib.util, io, weakref
        import quenvar
        spec = importlib.util.find_spec("quenvar")
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        assert second is not quenvar

        class Log(io.StringIO):
            pass

        log = Log()
        log.module = second
        second.set_dprintf_file(log, -1, 0)
        quenvar.set_dprintf_file(None, -1, 0)  # the process-wide log file: now only the state's
        second.set_dprintf_mask(second.kLogCore)
        second.set_checksum_callback(lambda pathname, module=second: None)
        second.SetInternalPathnameDict({"module": second})
        objects = [second, second.CInitialCallback, second.CPerFile, second.CPerCodeObject, second.CPerThread, log]
        refs = [weakref.ref(obj) for obj in objects]
        del second, log, objects
        gc.collect()
        assert [ref() for ref in refs] == [None] * len(refs), [ref() for ref in refs]
        assert quenvar.get_canonical_pathname("/no/such/a.py") == "/no/such/a.py"
        print("ok")
        """)


# ---- argument parser ------------------------------------------------------------------------

PARSER_CASES = [
    ("reset", (1,), {}, "Excess positional arguments passed to function"),
    ("UpdateThisProcessPid", (), {"x": 1}, "Excess keyword arguments passed to function"),
    ("UpdateThisProcessPid", (1,), {}, "Excess positional arguments passed to function"),
    ("AddToThreadStateTracing", (), {}, "argument is missing"),
    ("AddToThreadStateTracing", (1,), {"count": 1}, "argument has both a positional value and a keyword value"),
    ("AddToThreadStateTracing", (0, 0), {}, "Excess positional arguments passed to function"),
    ("AddToThreadStateTracing", (), {"count": 0, "other": 1}, "Excess keyword arguments passed to function"),
    ("AddToThreadStateTracing", (), {"other": 1}, "argument is missing"),
    ("GetNonInternalFrame", (None, None), {}, "Excess positional arguments passed to function"),
    ("GetPathnameKind", (), {}, "argument is missing"),
    ("SetInternalPathnameDict", (), {"dd": {}}, "argument is missing"),
    ("IsInternalFrame", (), {}, "argument is missing"),
]


@pytest.mark.parametrize("name, args, kwargs, message", PARSER_CASES)
def test_parser_messages(q, log, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(q, name)(*args, **kwargs)
    assert str(info.value) == message
    line = {"reset": "Exception in quenvar_reset\n"}.get(name, "Exception in %s\n" % name)
    assert log().startswith(line)
    assert "EXCEPTION IN DEBUG TRACER:\n" in log()


@pytest.mark.parametrize("call", [
    lambda q: q.AddToThreadStateTracing(count=0),
    lambda q: q.AddToThreadStateTracing(0),
    lambda q: q.GetPathnameKind(pathname="<x>"),
    lambda q: q.GetNonInternalFrame(),
    lambda q: q.GetNonInternalFrame(back_count=None),
])
def test_parser_accepts(q, call):
    call(q)


def test_add_to_thread_state_tracing_conversion(q):
    with pytest.raises(TypeError):
        q.AddToThreadStateTracing("1")
    with pytest.raises(OverflowError):
        q.AddToThreadStateTracing(1 << 64)


def test_add_to_thread_state_tracing_suspends_tracing(q):
    events = []

    def tracer(frame, event, arg):
        events.append(event)
        return tracer

    def work():
        return 1

    for count in (dict(count=2), dict(count=1)):
        q.AddToThreadStateTracing(**count)
        sys.settrace(tracer)
        work()
        sys.settrace(None)
        q.AddToThreadStateTracing(-count["count"])
        assert events == []
    sys.settrace(tracer)
    work()
    sys.settrace(None)
    assert "call" in events


def test_pathname_and_log_functions_by_keyword(q):
    def callback(pathname):
        return None

    assert q.register_canonical_pathname(pathname="/p/a.py", checksum="c") == "/p/a.py"
    assert q.lookup_canonical_pathname(pathname="/q/b.py", checksum="c") == "/p/a.py"
    assert q.lookup_canonical_pathname("/q/b.py") is None
    assert q.get_canonical_pathname(pathname="<string>") is None
    assert q.get_canonical_pathname("/p/a.pyc") == "/p/a.py"
    assert q.set_checksum_callback(callback=callback) is None and q.get_checksum_callback() is callback
    buffer = io.StringIO()
    q.set_dprintf_file(buffer, -1, 0)
    q.set_dprintf_mask(q.kLogOther)
    assert q.get_dprintf_mask() == q.kLogOther
    q.dprintf(domain=q.kLogOther, s="text\n")
    assert buffer.getvalue() == "text\n"


@pytest.mark.parametrize("pathname", ["/no/such/\u00e9t\u00e9.py", "/no/such/plain.py"])
def test_registration_trace_lines_write_both_texts(q, log, pathname):
    q.register_canonical_pathname(pathname)
    assert ("Registered canonical in register_canonical_pathname_pystr()\n"
            "  pathname=%s\n  canonical=%s\n" % (pathname, pathname)) in log()


@pytest.mark.parametrize("call", [
    lambda q: q.lookup_canonical_pathname(),
    lambda q: q.register_canonical_pathname("/a", "b", "c"),
    lambda q: q.get_canonical_pathname(path="/a"),
    lambda q: q.set_checksum_callback(),
    lambda q: q.get_checksum_callback(1),
    lambda q: q.get_checksum_callback(callback=1),
    lambda q: q.set_dprintf_file(None, -1),
    lambda q: q.set_dprintf_file(file_obj=None, fileno=-1, win32_handle=0),
    lambda q: q.set_dprintf_mask("x"),
    lambda q: q.get_dprintf_mask(1),
    lambda q: q.dprintf(1),
])
def test_tuple_function_arguments(q, call):
    with pytest.raises(TypeError):
        call(q)


# ---- process id, fork, reset --------------------------------------------------------------

def test_update_this_process_pid(q):
    from quenvar_support import write_state_i32
    write_state_i32(q, "pid", 1)
    assert q.UpdateThisProcessPid() is None
    assert read_state(q)["pid"] == os.getpid()


@pytest.mark.parametrize("how", ["UpdateThisProcessPid", "reset"])
def test_forked_child_keeps_parent_pid_until_told(how):
    run_scenario("""
        import os, quenvar
        from quenvar_support import read_state
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            ok = read_state(quenvar)["pid"] == parent
            getattr(quenvar, %r)()
            ok = ok and read_state(quenvar)["pid"] == os.getpid() != parent
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        """ % how)


def test_reset_contents(q, tmp_path):
    target = tmp_path / "a.py"
    target.write_text("x = 1\n")
    before = read_state(q)
    internal = {"/x.py": 1}
    q.SetInternalPathnameDict(internal)
    q.set_checksum_callback(lambda p: "sum")
    assert q.register_canonical_pathname(str(target)) == str(target)
    q.CPerFile.GetPerFile(str(target))
    q.CPerFile.SetNewPerFileCreatedCallback(print)
    code = compile("x = 1", str(target), "exec")
    record = q.CPerCodeObject.GetPerCodeObject(code)
    q.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(print)
    assert q.CPerFile.GetAllPerFiles() and q.CPerFile._fByChecksum and q.CPerCodeObject._fPerCodeObjectDict

    assert q.reset() is None
    after = read_state(q)
    assert q.lookup_canonical_pathname(str(target)) is None
    assert q.get_checksum_callback() is None
    assert internal == {} and after["internal_pathname_dict"] is internal
    assert q.CPerFile.GetAllPerFiles() == [] and q.CPerFile._fPerFilesDict == {}
    assert q.CPerFile._fByChecksum == {} and q.CPerFile._fNewPerFileCreatedCallback is None
    assert q.CPerCodeObject._fPerCodeObjectDict == {}
    assert q.CPerCodeObject._fNewPerCodeObjectCreatedCallback is None
    assert q.get_dprintf_mask() == 0
    # What survives: the classes, the objects the state holds, the log data record itself.
    for name in ("disable", "threading", "per_file_class", "per_code_object_class", "code_extra_index",
                 "log_data", "tss_key", "thread_state_key", "log", "log_exception", "preserve_errno"):
        assert after[name] is before[name] or after[name] == before[name], name
    assert after["file_ops_data"]
    # A record attached to its code object is still found through the extra slot.
    assert q.CPerCodeObject.GetPerCodeObject(code, create=False) is record


def test_dprintf_silent_after_reset_until_file_and_mask(q):
    buffer = io.StringIO()
    q.set_dprintf_file(buffer, -1, 0)
    q.set_dprintf_mask(q.kLogCore)
    q.dprintf(q.kLogCore, "one\n")
    q.reset()
    q.dprintf(q.kLogCore, "two\n")
    q.set_dprintf_file(buffer, -1, 0)
    q.dprintf(q.kLogCore, "three\n")
    q.set_dprintf_mask(q.kLogCore)
    q.dprintf(q.kLogCore, "four\n")
    assert buffer.getvalue() == "one\nfour\n"


def test_reset_fails_on_an_internal_dict_without_clear(q):
    q.SetInternalPathnameDict(42)
    with pytest.raises(AttributeError):
        q.reset()
    q.SetInternalPathnameDict({})


def test_reset_repeated_does_not_leak(q):
    from quenvar_support import growth_per_call

    def cycle():
        q.set_checksum_callback(lambda p: None)
        q.register_canonical_pathname("/no/such/dir/file.py")
        q.CPerFile.GetPerFile("/no/such/dir/file.py")
        q.reset()

    assert growth_per_call(cycle) < 2


# ---- clear ---------------------------------------------------------------------------------

CLEAR_SCENARIO = """
    import gc, sys
    import quenvar
    from quenvar_support import module_clear_function, read_state
    code = compile("def f():\\n    return 1\\n", "/no/such/recorded.py", "exec")
    inner = [c for c in code.co_consts if hasattr(c, "co_code")][0]
    keep = [quenvar.CPerCodeObject.GetPerCodeObject(c) for c in (code, inner)]
    pseudo = compile("x = 1", "<string>", "exec")
    quenvar.CPerCodeObject.GetPerCodeObject(pseudo)
    %s
    """


def test_clear_then_recorded_code_dies():
    run_scenario(CLEAR_SCENARIO % """
    clear = module_clear_function(quenvar)
    assert clear(quenvar) == 0
    state = read_state(quenvar)
    assert all(not state[k] for k in ("file_ops_data", "log_data", "per_file_class", "per_code_object_class",
                                      "disable", "threading", "internal_pathname_dict", "log",
                                      "log_exception", "tss_key", "thread_state_key"))
    assert clear(quenvar) == 0  # a second clear finds nothing to do
    del code, inner, pseudo, keep
    gc.collect()
    print("ok")
    """)


AFTER_CLEAR = [
    'quenvar.get_canonical_pathname("/no/such/a.py")',
    'quenvar.lookup_canonical_pathname("/no/such/a.py")',
    'quenvar.register_canonical_pathname("/no/such/a.py", checksum="c")',
    "quenvar.set_checksum_callback(len)",
    "quenvar.get_checksum_callback()",
    "quenvar.reset()",
    'quenvar.dprintf(quenvar.kLogCore, "text")',
    "quenvar.set_dprintf_mask(4)",
    "quenvar.get_dprintf_mask()",
    "quenvar.set_dprintf_file(io.StringIO(), -1, 0)",
    "quenvar.SetInternalPathnameDict({})",
    "quenvar.IsInternalFrame(sys._getframe())",
    "quenvar.CPerFile.GetPerFile('/no/such/a.py')",
    "thread.GetDebugPolicy()",
    "thread.FindThreadName()",
    "quenvar.CPerThread.SetDebugPolicyCallback(None)",
]


@pytest.mark.parametrize("call", AFTER_CLEAR)
def test_functions_after_clear_raise(call):
    run_scenario(CLEAR_SCENARIO % """
    import io
    thread = quenvar.CPerThread.GetPerThread()  # a record made before the clear
    module_clear_function(quenvar)(quenvar)
    try:
        %s
    except RuntimeError as exc:
        assert str(exc) == "quenvar module state was cleared", exc
    else:
        raise AssertionError("no RuntimeError")
    """ % call)


def test_recorded_code_alive_at_shutdown():
    proc = run_scenario(CLEAR_SCENARIO % """
    import builtins
    builtins._keep_alive = (code, inner, pseudo, keep)
    print("ok")
    """)
    assert proc.stdout.strip() == "ok" and proc.returncode == 0
