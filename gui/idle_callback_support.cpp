#include "idle_callback_support.h"

#include <QTimerEvent>

#include <cstdarg>

#include "python_errors.h"

using harlune::GilScope;
using harlune::PrintAndClearError;
using zorv::Ref;

ZGuiIdleCallbackSupport::ZGuiIdleCallbackSupport(PyObject *callback)
    : QObject(nullptr), fOwnerCallback(Ref::take(callback)) {}

ZGuiIdleCallbackSupport::~ZGuiIdleCallbackSupport() {
  GilScope gil;
  SetTimerCount(0);
  fOwnerCallback.reset();
  // Detach everything first: releasing a callable may run Python code (a __del__) that
  // calls back into this object.
  QList<CPriorityGroup *> groups;
  groups.swap(fGroups);
  for (CPriorityGroup *group : groups) {
    QList<CIdleEntry> entries;
    entries.swap(group->fEntries);
    delete group;
    for (const CIdleEntry &entry : entries) Py_DECREF(entry.fCallable);
  }
}

unsigned long long ZGuiIdleCallbackSupport::AddCallback(PyObject *callback, int priority) {
  const quint64 id = fNextId++;
  CPriorityGroup *group = FindPriorityGroup(priority, true);
  group->fEntries.append(CIdleEntry{priority, id, 0, Py_NewRef(callback)});
  fIdToPriority.insert(id, priority);
  // One timer per nesting level now active plus the outermost one; this also stops timers
  // left over from deeper levels.
  SetTimerCount(qsizetype(fDepth) + 1);
  return id;
}

bool ZGuiIdleCallbackSupport::RemoveCallback(unsigned long long idle_id) {
  auto it = fIdToPriority.find(idle_id);
  if (it == fIdToPriority.end()) return false;
  const qint32 priority = it.value();
  fIdToPriority.erase(it);
  CPriorityGroup *group = FindPriorityGroup(priority, false);
  if (!group) return false;
  const qsizetype index = FindEntryPosition(group, idle_id);
  if (index >= group->fEntries.size() || group->fEntries[index].fId != idle_id) return false;
  const QPointer<QObject> alive(this);
  RemoveEntry(group, index, alive);
  return true;
}

void ZGuiIdleCallbackSupport::SetTimerCount(qsizetype n) {
  while (fTimerIds.size() > n) killTimer(fTimerIds.takeLast());
  while (fTimerIds.size() < n) fTimerIds.append(startTimer(0, Qt::CoarseTimer));
}

