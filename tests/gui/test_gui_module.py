"""The module as Python sees it: import, classes, members, signatures, argument errors."""

import textwrap

import pytest

from gui_support import Harlune, QtCore, QtWidgets, run_gui

SIGNATURES = [
    (Harlune.ZGuiIdleCallbackSupport, "ZGuiIdleCallbackSupport(callback: Any)"),
    (Harlune.ZGuiIdleCallbackSupport.AddCallback, "AddCallback(self, callback: Any, priority: int) -> int"),
    (Harlune.ZGuiIdleCallbackSupport.GetBlocked, "GetBlocked(self) -> bool"),
    (Harlune.ZGuiIdleCallbackSupport.GetEnableDebugLogging, "GetEnableDebugLogging(self) -> bool"),
    (Harlune.ZGuiIdleCallbackSupport.RemoveCallback, "RemoveCallback(self, idle_id: int) -> bool"),
    (Harlune.ZGuiIdleCallbackSupport.SetBlocked, "SetBlocked(self, blocked: bool)"),
    (Harlune.ZGuiIdleCallbackSupport.SetEnableDebugLogging,
     "SetEnableDebugLogging(self, enable_debug_logging: bool)"),
    (Harlune.ZGuiByTypeEventFilter,
     "ZGuiByTypeEventFilter(upStream: Optional[QObject], aliveObj: Optional[QObject] = None)"),
    (Harlune.ZGuiByTypeEventFilter.CreateInstance,
     "CreateInstance(upStream: Optional[QObject], parent: Optional[QObject]) -> Optional[ZGuiByTypeEventFilter]"),
    (Harlune.ZGuiByTypeEventFilter.SetValidEventTypes, "SetValidEventTypes(self, event_types: Iterable[int])"),
    (Harlune.ZGuiApplication, "ZGuiApplication()"),
    (Harlune.ZGuiApplication.CreateInstance, "CreateInstance(argv: Any) -> Optional[ZGuiApplication]"),
    (Harlune.ZGuiApplication.SetFileOpenCallback, "SetFileOpenCallback(self, callback: Any)"),
    (Harlune.ZGuiApplication.SetNativeKeyEventCallback, "SetNativeKeyEventCallback(self, callback: Any)"),
    (Harlune.EnsureInvalidateOnDelete, "EnsureInvalidateOnDelete(o: Optional[QObject], descendants: bool)"),
    (Harlune.GetWrappedDescendents, "GetWrappedDescendents(o: Optional[QObject]) -> Any"),
]


@pytest.mark.parametrize("obj, doc", SIGNATURES, ids=[d.split("(")[0] for _, d in SIGNATURES])
def test_docstrings_are_the_signatures(obj, doc):
    assert obj.__doc__ == doc


def test_classes_derive_from_pyqt6_types():
    assert issubclass(Harlune.ZGuiIdleCallbackSupport, QtCore.QObject)
    assert issubclass(Harlune.ZGuiByTypeEventFilter, QtCore.QObject)
    assert issubclass(Harlune.ZGuiApplication, QtWidgets.QApplication)
    assert Harlune.__doc__ is None
    public = {n for n in dir(Harlune) if not n.startswith("_")}
    assert public == {"ZGuiIdleCallbackSupport", "ZGuiByTypeEventFilter", "ZGuiApplication",
                      "EnsureInvalidateOnDelete", "GetWrappedDescendents"}


