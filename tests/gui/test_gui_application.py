"""ZGuiApplication: one application per process, so every scenario runs in its own."""

import os

import pytest

from conftest import BUILD_DIR, preload_env
from gui_support import run_gui

APPFLAGS = os.path.join(BUILD_DIR, "tests", "lib", "libharlune_appflags.so")

def lines(code, **kw):
    return run_gui(code, **kw).stdout.splitlines()


def test_create_instance_once_per_process():
    assert lines("""
        app = Harlune.ZGuiApplication.CreateInstance(['ide', '--x'])
        again = Harlune.ZGuiApplication.CreateInstance(['other'])
        late = Harlune.ZGuiApplication.CreateInstance(5)  # argv is not looked at any more
        print(app is again is late is QtWidgets.QApplication.instance(), type(app).__name__)
        print(sip.ispyowned(app), app.arguments())
    """) == ["True ZGuiApplication", "False ['ide', '--x']"]


@pytest.mark.parametrize("make", [
    "Harlune.ZGuiApplication.CreateInstance(['ide'])",
    "Harlune.ZGuiApplication()",
], ids=["create-instance", "argumentless"])
def test_application_flags_are_the_qt_version_built_against(make):
    # The shim sees QApplication's constructor; the sanitizer's runtime stays first in line.
    (out,) = lines(f"""
        import ctypes
        shim = ctypes.CDLL({APPFLAGS!r})
        app = {make}
        print(hex(shim.harlune_test_application_flags()), hex(probe.QT_VERSION))
    """, env=preload_env(APPFLAGS))
    flags, built_against = out.split()
    assert flags == built_against and built_against.startswith("0x6")


def test_arguments_reach_qt_as_utf8():
    assert lines("""
        app = Harlune.ZGuiApplication.CreateInstance([b'ide', 'caf\\u00e9', b'a\\x00b'])
        print(ascii(app.arguments()))
    """) == ["['ide', 'caf\\xe9', 'a']"]


@pytest.mark.parametrize("argv, error", [
    ("5", "TypeError"),
    ("['ide', 3]", "TypeError"),
    ("['ide', '\\udc80']", "UnicodeEncodeError"),
    ("Broken()", "IndexError"),
], ids=["no-sequence", "not-text", "unencodable", "unreadable-item"])
def test_bad_argv_creates_nothing(argv, error):
    assert lines(f"""
        class Broken:
            def __len__(self):
                return 2
            def __getitem__(self, i):
                if i:
                    raise IndexError('gone')
                return 'ide'
        try:
            Harlune.ZGuiApplication.CreateInstance({argv})
        except Exception as e:
            print(type(e).__name__, QtWidgets.QApplication.instance())
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        print(app.arguments())
    """) == [f"{error} None", "['ide']"]


@pytest.mark.parametrize("delete", [
    "sip.delete(app)",
    "probe.delete_object(sip.unwrapinstance(app))",  # behind the binding layer's back
], ids=["sip-delete", "native-delete"])
def test_deleted_application_is_forgotten(delete):
    assert lines(f"""
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        {delete}
        print(QtWidgets.QApplication.instance())
        new = Harlune.ZGuiApplication.CreateInstance(['x'])
        print(new.arguments(), new is QtWidgets.QApplication.instance(),
              new is Harlune.ZGuiApplication.CreateInstance(['y']))
    """) == ["None", "['x'] True True"]


@pytest.mark.parametrize("where", ["len", "item"])
def test_argv_that_makes_the_application_meanwhile(where):
    assert lines(f"""
        made = []
        class Argv:
            def make(self, where):
                if where == {where!r}:
                    made.append(Harlune.ZGuiApplication.CreateInstance(['inner']))
            def __len__(self):
                self.make('len')
                return 1
            def __getitem__(self, i):
                self.make('item')
                return 'outer'
        app = Harlune.ZGuiApplication.CreateInstance(Argv())
        print(app is made[0] is QtWidgets.QApplication.instance(), app.arguments())
    """) == ["True ['inner']"]


@pytest.mark.parametrize("other", [
    "QtWidgets.QApplication(['plain'])",
    "Harlune.ZGuiApplication()",
])
def test_no_application_beside_another_one(other):
    assert lines(f"""
        other = {other}
        try:
            Harlune.ZGuiApplication.CreateInstance(['ide'])
        except RuntimeError as e:
            print(e, QtWidgets.QApplication.instance() is other)
        sip.delete(other)
        print(Harlune.ZGuiApplication.CreateInstance(['ide']).arguments())
    """) == ["an application object exists already True", "['ide']"]


def test_no_application_while_the_recorded_one_is_destroyed():
    out = run_gui("""
        class Callback:
            def __call__(self, name):
                pass
            def __del__(self):
                # Runs inside the application's destructor.
                Harlune.ZGuiApplication.CreateInstance(['during'])
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        app.SetFileOpenCallback(Callback())
        sip.delete(app)
        print(QtWidgets.QApplication.instance())
        print(Harlune.ZGuiApplication.CreateInstance(['after']).arguments())
    """)
    assert out.stdout.splitlines() == ["None", "['after']"]
    assert "RuntimeError: an application object exists already" in out.stderr


