// tamsel.mirrowen: a dictionary whose items stand in a list ordered by recency of use, with an
// optional maximum length, and its node and iterator classes.
//
// Python code runs inside many operations here: a key's __hash__ and __eq__ during every
// dictionary access, a finaliser whenever a key, a value or an item is released. That code may
// use the same dictionary, and so may other threads, which run whenever Python code does. So
// every link change is made while no Python code can run (the references it drops are released
// afterwards, see Graveyard), nothing read before Python code ran (an item, a neighbour, the
// dictionary) is trusted afterwards without a new look, every operation goes on with the
// dictionary as that code left it, and an item that is in the chain but no longer in the
// dictionary is taken for removed already (see TakeOutLast).
#include <Python.h>

#include <cstdio>
#include <iterator>
#include <utility>

#include "errors.h"
#include "frame.h"
#include "mirrowen_decls.h"
#include "pyconv.h"

namespace tamsel {

namespace {

using zorv::ArgSpec;
using zorv::CheckSelf;
using zorv::FunctionDef;
using zorv::Ref;
using zorv::Truth;

PyObject *gStopIteration, *gAssertionError, *gValueError;
const zorv::CachedBuiltin kBuiltins[] = {
    {&gStopIteration, "StopIteration"},
    {&gAssertionError, "AssertionError"},
    {&gValueError, "ValueError"},
    {nullptr, nullptr},
};

PyObject *gFirstStr, *gLastStr, *gNextStr, *gDunderNextStr, *gPopItemStr, *gReversedStr;
const zorv::InternedString kStrings[] = {
    {&gFirstStr, "_fFirst"},   {&gLastStr, "_fLast"},
    {&gNextStr, "next"},       {&gDunderNextStr, "__next__"},
    {&gPopItemStr, "popitem"}, {&gReversedStr, "__reversed__"},
    {nullptr, nullptr},
};

bool Body(zorv::PackageModule &mod);

const zorv::ModuleDescription kDescription = {
    "tamsel.mirrowen", "mirrowen", kStrings, kBuiltins, Body,
};
zorv::PackageModule gModule(kDescription);

// builtins.__debug__ as read at start-up; every assertion of the module follows it.
bool gAssertions = true;

PyTypeObject *gItemType = nullptr;
PyTypeObject *gIterType = nullptr;
PyTypeObject *gMirrowenType = nullptr;

using Item = MirrowenItemObject;
using Mirrowen = MirrowenObject;
using Iter = MirrowenIterObject;

inline Item *AsItem(PyObject *o) noexcept { return reinterpret_cast<Item *>(o); }
inline Mirrowen *AsMirrowen(PyObject *o) noexcept { return reinterpret_cast<Mirrowen *>(o); }
inline Iter *AsIter(PyObject *o) noexcept { return reinterpret_cast<Iter *>(o); }
inline PyObject *Obj(void *o) noexcept { return reinterpret_cast<PyObject *>(o); }

[[gnu::cold]] bool AssertionFailed() noexcept {
  PyErr_SetNone(gAssertionError);
  return false;
}

// ---- released references --------------------------------------------------------------------

// References dropped by link changes, released once the chain is consistent again: releasing an
// item may run its key's and value's __del__, which may use the dictionary.
class Graveyard {
 public:
  Graveyard() noexcept = default;
  Graveyard(const Graveyard &) = delete;
  Graveyard &operator=(const Graveyard &) = delete;
  ~Graveyard() { Release(); }

  void Bury(PyObject *o) noexcept {
    if (n_ == std::size(slots_)) [[unlikely]]
      Release();  // never reached: one operation replaces at most six links
    slots_[n_++] = o;
  }
  void Release() noexcept {
    while (n_ > 0) Py_XDECREF(slots_[--n_]);
  }

 private:
  PyObject *slots_[8];
  unsigned n_ = 0;
};

// Stores a new reference to `value` in `slot`; the old one goes to the graveyard.
inline void Replace(PyObject *&slot, PyObject *value, Graveyard &g) noexcept {
  PyObject *old = slot;
  slot = Py_NewRef(value);
  g.Bury(old);
}

// ---- free lists -----------------------------------------------------------------------------

// Released objects of one class, reused (last released first) before memory is allocated.
struct FreeList {
  PyObject *objects[200];
  int count = 0;

