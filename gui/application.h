// The IDE's Qt application object.
#pragma once

#include <Python.h>

#include <QApplication>

#include "ref.h"

class QEvent;
class QString;

class ZGuiApplication : public QApplication {
 public:
  ZGuiApplication();
  ZGuiApplication(int &argc, char **argv);
  ~ZGuiApplication() override;

  // The process's application, made from argv on the first call. NULL with an exception
  // set on failure; NULL without one when out of memory.
  static ZGuiApplication *CreateInstance(PyObject *argv);
  void SetFileOpenCallback(PyObject *callback);
  void SetNativeKeyEventCallback(PyObject *callback);

 protected:
  bool event(QEvent *e) override;

 private:
  // Runs the file-open callable with the interpreter lock held; it may delete this object,
  // so nothing of it is touched after the Python code has run.
  void CallFileOpenCallback(const QString &file);

  zorv::Ref fNativeKeyEventCallback;
  zorv::Ref fFileOpenCallback;
};