@pytest.mark.parametrize("call, prefix", [
    (lambda: Harlune.ZGuiIdleCallbackSupport(), "ZGuiIdleCallbackSupport(callback: Any): not enough arguments"),
    (lambda: Harlune.ZGuiIdleCallbackSupport(callback=1), "ZGuiIdleCallbackSupport(callback: Any)"),
    (lambda: Harlune.ZGuiIdleCallbackSupport(None).AddCallback(len, "x"),
     "AddCallback(self, callback: Any, priority: int): argument 2 has unexpected type 'str'"),
    (lambda: Harlune.ZGuiIdleCallbackSupport(None).AddCallback(len, priority=1), "AddCallback("),
    (lambda: Harlune.ZGuiIdleCallbackSupport(None).RemoveCallback(-1), "argument 1 overflowed"),
    (lambda: Harlune.ZGuiByTypeEventFilter(1),
     "ZGuiByTypeEventFilter(upStream: Optional[QObject], aliveObj: Optional[QObject] = None): "
     "argument 1 has unexpected type 'int'"),
    (lambda: Harlune.ZGuiByTypeEventFilter.CreateInstance(None),
     "CreateInstance(upStream: Optional[QObject], parent: Optional[QObject]): not enough arguments"),
    (lambda: Harlune.EnsureInvalidateOnDelete("x", True),
     "EnsureInvalidateOnDelete(o: Optional[QObject], descendants: bool): argument 1 has unexpected type 'str'"),
    (lambda: Harlune.GetWrappedDescendents(o=None), "GetWrappedDescendents() takes no keyword arguments"),
], ids=["ctor-missing", "ctor-keyword", "priority-type", "keyword", "negative-id", "filter-type",
        "create-missing", "ensure-type", "function-keyword"])
def test_argument_errors_quote_the_signature(call, prefix):
    with pytest.raises((TypeError, OverflowError)) as info:
        call()
    assert str(info.value).startswith(prefix)


# Keywords given to any constructor, method or function of the module: the constructors take
# their defaulted arguments and the Qt properties by keyword, everything else refuses keywords
# with a TypeError. Each in a process of its own, so that a crash fails only its own case.
KEYWORD_CALLS = [
    ("Harlune.ZGuiByTypeEventFilter(up, aliveObj=alive)", "parent=alive name="),
    ("Harlune.ZGuiByTypeEventFilter(up, objectName='f')", "parent=None name=f"),
    ("Harlune.ZGuiByTypeEventFilter(up, aliveObj=alive, objectName='f')", "parent=alive name=f"),
    ("Harlune.ZGuiByTypeEventFilter(None, aliveObj=None)", "parent=None name="),
    ("Own(up, aliveObj=alive, objectName='f')", "parent=alive name=f"),
    ("Harlune.ZGuiByTypeEventFilter(upStream=up)", "TypeError: ZGuiByTypeEventFilter(upStream: "),
    # Given by position as well: the keyword is left over for QObject, which has no such property.
    ("Harlune.ZGuiByTypeEventFilter(up, alive, aliveObj=alive)", "TypeError: 'aliveObj' is an unknown keyword"),
    ("Harlune.ZGuiByTypeEventFilter(up, unknown=1)", "TypeError: 'unknown' is an unknown keyword"),
    ("Harlune.ZGuiByTypeEventFilter(up, aliveObj=1)", "TypeError: ZGuiByTypeEventFilter("),
    ("Harlune.ZGuiIdleCallbackSupport(None, objectName='i')", "parent=None name=i"),
    ("Harlune.ZGuiIdleCallbackSupport(callback=None)", "TypeError: ZGuiIdleCallbackSupport(callback: Any)"),
    ("Harlune.ZGuiByTypeEventFilter.CreateInstance(up, parent=alive)",
     "TypeError: CreateInstance() takes no keyword arguments"),
    ("Harlune.ZGuiByTypeEventFilter(up).SetValidEventTypes(event_types=[1])",
     "TypeError: SetValidEventTypes() takes no keyword arguments"),
    ("Harlune.ZGuiByTypeEventFilter(up).eventFilter(up, event=None)",
     "TypeError: eventFilter() takes no keyword arguments"),
    ("Harlune.ZGuiIdleCallbackSupport(None).RemoveCallback(idle_id=1)",
     "TypeError: RemoveCallback() takes no keyword arguments"),
    ("Harlune.ZGuiIdleCallbackSupport(None).SetBlocked(blocked=True)",
     "TypeError: SetBlocked() takes no keyword arguments"),
    ("Harlune.EnsureInvalidateOnDelete(up, descendants=True)",
     "TypeError: EnsureInvalidateOnDelete() takes no keyword arguments"),
    ("Harlune.ZGuiApplication.CreateInstance(argv=[])",
     "TypeError: CreateInstance() takes no keyword arguments"),
    ("Harlune.ZGuiApplication(objectName='a', app=True)", "parent=None name=a"),
    ("Harlune.ZGuiApplication(argv=[], app=True)", "TypeError: 'argv' is an unknown keyword"),
]