ZGuiIdleCallbackSupport::CPriorityGroup *ZGuiIdleCallbackSupport::FindPriorityGroup(qint32 priority,
                                                                                    bool create) {
  qsizetype lo = 0, hi = fGroups.size();
  while (lo < hi) {
    const qsizetype mid = lo + (hi - lo) / 2;
    const qint32 p = fGroups[mid]->fPriority;
    if (p == priority) return fGroups[mid];
    if (p < priority)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (!create) return nullptr;
  auto *group = new CPriorityGroup{priority, 0, {}};
  fGroups.insert(lo, group);
  return group;
}

qsizetype ZGuiIdleCallbackSupport::FindEntryPosition(const CPriorityGroup *group, quint64 id) {
  qsizetype lo = 0, hi = group->fEntries.size();
  while (lo < hi) {
    const qsizetype mid = lo + (hi - lo) / 2;
    if (group->fEntries[mid].fId < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void ZGuiIdleCallbackSupport::timerEvent(QTimerEvent *event) {
  if (fBlocked) return;
  const qint32 depth = fDepth;
  if (depth >= fTimerIds.size()) return;
  // Timers of deeper levels that still run after their level ended land here too.
  if (event->timerId() != fTimerIds[depth] || !fOwnerCallback) return;

  fDepth = depth + 1;
  // An event loop entered from a callable gets a timer of its own for the next level.
  SetTimerCount(qsizetype(depth) + 2);
  const QPointer<QObject> alive(this);
  qsizetype i = 0;
  while (i < fGroups.size()) {
    // The group cannot be deleted while the pass over it runs (fBusy), so the pointer
    // stays good even if callables add or remove groups; only the object's own deletion
    // frees it, and then nothing of the object may be touched, fDepth included.
    CPriorityGroup *group = fGroups[i];
    const int calls = RunPriorityGroup(group, alive);
    if (!alive) return;
    if (!DropGroupIfEmpty(group)) ++i;
    if (calls > 0) break;
  }
  fDepth = depth;
}

int ZGuiIdleCallbackSupport::RunPriorityGroup(CPriorityGroup *group,
                                              const QPointer<QObject> &alive) {
  if (group->fEntries.isEmpty()) return 0;
  ++group->fBusy;
  // Entries added during this pass have larger ids and wait for the next pass.
  const quint64 last = group->fEntries.last().fId;
  qsizetype index = 0;
  int calls = 0;
  while (index < group->fEntries.size()) {
    CIdleEntry &entry = group->fEntries[index];
    if (entry.fId > last) break;
    if (entry.fInCall != 0) {  // running in an outer event loop
      ++index;
      continue;
    }
    const quint64 id = entry.fId;
    ++calls;
    ++entry.fInCall;
    // Python code runs here: it may add or remove entries, so the entry is found again
    // by id afterwards instead of through the reference above.
    const bool keep = CallIdleCallable(entry.fCallable, alive);
    if (!alive) return calls;  // the group went with the object
    if (index >= group->fEntries.size() || group->fEntries[index].fId != id)
      index = FindEntryPosition(group, id);
    if (index >= group->fEntries.size()) break;
    CIdleEntry &again = group->fEntries[index];
    if (again.fId != id) continue;  // removed by the callable; the next one moved here
    --again.fInCall;
    if (keep) {
      ++index;
    } else {
      RemoveEntry(group, index, alive);
      if (!alive) return calls;
      // The owner may have removed entries in front of this one too: the next entry is the
      // first one after the removed id, wherever it is now.
      index = FindEntryPosition(group, id);
    }
  }
  --group->fBusy;
  return calls;
}

bool ZGuiIdleCallbackSupport::CallIdleCallable(PyObject *callable, const QPointer<QObject> &alive) {
  GilScope gil;
  // The entry may be removed while the call runs; hold the callable for its duration.
  Ref held = Ref::take(callable);
  if (fDebugLogging) {
    // Writing to sys.stdout runs Python code as well.
    WriteDebug("Calling idle: ");
    if (alive) WriteDebugRepr(held.get());
    if (alive) WriteDebug("\n");
    if (!alive) return false;
  }
  // The call, the truth test and the printing of an error run Python code that may delete
  // this object; what the callable raised is reported all the same.
  Ref result = Ref::steal(PyObject_CallNoArgs(held.get()));
  int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) PrintAndClearError();
  if (alive && fDebugLogging) WriteDebug("Idle returned %d\n", truth);
  result.reset();
  held.reset();
  return truth > 0;
}

void ZGuiIdleCallbackSupport::RemoveEntry(CPriorityGroup *group, qsizetype index,
                                          const QPointer<QObject> &alive) {
  GilScope gil;
  const qint32 priority = group->fPriority;
  const quint64 id = group->fEntries[index].fId;
  Ref callable = Ref::steal(group->fEntries[index].fCallable);
  group->fEntries.removeAt(index);
  // Automatic removals forget the id too, so the map does not grow without end.
  fIdToPriority.remove(id);
  if (fOwnerCallback) {
    // Python code runs here: it may change the groups or delete this object.
    Ref owner = Ref::take(fOwnerCallback.get());
    Ref arg = Ref::steal(PyLong_FromUnsignedLongLong(id));
    Ref result = arg ? Ref::steal(PyObject_CallOneArg(owner.get(), arg.get())) : Ref();
    if (!result) PrintAndClearError();
  }
  callable.reset();  // may run Python code too (a __del__)
  if (!alive) return;
  // A removal made by that code may have emptied and deleted the group already (when no pass
  // runs over it), so it is looked up again rather than trusted.
  if (CPriorityGroup *now = FindPriorityGroup(priority, false)) DropGroupIfEmpty(now);
}

bool ZGuiIdleCallbackSupport::DropGroupIfEmpty(CPriorityGroup *group) {
  if (!group->fEntries.isEmpty() || group->fBusy != 0) return false;
  fGroups.removeOne(group);
  delete group;
  if (fGroups.isEmpty()) SetTimerCount(0);
  return true;
}

// Debug output goes to sys.stdout as plain text; it never disturbs idle processing, and
// is called with no exception pending.
void ZGuiIdleCallbackSupport::WriteDebug(const char *format, ...) {
  if (!fDebugLogging) return;
  Ref out = Ref::take(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) return;
  va_list ap;
  va_start(ap, format);
  Ref text = Ref::steal(PyUnicode_FromFormatV(format, ap));
  va_end(ap);
  if (!text || PyFile_WriteObject(text.get(), out.get(), Py_PRINT_RAW) < 0) PrintAndClearError();
}

void ZGuiIdleCallbackSupport::WriteDebugRepr(PyObject *object) {
  if (!fDebugLogging) return;
  Ref out = Ref::take(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) return;
  if (PyFile_WriteObject(object, out.get(), 0) < 0) PrintAndClearError();
}