def test_file_open_events_reach_the_callback():
    assert lines("""
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        got = []
        base = probe.send_file_open('/tmp/x.py')  # no callback: nothing called
        app.SetFileOpenCallback(got.append)
        print(probe.send_file_open('/tmp/a b.py') == base, got)
        app.SetFileOpenCallback(lambda name: got.append(name.upper()) or 'ignored')
        probe.send_file_open('/tmp/caf\\u00e9.py')
        print(ascii(got))
    """) == ["True ['/tmp/a b.py']", "['/tmp/a b.py', '/TMP/CAF\\xc9.PY']"]


def test_plain_event_of_the_file_open_type_is_passed_on():
    assert lines("""
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        plain = QtCore.QEvent(QtCore.QEvent.Type.FileOpen)  # carries no file
        base = QtCore.QCoreApplication.sendEvent(app, plain)
        got = []
        app.SetFileOpenCallback(got.append)
        print(QtCore.QCoreApplication.sendEvent(app, plain) == base, got)
        probe.send_file_open('/tmp/a.py')
        print(got)
    """) == ["True []", "['/tmp/a.py']"]


@pytest.mark.parametrize("clear", ["None", "42"])
def test_non_callable_clears_the_callback(clear):
    assert lines(f"""
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        got = []
        app.SetFileOpenCallback(got.append)
        app.SetFileOpenCallback({clear})
        probe.send_file_open('/tmp/a.py')
        print(got)
    """) == ["[]"]


def test_failing_callback_is_printed_and_the_loop_goes_on():
    out = run_gui("""
        class Falsy:
            def __bool__(self):
                raise ValueError('no truth')
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        got = []
        def callback(name):
            got.append(name)
            if len(got) == 1:
                raise KeyError('first')
            return Falsy()
        app.SetFileOpenCallback(callback)
        QtCore.QTimer.singleShot(0, lambda: probe.send_file_open('/tmp/1'))
        QtCore.QTimer.singleShot(10, lambda: probe.send_file_open('/tmp/2'))
        QtCore.QTimer.singleShot(50, app.quit)
        app.exec()
        print(got)
    """)
    assert out.stdout.splitlines() == ["['/tmp/1', '/tmp/2']"]
    assert "Traceback (most recent call last)" in out.stderr
    assert "KeyError: 'first'" in out.stderr and "ValueError: no truth" in out.stderr


@pytest.mark.parametrize("how", [
    "sip.delete(holder[0])",
    "holder.clear()",  # the last reference to the Python-owned application
    # The callable drops itself; its release, after the call, deletes the application.
    "holder[0].SetFileOpenCallback(None)",
], ids=["deleted", "last-reference", "released-callable"])
def test_callback_deleting_the_application(how):
    out = run_gui(f"""
        holder = [Harlune.ZGuiApplication()]
        got = []
        class Callback:
            def __call__(self, name):
                got.append(name)
                {how}
            def __del__(self):
                if holder:
                    holder.clear()
        holder[0].SetFileOpenCallback(Callback())
        holder[0].destroyed.connect(lambda: got.append('destroyed'))
        print(probe.send_file_open('/tmp/a.py'), got, QtWidgets.QApplication.instance())
    """, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["False ['/tmp/a.py', 'destroyed'] None"]


def test_callbacks_are_held_and_released():
    assert lines("""
        import gc, weakref
        class Callback:
            def __call__(self, *args):
                pass
        app = Harlune.ZGuiApplication()  # owned by its wrapper, not recorded
        print(sip.ispyowned(app), QtWidgets.QApplication.instance() is app)
        key, opened = Callback(), Callback()
        refs = weakref.ref(key), weakref.ref(opened)
        app.SetNativeKeyEventCallback(key)
        app.SetFileOpenCallback(opened)
        del key, opened
        gc.collect()
        print([r() is not None for r in refs])
        app.SetNativeKeyEventCallback(Callback())  # replaces and releases the old one
        gc.collect()
        print(refs[0]() is None)
        destroyed = []
        app.destroyed.connect(lambda: destroyed.append(1))
        del app
        gc.collect()
        print(destroyed, refs[1]() is None)
    """) == ["True True", "[True, True]", "True", "[1] True"]


def test_argumentless_application_dispatches_to_the_file_open_handling():
    assert lines("""
        app = Harlune.ZGuiApplication()
        got = []
        app.SetFileOpenCallback(got.append)
        probe.send_file_open('/tmp/p.py')
        print(got, app.arguments())
    """) == ["['/tmp/p.py'] []"]


def test_idle_callables_run_from_the_application_event_loop():
    assert lines("""
        app = Harlune.ZGuiApplication.CreateInstance(['ide'])
        removed, calls = [], []
        idle = Harlune.ZGuiIdleCallbackSupport(removed.append)
        def work():
            calls.append(1)
            if len(calls) == 3:
                app.quit()
                return False
            return True
        idle.AddCallback(work, 0)
        QtCore.QTimer.singleShot(5000, app.quit)  # a guard, not the expected way out
        app.exec()
        print(len(calls), removed)
    """) == ["3 [1]"]
