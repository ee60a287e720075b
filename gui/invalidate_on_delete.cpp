// The guard rides on a dynamic property: Qt destroys an object's dynamic properties with the
// object, and the property value holds the only reference to the guard.
#include "invalidate_on_delete.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QVariant>

#include "python_errors.h"
#include "ref.h"
#include "sipAPIHarlune.h"

using harlune::GilScope;
using harlune::PrintAndClearError;
using zorv::Ref;

namespace {
constexpr char kPropertyName[] = "ZORV_ENSURE_WRAPPER_INVALIDATION";
}  // namespace

// At namespace scope, so that Qt names its meta-type "QSharedPointer<CInvalidateWrapperOnDel>".
class CInvalidateWrapperOnDel {
 public:
  CInvalidateWrapperOnDel(QObject *object, const sipTypeDef *type) : fObject(object), fType(type) {}
  ~CInvalidateWrapperOnDel();
  CInvalidateWrapperOnDel(const CInvalidateWrapperOnDel &) = delete;
  CInvalidateWrapperOnDel &operator=(const CInvalidateWrapperOnDel &) = delete;

 private:
  QObject *fObject;
  const sipTypeDef *fType;
};

Q_DECLARE_METATYPE(QSharedPointer<CInvalidateWrapperOnDel>)

namespace {

// Found on first use and kept for the process; written under the interpreter lock.
const sipTypeDef *gQObjectType = nullptr;
PyObject *gSetDeleted = nullptr;

const sipTypeDef *QObjectType() {
  if (!gQObjectType) gQObjectType = sipFindType("QObject");
  return gQObjectType;
}

// An instance made from Python is bound both ways: the binding's derived class keeps a pointer
// back to its wrapper for the virtual operations, and a wrapper marked deleted may be freed
// while the object lives on. So the object is detached first, the way the binding layer
// detaches it when such a wrapper goes: the class's own deallocation step clears the pointer,
// and it deletes nothing once Python no longer owns the object (which marking it deleted ends
// anyway). From then on Qt runs the class's own virtual operations.
void DetachDerivedInstance(sipSimpleWrapper *wrapper) {
  if (!sipIsDerivedClass(wrapper)) return;
  const sipTypeDef *type = sipTypeFromPyTypeObject(Py_TYPE(wrapper));
  if (!type || !sipTypeIsClass(type)) return;
  const sipDeallocFunc detach = reinterpret_cast<const sipClassTypeDef *>(type)->ctd_dealloc;
  if (!detach) return;
  sipResetPyOwned(wrapper);
  detach(wrapper);
}

}  // namespace

// Runs when the last reference to the guard goes, normally inside Qt's destruction of the
// object, possibly without the interpreter lock held; it can raise nothing.
CInvalidateWrapperOnDel::~CInvalidateWrapperOnDel() {
  GilScope gil;
  Ref wrapper = Ref::take(sipGetPyObject(fObject, fType));
  if (!wrapper) return;
  PySys_WriteStdout("Calling InvalidatSipWrapper on %s\n", Py_TYPE(wrapper.get())->tp_name);
  if (!gSetDeleted) {
    Ref sip = Ref::steal(PyImport_ImportModule("PyQt6.sip"));
    Ref func = sip ? Ref::steal(PyObject_GetAttrString(sip.get(), "setdeleted")) : Ref();
    if (!func) {
      PrintAndClearError();  // tried again at the next invalidation
      return;
    }
    gSetDeleted = func.release();
  }
  DetachDerivedInstance(reinterpret_cast<sipSimpleWrapper *>(wrapper.get()));
  Ref result = Ref::steal(PyObject_CallOneArg(gSetDeleted, wrapper.get()));
  if (!result) PrintAndClearError();
}

namespace {

void DeleteGuard(CInvalidateWrapperOnDel *guard) { delete guard; }

void Guard(QObject *object) {
  if (object->property(kPropertyName).isValid()) return;
  static const int registered = qRegisterMetaType<QSharedPointer<CInvalidateWrapperOnDel>>(
      "QSharedPointer<CInvalidateWrapperOnDel>");
  (void)registered;
  QSharedPointer<CInvalidateWrapperOnDel> guard(new CInvalidateWrapperOnDel(object, QObjectType()),
                                                DeleteGuard);
  // Sends a property-change event to the object, which may run Python code.
  object->setProperty(kPropertyName, QVariant::fromValue(guard));
}

// Depth first, pre-order, in the order of children(); `found` collects existing wrappers.
// Returns false with an exception set when a list append fails.
bool GuardDescendants(QObject *object, QSet<QObject *> &visited, PyObject *found) {
  // Guarding sends each child an event, and Python code handling it may delete any object of
  // the tree, `object` included: the children are held through guarded pointers, and those
  // that died meanwhile are skipped.
  const QObjectList list = object->children();
  const QList<QPointer<QObject>> children(list.cbegin(), list.cend());
  for (const QPointer<QObject> &guarded : children) {
    QObject *child = guarded.data();
    if (!child || visited.contains(child)) continue;
    visited.insert(child);
    Guard(child);
    if (!guarded) continue;
    if (found) {
      if (PyObject *wrapper = sipGetPyObject(child, QObjectType())) {
        if (PyList_Append(found, wrapper) < 0) return false;
      }
    }
    if (!GuardDescendants(child, visited, found)) return false;
  }
  return true;
}

}  // namespace

void EnsureInvalidateOnDelete(QObject *o, bool descendants) {
  if (!o) return;
  const QPointer<QObject> alive(o);
  Guard(o);  // may run Python code that deletes o
  if (descendants && alive) {
    QSet<QObject *> visited{o};
    GuardDescendants(o, visited, nullptr);
  }
}

PyObject *GetWrappedDescendents(QObject *o) {
  Ref found = Ref::steal(PyList_New(0));
  if (!found || !o) return found.release();
  QSet<QObject *> visited;
  if (!GuardDescendants(o, visited, found.get())) return nullptr;
  return found.release();
}