@pytest.mark.parametrize("call, expected", KEYWORD_CALLS, ids=[c for c, _ in KEYWORD_CALLS])
def test_keyword_arguments_work_or_raise(call, expected):
    # The application scenarios make their own application: a process holds one at a time.
    own_app = call.endswith(", app=True)")
    call = call.replace(", app=True)", ")")
    out = run_gui(f"""
        app = None if {own_app} else QtWidgets.QApplication([])
        class Own(Harlune.ZGuiByTypeEventFilter):
            pass
        up, alive = QtCore.QObject(), QtCore.QObject()
        names = {{id(alive): 'alive', id(None): 'None'}}
        try:
            made = {call}
        except TypeError as e:
            print(f'TypeError: {{e}}')
        else:
            print(f'parent={{names[id(made.parent())]}} name={{made.objectName()}}')
    """, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(expected)


# The redeclared virtual operations read their event; None is refused before they run. A
# watched object of None is fine: it is only passed on.
NONE_EVENTS = [
    ("idle = Harlune.ZGuiIdleCallbackSupport(None); idle.AddCallback(len, 0); idle.timerEvent(None)",
     "TypeError: timerEvent(self, a0: QTimerEvent): argument 1 has unexpected type 'NoneType'"),
    ("class Own(Harlune.ZGuiIdleCallbackSupport):\n"
     "    def timerEvent(self, event): super().timerEvent(event)\n"
     "idle = Own(None); idle.AddCallback(len, 0); idle.timerEvent(None)",
     "TypeError: timerEvent(self, a0: QTimerEvent): argument 1 has unexpected type 'NoneType'"),
    ("f = Harlune.ZGuiByTypeEventFilter(QtCore.QObject()); f.SetValidEventTypes([1000]); "
     "f.eventFilter(f, None)",
     "TypeError: eventFilter(self, a0: QObject, a1: QEvent): argument 2 has unexpected type 'NoneType'"),
    ("up = QtCore.QObject(); f = Harlune.ZGuiByTypeEventFilter(up); f.SetValidEventTypes([1000]); "
     "print(f.eventFilter(None, QtCore.QEvent(QtCore.QEvent.Type(1000))))", "False"),
    ("app = Harlune.ZGuiApplication(); app.SetFileOpenCallback(print); app.event(None)",
     "TypeError: event(self, a0: QEvent): argument 1 has unexpected type 'NoneType'"),
]


@pytest.mark.parametrize("code, expected", NONE_EVENTS,
                         ids=["timer-event", "timer-event-through-subclass", "event-filter",
                              "watched-none", "application-event"])
def test_virtual_operations_refuse_a_none_event(code, expected):
    prelude = "" if "ZGuiApplication" in code else "app = QtWidgets.QApplication([])\n"
    out = run_gui(prelude + "try:\n" + textwrap.indent(code.replace("; ", "\n"), "    ")
                  + "\nexcept TypeError as e:\n    print(f'TypeError: {e}')\n", check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [expected]


def test_import_brings_the_pyqt6_modules():
    out = run_gui_fresh("""
        import sys
        before = {m for m in ('PyQt6.QtCore', 'PyQt6.QtGui', 'PyQt6.QtWidgets') if m in sys.modules}
        import Harlune
        after = {m for m in ('PyQt6.QtCore', 'PyQt6.QtGui', 'PyQt6.QtWidgets') if m in sys.modules}
        print(sorted(before), sorted(after), Harlune.__file__.endswith(sys.implementation.cache_tag
              and '.cpython-%d%d-x86_64-linux-gnu.so' % sys.version_info[:2]))
    """)
    assert out.stdout.split("\n")[0] == "[] ['PyQt6.QtCore', 'PyQt6.QtGui', 'PyQt6.QtWidgets'] True"


def test_exports_only_the_init_function():
    out = run_gui_fresh("""
        import subprocess, Harlune
        syms = subprocess.run(['nm', '-D', '--defined-only', Harlune.__file__], capture_output=True,
                              text=True, check=True).stdout.split()
        print([s for s in syms if s.startswith('PyInit')], [s for s in syms if s.startswith('sip')])
    """)
    assert out.stdout.strip() == "['PyInit_Harlune'] []"


def test_call_tracing():
    # Bit 32 traces the generated methods, bit 2 the derived classes' constructors, bit 1 the
    # virtual dispatch.
    out = run_gui("""
        sip.settracemask(32 | 2)
        app = QtWidgets.QApplication([])
        s = Harlune.ZGuiIdleCallbackSupport(None)
        s.AddCallback(len, 1)
        sip.settracemask(1)
        QtCore.QCoreApplication.sendEvent(s, QtCore.QEvent(QtCore.QEvent.Type.User))
        sip.settracemask(0)
    """)
    lines = out.stderr.splitlines()  # the binding layer traces to standard error
    assert "meth_ZGuiIdleCallbackSupport_AddCallback()" in lines
    assert any(line.startswith("sipZGuiIdleCallbackSupport::sipZGuiIdleCallbackSupport(PyObject *) (this=0x")
               for line in lines)
    assert any(line.startswith("bool sipZGuiIdleCallbackSupport::event(::QEvent*) (this=0x")
               for line in lines)


def run_gui_fresh(code):
    from conftest import run_python
    import textwrap
    return run_python(textwrap.dedent(code), timeout=60)


@pytest.mark.parametrize("blocked", ["PyQt6.QtCore", "PyQt6.QtGui", "PyQt6.QtWidgets"])
def test_import_retried_after_failed_attempts(blocked):
    # A failed attempt resolves the imports of the modules before the blocked one; a retry must
    # find the names of what it imports, not what the failed attempt made of them.
    out = run_gui_fresh(f"""
        import sys
        sys.modules[{blocked!r}] = None
        for attempt in range(2):
            try:
                import Harlune
            except ImportError as e:
                print('failed:', e)
        del sys.modules[{blocked!r}]
        import Harlune
        from PyQt6 import QtCore, QtWidgets
        app = Harlune.ZGuiApplication()
        got = []
        sys.excepthook = lambda kind, value, tb: got.append(kind.__name__)
        class Filter(Harlune.ZGuiByTypeEventFilter):
            def eventFilter(self, watched, event):
                raise KeyError('reaches the imported error handler')
        watched, filt = QtCore.QObject(), Filter(None)
        watched.installEventFilter(filt)
        QtCore.QCoreApplication.sendEvent(watched, QtCore.QEvent(QtCore.QEvent.Type.User))
        idle = Harlune.ZGuiIdleCallbackSupport(got.append)
        idle.AddCallback(lambda: False, 0)
        for _ in range(5):
            app.processEvents()
        print(isinstance(app, QtWidgets.QApplication), isinstance(idle, QtCore.QObject), got)
    """)
    assert out.stdout.splitlines() == [f"failed: import of {blocked} halted; None in sys.modules"] * 2 + [
        "True True ['KeyError', 1]"]


@pytest.mark.parametrize("setup, error", [
    ("sys.modules['PyQt6.sip'] = None", "ModuleNotFoundError: import of PyQt6.sip halted"),
    ("fake = types.ModuleType('PyQt6.sip'); sys.modules['PyQt6.sip'] = fake",
     "AttributeError: PyQt6.sip._C_API is missing or has the wrong type"),
    ("fake = types.ModuleType('PyQt6.sip'); fake._C_API = 1; sys.modules['PyQt6.sip'] = fake",
     "AttributeError: PyQt6.sip._C_API is missing or has the wrong type"),
    ("fake = types.ModuleType('PyQt6.sip'); fake._C_API = capsule(b'other'); sys.modules['PyQt6.sip'] = fake",
     "ValueError"),
], ids=["no-sip", "no-capi", "capi-not-capsule", "capsule-misnamed"])
def test_import_failures(setup, error):
    out = run_gui_fresh(f"""
        import ctypes, sys, types
        import PyQt6
        def capsule(name):
            new = ctypes.pythonapi.PyCapsule_New
            new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            capsule.keep = ctypes.create_string_buffer(name)
            return new(ctypes.addressof(capsule.keep), capsule.keep, None)
        {setup}
        try:
            import Harlune
        except Exception as e:
            print(f'{{type(e).__name__}}: {{e}}')
        print('Harlune' in sys.modules)
    """)
    first, second = out.stdout.splitlines()
    assert first.startswith(error) and second == "False"