  bool Keep(PyObject *o) noexcept {
    if (count == static_cast<int>(std::size(objects))) return false;
    objects[count++] = o;
    return true;
  }
  // An untracked object of `type` with a reference count of 1 and uninitialised fields.
  template <class T>
  T *Take(PyTypeObject *type) noexcept {
    if (count > 0) {
      PyObject *o = objects[--count];
      PyObject_Init(o, type);
      return reinterpret_cast<T *>(o);
    }
    return PyObject_GC_New(T, type);
  }
};
FreeList gItemFree, gIterFree;

// ---- _CMirrowenItem -------------------------------------------------------------------------

// A tracked item holding new references to `key` and `val`, unlinked.
Item *NewItem(PyObject *key, PyObject *val) noexcept {
  Item *item = gItemFree.Take<Item>(gItemType);
  if (!item) return nullptr;
  item->key = Py_NewRef(key);
  item->val = Py_NewRef(val);
  item->next = Py_NewRef(Py_None);
  item->prev = Py_NewRef(Py_None);
  PyObject_GC_Track(item);
  return item;
}

PyObject *ItemNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  Item *item = gItemFree.Take<Item>(type);
  if (!item) return nullptr;
  item->key = Py_NewRef(Py_None);
  item->val = Py_NewRef(Py_None);
  item->next = Py_NewRef(Py_None);
  item->prev = Py_NewRef(Py_None);
  PyObject_GC_Track(item);
  return Obj(item);
}

int ItemTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Item *item = AsItem(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(item->key);
  Py_VISIT(item->val);
  Py_VISIT(item->next);
  Py_VISIT(item->prev);
  return 0;
}

int ItemClear(PyObject *o) noexcept {
  Item *item = AsItem(o);
  Py_SETREF(item->key, Py_NewRef(Py_None));
  Py_SETREF(item->val, Py_NewRef(Py_None));
  Py_SETREF(item->next, Py_NewRef(Py_None));
  Py_SETREF(item->prev, Py_NewRef(Py_None));
  return 0;
}

void ItemDealloc(PyObject *o) noexcept {
  PyObject_GC_UnTrack(o);
  // A chain that only its first item holds is released item by item through the trashcan,
  // not by recursion as deep as the chain is long.
  Py_TRASHCAN_BEGIN(o, ItemDealloc)
  Item *item = AsItem(o);
  PyTypeObject *type = Py_TYPE(o);
  // Finalisers of the key and value may run here; the object is unreachable by then.
  Py_CLEAR(item->key);
  Py_CLEAR(item->val);
  Py_CLEAR(item->next);
  Py_CLEAR(item->prev);
  if (!gItemFree.Keep(o)) type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject *ItemGetKey(PyObject *o, void *) noexcept { return Py_NewRef(AsItem(o)->key); }
PyObject *ItemGetVal(PyObject *o, void *) noexcept { return Py_NewRef(AsItem(o)->val); }
PyObject *ItemGetNext(PyObject *o, void *) noexcept { return Py_NewRef(AsItem(o)->next); }
PyObject *ItemGetPrev(PyObject *o, void *) noexcept { return Py_NewRef(AsItem(o)->prev); }

// Deleting an attribute stores None.
int ItemSetKey(PyObject *o, PyObject *value, void *) noexcept {
  Py_SETREF(AsItem(o)->key, Py_NewRef(value ? value : Py_None));
  return 0;
}
int ItemSetVal(PyObject *o, PyObject *value, void *) noexcept {
  Py_SETREF(AsItem(o)->val, Py_NewRef(value ? value : Py_None));
  return 0;
}
int SetLink(PyObject *&slot, PyObject *value) noexcept {
  if (!value) value = Py_None;
  if (value != Py_None && !Py_IS_TYPE(value, gItemType)) {
    zorv::RaiseCannotConvert(value, gItemType);
    return -1;
  }
  Py_SETREF(slot, Py_NewRef(value));
  return 0;
}
int ItemSetNext(PyObject *o, PyObject *value, void *) noexcept {
  return SetLink(AsItem(o)->next, value);
}
int ItemSetPrev(PyObject *o, PyObject *value, void *) noexcept {
  return SetLink(AsItem(o)->prev, value);
}

ZORV_ARG_SPEC(kItemInitArgs, "__init__", 2, "key", "val");

int ItemInit(PyObject *o, PyObject *args, PyObject *kwargs) noexcept {
  PyObject *a[2];
  if (!zorv::ParseTupleArgs(kItemInitArgs, args, kwargs, a)) {
    gModule.AddTraceback("_CMirrowenItem.__init__");
    return -1;
  }
  Item *item = AsItem(o);
  Graveyard g;
  Replace(item->key, a[0], g);
  Replace(item->val, a[1], g);
  return 0;
}

PyGetSetDef kItemGetSet[] = {
    {"key", ItemGetKey, ItemSetKey, nullptr, nullptr},
    {"val", ItemGetVal, ItemSetVal, nullptr, nullptr},
    {"next", ItemGetNext, ItemSetNext, nullptr, nullptr},
    {"prev", ItemGetPrev, ItemSetPrev, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kItemSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(ItemNew)},
    {Py_tp_init, reinterpret_cast<void *>(ItemInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ItemDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(ItemTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(ItemClear)},
    {Py_tp_getset, kItemGetSet},
    {0, nullptr},
};

constexpr unsigned kFinalGcFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec kItemSpec = {"tamsel.mirrowen._CMirrowenItem", sizeof(Item), 0, kFinalGcFlags,
                         kItemSlots};

// ---- link changes ---------------------------------------------------------------------------
// None of these runs Python code: what they drop goes to the graveyard.

// Whether both neighbours of `item` (or the ends of the chain) point at it. A removed item is
// pointed at by neither; an item of a chain that Clear dropped is pointed at by its old
// neighbours, but never by the ends of the chain now.
inline bool Linked(Mirrowen *self, PyObject *item) noexcept {
  PyObject *prev = AsItem(item)->prev, *next = AsItem(item)->next;
  return (prev == Py_None ? self->_fFirst == item : AsItem(prev)->next == item) &&
         (next == Py_None ? self->_fLast == item : AsItem(next)->prev == item);
}

// What an instance keeps after the fields that importers read: the record of the declarations
// stays 56 bytes, and this module allocates each instance with the trailer behind it.
struct MirrowenTrailer {
  // Counts the times the whole chain was dropped (Clear, re-initialisation, the collector's
  // clear), which leaves the old items linked to each other. So an item that was in the chain
  // before Python code ran still is afterwards exactly when the epoch is the same and the item
  // is Linked: removing an item unlinks it. Exact as long as Python code does not rewrite links.
  std::uint64_t epoch;
  // Insertions into the dictionary under way, whose look-ups may run Python code (see Clear).
  std::uint32_t inserting;
};

inline MirrowenTrailer &TrailerOf(Mirrowen *self) noexcept {
  return *reinterpret_cast<MirrowenTrailer *>(reinterpret_cast<char *>(self) + sizeof *self);
}
inline std::uint64_t &EpochOf(Mirrowen *self) noexcept { return TrailerOf(self).epoch; }

// Marks an insertion into the dictionary of `self` as under way for its lifetime.
class Inserting {
 public:
  explicit Inserting(Mirrowen *self) noexcept : count_(TrailerOf(self).inserting) { ++count_; }
  Inserting(const Inserting &) = delete;
  Inserting &operator=(const Inserting &) = delete;
  ~Inserting() { --count_; }

 private:
  std::uint32_t &count_;
};

// The item keeps its own links.
void UnlinkLinks(Mirrowen *self, Item *item, Graveyard &g) noexcept {
  PyObject *next = item->next, *prev = item->prev;  // held by the item throughout
  if (next == Py_None)
    Replace(self->_fLast, prev, g);
  else
    Replace(AsItem(next)->prev, prev, g);
  if (prev == Py_None)
    Replace(self->_fFirst, next, g);
  else
    Replace(AsItem(prev)->next, next, g);
}

// Puts an item that is not in the chain at its front.
bool LinkFirst(Mirrowen *self, Item *item, Graveyard &g) noexcept {
  PyObject *first = self->_fFirst;  // held by self until replaced last
  if (gAssertions && (first == Py_None) != (self->_fLast == Py_None)) return AssertionFailed();
  Replace(item->prev, Py_None, g);
  Replace(item->next, first, g);
  if (first == Py_None)
    Replace(self->_fLast, Obj(item), g);
  else
    Replace(AsItem(first)->prev, Obj(item), g);
  Replace(self->_fFirst, Obj(item), g);
  return true;
}

// Puts an item that is not in the chain at its end.
void LinkLast(Mirrowen *self, Item *item, Graveyard &g) noexcept {
  PyObject *last = self->_fLast;  // held by self until replaced below
  if (last != Py_None) Replace(AsItem(last)->next, Obj(item), g);
  Replace(item->prev, last, g);
  Replace(item->next, Py_None, g);
  Replace(self->_fLast, Obj(item), g);
  if (self->_fFirst == Py_None) Replace(self->_fFirst, Obj(item), g);
}

// Moves a linked item that is not first to the front. Each reference the chain holds only moves
// to another field, so no count changes and nothing is released; that holds only where the
// neighbours point back at the item, which is tested first (Python code can rewrite links).
// Returns false, having changed nothing, when the chain around the item is not in that shape.
bool MoveToFrontInPlace(Mirrowen *self, Item *item) noexcept {
  PyObject *o = Obj(item), *prev = item->prev, *next = item->next, *first = self->_fFirst;
  if (prev == Py_None || AsItem(prev)->next != o || first == Py_None || first == o ||
      AsItem(first)->prev != Py_None ||
      (next == Py_None ? self->_fLast != o : AsItem(next)->prev != o)) [[unlikely]]
    return false;
  if (next == Py_None)
    self->_fLast = prev;
  else
    AsItem(next)->prev = prev;
  AsItem(prev)->next = next;
  item->prev = Py_None;
  item->next = first;
  AsItem(first)->prev = o;
  self->_fFirst = o;
  return true;
}

// Structural self-check of the debugging builds; this one passes without looking.
int DbgValidate(Mirrowen *) noexcept { return 1; }

inline bool Validated(Mirrowen *self) noexcept {
  return !gAssertions || DbgValidate(self) || AssertionFailed();
}

// The dictionary as a new reference, or NULL with TypeError.
inline Ref DictOf(Mirrowen *self) noexcept {
  PyObject *dict = self->fDict;
  if (PyDict_CheckExact(dict)) [[likely]]
    return Ref::take(dict);
  zorv::RaiseNotSubscriptable();  // never initialised, or cleared by the collector
  return Ref();
}

// The key's hash; a str's is read where it is cached, as the dictionary's own look-ups do.
inline Py_hash_t HashOf(PyObject *key) noexcept {
  if (PyUnicode_CheckExact(key)) [[likely]] {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
    if (hash != -1) return hash;
  }
  return PyObject_Hash(key);
}

// Python code run by an operation's comparisons may re-initialise the dictionary, which puts a
// new one in place, or insert keys (see InsertIfAbsent): the operation then does its work again.
// Should that code do so round after round, the operation stops after this many rounds: a loop
// without end would be worse.
constexpr int kMaxRounds = 32;

// Looks `key` (hashed to `hash`) up in the dictionary as it is once the look-up is over, which
// `*dict` gets. 1 with the item (borrowed) in `*found`, 0 when the key is absent, -1 with an
// exception. A found item is in the chain: nothing has run since the dictionary gave it.
[[gnu::always_inline]] inline int FindItem(Mirrowen *self, PyObject *key, Py_hash_t hash, Ref *dict,
                                           PyObject **found) noexcept {
  for (int round = 1;; ++round) {
    if (!(*dict = DictOf(self))) return -1;
    *found = _PyDict_GetItem_KnownHash(dict->get(), key, hash);  // __eq__ may run
    if (!*found && PyErr_Occurred()) return -1;
    if (self->fDict == dict->get()) [[likely]]
      return *found != nullptr;
    if (round == kMaxRounds) {
      *dict = DictOf(self);
      return *dict ? 0 : -1;  // absent, as far as this operation goes
    }
  }
}

// Insertions into the dictionaries of this module, counted by the low bits of the key's hash, so
// that an insertion can tell whether another one of a key that may equal its own came in while
// its look-up ran Python code.
std::uint64_t gInsertions[64];

inline std::uint64_t &InsertionsLike(Py_hash_t hash) noexcept {
  return gInsertions[static_cast<std::size_t>(hash) % std::size(gInsertions)];
}

// Where `item` stands in `dict`, looked for without running Python code: the key object and the
// hash stored with it (key NULL when it is no value of `dict`), and whether another entry was
// stored with that hash too.
struct StoredEntry {
  PyObject *key = nullptr;
  Py_hash_t hash = -1;
  bool hashShared = false;
};

StoredEntry EntryOf(PyObject *dict, PyObject *item) noexcept {
  StoredEntry e;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  Py_hash_t hash;
  while (_PyDict_Next(dict, &pos, &key, &value, &hash)) {
    if (value == item) {
      e.key = key;
      e.hash = hash;
      break;
    }
  }
  if (!e.key) return e;
  pos = 0;
  while (!e.hashShared && _PyDict_Next(dict, &pos, &key, &value, &hash))
    e.hashShared = hash == e.hash && value != item;
  return e;
}

// Takes out again the entry that an insertion just made under `key`: the dictionary's last one,
// since no Python code ran after it went in. The caller holds the key and the value, so nothing
// is released here. False with an exception set, or without one when the last entry is another.
bool TakeBackLastEntry(PyObject *dict, PyObject *key) noexcept {
  Ref keys = Ref::steal(PyObject_CallMethodNoArgs(dict, gReversedStr));
  if (!keys) return false;
  Ref last = Ref::steal(PyIter_Next(keys.get()));
  if (last.get() != key) return false;
  return static_cast<bool>(Ref::steal(PyObject_CallMethodNoArgs(dict, gPopItemStr)));
}

// Adds `item` under `key` (hashed to `hash`) unless the key is present. Returns what `dict`
// holds under the key afterwards (`item` when it went in), borrowed, or NULL with an exception.
//
// The look-up runs the __eq__ of colliding keys, and another insertion may come in meanwhile,
// from that code or from another thread. The dictionary then misses an equal key that went into
// a slot the look-up had passed already, and holds the key twice, one copy out of reach of every
// look-up. So when another insertion of a key of that hash came in, ours goes out again at once
// and the key is looked up afresh. Should such insertions come in round after round (Python code
// that inserts at every call), ours stays after the last round (kMaxRounds).
PyObject *InsertIfAbsent(Mirrowen *self, PyObject *dict, PyObject *key, Py_hash_t hash,
                         PyObject *item) noexcept {
  Inserting inserting(self);
  std::uint64_t &insertions = InsertionsLike(hash);
  for (int round = 1;; ++round) {
    std::uint64_t before = insertions;
    PyObject *stored = PyDict_SetDefault(dict, key, item);  // __hash__ and __eq__ run here
    if (stored != item) return stored;
    if (insertions == before || round == kMaxRounds) {
      ++insertions;
      return stored;
    }
    if (!TakeBackLastEntry(dict, key)) {
      if (PyErr_Occurred()) return nullptr;
      ++insertions;  // cannot happen: another entry is last although no Python code ran
      return stored;
    }
    PyObject *found = _PyDict_GetItem_KnownHash(dict, key, hash);  // __eq__ runs here
    if (found || PyErr_Occurred()) return found;
  }
}

// Adds a new item's key to `dict` (held by the caller). The key's __eq__ runs, and so may the
// finaliser of an item it replaces.
// `key` is the item's key as it was hashed: Python code may rebind item.key meanwhile.
bool InsertKey(Mirrowen *self, Item *item, PyObject *key, PyObject *dict, Py_hash_t hash) noexcept {
  if (gAssertions && (item->next != Py_None || item->prev != Py_None)) return AssertionFailed();
  Inserting inserting(self);
  if (gAssertions) {
    int present = _PyDict_Contains_KnownHash(dict, key, hash);
    if (present < 0) return false;
    if (present) return AssertionFailed();
  }
  if (_PyDict_SetItem_KnownHash(dict, key, Obj(item), hash) < 0) return false;
  ++InsertionsLike(hash);
  return true;
}

// ---- CMirrowen native methods ---------------------------------------------------------------

PyObject *Unlink(Mirrowen *self, Item *item) noexcept {
  if (!Validated(self)) return gModule.FailWith(nullptr, "CMirrowen.__Unlink");
  {
    Graveyard g;
    UnlinkLinks(self, item, g);
  }
  if (!Validated(self)) return gModule.FailWith(nullptr, "CMirrowen.__Unlink");
  Py_RETURN_NONE;
}

// The new-item path of both moves: the key goes into the dictionary as it is once the insertion
// is over; `*added` is false when it went, round after round, into one that a re-initialisation
// dropped (see kMaxRounds). False with an exception set.
bool AddNewKey(Mirrowen *self, Item *item, bool *added) noexcept {
  Ref key = Ref::take(item->key);
  Py_hash_t hash = HashOf(key.get());  // may run Python code
  if (hash == -1) return false;
  for (int round = 1; round <= kMaxRounds; ++round) {
    Ref dict = DictOf(self);
    if (!dict || !InsertKey(self, item, key.get(), dict.get(), hash)) return false;
    if (self->fDict == dict.get()) {
      *added = true;
      return true;
    }
  }
  *added = false;
  return true;
}

PyObject *MoveToFirst(Mirrowen *self, Item *item, int new_item) noexcept {
  Ref hold = Ref::take(Obj(item));
  if (new_item) {
    bool added;
    if (!AddNewKey(self, item, &added)) return gModule.FailWith(nullptr, "CMirrowen.__MoveToFirst");
    if (!added) Py_RETURN_NONE;
  } else if (Obj(item) == self->_fFirst) {
    Py_RETURN_NONE;
  }
  Graveyard g;
  if (!new_item) UnlinkLinks(self, item, g);
  if (!LinkFirst(self, item, g)) return gModule.FailWith(nullptr, "CMirrowen.__MoveToFirst");
  Py_RETURN_NONE;
}

PyObject *MoveToLast(Mirrowen *self, Item *item, int new_item) noexcept {
  Ref hold = Ref::take(Obj(item));
  if (new_item) {
    bool added;
    if (!AddNewKey(self, item, &added)) return gModule.FailWith(nullptr, "CMirrowen.__MoveToLast");
    if (!added) Py_RETURN_NONE;
  } else if (Obj(item) == self->_fLast) {
    Py_RETURN_NONE;
  }
  Graveyard g;
  if (!new_item) UnlinkLinks(self, item, g);
  LinkLast(self, item, g);
  Py_RETURN_NONE;
}

// ---- taking items out -----------------------------------------------------------------------

// What the dictionary's deletion predicate works with. The predicate takes no argument of its
// own, so the removal under way on this thread is found here; Python code run by the look-up
// (the key's __hash__ and __eq__) may start removals of its own, on this thread (each puts its
// record in place and restores the one before) or on another one.
struct Removal {
  Mirrowen *self;
  PyObject *dict;
  PyObject *only;   // the item to take out
  bool whileLast;   // and only while it is the last one
  PyObject *found;  // new reference: the value found under the key
  bool taken;
  Graveyard *graveyard;
};
thread_local Removal *tRemoval = nullptr;

// Runs between the dictionary's look-up and its deletion, with no Python code in between: the
// item leaves the chain here, so that the dictionary and the chain agree again before the
// deletion releases the dictionary's references (whose finalisers run Python code).
int TakeOutPredicate(PyObject *value) noexcept {
  Removal *r = tRemoval;
  r->found = Py_NewRef(value);
  // A value of the dictionary in place is in the chain; one that a re-initialisation dropped
  // stays where it is.
  if (value != r->only || (r->whileLast && r->self->_fLast != value) || r->self->fDict != r->dict)
    return 0;
  if (Linked(r->self, value)) UnlinkLinks(r->self, AsItem(value), *r->graveyard);
  r->taken = true;
  return 1;
}

// Whether the pending exception is the KeyError with which the dictionary reports that `key` is
// missing (raised in C: no traceback), rather than one raised by the key's own code. It is
// cleared then.
bool TakeMissingKeyError(PyObject *key) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
  PyObject *exc = PyErr_GetRaisedException();
  bool missing = false;
  if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject *>(PyExc_KeyError))) {
    PyObject *args = PyException_GetArgs(exc);
    PyObject *tb = PyException_GetTraceback(exc);
    missing = !tb && args && PyTuple_GET_SIZE(args) == 1 && PyTuple_GET_ITEM(args, 0) == key;
    Py_XDECREF(args);
    Py_XDECREF(tb);
  }
  if (!missing) {
    PyErr_SetRaisedException(exc);
    return false;
  }
  Py_DECREF(exc);
  return true;
}

enum TakeOutResult { kTaken, kMissing, kLeft };

// Takes the item `only`, found under `key` in `dict` (this dictionary's, held by the caller), out
// of the dictionary and out of the chain in one step; with `whileLast`, only while it is the last
// item. Another item under the key stays where it is (kLeft), and so does `only` once it is no
// longer last. `*found` gets the item found under the key; the references that the chain drops go
// to `g`. -1 with an exception set.
int TakeOut(Mirrowen *self, PyObject *dict, PyObject *key, PyObject *only, bool whileLast,
            Ref *found, Graveyard &g) noexcept {
  Removal r = {self, dict, only, whileLast, nullptr, false, &g};
  Removal *outer = std::exchange(tRemoval, &r);
  int rc = _PyDict_DelItemIf(dict, key, TakeOutPredicate);  // __hash__ and __eq__ run here
  tRemoval = outer;
  *found = Ref::steal(r.found);
  if (rc < 0) return !r.found && TakeMissingKeyError(key) ? kMissing : -1;
  return r.taken ? kTaken : kLeft;
}

// Takes `key`'s item out of the dictionary and out of the chain. Returns the item, None when
// the key was absent (or NULL with an exception).
Ref RemoveKey(Mirrowen *self, PyObject *key) noexcept {
  for (int round = 1;; ++round) {
    Ref dict = DictOf(self);
    if (!dict) return dict;
    // The key's __hash__ and __eq__ run here. Once the entry went, nothing runs before the
    // unlink below unless Python code rebound item.key: then the finaliser of the dictionary's
    // own reference to the key may run there, with the item out of the dictionary but still in
    // the chain. Trim and PopLastItem take such an item for removed already (see TakeOutLast),
    // and should that code drop the chain, the test before the unlink leaves the chain in place
    // alone (the item may leave the dropped one).
    Ref item = Ref::steal(_PyDict_Pop(dict.get(), key, Py_None));
    if (!item) return item;
    // Re-initialised meanwhile: the key came out of a dictionary that was dropped already.
    if (self->fDict != dict.get()) {
      if (round < kMaxRounds) continue;
      return item;
    }
    if (item.get() != Py_None && Linked(self, item.get())) {
      Graveyard g;
      UnlinkLinks(self, AsItem(item.get()), g);
    }
    return item;
  }
}

enum LastResult { kLastTaken, kLookAgain, kStuck };

// One step of taking out the last item. The key's __hash__ and __eq__ run before the item
// goes, and Python code there (or another thread) may have removed the item meanwhile, moved
// it, or put another item under an equal key: then nothing is taken and the caller looks at
// the end again. A last item that is in the chain but not in the dictionary is dropped from the
// chain as already removed, leaving any other item under that key alone. One that its key no
// longer finds (its hash changed, or Python code rebound item.key) goes by the key object and
// hash that the dictionary stored with it, as long as that look-up compares no key, which would
// run Python code: while another entry has that hash, KeyError naming the key.
// kStuck: the last item is no longer linked to the chain's end (Python code rewrote links).
int TakeOutLast(Mirrowen *self, PyObject *dict, Ref *taken) noexcept {
  Ref last = Ref::take(self->_fLast);
  Ref key = Ref::take(AsItem(last.get())->key);
  Graveyard g;
  Ref found;
  int r = TakeOut(self, dict, key.get(), last.get(), true, &found, g);
  if (r < 0) return -1;
  if (r == kTaken) {
    *taken = std::move(found);
    return kLastTaken;
  }
  if (found.get() == last.get() || self->_fLast != last.get() || self->fDict != dict)
    return kLookAgain;
  if (!Linked(self, last.get())) return kStuck;
  StoredEntry entry = EntryOf(dict, last.get());
  if (!entry.key) {
    UnlinkLinks(self, AsItem(last.get()), g);
    return kLookAgain;
  }
  if (!entry.hashShared) {
    // Found by identity at the one entry of that hash; the dictionary drops references that
    // are held here as well, so nothing runs before the unlink.
    Ref stored = Ref::take(entry.key);
    if (_PyDict_DelItem_KnownHash(dict, stored.get(), entry.hash) < 0) return -1;
    UnlinkLinks(self, AsItem(last.get()), g);
    *taken = std::move(last);
    return kLastTaken;
  }
  if (found && EntryOf(dict, found.get()).hash == entry.hash) {
    // The key stands in the dictionary twice, and the look-up finds the other copy first (a key
    // whose __eq__ changed its answer): that copy goes, which brings this one within reach.
    Ref other;
    if (TakeOut(self, dict, key.get(), found.get(), false, &other, g) < 0) return -1;
    return kLookAgain;
  }
  Ref args = Ref::steal(PyTuple_Pack(1, key.get()));
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  return -1;
}

// Drops items from the end until at most `count` remain. Returns how many went, or -1.
// `*ran` becomes true when Python code may have run (a key's __hash__ or __eq__, a finaliser).
Py_ssize_t TrimItems(Mirrowen *self, std::int64_t count, bool *ran = nullptr) noexcept {
  if (count < 0) {
    PyErr_Format(gValueError, "Count cannot be negative: count=%lld",
                 static_cast<long long>(count));
    return -1;
  }
  if (!Validated(self)) return -1;
  Py_ssize_t removed = 0;
  for (;;) {
    Ref dict = DictOf(self);
    if (!dict) return -1;
    if (PyDict_GET_SIZE(dict.get()) <= count || self->_fLast == Py_None) break;
    if (ran) *ran = true;
    Ref item;
    int r = TakeOutLast(self, dict.get(), &item);
    if (r < 0) return -1;
    if (r == kStuck) {
      if (!gAssertions) break;
      AssertionFailed();
      return -1;
    }
    removed += r == kLastTaken;
    // What went out is released at the end of the step (its finalisers run); the state is read
    // afresh after that.
  }
  if (!Validated(self)) return -1;
  return removed;
}

PyObject *TrimImpl(Mirrowen *self, std::int64_t count) noexcept {
  if (TrimItems(self, count) < 0) return gModule.FailWith(nullptr, "CMirrowen.Trim");
  Py_RETURN_NONE;
}

PyObject *Trim(Mirrowen *self, std::int64_t count, int) noexcept { return TrimImpl(self, count); }

// Set for a key whose item the dictionary in place has just given: the value is replaced, the
// item moved to the front when `truth` says so (the truth test of `first` when it is -1).
PyObject *SetExisting(Mirrowen *self, PyObject *found, PyObject *value, PyObject *first,
                      int truth) noexcept {
  Ref item = Ref::take(found);
  std::uint64_t epoch = EpochOf(self);  // the item is in the chain now
  Graveyard g;  // the old value dies last: its __del__ may use this dictionary
  g.Bury(std::exchange(AsItem(found)->val, Py_NewRef(value)));
  if (truth < 0 && (truth = Truth(first)) < 0) return gModule.FailWith(nullptr, "CMirrowen.Set");
  // Still in the chain unless the truth test's code removed it or dropped the chain.
  if (truth && found != self->_fFirst && EpochOf(self) == epoch &&
      !MoveToFrontInPlace(self, AsItem(found)) && Linked(self, found)) {
    UnlinkLinks(self, AsItem(found), g);
    if (!LinkFirst(self, AsItem(found), g)) return gModule.FailWith(nullptr, "CMirrowen.Set");
  }
  Py_RETURN_NONE;
}

PyObject *SetImpl(Mirrowen *self, PyObject *key, PyObject *value, PyObject *first) noexcept {
  constexpr const char *kName = "CMirrowen.Set";
  Py_hash_t hash = HashOf(key);  // may run Python code
  if (hash == -1) return gModule.FailWith(nullptr, kName);
  Ref dict;
  PyObject *found;
  int r = FindItem(self, key, hash, &dict, &found);
  if (r > 0) return SetExisting(self, found, value, first, -1);
  if (r < 0) return gModule.FailWith(nullptr, kName);

  bool pythonRan = false;
  if (self->_fMaxLength > 0 && TrimItems(self, self->_fMaxLength - 1, &pythonRan) < 0)
    return gModule.FailWith(nullptr, kName);
  int truth = Truth(first);
  if (truth < 0) return gModule.FailWith(nullptr, kName);
  // That code may have stored this very key: look again rather than add a second item for it.
  bool lookAgain = pythonRan || (first != Py_True && first != Py_False);
  Ref item;
  for (int round = 1;; ++round) {
    if (lookAgain) {
      if ((r = FindItem(self, key, hash, &dict, &found)) > 0)
        return SetExisting(self, found, value, first, truth);
      if (r < 0) return gModule.FailWith(nullptr, kName);
    }
    // The key is absent as of the last look, so the new-item assertion holds without a lookup.
    if (!item && !(item = Ref::steal(Obj(NewItem(key, value)))))
      return gModule.FailWith(nullptr, kName);
    // Inserted only if still absent: comparisons during the insertion run __eq__, which may
    // store this key itself, and replacing that item would leave it in the chain without a key.
    PyObject *stored = InsertIfAbsent(self, dict.get(), key, hash, item.get());
    if (!stored) return gModule.FailWith(nullptr, kName);
    if (self->fDict == dict.get()) {
      if (stored != item.get()) return SetExisting(self, stored, value, first, truth);
      break;
    }
    // A re-initialisation during the insertion dropped the dictionary the key went into.
    if (round == kMaxRounds) Py_RETURN_NONE;
    lookAgain = true;
  }
  {
    Graveyard g;
    if (truth) {
      if (!LinkFirst(self, AsItem(item.get()), g)) return gModule.FailWith(nullptr, kName);
    } else {
      LinkLast(self, AsItem(item.get()), g);
    }
  }
  // Python code that ran since the trim (the truth test, a key's __eq__, and other threads with
  // it) may have added items: the maximum holds again when Set returns.
  if (self->_fMaxLength > 0 && PyDict_GET_SIZE(dict.get()) > self->_fMaxLength &&
      TrimItems(self, self->_fMaxLength) < 0)
    return gModule.FailWith(nullptr, kName);
  Py_RETURN_NONE;
}

PyObject *Set(Mirrowen *self, PyObject *key, PyObject *value, int,
              OptArgsMirrowenSet *opt) noexcept {
  return SetImpl(self, key, value, opt && opt->n >= 1 ? opt->first : Py_True);
}

PyObject *GetImpl(Mirrowen *self, PyObject *key, PyObject *deflt, int move_to_first) noexcept {
  constexpr const char *kName = "CMirrowen.get";
  Py_hash_t hash = HashOf(key);  // may run Python code
  if (hash == -1) return gModule.FailWith(nullptr, kName);
  Ref dict;
  PyObject *found;
  int r = FindItem(self, key, hash, &dict, &found);
  if (r <= 0) return r < 0 ? gModule.FailWith(nullptr, kName) : Py_NewRef(deflt);
  Ref item = Ref::take(found);
  if (gAssertions && self->_fFirst == Py_None) {
    AssertionFailed();
    return gModule.FailWith(nullptr, kName);
  }
  Graveyard g;  // released after the value is taken
  // In the chain (nothing ran since the look-up): linked as a chain's item is, unless Python
  // code rewrote the links, and then moved the counted way.
  if (move_to_first && found != self->_fFirst && !MoveToFrontInPlace(self, AsItem(found)) &&
      Linked(self, found)) {
    UnlinkLinks(self, AsItem(found), g);
    if (!LinkFirst(self, AsItem(found), g)) return gModule.FailWith(nullptr, kName);
  }
  return Py_NewRef(AsItem(found)->val);
}

PyObject *Get(Mirrowen *self, PyObject *key, int, OptArgsMirrowenGet *opt) noexcept {
  PyObject *deflt = opt && opt->n >= 1 ? opt->default_ : Py_None;
  int move = opt && opt->n >= 2 ? opt->move_to_first : 1;
  return GetImpl(self, key, deflt, move);
}

PyObject *Pop(Mirrowen *self, PyObject *key, PyObject *deflt, int) noexcept {
  Ref item = RemoveKey(self, key);
  if (!item) return gModule.FailWith(nullptr, "CMirrowen.pop");
  if (item.get() == Py_None) return Py_NewRef(deflt);
  return Py_NewRef(AsItem(item.get())->val);
}

PyObject *PopLastItem(Mirrowen *self, int) noexcept {
  constexpr const char *kName = "CMirrowen.PopLastItem";
  if (self->_fLast == Py_None) Py_RETURN_NONE;
  if (!Validated(self)) return gModule.FailWith(nullptr, kName);
  Ref item;
  for (;;) {
    if (self->_fLast == Py_None) Py_RETURN_NONE;  // emptied while a key's code ran
    Ref dict = DictOf(self);
    if (!dict) return gModule.FailWith(nullptr, kName);
    int r = TakeOutLast(self, dict.get(), &item);
    if (r < 0) return gModule.FailWith(nullptr, kName);
    if (r == kLastTaken) break;
    if (r == kStuck) {
      if (!gAssertions) Py_RETURN_NONE;
      AssertionFailed();
      return gModule.FailWith(nullptr, kName);
    }
  }
  Item *popped = AsItem(item.get());
  PyObject *pair = PyTuple_Pack(2, popped->key, popped->val);
  if (!pair) return gModule.FailWith(nullptr, kName);
  if (!Validated(self)) {
    Py_DECREF(pair);
    return gModule.FailWith(nullptr, kName);
  }
  return pair;
}

std::int64_t Length(Mirrowen *self, int) noexcept {
  if (!PyDict_CheckExact(self->fDict)) [[unlikely]] {
    zorv::RaiseNotSubscriptable();
    gModule.AddTraceback("CMirrowen.length");
    return -1;
  }
  return PyDict_GET_SIZE(self->fDict);
}

const MirrowenVtable kMirrowenVtable = {
    Get, Set, Pop, Trim, Unlink, MoveToFirst, MoveToLast, PopLastItem, Length, DbgValidate,
};

// __delitem__ and _DifferenceUpdate: a missing key is ignored.
bool DiscardKey(Mirrowen *self, PyObject *key) noexcept {
  return static_cast<bool>(RemoveKey(self, key));
}

// A key for which no key compares equal, whose insertion gives an empty dictionary a table that
// takes keys of any type.
PyObject *gAnyKeyTableMaker;
Py_hash_t gAnyKeyTableMakerHash;

// Empties the dictionary in place, so that an operation under way (whose key's code called this)
// goes on with the empty one. The items still link each other, so none dies when the dictionary
// lets them go; the collector reclaims the chain.
PyObject *ClearImpl(Mirrowen *self) noexcept {
  constexpr const char *kName = "CMirrowen.Clear";
  Ref dict = DictOf(self);
  if (!dict) return gModule.FailWith(nullptr, kName);
  ++EpochOf(self);
  Graveyard g;  // the ends are released last, once the dictionary is empty
  Replace(self->_fFirst, Py_None, g);
  Replace(self->_fLast, Py_None, g);
  // The dictionary is empty before it releases anything (whose finalisers run Python code).
  PyDict_Clear(dict.get());
  // An insertion whose comparison ran this restarts its look-up in the empty table of a cleared
  // dictionary, which takes str keys only, and the interpreter's own insertion (3.12, 3.13) then
  // puts the key there as if it were a str: later look-ups read past it. So the table that is
  // left takes any key. Neither step compares keys.
  if (TrailerOf(self).inserting &&
      (_PyDict_SetItem_KnownHash(dict.get(), gAnyKeyTableMaker, Py_None, gAnyKeyTableMakerHash) <
           0 ||
       _PyDict_DelItem_KnownHash(dict.get(), gAnyKeyTableMaker, gAnyKeyTableMakerHash) < 0))
    return gModule.FailWith(nullptr, kName);
  Py_RETURN_NONE;
}

PyObject *DifferenceUpdateImpl(Mirrowen *self, PyObject *keys) noexcept {
  constexpr const char *kName = "CMirrowen._DifferenceUpdate";
  if (!Validated(self)) return gModule.FailWith(nullptr, kName);
  if (PyList_CheckExact(keys) || PyTuple_CheckExact(keys)) {
    // The size is read again at every step: hashing a key may change the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(keys); ++i) {
      Ref key = Ref::take(PySequence_Fast_GET_ITEM(keys, i));
      if (!DiscardKey(self, key.get())) return gModule.FailWith(nullptr, kName);
    }
  } else {
    Ref it = Ref::steal(PyObject_GetIter(keys));
    if (!it) return gModule.FailWith(nullptr, kName);
    while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
      if (!DiscardKey(self, key.get())) return gModule.FailWith(nullptr, kName);
    }
    if (PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  }
  if (!Validated(self)) return gModule.FailWith(nullptr, kName);
  Py_RETURN_NONE;
}

