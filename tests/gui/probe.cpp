// Test-only helpers for the Harlune suite: what Python cannot do through PyQt6 itself (send a
// file-open event, make Qt objects that have no Python wrapper).
#include <Python.h>

#include <QCoreApplication>
#include <QFileOpenEvent>
#include <QObject>

namespace {

// send_file_open(path: str) -> bool: sends a file-open event to the application object.
PyObject *SendFileOpen(PyObject *, PyObject *arg) noexcept {
  Py_ssize_t size = 0;
  const char *path = PyUnicode_AsUTF8AndSize(arg, &size);
  if (!path) return nullptr;
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) {
    PyErr_SetString(PyExc_RuntimeError, "no application object");
    return nullptr;
  }
  QFileOpenEvent event(QString::fromUtf8(path, size));
  bool handled;
  Py_BEGIN_ALLOW_THREADS
  handled = QCoreApplication::sendEvent(app, &event);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(handled);
}

QObject *Child(QObject *parent, const char *name) {
  auto *child = new QObject(parent);
  child->setObjectName(QString::fromLatin1(name));
  return child;
}

// make_tree(parent_address: int): parent -> (a -> (a1, a2), b), made natively, so that none of
// the new objects has a Python wrapper until Python looks one up.
PyObject *MakeTree(PyObject *, PyObject *arg) noexcept {
  void *address = PyLong_AsVoidPtr(arg);
  if (!address && PyErr_Occurred()) return nullptr;
  auto *parent = static_cast<QObject *>(address);
  QObject *a = Child(parent, "a");
  Child(a, "a1");
  Child(a, "a2");
  Child(parent, "b");
  Py_RETURN_NONE;
}

// delete_object(address: int): deletes a Qt object behind the binding layer's back.
PyObject *DeleteObject(PyObject *, PyObject *arg) noexcept {
  void *address = PyLong_AsVoidPtr(arg);
  if (!address && PyErr_Occurred()) return nullptr;
  delete static_cast<QObject *>(address);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"send_file_open", SendFileOpen, METH_O, nullptr},
    {"make_tree", MakeTree, METH_O, nullptr},
    {"delete_object", DeleteObject, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_harlune_probe",
                       nullptr,
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__harlune_probe() {
  PyObject *module = PyModule_Create(&kModule);
  // The Qt version of the headers that the suite, and Harlune, are built against.
  if (module && PyModule_AddIntConstant(module, "QT_VERSION", QT_VERSION) < 0) Py_CLEAR(module);
  return module;
}
