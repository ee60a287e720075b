// Python callables run from the Qt event loop whenever it has nothing else to do.
#pragma once

#include <Python.h>

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

#include "ref.h"

class QTimerEvent;

class ZGuiIdleCallbackSupport : public QObject {
 public:
  explicit ZGuiIdleCallbackSupport(PyObject *callback);
  ~ZGuiIdleCallbackSupport() override;

  unsigned long long AddCallback(PyObject *callback, int priority);
  bool RemoveCallback(unsigned long long idle_id);
  bool GetBlocked() const { return fBlocked; }
  void SetBlocked(bool blocked) { fBlocked = blocked; }
  bool GetEnableDebugLogging() const { return fDebugLogging; }
  void SetEnableDebugLogging(bool enable_debug_logging) { fDebugLogging = enable_debug_logging; }

 protected:
  void timerEvent(QTimerEvent *event) override;

 private:
  struct CIdleEntry {
    qint32 fPriority;
    quint64 fId;
    qint32 fInCall;
    PyObject *fCallable;  // owned; QList needs a copyable element, so counted by hand
  };

  struct CPriorityGroup {
    qint32 fPriority;
    qint32 fBusy;
    QList<CIdleEntry> fEntries;
  };

  void SetTimerCount(qsizetype n);
  CPriorityGroup *FindPriorityGroup(qint32 priority, bool create);
  static qsizetype FindEntryPosition(const CPriorityGroup *group, quint64 id);
  // Python code that these run may delete this object (sip.delete, or the last reference to
  // its wrapper dropped on this thread); `alive` outlives it and is tested after every such
  // call, so that a dead object is never touched again.
  int RunPriorityGroup(CPriorityGroup *group, const QPointer<QObject> &alive);
  bool CallIdleCallable(PyObject *callable, const QPointer<QObject> &alive);
  void RemoveEntry(CPriorityGroup *group, qsizetype index, const QPointer<QObject> &alive);
  bool DropGroupIfEmpty(CPriorityGroup *group);
  void WriteDebug(const char *format, ...);
  void WriteDebugRepr(PyObject *object);

  zorv::Ref fOwnerCallback;
  qint32 fDepth = 0;
  QList<int> fTimerIds;
  QList<CPriorityGroup *> fGroups;
  quint64 fNextId = 1;
  QMap<quint64, qint32> fIdToPriority;
  bool fBlocked = false;
  bool fDebugLogging = false;
};