// ---- CMirrowen slots ------------------------------------------------------------------------

PyObject *MirrowenNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = PyUnstable_Object_GC_NewWithExtraData(type, sizeof(MirrowenTrailer));
  if (!o) return nullptr;
  Mirrowen *self = AsMirrowen(o);
  self->vtab = &kMirrowenVtable;
  self->fDict = Py_NewRef(Py_None);
  self->_fFirst = Py_NewRef(Py_None);
  self->_fLast = Py_NewRef(Py_None);
  self->_fMaxLength = -1;
  TrailerOf(self) = {};
  PyObject_GC_Track(o);
  return o;
}

ZORV_ARG_SPEC(kMirrowenInitArgs, "__init__", 0, "max_length");

int MirrowenInit(PyObject *o, PyObject *args, PyObject *kwargs) noexcept {
  PyObject *arg;
  Py_ssize_t max_length = -1;
  if (!zorv::ParseTupleArgs(kMirrowenInitArgs, args, kwargs, &arg) ||
      (arg && !ToSsize(arg, &max_length))) {
    gModule.AddTraceback("CMirrowen.__init__");
    return -1;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) {
    gModule.AddTraceback("CMirrowen.__init__");
    return -1;
  }
  Mirrowen *self = AsMirrowen(o);
  ++EpochOf(self);
  Graveyard g;  // the old contents die after the new state is in place
  g.Bury(std::exchange(self->fDict, dict.release()));
  Replace(self->_fFirst, Py_None, g);
  Replace(self->_fLast, Py_None, g);
  self->_fMaxLength = max_length;
  return 0;
}

int MirrowenTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Mirrowen *self = AsMirrowen(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->fDict);
  Py_VISIT(self->_fFirst);
  Py_VISIT(self->_fLast);
  return 0;
}

int MirrowenClear(PyObject *o) noexcept {
  Mirrowen *self = AsMirrowen(o);
  ++EpochOf(self);
  Graveyard g;
  Replace(self->fDict, Py_None, g);
  Replace(self->_fFirst, Py_None, g);
  Replace(self->_fLast, Py_None, g);
  return 0;
}

void MirrowenDealloc(PyObject *o) noexcept {
  PyObject_GC_UnTrack(o);
  Py_TRASHCAN_BEGIN(o, MirrowenDealloc)
  Mirrowen *self = AsMirrowen(o);
  PyTypeObject *type = Py_TYPE(o);
  Py_CLEAR(self->fDict);
  Py_CLEAR(self->_fFirst);
  Py_CLEAR(self->_fLast);
  type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

Py_ssize_t MirrowenLen(PyObject *o) noexcept { return Length(AsMirrowen(o), 1); }

int MirrowenContains(PyObject *o, PyObject *key) noexcept {
  Py_hash_t hash = HashOf(key);  // may run Python code
  if (hash == -1) return -1;
  Ref dict;
  PyObject *found;
  return FindItem(AsMirrowen(o), key, hash, &dict, &found);
}

int MirrowenAssSubscript(PyObject *o, PyObject *key, PyObject *value) noexcept {
  Mirrowen *self = AsMirrowen(o);
  if (value) return Ref::steal(SetImpl(self, key, value, Py_True)) ? 0 : -1;
  if (!Validated(self) || !DiscardKey(self, key) || !Validated(self)) {
    gModule.AddTraceback("CMirrowen.__delitem__");
    return -1;
  }
  return 0;
}

PyObject *NewIter(PyObject *odict, int reverse, std::int32_t kind) noexcept;

PyObject *MirrowenIter(PyObject *o) noexcept { return NewIter(o, 0, kMirrowenKeyIterKind); }

PyObject *GetFirst(PyObject *o, void *) noexcept { return Py_NewRef(AsMirrowen(o)->_fFirst); }
PyObject *GetLast(PyObject *o, void *) noexcept { return Py_NewRef(AsMirrowen(o)->_fLast); }
PyObject *GetMaxLength(PyObject *o, void *) noexcept {
  return PyLong_FromLongLong(AsMirrowen(o)->_fMaxLength);
}

PyGetSetDef kMirrowenGetSet[] = {
    {"_fFirst", GetFirst, nullptr, nullptr, nullptr},
    {"_fLast", GetLast, nullptr, nullptr, nullptr},
    {"_fMaxLength", GetMaxLength, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kMirrowenSlots[] = {
    {Py_tp_doc,
     const_cast<char *>("Dictionary whose items are ordered by recency of use, most recent first, "
                        "with an optional maximum length.")},
    {Py_tp_new, reinterpret_cast<void *>(MirrowenNew)},
    {Py_tp_init, reinterpret_cast<void *>(MirrowenInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(MirrowenDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(MirrowenTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(MirrowenClear)},
    {Py_tp_iter, reinterpret_cast<void *>(MirrowenIter)},
    {Py_mp_length, reinterpret_cast<void *>(MirrowenLen)},
    {Py_sq_length, reinterpret_cast<void *>(MirrowenLen)},
    {Py_sq_contains, reinterpret_cast<void *>(MirrowenContains)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(MirrowenAssSubscript)},
    {Py_tp_getset, kMirrowenGetSet},
    {0, nullptr},
};

PyType_Spec kMirrowenSpec = {"tamsel.mirrowen.CMirrowen", sizeof(Mirrowen), 0, kFinalGcFlags,
                             kMirrowenSlots};

// ---- _CMirrowenIter -------------------------------------------------------------------------

Iter *AllocIter() noexcept {
  Iter *it = gIterFree.Take<Iter>(gIterType);
  if (!it) return nullptr;
  it->vtab = nullptr;
  it->_fODict = Py_NewRef(Py_None);
  it->_fNext = Py_NewRef(Py_None);
  it->_fKind = 0;
  it->_fReverse = 0;
  return it;
}

// The start item of an iteration over `odict`, as a new reference.
PyObject *StartItem(PyObject *odict, int reverse) noexcept {
  PyObject *start;
  if (Py_IS_TYPE(odict, gMirrowenType)) [[likely]] {
    // What the read-only attributes return.
    start = Py_NewRef(reverse ? AsMirrowen(odict)->_fLast : AsMirrowen(odict)->_fFirst);
  } else {
    start = PyObject_GetAttr(odict, reverse ? gLastStr : gFirstStr);
    if (!start) return nullptr;
  }
  if (start != Py_None && !Py_IS_TYPE(start, gItemType)) {
    zorv::RaiseCannotConvert(start, gItemType);
    Py_DECREF(start);
    return nullptr;
  }
  return start;
}

// Fills the fields in the order the constructor sets them; the start item is read last.
bool InitIter(Iter *it, PyObject *odict, int reverse, std::int32_t kind) noexcept {
  Graveyard g;
  Replace(it->_fODict, odict, g);
  it->_fReverse = reverse;
  it->_fKind = kind;
  PyObject *start = StartItem(odict, reverse);  // may run Python code
  if (!start) return false;
  g.Bury(std::exchange(it->_fNext, start));
  return true;
}

PyObject *NextImpl(Iter *self) noexcept;
const MirrowenIterVtable kIterVtable = {NextImpl};

PyObject *NewIter(PyObject *odict, int reverse, std::int32_t kind) noexcept {
  Iter *it = AllocIter();
  if (!it) return nullptr;
  it->vtab = &kIterVtable;
  PyObject_GC_Track(it);
  Ref hold = Ref::steal(Obj(it));
  if (!InitIter(it, odict, reverse, kind)) return nullptr;
  return hold.release();
}

// The step of both the table entry and the iteration slot; NULL without an exception at the end.
inline PyObject *Step(Iter *self) noexcept {
  PyObject *current = self->_fNext;
  if (current == Py_None) return nullptr;
  Item *item = AsItem(current);
  // The iterator's reference moves to `hold`; the advance releases nothing.
  Ref hold = Ref::steal(current);
  self->_fNext = Py_NewRef(self->_fReverse ? item->prev : item->next);
  switch (self->_fKind) {
    case kMirrowenKeyIterKind:
      return Py_NewRef(item->key);
    case kMirrowenValueIterKind:
      return Py_NewRef(item->val);
    case kMirrowenItemIterKind:
      break;
    default:
      if (gAssertions) {
        AssertionFailed();
        return gModule.FailWith(nullptr, "_CMirrowenIter._nextimpl");
      }
  }
  PyObject *pair = PyTuple_Pack(2, item->key, item->val);
  return pair ? pair : gModule.FailWith(nullptr, "_CMirrowenIter._nextimpl");
}

PyObject *NextImpl(Iter *self) noexcept {
  PyObject *r = Step(self);
  if (!r && !PyErr_Occurred()) PyErr_SetNone(gStopIteration);
  return r;
}

PyObject *IterNext(PyObject *o) noexcept { return Step(AsIter(o)); }

PyObject *IterNew(PyTypeObject *, PyObject *, PyObject *) noexcept {
  Iter *it = AllocIter();
  if (!it) return nullptr;
  it->vtab = &kIterVtable;
  PyObject_GC_Track(it);
  return Obj(it);
}

ZORV_ARG_SPEC(kIterInitArgs, "__init__", 3, "odict", "reverse", "kind");

int IterInit(PyObject *o, PyObject *args, PyObject *kwargs) noexcept {
  PyObject *a[3];
  long kind = 0;
  int reverse = -1;
  if (!zorv::ParseTupleArgs(kIterInitArgs, args, kwargs, a) ||
      (reverse = PyObject_IsTrue(a[1])) < 0 ||
      !ToSmallInt(a[2], INT32_MIN, INT32_MAX, "int", &kind) ||
      !InitIter(AsIter(o), a[0], reverse, static_cast<std::int32_t>(kind))) {
    gModule.AddTraceback("_CMirrowenIter.__init__");
    return -1;
  }
  return 0;
}

int IterTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(AsIter(o)->_fODict);
  Py_VISIT(AsIter(o)->_fNext);
  return 0;
}

int IterClear(PyObject *o) noexcept {
  Graveyard g;
  Replace(AsIter(o)->_fODict, Py_None, g);
  Replace(AsIter(o)->_fNext, Py_None, g);
  return 0;
}

void IterDealloc(PyObject *o) noexcept {
  PyObject_GC_UnTrack(o);
  PyTypeObject *type = Py_TYPE(o);
  Py_CLEAR(AsIter(o)->_fODict);
  Py_CLEAR(AsIter(o)->_fNext);
  if (!gIterFree.Keep(o)) type->tp_free(o);
  Py_DECREF(type);
}

PyType_Slot kIterSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(IterNew)},
    {Py_tp_init, reinterpret_cast<void *>(IterInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(IterDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(IterTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(IterClear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(IterNext)},
    {0, nullptr},
};

PyType_Spec kIterSpec = {"tamsel.mirrowen._CMirrowenIter", sizeof(Iter), 0, kFinalGcFlags,
                         kIterSlots};

// ---- Python faces ---------------------------------------------------------------------------

ZORV_ARG_SPEC(kReversedArgs, "__reversed__", 1, "self");
ZORV_ARG_SPEC(kIterItemsArgs, "iteritems", 1, "self");
ZORV_ARG_SPEC(kItemsArgs, "items", 1, "self");
ZORV_ARG_SPEC(kIterKeysArgs, "iterkeys", 1, "self");
ZORV_ARG_SPEC(kKeysArgs, "keys", 1, "self");
ZORV_ARG_SPEC(kClearLowerArgs, "clear", 1, "self");
ZORV_ARG_SPEC(kClearArgs, "Clear", 1, "self");
ZORV_ARG_SPEC(kTrimArgs, "Trim", 2, "self", "count");
ZORV_ARG_SPEC(kPopLastArgs, "PopLastItem", 1, "self");
ZORV_ARG_SPEC(kDiffArgs, "_DifferenceUpdate", 2, "self", "key_seq");
ZORV_ARG_SPEC(kSetArgs, "Set", 3, "self", "key", "value", "first");
ZORV_ARG_SPEC(kGetArgs, "get", 2, "self", "key", "default", "move_to_first");
ZORV_ARG_SPEC(kPopArgs, "pop", 3, "self", "key", "default");
ZORV_ARG_SPEC(kLengthArgs, "length", 1, "self");
ZORV_ARG_SPEC(kLengthHintArgs, "__length_hint__", 1, "self");

// A method of CMirrowen taking only self.
template <const ArgSpec &spec, PyObject *(*impl)(Mirrowen *)>
PyObject *SelfFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(spec, gMirrowenType, args, nargsf, kwnames, &self)) {
    char where[64];
    std::snprintf(where, sizeof where, "CMirrowen.%s", spec.function);
    return gModule.FailWith(nullptr, where);
  }
  return impl(AsMirrowen(self));
}

PyObject *ReversedImpl(Mirrowen *self) noexcept {
  return NewIter(Obj(self), 1, kMirrowenKeyIterKind);
}
PyObject *IterItemsImpl(Mirrowen *self) noexcept {
  return NewIter(Obj(self), 0, kMirrowenItemIterKind);
}
PyObject *IterKeysImpl(Mirrowen *self) noexcept {
  return NewIter(Obj(self), 0, kMirrowenKeyIterKind);
}
PyObject *ListOf(PyObject *iter) noexcept {
  Ref it = Ref::steal(iter);
  return it ? PySequence_List(it.get()) : nullptr;
}
PyObject *ItemsImpl(Mirrowen *self) noexcept { return ListOf(IterItemsImpl(self)); }
PyObject *KeysImpl(Mirrowen *self) noexcept { return ListOf(IterKeysImpl(self)); }
PyObject *PopLastImpl(Mirrowen *self) noexcept { return PopLastItem(self, 1); }
PyObject *LengthImpl(Mirrowen *self) noexcept {
  std::int64_t n = Length(self, 1);
  return n < 0 ? nullptr : PyLong_FromLongLong(n);
}

PyObject *TrimFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[2];
  Py_ssize_t count;
  if (!zorv::ParseMethod(kTrimArgs, gMirrowenType, args, nargsf, kwnames, a) ||
      !ToSsize(a[1], &count))
    return gModule.FailWith(nullptr, "CMirrowen.Trim");
  return TrimImpl(AsMirrowen(a[0]), count);
}

PyObject *DiffFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[2];
  if (!zorv::ParseMethod(kDiffArgs, gMirrowenType, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, "CMirrowen._DifferenceUpdate");
  return DifferenceUpdateImpl(AsMirrowen(a[0]), a[1]);
}

PyObject *SetFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[4];
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 3 && !kwnames) [[likely]] {
    a[0] = args[0], a[1] = args[1], a[2] = args[2], a[3] = Py_True;
  } else if (!zorv::ParseVectorcall(kSetArgs, args, nargsf, kwnames, a)) {
    return gModule.FailWith(nullptr, "CMirrowen.Set");
  }
  if (!CheckSelf(a[0], gMirrowenType, "Set")) return gModule.FailWith(nullptr, "CMirrowen.Set");
  return SetImpl(AsMirrowen(a[0]), a[1], a[2], a[3] ? a[3] : Py_True);
}

PyObject *GetFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[4] = {};
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!kwnames && nargs >= 2 && nargs <= 4) [[likely]] {
    for (Py_ssize_t i = 0; i < nargs; ++i) a[i] = args[i];
  } else if (!zorv::ParseVectorcall(kGetArgs, args, nargsf, kwnames, a)) {
    return gModule.FailWith(nullptr, "CMirrowen.get");
  }
  int move = 1;
  if (!CheckSelf(a[0], gMirrowenType, "get") ||
      (a[3] && a[3] != Py_True && (move = PyObject_IsTrue(a[3])) < 0))
    return gModule.FailWith(nullptr, "CMirrowen.get");
  return GetImpl(AsMirrowen(a[0]), a[1], a[2] ? a[2] : Py_None, move);
}

