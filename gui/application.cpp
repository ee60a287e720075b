#include "application.h"

#include <QEvent>
#include <QFileOpenEvent>
#include <QPointer>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "python_errors.h"

using harlune::GilScope;
using harlune::PrintAndClearError;
using zorv::Ref;

namespace {

// The application flags carry the Qt version of the headers this module is compiled with.
constexpr int kApplicationFlags = QT_VERSION;

// Qt keeps using the count and the vector for the application's lifetime, so they are
// process-wide and never freed once an application was made from them. The recorded
// application is forgotten by its destructor: a later CreateInstance makes a new one.
ZGuiApplication *gApplicationInstance = nullptr;
int gArgc = 0;
char **gArgv = nullptr;
int gNoArgc = 0;  // for the argument-less constructor

void FreeArgv(char **argv, Py_ssize_t count) {
  for (Py_ssize_t i = 0; i < count; ++i) std::free(argv[i]);
  std::free(argv);
}

// A heap copy of one argument: a bytes object's bytes, or the UTF-8 encoding of a str, up to
// the first zero byte. NULL with an exception set on failure.
char *CopyArgument(PyObject *item) {
  const char *text;
  if (PyBytes_Check(item)) {
    text = PyBytes_AS_STRING(item);
  } else {
    text = PyUnicode_AsUTF8(item);
    if (!text) return nullptr;
  }
  char *copy = strdup(text);
  if (!copy) PyErr_NoMemory();
  return copy;
}

// Qt allows one application object at a time, so none is made beside another one: one made
// otherwise, or the recorded one while it is being destroyed. True with RuntimeError set.
bool RefuseSecondApplication() {
  if (!QCoreApplication::instance()) return false;
  PyErr_SetString(PyExc_RuntimeError, "an application object exists already");
  return true;
}

}  // namespace

ZGuiApplication::ZGuiApplication() : QApplication(gNoArgc, nullptr, kApplicationFlags) {}

ZGuiApplication::ZGuiApplication(int &argc, char **argv)
    : QApplication(argc, argv, kApplicationFlags) {}

ZGuiApplication::~ZGuiApplication() {
  // Before the releases below run Python code, which must not be handed this application.
  if (gApplicationInstance == this) gApplicationInstance = nullptr;
  GilScope gil;
  fNativeKeyEventCallback.reset();
  fFileOpenCallback.reset();
}

ZGuiApplication *ZGuiApplication::CreateInstance(PyObject *argv) {
  if (gApplicationInstance) return gApplicationInstance;
  if (RefuseSecondApplication()) return nullptr;
  const Py_ssize_t count = PySequence_Size(argv);
  if (count < 0) return nullptr;
  if (count > INT_MAX - 1) {
    PyErr_SetString(PyExc_OverflowError, "too many arguments");
    return nullptr;
  }
  auto **vector = static_cast<char **>(std::calloc(size_t(count) + 1, sizeof(char *)));
  if (!vector) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(argv, i));
    vector[i] = item ? CopyArgument(item.get()) : nullptr;
    if (!vector[i]) {
      // Nothing is made, so nothing needs to outlive this call.
      FreeArgv(vector, i);
      return nullptr;
    }
  }
  // Reading argv ran Python code, which may have made the application meanwhile.
  if (gApplicationInstance || RefuseSecondApplication()) {
    FreeArgv(vector, count);
    return gApplicationInstance;
  }
  gArgc = int(count);
  gArgv = vector;
  gApplicationInstance = new ZGuiApplication(gArgc, gArgv);
  return gApplicationInstance;
}

void ZGuiApplication::SetFileOpenCallback(PyObject *callback) {
  fFileOpenCallback = PyCallable_Check(callback) ? Ref::take(callback) : Ref();
}

void ZGuiApplication::SetNativeKeyEventCallback(PyObject *callback) {
  fNativeKeyEventCallback = PyCallable_Check(callback) ? Ref::take(callback) : Ref();
}

bool ZGuiApplication::event(QEvent *e) {
  // Anyone may send a plain QEvent of this type: only a real file-open event has a file.
  const auto *open = fFileOpenCallback && e->type() == QEvent::FileOpen
                         ? dynamic_cast<const QFileOpenEvent *>(e)
                         : nullptr;
  if (open) {
    const QPointer<QObject> alive(this);
    CallFileOpenCallback(open->file());
    // The Python code may have deleted this application (the one Python owns): then nothing
    // is left to handle the event.
    if (!alive) return false;
  }
  return QApplication::event(e);
}

void ZGuiApplication::CallFileOpenCallback(const QString &file) {
  const QByteArray utf8 = file.toUtf8();
  GilScope gil;
  // Python code runs in the call and may replace the callback: hold it meanwhile. Its release
  // may run Python code too.
  Ref callback = Ref::take(fFileOpenCallback.get());
  Ref name = Ref::steal(PyUnicode_DecodeUTF8(utf8.constData(), utf8.size(), nullptr));
  if (!name) {
    PrintAndClearError();
  } else if (callback) {
    Ref result = Ref::steal(PyObject_CallOneArg(callback.get(), name.get()));
    if (!result || PyObject_IsTrue(result.get()) < 0) PrintAndClearError();
  }
}