PyObject *PopFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[3];
  if (!zorv::ParseMethod(kPopArgs, gMirrowenType, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, "CMirrowen.pop");
  return Pop(AsMirrowen(a[0]), a[1], a[2], 1);
}

PyObject *LengthHintFace(PyObject *, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(kLengthHintArgs, gIterType, args, nargsf, kwnames, &self))
    return gModule.FailWith(nullptr, "_CMirrowenIter.__length_hint__");
  Ref odict = Ref::take(AsIter(self)->_fODict);  // len() may run Python code
  Py_ssize_t n = PyObject_Size(odict.get());
  if (n < 0) return gModule.FailWith(nullptr, "_CMirrowenIter.__length_hint__");
  return PyLong_FromSsize_t(n);
}

FunctionDef gReversedDef = {"__reversed__", "CMirrowen.__reversed__", nullptr,
                            SelfFace<kReversedArgs, ReversedImpl>, &kReversedArgs};
FunctionDef gIterItemsDef = {"iteritems", "CMirrowen.iteritems", nullptr,
                             SelfFace<kIterItemsArgs, IterItemsImpl>, &kIterItemsArgs};
FunctionDef gItemsDef = {"items", "CMirrowen.items", nullptr, SelfFace<kItemsArgs, ItemsImpl>,
                         &kItemsArgs};
FunctionDef gIterKeysDef = {"iterkeys", "CMirrowen.iterkeys", nullptr,
                            SelfFace<kIterKeysArgs, IterKeysImpl>, &kIterKeysArgs};
FunctionDef gKeysDef = {"keys", "CMirrowen.keys", nullptr, SelfFace<kKeysArgs, KeysImpl>,
                        &kKeysArgs};
FunctionDef gClearLowerDef = {"clear", "CMirrowen.clear", nullptr,
                              SelfFace<kClearLowerArgs, ClearImpl>, &kClearLowerArgs};
FunctionDef gClearDef = {"Clear", "CMirrowen.Clear", nullptr, SelfFace<kClearArgs, ClearImpl>,
                         &kClearArgs};
FunctionDef gTrimDef = {"Trim", "CMirrowen.Trim", nullptr, TrimFace, &kTrimArgs};
FunctionDef gPopLastDef = {"PopLastItem", "CMirrowen.PopLastItem", nullptr,
                           SelfFace<kPopLastArgs, PopLastImpl>, &kPopLastArgs};
FunctionDef gDiffDef = {"_DifferenceUpdate", "CMirrowen._DifferenceUpdate", nullptr, DiffFace,
                        &kDiffArgs};
FunctionDef gSetDef = {"Set", "CMirrowen.Set", nullptr, SetFace, &kSetArgs};
FunctionDef gGetDef = {"get", "CMirrowen.get", nullptr, GetFace, &kGetArgs};
FunctionDef gPopDef = {"pop", "CMirrowen.pop", nullptr, PopFace, &kPopArgs};
FunctionDef gLengthDef = {"length", "CMirrowen.length", nullptr, SelfFace<kLengthArgs, LengthImpl>,
                          &kLengthArgs};
FunctionDef gLengthHintDef = {"__length_hint__", "_CMirrowenIter.__length_hint__", nullptr,
                              LengthHintFace, &kLengthHintArgs};

// ---- start-up -------------------------------------------------------------------------------

// The slot wrappers' own descriptions, for the lifetime of the type.
wrapperbase gInitWrapper, gDelItemWrapper;

constexpr const char kInitDoc[] =
    "__init__($self, /, max_length=-1)\n--\n\n"
    "Create an empty dictionary. When max_length is greater than 0, adding a key to a full "
    "dictionary first drops the least recently used items.";
constexpr const char kDelItemDoc[] =
    "__delitem__($self, key, /)\n--\n\n"
    "Remove key and its value; a key that is not present is ignored.";

bool Body(zorv::PackageModule &mod) {
  int debug = mod.DebugFlag();
  if (debug < 0) return mod.Fail();
  gAssertions = debug != 0;
  if (!gAnyKeyTableMaker) {
    gAnyKeyTableMaker = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (!gAnyKeyTableMaker) return mod.Fail();
    gAnyKeyTableMakerHash = PyObject_Hash(gAnyKeyTableMaker);
  }
  if (!mod.SetGlobal("__doc__",
                     PyUnicode_FromString("A dictionary ordered by recency of use, with an "
                                          "optional maximum length.")))
    return false;

  if (!mod.MakeType(gItemType, kItemSpec)) return false;
  if (!mod.AddType(gItemType, nullptr)) return false;

  if (!mod.MakeType(gIterType, kIterSpec)) return false;
  if (!mod.AddType(gIterType, const_cast<MirrowenIterVtable *>(&kIterVtable))) return false;

  if (!mod.MakeType(gMirrowenType, kMirrowenSpec)) return false;
  if (!mod.SetSlotDoc(gMirrowenType, "__init__", &gInitWrapper, kInitDoc) ||
      !mod.SetSlotDoc(gMirrowenType, "__delitem__", &gDelItemWrapper, kDelItemDoc))
    return false;
  if (!mod.AddType(gMirrowenType, const_cast<MirrowenVtable *>(&kMirrowenVtable))) return false;

  // Module body, in source order.
  const struct {
    const char *name;
    long value;
  } kinds[] = {{"kKeyIterKind", kMirrowenKeyIterKind},
               {"kValueIterKind", kMirrowenValueIterKind},
               {"kItemIterKind", kMirrowenItemIterKind}};
  for (const auto &kind : kinds)
    if (!mod.SetClassAttr(gIterType, kind.name, PyLong_FromLong(kind.value))) return false;
  {
    // `next = __next__` in the class body: the class dictionary first, then the globals.
    PyObject *found = PyDict_GetItemWithError(gIterType->tp_dict, gDunderNextStr);
    if (!found && PyErr_Occurred()) return mod.Fail();
    Ref next = found ? Ref::take(found) : Ref::steal(mod.GetGlobal(gDunderNextStr));
    if (!next || !mod.SetClassAttr(gIterType, "next", next.release())) return mod.Fail();
  }
  if (!mod.DefineMethod(gIterType, gLengthHintDef)) return false;

  Ref setDefaults = Ref::steal(PyTuple_Pack(1, Py_True));
  Ref getDefaults = Ref::steal(PyTuple_Pack(2, Py_None, Py_True));
  if (!setDefaults || !getDefaults) return mod.Fail();
  PyTypeObject *cls = gMirrowenType;
  if (!mod.DefineMethod(cls, gReversedDef) || !mod.DefineMethod(cls, gIterItemsDef) ||
      !mod.DefineMethod(cls, gItemsDef) || !mod.DefineMethod(cls, gIterKeysDef) ||
      !mod.DefineMethod(cls, gKeysDef) || !mod.DefineMethod(cls, gClearLowerDef) ||
      !mod.DefineMethod(cls, gClearDef) || !mod.DefineMethod(cls, gTrimDef) ||
      !mod.DefineMethod(cls, gPopLastDef) || !mod.DefineMethod(cls, gDiffDef) ||
      !mod.DefineMethod(cls, gSetDef, setDefaults.get()) ||
      !mod.DefineMethod(cls, gGetDef, getDefaults.get()) || !mod.DefineMethod(cls, gPopDef) ||
      !mod.DefineMethod(cls, gLengthDef))
    return false;
  return mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

}  // namespace tamsel

PyMODINIT_FUNC PyInit_mirrowen() { return tamsel::gModule.Init(); }
