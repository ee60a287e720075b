// Native core of the test stand-ins of the source-analysis modules that tamsel.ostrima binds to.
// It creates their classes with the instance sizes and native method tables that the importer
// expects, keeps the storage of their capsule variables, and provides their capsule functions.
// The Python stand-ins (tests/standins/tamsel/*.py) publish all of it per module. Behaviour is
// the least that the tests of the definition check need, with counters the tests can read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis_decls.h"
#include "ostrima_classes.h"
#include "ref.h"

using namespace tamsel::analysis;
using zorv::Ref;

namespace {

// Static storage starts these at zero and nothing in the module resets them, so a test has to
// compare the values of counts() from before and after the calls it watches.
struct Counters {
  Py_ssize_t info_iters, info_iters_done, resolved_iters, resolved_iters_done, pyi_calls,
      builtin_calls;
} gCounters;

// An owned reference, NULL until set_info_decoder() is called; until then SelectedRecords raises
// RuntimeError.
PyObject *gDecoder = nullptr;   // callable(bytes) -> [(kind, loc str or None, hint bytes)]
// Created once by the module init. finished_nodes() hands out this very list, so a test can empty
// it in place.
PyObject *gFinished = nullptr;  // list of (node, flag) given to __FinishedWithNode

// One created class. The type pointer owns the reference that PyType_FromSpec returned and is kept
// for the life of the process.
struct TypeRow {
  const char *module;
  const char *name;
  PyTypeObject *type;
  const void *vtab;
};
// Filled by MakeClasses during the module init and read from then on. The init also takes an empty
// vector as the sign that the classes have still to be made.
std::vector<TypeRow> gTypes;

// Compares the text of both names, not their addresses. The result is borrowed, and nullptr comes
// back without a Python exception, so a caller that reports failure must set one itself.
PyTypeObject *FindType(const char *module, const char *name) noexcept {
  for (const TypeRow &row : gTypes)
    if (!std::strcmp(row.module, module) && !std::strcmp(row.name, name)) return row.type;
  return nullptr;
}

const void *VtabOf(PyTypeObject *type) noexcept {
  for (; type; type = type->tp_base)
    for (const TypeRow &row : gTypes)
      if (row.type == type) return row.vtab;
  return nullptr;
}

// Calls the class without arguments and returns a new reference, with the object fields already
// None. The pair must name a class in gTypes, because the result of FindType is used as it comes.
PyObject *NewOf(const char *module, const char *name) noexcept {
  return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(FindType(module, name)));
}

// ---- generic object life: object members start as None, the table sits after the head -------

// A field of a fixed type: the real modules refuse other values on assignment, and the native
// code of this system reads such a field as that type, so the stand-ins refuse them too.
struct TypedField {
  // Bytes from the start of the instance to a PyObject pointer.
  Py_ssize_t offset;
  // The class is kept by name and looked up at each assignment, because these descriptions are
  // static data and the class objects come into being later, in MakeClasses.
  const char *module;  // a stand-in class of that module and name, or
  const char *name;
  // When this is set, module and name are not consulted and subclasses are refused too: a field of
  // PyUnicode_Type takes a str but not an instance of a class derived from str.
  PyTypeObject *exact;  // exactly this builtin type
};

// Returns the address of the field and not its value, so that callers can replace or clear the
// reference in place.
PyObject **FieldSlot(PyObject *o, Py_ssize_t offset) noexcept {
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
}

// The address of this getter is also the mark by which ForEachObjectField and NullField recognise
// a typed field. A getter under another name would drop its field from the initialisation to None
// and from the release at deallocation.
PyObject *TypedGet(PyObject *self, void *closure) noexcept {
  PyObject *value = *FieldSlot(self, static_cast<const TypedField *>(closure)->offset);
  return Py_NewRef(value ? value : Py_None);
}

// Deleting stores None; None is always accepted.
int TypedSet(PyObject *self, PyObject *value, void *closure) noexcept {
  const TypedField *field = static_cast<const TypedField *>(closure);
  if (!value) value = Py_None;
  if (value != Py_None) {
    if (field->exact) {
      if (!Py_IS_TYPE(value, field->exact)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", field->exact->tp_name,
                     Py_TYPE(value)->tp_name);
        return -1;
      }
    } else {
      // Here a subclass is accepted as well, since its instances begin with the same layout as the
      // named class.
      PyTypeObject *type = FindType(field->module, field->name);
      if (!type || !PyObject_TypeCheck(value, type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                     type ? type->tp_name : field->name);
        return -1;
      }
    }
  }
  // The X form is needed because null_field() can leave the slot NULL. The macro stores the new
  // value before it releases the old one, so code run by that release already sees the field in
  // its new state.
  Py_XSETREF(*FieldSlot(self, field->offset), Py_NewRef(value));
  return 0;
}

// The closure of a getset entry is a plain void pointer, hence the const_cast; TypedGet and
// TypedSet read the description and do not write to it. The description must have static lifetime,
// as the type keeps the pointer.
#define TYPED_FIELD(attr, field) \
  { attr, TypedGet, TypedSet, nullptr, const_cast<TypedField *>(&field) }

// Every object field of an instance: the T_OBJECT members and the typed fields.
template <class Visit>
void ForEachObjectField(PyObject *o, Visit visit) noexcept {
  // Each type lists just the fields it adds, so the walk has to visit the bases too; otherwise an
  // instance of a Python subclass would keep NULL fields at creation and leak them at the end.
  for (PyTypeObject *t = Py_TYPE(o); t; t = t->tp_base) {
    // A type may have no member table at all, and a table ends at the entry whose name is NULL.
    for (PyMemberDef *m = t->tp_members; m && m->name; ++m)
      if (m->type == T_OBJECT) visit(FieldSlot(o, m->offset));
    for (PyGetSetDef *g = t->tp_getset; g && g->name; ++g)
      if (g->get == TypedGet)
        visit(FieldSlot(o, static_cast<const TypedField *>(g->closure)->offset));
  }
}

// The constructor arguments are ignored here because Python passes the same ones to tp_init, where
// GenericInit handles them.
PyObject *GenericNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  // tp_alloc returns zeroed memory, so numbers start at 0 and object fields at NULL. For these
  // heap types it also takes a reference to the type, which GenericDealloc gives back.
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  // The table pointer goes into the first word after the object head, so a class with a table must
  // have that word reserved as its first field. Classes without one keep their own first field
  // there untouched.
  if (const void *vtab = VtabOf(type))
    *reinterpret_cast<const void **>(reinterpret_cast<char *>(o) + sizeof(PyObject)) = vtab;
  // After this loop the T_OBJECT members and typed fields hold real references, which is why the
  // creating functions below may use Py_SETREF, which does not accept NULL, on them.
  ForEachObjectField(o, [](PyObject **slot) {
    if (!*slot) *slot = Py_NewRef(Py_None);
  });
  return o;
}

void GenericDealloc(PyObject *o) noexcept {
  // Read before tp_free, because the object's memory, and its type pointer with it, is gone when
  // the type is released below.
  PyTypeObject *type = Py_TYPE(o);
  ForEachObjectField(o, [](PyObject **slot) { Py_CLEAR(*slot); });
  type->tp_free(o);
  // An instance of a heap type owns a reference to its type; without this release each object
  // would leave the count one too high.
  Py_DECREF(type);
}

// Keyword arguments set the attributes of the same names.
int GenericInit(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
  // Example: CScope(name="a.b") sends "a.b" through the typed setter of name, CScope(name=1)
  // raises TypeError there, and CScope("a.b") is refused here.
  if (PyTuple_GET_SIZE(args)) {
    PyErr_SetString(PyExc_TypeError, "stand-in classes take keyword arguments only");
    return -1;
  }
  if (!kwds) return 0;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // Stops at the first attribute that fails. Those set before it stay set, but the constructor
  // call raises, so the caller does not receive the half-filled object.
  while (PyDict_Next(kwds, &pos, &key, &value))
    if (PyObject_SetAttr(self, key, value) < 0) return -1;
  return 0;
}

// Deleting an object member stores None, as the generated classes of the outside modules do.
int GenericSetAttr(PyObject *self, PyObject *name, PyObject *value) noexcept {
  if (!value) {
    // The lookup on the type yields the descriptor itself as a borrowed reference, without running
    // its getter. Typed fields are getset descriptors and need no help here, as TypedSet turns a
    // deletion into None itself.
    PyObject *descr = _PyType_Lookup(Py_TYPE(self), name);
    if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) value = Py_None;
  }
  return PyObject_GenericSetAttr(self, name, value);
}

PyObject *StandinMethod(PyObject *, PyObject *) noexcept {
  return PyUnicode_FromString("stand-in");
}

// The slots that most classes share. KindFilter and Mardovan need a tp_new of their own and
// therefore write out their lists by hand.
#define COMMON_SLOTS                                             \
  {Py_tp_new, reinterpret_cast<void *>(GenericNew)},             \
      {Py_tp_dealloc, reinterpret_cast<void *>(GenericDealloc)}, \
      {Py_tp_init, reinterpret_cast<void *>(GenericInit)}, {     \
    Py_tp_setattro, reinterpret_cast<void *>(GenericSetAttr)     \
  }

// T_OBJECT is the exact code that ForEachObjectField and NullField look for. A field declared with
// another code, T_OBJECT_EX for instance, would be neither set to None nor released.
#define OBJ_MEMBER(name, st, field) \
  { name, T_OBJECT, static_cast<Py_ssize_t>(offsetof(st, field)), 0, nullptr }

// A method that the importer replaces with its own; the stand-in's answer shows when it did not.
#define STANDIN_METHOD(name) \
  { name, reinterpret_cast<PyCFunction>(StandinMethod), METH_VARARGS, nullptr }

// Copies the UTF-8 form of a str into out. On false a Python exception is set and out is
// unchanged.
bool StrArg(PyObject *o, std::string *out) noexcept {
  Py_ssize_t n;
  // A value that is no str gives NULL without an exception, while a str that cannot be encoded,
  // such as one with a lone surrogate, gives NULL with one; the next test tells the two apart so
  // that the encoding error is not overwritten.
  const char *p = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
  if (!p) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(o)->tp_name);
    return false;
  }
  // Assigning with the length keeps NUL characters inside the string.
  out->assign(p, static_cast<std::size_t>(n));
  return true;
}

// ---- tamsel._trevalo ------------------------------------------------------------------------

struct Logger {
  LoggerObject base;
};

// Logs nothing and returns its inputs as a tuple, so a test can see which level, text and
// arguments the native caller passed.
PyObject *LoggerLog(LoggerObject *, int level, PyObject *s, PyObject *args, int) noexcept {
  return Py_BuildValue("(iOO)", level, s, args);
}
// The args field of opt counts just when n says that at least one optional argument was given; opt
// itself may be NULL. In both cases an empty tuple stands in for the arguments.
PyObject *LogN(LoggerObject *self, int level, PyObject *s, OptArgsLog *opt) noexcept {
  // Made before it is known to be needed. Py_BuildValue takes its own reference, so the tuple
  // outlives this Ref when it ends up in the result.
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return LoggerLog(self, level, s, opt && opt->n >= 1 ? opt->args : empty.get(), 1);
}
PyObject *Log1(LoggerObject *self, PyObject *s, int, OptArgsLog *opt) noexcept {
  return LogN(self, 1, s, opt);
}
PyObject *Log2(LoggerObject *self, PyObject *s, int, OptArgsLog *opt) noexcept {
  return LogN(self, 2, s, opt);
}
PyObject *Log3(LoggerObject *self, PyObject *s, int, OptArgsLog *opt) noexcept {
  return LogN(self, 3, s, opt);
}
// Filled by position, so the order must follow the declaration of LoggerVtable; swapped entries of
// equal type would compile and log at the wrong level.
const LoggerVtable kLoggerVtable = {LoggerLog, Log1, Log2, Log3};

PyMethodDef kLoggerMethods[] = {STANDIN_METHOD("Log1"),
                                STANDIN_METHOD("Log2"),
                                STANDIN_METHOD("Log3"),
                                {nullptr, nullptr, 0, nullptr}};
PyType_Slot kLoggerSlots[] = {COMMON_SLOTS, {Py_tp_methods, kLoggerMethods}, {0, nullptr}};

// The search state is a struct embedded in the object, so offsetof can reach its fields directly.
// READONLY lets tests observe what the native methods wrote without changing it.
PyMemberDef kNonNestedMembers[] = {
    {"fBytes", T_OBJECT, offsetof(NonNestedSearchObject, fBytes), READONLY, nullptr},
    {"fStr", T_OBJECT, offsetof(NonNestedSearchObject, fStr), READONLY, nullptr},
    {"fFindBytes", T_OBJECT, offsetof(NonNestedSearchObject, fFindBytes), READONLY, nullptr},
    {"pos", T_PYSSIZET, offsetof(NonNestedSearchObject, fSearch.pos), READONLY, nullptr},
    {"end", T_PYSSIZET, offsetof(NonNestedSearchObject, fSearch.end), READONLY, nullptr},
    {"level", T_INT, offsetof(NonNestedSearchObject, fSearch.level), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyMethodDef kNonNestedMethods[] = {STANDIN_METHOD("InitWith"),
                                   STANDIN_METHOD("FindNext"),
                                   STANDIN_METHOD("Clear"),
                                   {nullptr, nullptr, 0, nullptr}};
// The text is a raw C pointer with no Python form, so Python code sees just whether one is set.
PyObject *NonNestedHasText(PyObject *self, void *) noexcept {
  return PyBool_FromLong(reinterpret_cast<NonNestedSearchObject *>(self)->fSearch.text != nullptr);
}
PyGetSetDef kNonNestedGetSet[] = {{"has_text", NonNestedHasText, nullptr, nullptr, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot kNonNestedSlots[] = {COMMON_SLOTS,
                                 {Py_tp_members, kNonNestedMembers},
                                 {Py_tp_methods, kNonNestedMethods},
                                 {Py_tp_getset, kNonNestedGetSet},
                                 {0, nullptr}};

// The index after the string that opens with the quote at `pos` (escapes skipped), or the end.
Py_ssize_t FindStringEndNonNested(tNonNestedStruct *s, Py_ssize_t pos) {
  // The opening quote is read before the loop compares anything with the end, so pos must be the
  // index of an existing character. For the seven characters 'a\'b'c and pos 0 the escaped quote
  // at 3 is skipped, the one at 5 closes, and the result is 6.
  char quote = s->text[pos];
  Py_ssize_t i = pos + 1;
  while (i < s->end) {
    char c = s->text[i];
    if (c == '\\') {
      // A backslash as the last character moves i one past the end; the loop condition then stops
      // and the function returns s->end, not i.
      i += 2;
    } else if (c == quote) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s->end;
}

// ---- tamsel.glentor -------------------------------------------------------------------------

struct KindFilter {
  // The base record must come first, because native code casts the object to KindFilterObject and
  // reads fKinds at that type's offset. The other extended records below depend on the same rule.
  KindFilterObject base;
  // The argument tuple as it was passed, so Python code can see the prefixes in their original
  // order.
  PyObject *prefixes;
};

// Only the byte after the colon counts. CKindFilter(b":a", b":bc") sets fKinds[97] and fKinds[98],
// the codes of a and b; without arguments no kind is set, so the filter selects nothing.
PyObject *KindFilterNew(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_SetString(PyExc_TypeError, "CKindFilter() takes no keyword arguments");
    return nullptr;
  }
  Ref o = Ref::steal(GenericNew(type, nullptr, nullptr));
  if (!o) return nullptr;
  KindFilter *self = reinterpret_cast<KindFilter *>(o.get());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    PyObject *p = PyTuple_GET_ITEM(args, i);
    // The size test has to come before the bytes are indexed, and it ensures that the byte read
    // below the check is part of the data.
    if (!PyBytes_Check(p) || PyBytes_GET_SIZE(p) < 2 || PyBytes_AS_STRING(p)[0] != ':') {
      PyErr_Format(PyExc_TypeError, "not a kind prefix: %R", p);
      return nullptr;
    }
    // Without the unsigned cast a byte of 0x80 or more could become a negative index where char is
    // signed.
    self->base.fKinds[static_cast<unsigned char>(PyBytes_AS_STRING(p)[1])] = 1;
  }
  Py_SETREF(self->prefixes, Py_NewRef(args));
  return o.release();
}

// Walks the table from 0 to 255, so the result is sorted by byte value and free of duplicates: a
// filter made from b":b", b":a", b":b" answers b"ab".
PyObject *KindFilterKinds(PyObject *self, void *) noexcept {
  std::string kinds;
  for (int k = 0; k < 256; ++k)
    if (reinterpret_cast<KindFilter *>(self)->base.fKinds[k]) kinds.push_back(static_cast<char>(k));
  return PyBytes_FromStringAndSize(kinds.data(), static_cast<Py_ssize_t>(kinds.size()));
}

PyMemberDef kKindFilterMembers[] = {
    {"prefixes", T_OBJECT, offsetof(KindFilter, prefixes), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef kKindFilterGetSet[] = {{"kinds", KindFilterKinds, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMethodDef kKindFilterMethods[] = {STANDIN_METHOD("KindMatches"), {nullptr, nullptr, 0, nullptr}};
// GenericInit is left out on purpose of the constructor: it would reject the positional prefixes
// that KindFilterNew has just read. The inherited object initialiser accepts them because tp_new
// is overridden.
PyType_Slot kKindFilterSlots[] = {{Py_tp_new, reinterpret_cast<void *>(KindFilterNew)},
                                  {Py_tp_dealloc, reinterpret_cast<void *>(GenericDealloc)},
                                  {Py_tp_members, kKindFilterMembers},
                                  {Py_tp_getset, kKindFilterGetSet},
                                  {Py_tp_methods, kKindFilterMethods},
                                  {0, nullptr}};

struct FullyScopedName {
  FullyScopedNameObject base;
  PyObject *scope;
  PyObject *type_hint;
};
PyMemberDef kFsnMembers[] = {OBJ_MEMBER("scope", FullyScopedName, scope),
                             OBJ_MEMBER("type_hint", FullyScopedName, type_hint),
                             {nullptr, 0, 0, 0, nullptr}};
// The name is typed because native code reads it as a str; scope and type_hint are plain members
// and take whatever is assigned.
const TypedField kFsnName = {offsetof(FullyScopedName, base.name), nullptr, nullptr,
                             &PyUnicode_Type};
PyGetSetDef kFsnGetSet[] = {TYPED_FIELD("name", kFsnName),
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot kFsnSlots[] = {
    COMMON_SLOTS, {Py_tp_members, kFsnMembers}, {Py_tp_getset, kFsnGetSet}, {0, nullptr}};

// Returns a new reference, or nullptr with an exception set. The fields are written directly, so
// the type check of the name setter does not run here.
FullyScopedNameObject *NewFullyScopedName(PyObject *name, PyObject *scope, bool type_hint) {
  Ref o = Ref::steal(NewOf("tamsel.glentor", "CFullyScopedName"));
  if (!o) return nullptr;
  FullyScopedName *f = reinterpret_cast<FullyScopedName *>(o.get());
  Py_SETREF(f->base.name, Py_NewRef(name));
  Py_SETREF(f->scope, Py_NewRef(scope));
  Py_SETREF(f->type_hint, PyBool_FromLong(type_hint));
  // release() passes the reference on to the caller; until this point an early return would free
  // the object through the Ref.
  return reinterpret_cast<FullyScopedNameObject *>(o.release());
}

// An empty expression has no name in the scope.
FullyScopedNameObject *ScopeExprIn(ScopeObject *self, PyObject *expr, int, OptArgsExprIn *opt) {
  std::string text;
  if (!StrArg(expr, &text)) return nullptr;
  // This is None behind a FullyScopedNameObject pointer, so a caller must compare the result with
  // None before it reads a field.
  if (text.empty()) return reinterpret_cast<FullyScopedNameObject *>(Py_NewRef(Py_None));
  // The original expression object becomes the name; text served to check its type and emptiness.
  // The type-hint flag counts only if opt says it was given.
  return NewFullyScopedName(expr, reinterpret_cast<PyObject *>(self),
                            opt && opt->n >= 1 && opt->type_hint);
}
const ScopeVtable kScopeVtable = {ScopeExprIn};
PyMemberDef kScopeMembers[] = {OBJ_MEMBER("loc", ScopeObject, loc), {nullptr, 0, 0, 0, nullptr}};
const TypedField kScopeName = {offsetof(ScopeObject, name), nullptr, nullptr, &PyUnicode_Type};
const TypedField kScopeUnspecialized = {offsetof(ScopeObject, _fUnspecializedName), nullptr,
                                        nullptr, &PyUnicode_Type};
PyGetSetDef kScopeGetSet[] = {TYPED_FIELD("name", kScopeName),
                              TYPED_FIELD("_fUnspecializedName", kScopeUnspecialized),
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMethodDef kScopeMethods[] = {STANDIN_METHOD("ExprIn"), {nullptr, nullptr, 0, nullptr}};
PyType_Slot kScopeSlots[] = {COMMON_SLOTS,
                             {Py_tp_members, kScopeMembers},
                             {Py_tp_getset, kScopeGetSet},
                             {Py_tp_methods, kScopeMethods},
                             {0, nullptr}};

// Removes bracketed parts including nested ones: "a[b[c]].d" becomes "a.d". A closing bracket
// without an opener is dropped, and an opener that is not closed removes the rest of the string.
std::string WithoutSubscripts(const std::string &s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth) --depth;
    } else if (!depth) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> Components(const std::string &s) {
  // Starting with one empty part makes the number of parts the number of dots plus one: "" gives
  // one empty component and "a..b" gives three, the middle one empty.
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

// Compares the last `max_parts` dotted components (all when max_parts <= 0).
int NamesMatch(ScopeNameOpsObject *, PyObject *name, PyObject *other, int max_parts,
               int ignore_subscripts, int) {
  std::string a, b;
  // -2 means that an exception is set; the real answers are 0 and 1.
  if (!StrArg(name, &a) || !StrArg(other, &b)) return -2;
  if (ignore_subscripts) {
    // Subscripts must go before the split, because a dot inside the brackets, as in "a[b.c]",
    // would otherwise count as a separator.
    a = WithoutSubscripts(a);
    b = WithoutSubscripts(b);
  }
  std::vector<std::string> pa = Components(a), pb = Components(b);
  // With max_parts 2, "a.b.c" and "x.b.c" match on b and c. With 0, n is the longer length, so
  // names of different lengths fall into the next test and do not match.
  std::size_t n =
      max_parts > 0 ? static_cast<std::size_t>(max_parts) : std::max(pa.size(), pb.size());
  // Also keeps the iterator arithmetic below within both vectors. A name shorter than n matches
  // just its equal: "c" and "b.c" with max_parts 2 give 0, while "c" and "c" give 1.
  if (pa.size() < n || pb.size() < n) return pa == pb;
  return std::equal(pa.end() - n, pa.end(), pb.end() - n);
}
const ScopeNameOpsVtable kScopeNameOpsVtable = {NamesMatch};
PyType_Slot kScopeNameOpsSlots[] = {COMMON_SLOTS, {0, nullptr}};

// Declared here with its own head rather than on a base record; the static_assert further down
// checks that it fits the instance size the importer expects.
struct SingleResolvedInfo {
  PyObject_HEAD
  PyObject *scope;
  PyObject *type_hint;
};
// A working method, unlike the STANDIN_METHOD entries: it returns the hint that SingleResolvedIter
// copied from the record.
PyObject *GetTypeHintBytes(PyObject *self, PyObject *) noexcept {
  return Py_NewRef(reinterpret_cast<SingleResolvedInfo *>(self)->type_hint);
}
PyMemberDef kSriMembers[] = {OBJ_MEMBER("type_hint", SingleResolvedInfo, type_hint),
                             {nullptr, 0, 0, 0, nullptr}};
const TypedField kSriScope = {offsetof(SingleResolvedInfo, scope), "tamsel.glentor", "CScope",
                              nullptr};
PyGetSetDef kSriGetSet[] = {TYPED_FIELD("scope", kSriScope),
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMethodDef kSriMethods[] = {{"GetTypeHintBytes", GetTypeHintBytes, METH_NOARGS, nullptr},
                             {nullptr, nullptr, 0, nullptr}};
PyType_Slot kSriSlots[] = {COMMON_SLOTS,
                           {Py_tp_members, kSriMembers},
                           {Py_tp_getset, kSriGetSet},
                           {Py_tp_methods, kSriMethods},
                           {0, nullptr}};

PyObject *ParentScopeName(PyObject *name, int, OptArgsParentScopeName *opt) {
  std::string s;
  if (!StrArg(name, &s)) return nullptr;
  // One level unless opt carries a number. Zero or a negative number leaves the name as it is.
  Py_ssize_t levels = opt && opt->n >= 1 ? opt->levels : 1;
  // "a.b.c" with 2 levels goes through "a.b" to "a". Once the dots run out the string becomes
  // empty and stays so, so too many levels are no error.
  for (; levels > 0; --levels) {
    std::size_t dot = s.rfind('.');
    s = dot == std::string::npos ? std::string() : s.substr(0, dot);
  }
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject *ParentAndLeafScopeNames(PyObject *name, int) {
  std::string s;
  if (!StrArg(name, &s)) return nullptr;
  // "a.b.c" gives ("a.b", "c"), and a name without a dot gives an empty parent and itself as the
  // leaf.
  std::size_t dot = s.rfind('.');
  std::string parent = dot == std::string::npos ? std::string() : s.substr(0, dot);
  std::string leaf = dot == std::string::npos ? s : s.substr(dot + 1);
  // The s# format reads Py_ssize_t lengths, which requires PY_SSIZE_T_CLEAN before Python.h is
  // included; an int here would misalign the arguments.
  return Py_BuildValue("(s#s#)", parent.data(), static_cast<Py_ssize_t>(parent.size()), leaf.data(),
                       static_cast<Py_ssize_t>(leaf.size()));
}

// None stays None; a name holding "!int" answers an int, so that callers' type tests can be seen.
PyObject *RemoveAllScopeNameSubscripts(PyObject *name, int) {
  // Must precede StrArg, which would reject None with a TypeError.
  if (name == Py_None) Py_RETURN_NONE;
  std::string s;
  if (!StrArg(name, &s)) return nullptr;
  if (s.find("!int") != std::string::npos) return PyLong_FromLong(0);
  s = WithoutSubscripts(s);
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

FullyScopedNameObject *FullyScopedNameWithScope(ScopeObject *scope, PyObject *name, int,
                                                OptArgsFullyScopedNameWithScope *) {
  return NewFullyScopedName(name, reinterpret_cast<PyObject *>(scope), false);
}

int IsSemiPrivateName(PyObject *name, int, OptArgsIsSemiPrivateName *opt) {
  // Judges the whole string by its first and last characters and does not split it: "_x" and "__x"
  // give 1, while "a._x" gives 0.
  std::string s;
  if (!StrArg(name, &s)) return -2;
  // The minimum of four characters keeps the two pairs of underscores from overlapping: "___" is
  // no dunder and counts as semi-private, while "____" is one.
  bool dunder =
      s.size() >= 4 && s.compare(0, 2, "__") == 0 && s.compare(s.size() - 2, 2, "__") == 0;
  // For a dunder name the answer is the caller's choice and 0 by default, so "__init__" does not
  // fall through to the underscore test.
  if (dunder) return opt && opt->n >= 1 && opt->allow_dunder;
  return !s.empty() && s[0] == '_';
}

// From the bracket or quote at `pos`: the index after its closing partner, or `end_pos`.
Py_ssize_t NonInlineNextNonNestedUtf8PtrIndex(const char *p, Py_ssize_t pos, Py_ssize_t end_pos,
                                              int) {
  // For "(a')'b)c" from 0 the quoted bracket is skipped as a unit, the bracket at index 6 brings
  // the depth to 0, and the result is 7. Kinds of brackets are not told apart: "(]" counts as
  // closed.
  int depth = 0;
  for (Py_ssize_t i = pos; i < end_pos; ++i) {
    char c = p[i];
    if (c == '"' || c == '\'') {
      Py_ssize_t j = i + 1;
      while (j < end_pos && p[j] != c) j += p[j] == '\\' ? 2 : 1;
      // An unclosed quote, or an escape that carries j past the end, finishes the scan with
      // end_pos.
      if (j >= end_pos) return end_pos;
      i = j;
      // At depth 0 the quoted string is itself the item that was asked for; inside brackets the
      // scan goes on behind it.
      if (depth == 0) return i + 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // The comparison with <= 0 also stops at a closing bracket that had no opener, so depth does
      // not go further below zero.
      if (--depth <= 0) return i + 1;
    }
  }
  return end_pos;
}

// ---- tamsel.ambrolin ------------------------------------------------------------------------

struct Ambrolin {
  AmbrolinObject base;
  PyObject *builtins_source;  // what the loader stores as the builtins location
  // Rises at each load, so a test can tell an answer from the cached location from one that loaded
  // it again.
  Py_ssize_t load_count;
};

// A location is a file name, or a tuple whose first item is one; "!..." names fail.
int LocationPath(PyObject *loc, std::string *path) {
  // An empty tuple is taken as the location itself and, being no str, ends in the "no path" answer
  // of 0 below.
  PyObject *file = PyTuple_Check(loc) && PyTuple_GET_SIZE(loc) ? PyTuple_GET_ITEM(loc, 0) : loc;
  // Three results: 1 with the path filled in, 0 for a value that holds no file name, without an
  // exception, and -1 with an exception set.
  if (!PyUnicode_Check(file)) return 0;
  if (!StrArg(file, path)) return -1;
  if (!path->empty() && (*path)[0] == '!') {
    PyErr_Format(PyExc_RuntimeError, "unreadable location %R", loc);
    return -1;
  }
  return 1;
}

int IsPyiLocation(AmbrolinObject *, PyObject *loc, int) {
  // Counted before the location is examined, so calls that fail or meet an odd location are in the
  // number too.
  ++gCounters.pyi_calls;
  std::string path;
  int r = LocationPath(loc, &path);
  // Translates between two conventions: LocationPath reports an error as -1, this table entry as
  // -2. A location without a file name is simply no stub.
  if (r <= 0) return r < 0 ? -2 : 0;
  return path.size() >= 4 && path.compare(path.size() - 4, 4, ".pyi") == 0;
}

PyObject *LoadBuiltinLoc(AmbrolinObject *self, int) {
  Ambrolin *a = reinterpret_cast<Ambrolin *>(self);
  // Counted on entry, whatever the source holds. The location is then copied from builtins_source,
  // which tests set from Python.
  ++a->load_count;
  Py_XSETREF(a->base._fBuiltinLoc, Py_NewRef(FieldOrNone(a->builtins_source)));
  Py_RETURN_NONE;
}

int IsBuiltinLoc(AmbrolinObject *self, PyObject *loc, int) {
  ++gCounters.builtin_calls;
  // None means "not loaded yet". If builtins_source is None as well, the cache stays None after
  // the load and each further call loads again, which load_count shows.
  if (FieldOrNone(self->_fBuiltinLoc) == Py_None) {
    PyObject *r = LoadBuiltinLoc(self, 0);
    if (!r) return -2;
    Py_DECREF(r);
  }
  // The comparison may run Python code that assigns a new _fBuiltinLoc; holding the value in a Ref
  // keeps it alive until the comparison is over.
  Ref cached = Ref::take(FieldOrNone(self->_fBuiltinLoc));
  int r = PyObject_RichCompareBool(loc, cached.get(), Py_EQ);
  // RichCompareBool signals an exception with -1, this function with -2. Identical objects compare
  // equal without their __eq__ being called.
  return r < 0 ? -2 : r;
}

PyObject *GetPyiLocation(AmbrolinObject *, PyObject *, int) { Py_RETURN_NONE; }
PyObject *ClearCaches(AmbrolinObject *self, int) {
  // Resets the field to the "not loaded" mark, so the next IsBuiltinLoc call loads the location
  // again.
  Py_XSETREF(self->_fBuiltinLoc, Py_NewRef(Py_None));
  Py_RETURN_NONE;
}
const AmbrolinVtable kAmbrolinVtable = {IsPyiLocation, IsBuiltinLoc, GetPyiLocation, ClearCaches,
                                        LoadBuiltinLoc};
PyMemberDef kAmbrolinMembers[] = {
    OBJ_MEMBER("_fBuiltinLoc", Ambrolin, base._fBuiltinLoc),
    OBJ_MEMBER("builtins_source", Ambrolin, builtins_source),
    {"load_count", T_PYSSIZET, offsetof(Ambrolin, load_count), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyMethodDef kAmbrolinMethods[] = {STANDIN_METHOD("GetBuiltinLoc"), {nullptr, nullptr, 0, nullptr}};
PyType_Slot kAmbrolinSlots[] = {COMMON_SLOTS,
                                {Py_tp_members, kAmbrolinMembers},
                                {Py_tp_methods, kAmbrolinMethods},
                                {0, nullptr}};

// ---- tamsel.norrasp -------------------------------------------------------------------------

PyObject *FinishedWithNode(NodeObject *node, Py_ssize_t flag) {
  // The entry owns a reference to the node, so a node stays alive at least until a test removes it
  // from the list.
  Ref entry = Ref::steal(Py_BuildValue("(On)", reinterpret_cast<PyObject *>(node), flag));
  if (!entry || PyList_Append(gFinished, entry.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---- tamsel.dunmaro -------------------------------------------------------------------------

PyMemberDef kKeyMembers[] = {OBJ_MEMBER("for_loc", DunmaroKeyObject, for_loc),
                             OBJ_MEMBER("for_scope", DunmaroKeyObject, for_scope),
                             {nullptr, 0, 0, 0, nullptr}};
PyType_Slot kKeySlots[] = {COMMON_SLOTS, {Py_tp_members, kKeyMembers}, {0, nullptr}};

PyObject *GetInfoBytes(DunmaroObject *, PyObject *name, int, OptArgsGetInfoBytes *opt) {
  // Optional arguments are filled from the front and n says how many are valid, so default_ needs
  // n >= 1 and inst needs n >= 2. The returned tuple shows a test which values arrived.
  PyObject *dflt = opt && opt->n >= 1 ? opt->default_ : Py_None;
  int inst = opt && opt->n >= 2 ? opt->inst : 0;
  return Py_BuildValue("(OOO)", name, dflt, inst ? Py_True : Py_False);
}
const DunmaroVtable kDunmaroVtable = {GetInfoBytes};
const TypedField kDunmaroKey = {offsetof(DunmaroObject, key), "tamsel.dunmaro", "CDunmaroKey",
                                nullptr};
PyGetSetDef kDunmaroGetSet[] = {TYPED_FIELD("key", kDunmaroKey),
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMethodDef kDunmaroMethods[] = {STANDIN_METHOD("GetInfoBytes"), {nullptr, nullptr, 0, nullptr}};
PyType_Slot kDunmaroSlots[] = {
    COMMON_SLOTS, {Py_tp_getset, kDunmaroGetSet}, {Py_tp_methods, kDunmaroMethods}, {0, nullptr}};

// ---- tamsel.tennabre ------------------------------------------------------------------------

// typing's special forms by leaf name, written bare or with the typing module in front.
PyObject *GetSpecialFormCanonicalName(TypingGenericSupportObject *, PyObject *expr, PyObject *,
                                      int) {
  if (expr == Py_None) Py_RETURN_NONE;
  PyTypeObject *fsn = FindType("tamsel.glentor", "CFullyScopedName");
  // The name field is read through a cast below, so an object of another class has to be turned
  // away first.
  if (!PyObject_TypeCheck(expr, fsn)) {
    PyErr_SetString(PyExc_TypeError, "expected a CFullyScopedName");
    return nullptr;
  }
  std::string name;
  if (!StrArg(reinterpret_cast<FullyScopedNameObject *>(expr)->name, &name)) return nullptr;
  // A name that starts with "!" lets a test provoke an exception at this point, as it does in
  // LocationPath.
  if (!name.empty() && name[0] == '!') {
    PyErr_SetString(PyExc_RuntimeError, "cannot resolve special form");
    return nullptr;
  }
  // The subscript is cut before the last dot is searched: in "Optional[a.b]" that dot lies inside
  // the brackets. Without a bracket find() returns npos and substr keeps the whole name.
  name = name.substr(0, name.find('['));
  std::size_t dot = name.rfind('.');
  std::string prefix = dot == std::string::npos ? "" : name.substr(0, dot);
  std::string leaf = dot == std::string::npos ? name : name.substr(dot + 1);
  static const char *const kForms[] = {"ClassVar", "Final", "Optional", "Union", "List"};
  // "typing_extensions.Final" and plain "Final" both answer "typing.Final", whereas "my.Final" is
  // None because its prefix is another module.
  if (!prefix.empty() && prefix != "typing" && prefix != "typing_extensions") Py_RETURN_NONE;
  for (const char *form : kForms)
    if (leaf == form) return PyUnicode_FromFormat("typing.%s", form);
  Py_RETURN_NONE;
}
const TypingGenericSupportVtable kTgsVtable = {GetSpecialFormCanonicalName};
PyType_Slot kTgsSlots[] = {COMMON_SLOTS, {0, nullptr}};

// ---- tamsel.pallevar ------------------------------------------------------------------------

// The decoded records of `compound` that `filter` (a CKindFilter, or None for all) selects.
PyObject *SelectedRecords(PyObject *compound, PyObject *filter) {
  if (!gDecoder) {
    PyErr_SetString(PyExc_RuntimeError, "no info decoder registered");
    return nullptr;
  }
  PyTypeObject *kf = FindType("tamsel.glentor", "CKindFilter");
  // fKinds is read straight from the record below, so an object of another class would be read
  // with the wrong layout.
  if (filter != Py_None && !PyObject_TypeCheck(filter, kf)) {
    PyErr_SetString(PyExc_TypeError, "info_filter must be a CKindFilter");
    return nullptr;
  }
  // The decoder runs again for each request; results are not cached between calls.
  Ref records = Ref::steal(PyObject_CallOneArg(gDecoder, compound));
  if (!records) return nullptr;
  // The loop uses the unchecked list macros, which are valid for lists alone.
  if (!PyList_Check(records.get())) {
    PyErr_SetString(PyExc_TypeError, "the info decoder must return a list");
    return nullptr;
  }
  Ref selected = Ref::steal(PyList_New(0));
  if (!selected) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    PyObject *rec = PyList_GET_ITEM(records.get(), i);
    long kind;
    // AsLong returns -1 both for an error and for the number -1; the next line keeps an exception
    // that is already set and reports "bad record" otherwise, so -1 cannot serve as a kind.
    if (!PyTuple_Check(rec) || PyTuple_GET_SIZE(rec) != 3 ||
        (kind = PyLong_AsLong(PyTuple_GET_ITEM(rec, 0))) == -1) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "bad record");
      return nullptr;
    }
    // The mask keeps the index inside the 256 entries that KindFilterKinds also walks. With filter
    // None the array is not touched and each record passes.
    if (filter != Py_None && !reinterpret_cast<KindFilterObject *>(filter)->fKinds[kind & 0xFF])
      continue;
    // The new list shares the record tuples with the decoder's list, which itself is left
    // unchanged.
    if (PyList_Append(selected.get(), rec) < 0) return nullptr;
  }
  return selected.release();
}

struct InfoIter {
  InfoBytesIterObject base;
  // A list once InfoBytesIter has filled it, but None in an object made from Python, which is why
  // the functions below test with PyList_Check before they use list macros.
  PyObject *records;
  PyObject *for_loc;
  // Position of the current record; InfoBytesIter sets it to -1, which stands for "before the
  // first".
  Py_ssize_t index;
  int done;
};

int AdvanceToNext(InfoBytesIterObject *self) {
  InfoIter *it = reinterpret_cast<InfoIter *>(self);
  // Advancing a closed iterator is reported as an error, -2 with an exception, so that wrong use
  // by the native code shows up in a test.
  if (it->done) {
    PyErr_SetString(PyExc_RuntimeError, "AdvanceToNext after Done");
    return -2;
  }
  // Steps first and then tests, so AdvanceToNext must be called before the first record is read.
  // With two records the results are 1, 1, 0 and the index ends at 2.
  ++it->index;
  return PyList_Check(it->records) && it->index < PyList_GET_SIZE(it->records);
}

PyObject *CurrentRecord(InfoIter *it) {
  // Raises before the first advance and after the last record. On success the reference is
  // borrowed from the list, so it must not be released by the caller.
  if (!PyList_Check(it->records) || it->index < 0 || it->index >= PyList_GET_SIZE(it->records)) {
    PyErr_SetString(PyExc_RuntimeError, "no current match");
    return nullptr;
  }
  return PyList_GET_ITEM(it->records, it->index);
}

char GetCurrentKind(InfoBytesIterObject *self) {
  PyObject *rec = CurrentRecord(reinterpret_cast<InfoIter *>(self));
  if (!rec) return -1;
  return static_cast<char>(PyLong_AsLong(PyTuple_GET_ITEM(rec, 0)));
}

// A record without a location is at the primary location (that very object).
PyObject *GetCurrentLoc(InfoBytesIterObject *self) {
  InfoIter *it = reinterpret_cast<InfoIter *>(self);
  PyObject *rec = CurrentRecord(it);
  if (!rec) return nullptr;
  PyObject *loc = PyTuple_GET_ITEM(rec, 1);
  // Returning the same object, not an equal one, lets a caller recognise the primary location by
  // identity.
  if (loc == Py_None) return Py_NewRef(it->for_loc);
  std::string path;
  // Called for its failure alone: a "!..." location raises here, the path itself is not used, and
  // a location without a file name is returned as it is.
  if (LocationPath(loc, &path) < 0) return nullptr;
  return Py_NewRef(loc);
}

PyObject *InfoIterDone(InfoBytesIterObject *self) {
  InfoIter *it = reinterpret_cast<InfoIter *>(self);
  // Closing twice counts once, so info_iters equals info_iters_done exactly when each counted
  // iterator has been closed.
  if (!it->done) ++gCounters.info_iters_done;
  it->done = 1;
  Py_RETURN_NONE;
}
const InfoBytesIterVtable kInfoIterVtable = {AdvanceToNext, GetCurrentKind, GetCurrentLoc,
                                             InfoIterDone};
PyMemberDef kInfoIterMembers[] = {OBJ_MEMBER("for_loc", InfoIter, for_loc),
                                  {"done", T_INT, offsetof(InfoIter, done), READONLY, nullptr},
                                  {nullptr, 0, 0, 0, nullptr}};
const TypedField kInfoIterRecords = {offsetof(InfoIter, records), nullptr, nullptr, &PyList_Type};
PyGetSetDef kInfoIterGetSet[] = {TYPED_FIELD("records", kInfoIterRecords),
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot kInfoIterSlots[] = {
    COMMON_SLOTS, {Py_tp_members, kInfoIterMembers}, {Py_tp_getset, kInfoIterGetSet}, {0, nullptr}};

PyObject *InfoBytesIter(PyObject *compound, PyObject *for_loc, PyObject *, PyObject *, PyObject *,
                        int, OptArgsInfoBytesIter *opt) {
  Ref records =
      Ref::steal(SelectedRecords(compound, opt && opt->n >= 1 ? opt->info_filter : Py_None));
  if (!records) return nullptr;
  Ref o = Ref::steal(NewOf("tamsel.pallevar", "CInfoBytesIter"));
  if (!o) return nullptr;
  InfoIter *it = reinterpret_cast<InfoIter *>(o.get());
  // release() hands the list over to the field without a further count; the None that GenericNew
  // stored is released by the macro.
  Py_SETREF(it->records, records.release());
  Py_SETREF(it->for_loc, Py_NewRef(for_loc));
  it->index = -1;
  // Counted last, after the steps that can fail, so a call that raises leaves no iterator that a
  // test would wait to see closed.
  ++gCounters.info_iters;
  return o.release();
}

struct ResolvedIter {
  PyObject_HEAD
  PyObject *items;
  // Index of the item to return next. It starts at 0 from the zeroed allocation, unlike the index
  // of InfoIter, which is that of the current record.
  Py_ssize_t index;
  int done;
};
PyObject *ResolvedIterNext(PyObject *self) noexcept {
  ResolvedIter *it = reinterpret_cast<ResolvedIter *>(self);
  // NULL without an exception is how tp_iternext reports the end of the iteration, so no
  // StopIteration has to be raised here.
  if (!PyList_Check(it->items) || it->index >= PyList_GET_SIZE(it->items)) return nullptr;
  return Py_NewRef(PyList_GET_ITEM(it->items, it->index++));
}
PyObject *ResolvedIterDone(PyObject *self, PyObject *) noexcept {
  ResolvedIter *it = reinterpret_cast<ResolvedIter *>(self);
  // Counted on the first call alone, as in InfoIterDone.
  if (!it->done) ++gCounters.resolved_iters_done;
  it->done = 1;
  Py_RETURN_NONE;
}
PyMemberDef kResolvedIterMembers[] = {
    {"done", T_INT, offsetof(ResolvedIter, done), READONLY, nullptr}, {nullptr, 0, 0, 0, nullptr}};
const TypedField kResolvedIterItems = {offsetof(ResolvedIter, items), nullptr, nullptr,
                                       &PyList_Type};
PyGetSetDef kResolvedIterGetSet[] = {TYPED_FIELD("items", kResolvedIterItems),
                                     {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMethodDef kResolvedIterMethods[] = {{"Done", ResolvedIterDone, METH_NOARGS, nullptr},
                                      {nullptr, nullptr, 0, nullptr}};
PyType_Slot kResolvedIterSlots[] = {COMMON_SLOTS,
                                    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                                    {Py_tp_iternext, reinterpret_cast<void *>(ResolvedIterNext)},
                                    {Py_tp_members, kResolvedIterMembers},
                                    {Py_tp_getset, kResolvedIterGetSet},
                                    {Py_tp_methods, kResolvedIterMethods},
                                    {0, nullptr}};

// ---- tamsel.mardovan ------------------------------------------------------------------------

struct Mardovan {
  MardovanObject base;
  // Writable from Python, so one test can check that the native caller copes with each of the
  // three result forms.
  int resolved_form;  // what SingleResolvedIter returns: 0 an iterator, 1 a list, 2 a tuple
};

// The type-hint records the filter selects, each as a resolved info in the given scope.
PyObject *SingleResolvedIter(MardovanObject *self, PyObject *compound, PyObject *loc,
                             PyObject *scope_name, int, OptArgsSingleResolvedIter *opt) {
  Ref records =
      Ref::steal(SelectedRecords(compound, opt && opt->n >= 1 ? opt->info_filter : Py_None));
  if (!records) return nullptr;
  Ref infos = Ref::steal(PyList_New(0));
  if (!infos) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    // Each record gets a scope and an info of its own, so changing one result does not show in
    // another.
    Ref scope = Ref::steal(NewOf("tamsel.glentor", "CScope"));
    Ref info = Ref::steal(NewOf("tamsel.glentor", "CSingleResolvedInfo"));
    if (!scope || !info) return nullptr;
    ScopeObject *s = reinterpret_cast<ScopeObject *>(scope.get());
    Py_SETREF(s->name, Py_NewRef(scope_name));
    Py_SETREF(s->loc, Py_NewRef(loc));
    SingleResolvedInfo *r = reinterpret_cast<SingleResolvedInfo *>(info.get());
    // The info takes over the only reference to the scope; the Ref is empty afterwards and must
    // not be used again in this round.
    Py_SETREF(r->scope, scope.release());
    // Item 2 of the record holds the hint bytes; the kind and the location of the record are not
    // carried into the info.
    Py_SETREF(r->type_hint, Py_NewRef(PyTuple_GET_ITEM(PyList_GET_ITEM(records.get(), i), 2)));
    if (PyList_Append(infos.get(), info.get()) < 0) return nullptr;
  }
  // Raised for the list and tuple forms as well. These have no Done method, so the count of
  // finished ones can match this one only when resolved_form selects the iterator.
  ++gCounters.resolved_iters;
  switch (reinterpret_cast<Mardovan *>(self)->resolved_form) {
    case 1:
      return infos.release();
    case 2:
      // Builds a new tuple with its own references; the list is released when infos goes out of
      // scope.
      return PyList_AsTuple(infos.get());
    default:
      break;
  }
  Ref it = Ref::steal(NewOf("tamsel.pallevar", "CSingleResolvedIter"));
  if (!it) return nullptr;
  Py_SETREF(reinterpret_cast<ResolvedIter *>(it.get())->items, infos.release());
  return it.release();
}
const MardovanVtable kMardovanVtable = {SingleResolvedIter};

PyObject *MardovanNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  Ref o = Ref::steal(GenericNew(type, nullptr, nullptr));
  if (!o) return nullptr;
  // The owner is already held by a Ref at this point, so it is released if creating the support
  // object fails.
  PyObject *support = NewOf("tamsel.tennabre", "CTypingGenericSupport");
  if (!support) return nullptr;
  MardovanObject *m = reinterpret_cast<MardovanObject *>(o.get());
  Py_SETREF(m->_fTypingGenericSupport, reinterpret_cast<TypingGenericSupportObject *>(support));
  return o.release();
}
PyMemberDef kMardovanMembers[] = {
    {"resolved_form", T_INT, offsetof(Mardovan, resolved_form), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
// Typed because native code calls through the method table of this object; None is still accepted,
// as for each typed field.
const TypedField kMardovanSupport = {offsetof(MardovanObject, _fTypingGenericSupport),
                                     "tamsel.tennabre", "CTypingGenericSupport", nullptr};
PyGetSetDef kMardovanGetSet[] = {TYPED_FIELD("_fTypingGenericSupport", kMardovanSupport),
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
// GenericSetAttr can be left out here: the one object field is typed and TypedSet handles its
// deletion, while resolved_form is a number.
PyType_Slot kMardovanSlots[] = {{Py_tp_new, reinterpret_cast<void *>(MardovanNew)},
                                {Py_tp_dealloc, reinterpret_cast<void *>(GenericDealloc)},
                                {Py_tp_init, reinterpret_cast<void *>(GenericInit)},
                                {Py_tp_members, kMardovanMembers},
                                {Py_tp_getset, kMardovanGetSet},
                                {0, nullptr}};

// ---- tamsel.corvanel ------------------------------------------------------------------------

PyMemberDef kContextMembers[] = {
    {"fIsolationDepth", T_LONGLONG, offsetof(InferContextObject, fIsolationDepth), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
// A new context holds None here until a test assigns a dict, and a subclass of dict is refused.
const TypedField kContextReasons = {offsetof(InferContextObject, fIsolationReasons), nullptr,
                                    nullptr, &PyDict_Type};
PyGetSetDef kContextGetSet[] = {TYPED_FIELD("fIsolationReasons", kContextReasons),
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot kContextSlots[] = {
    COMMON_SLOTS, {Py_tp_members, kContextMembers}, {Py_tp_getset, kContextGetSet}, {0, nullptr}};

// ---- the classes ----------------------------------------------------------------------------

PyType_Slot kGenericSlots[] = {COMMON_SLOTS, {0, nullptr}};

// What the stand-ins of the classes of ostrima_classes.h do beyond existing with their size;
// the others are plain classes of that size.
struct Behaviour {
  const char *module;
  const char *name;
  // Not const, because PyType_Spec takes a pointer to modifiable slots.
  PyType_Slot *slots;
  const void *vtab;  // the native method table that the importer binds, or NULL
};

// constexpr so that the compile-time checks below can read it. The order of the rows has no
// effect: MakeClasses goes through kImportedClasses and looks up each pair of names here.
constexpr Behaviour kBehaviours[] = {
    {"tamsel._trevalo", "CLogger", kLoggerSlots, &kLoggerVtable},
    {"tamsel._trevalo", "CNonNestedSearch", kNonNestedSlots, nullptr},
    {"tamsel.glentor", "CSingleResolvedInfo", kSriSlots, nullptr},
    {"tamsel.glentor", "CScope", kScopeSlots, &kScopeVtable},
    {"tamsel.glentor", "CFullyScopedName", kFsnSlots, nullptr},
    {"tamsel.glentor", "CKindFilter", kKindFilterSlots, nullptr},
    {"tamsel.glentor", "_CScopeNameOps", kScopeNameOpsSlots, &kScopeNameOpsVtable},
    {"tamsel.ambrolin", "CAmbrolin", kAmbrolinSlots, &kAmbrolinVtable},
    {"tamsel.dunmaro", "CDunmaroKey", kKeySlots, nullptr},
    {"tamsel.dunmaro", "CDunmaro", kDunmaroSlots, &kDunmaroVtable},
    {"tamsel.tennabre", "CTypingGenericSupport", kTgsSlots, &kTgsVtable},
    {"tamsel.mardovan", "CMardovan", kMardovanSlots, &kMardovanVtable},
    {"tamsel.pallevar", "CInfoBytesIter", kInfoIterSlots, &kInfoIterVtable},
    {"tamsel.pallevar", "CSingleResolvedIter", kResolvedIterSlots, nullptr},
    {"tamsel.corvanel", "CInferContext", kContextSlots, nullptr},
};

// A null result is a normal answer and means a plain class with kGenericSlots. It runs at compile
// time in the checks and at run time in MakeClasses.
constexpr const Behaviour *BehaviourOf(std::string_view module, std::string_view name) {
  for (const Behaviour &b : kBehaviours)
    if (b.module == module && b.name == name) return &b;
  return nullptr;
}

// Each behaviour is that of an outside class, and a class has a table exactly where the
// importer binds one.
consteval bool BehavioursFitTheImports() {
  for (const Behaviour &b : kBehaviours) {
    const ImportedClass &row = kImportedClasses[ImportedClassRow(b.module, b.name)];
    if (!(row.flags & kOutside)) return false;
  }
  for (const ImportedClass &row : kImportedClasses) {
    const Behaviour *b = BehaviourOf(row.module, row.name);
    // Checked in both directions: a row flagged kTable without a table here fails the build, and
    // so does a table for a class whose row lacks the flag.
    if ((row.flags & kOutside) && ((b && b->vtab) != static_cast<bool>(row.flags & kTable)))
      return false;
  }
  return true;
}
static_assert(BehavioursFitTheImports());

template <class Record>
consteval bool Fits(std::string_view module, std::string_view name) {
  // Smaller is allowed, as the instance size comes from the import row. A larger record would make
  // its last fields lie outside the allocated object.
  return static_cast<Py_ssize_t>(sizeof(Record)) <= ImportedClassSize(module, name);
}
static_assert(Fits<Logger>("tamsel._trevalo", "CLogger") &&
              Fits<NonNestedSearchObject>("tamsel._trevalo", "CNonNestedSearch") &&
              Fits<KindFilter>("tamsel.glentor", "CKindFilter") &&
              Fits<FullyScopedName>("tamsel.glentor", "CFullyScopedName") &&
              Fits<ScopeObject>("tamsel.glentor", "CScope") &&
              Fits<SingleResolvedInfo>("tamsel.glentor", "CSingleResolvedInfo") &&
              Fits<Ambrolin>("tamsel.ambrolin", "CAmbrolin") &&
              Fits<DunmaroObject>("tamsel.dunmaro", "CDunmaro") &&
              Fits<DunmaroKeyObject>("tamsel.dunmaro", "CDunmaroKey") &&
              Fits<Mardovan>("tamsel.mardovan", "CMardovan") &&
              Fits<InfoIter>("tamsel.pallevar", "CInfoBytesIter") &&
              Fits<ResolvedIter>("tamsel.pallevar", "CSingleResolvedIter") &&
              Fits<InferContextObject>("tamsel.corvanel", "CInferContext"));

bool MakeClasses() noexcept {
  for (const ImportedClass &row : kImportedClasses) {
    if (!(row.flags & kOutside)) continue;
    const Behaviour *behaviour = BehaviourOf(row.module, row.name);
    // The type can go on using this text as its name, so it is not freed. Python splits it at the
    // last dot: "tamsel.glentor.CScope" gives the module tamsel.glentor and the class CScope.
    std::string *full = new std::string(std::string(row.module) + "." + row.name);  // kept
    // The size is that of the import row and not sizeof of a record here, since the importer
    // compares it with its own. BASETYPE permits Python subclasses; without the GC flag, reference
    // cycles through direct instances are not collected.
    PyType_Spec spec = {full->c_str(), static_cast<int>(row.size), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        behaviour ? behaviour->slots : kGenericSlots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) return false;
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type);
    const void *vtab = behaviour ? behaviour->vtab : nullptr;
    // From here on FindType, VtabOf and classes() know the class. The creation functions need
    // other classes of this list too, but they run after the init has made them all.
    gTypes.push_back({row.module, row.name, t, vtab});
    if (vtab) {
      // The capsule has no name, so a reader has to ask PyCapsule_GetPointer for the name NULL as
      // well. The tables are static constants and need no destructor.
      Ref capsule = Ref::steal(PyCapsule_New(const_cast<void *>(vtab), nullptr, nullptr));
      if (!capsule || PyDict_SetItemString(t->tp_dict, "__pyx_vtable__", capsule.get()) < 0)
        return false;
      // Writing to tp_dict directly bypasses the type's setattr, so the attribute caches have to
      // be told; otherwise a lookup could return an outdated answer.
      PyType_Modified(t);
    }
  }
  return true;
}

// ---- capsule variables and functions --------------------------------------------------------

enum class Storage { kObject, kChar, kInt, kSsize, kDouble };

// Maps the C type text to a kind of storage. A text that ends in an asterisk, such as "PyObject
// *", counts as an object pointer whatever struct it names; an unknown text raises ValueError.
bool StorageOf(const char *sig, Storage *out) {
  if (!std::strcmp(sig, "char"))
    *out = Storage::kChar;
  else if (!std::strcmp(sig, "int"))
    *out = Storage::kInt;
  else if (!std::strcmp(sig, "Py_ssize_t"))
    *out = Storage::kSsize;
  else if (!std::strcmp(sig, "double"))
    *out = Storage::kDouble;
  else if (sig[0] && sig[std::strlen(sig) - 1] == '*')
    *out = Storage::kObject;
  else {
    PyErr_Format(PyExc_ValueError, "unknown variable type %s", sig);
    return false;
  }
  return true;
}

bool Store(Storage kind, void *p, PyObject *value) {
  switch (kind) {
    case Storage::kObject: {
      PyObject **slot = static_cast<PyObject **>(p);
      // New storage is zeroed and later storage holds a reference; the X form covers both cases.
      Py_XSETREF(*slot, Py_NewRef(value));
      return true;
    }
    case Storage::kChar: {
      long v;
      // A char can be given as one byte or as a number, so b"A" and 65 store the same value.
      if (PyBytes_Check(value) && PyBytes_GET_SIZE(value) == 1) {
        v = static_cast<unsigned char>(PyBytes_AS_STRING(value)[0]);
      } else {
        v = PyLong_AsLong(value);
        // -1 is a valid value as well as the error mark, so the exception state decides. The
        // numeric cases below follow the same pattern.
        if (v == -1 && PyErr_Occurred()) return false;
      }
      *static_cast<char *>(p) = static_cast<char>(v);
      return true;
    }
    case Storage::kInt: {
      long v = PyLong_AsLong(value);
      if (v == -1 && PyErr_Occurred()) return false;
      *static_cast<int *>(p) = static_cast<int>(v);
      return true;
    }
    case Storage::kSsize: {
      Py_ssize_t v = PyLong_AsSsize_t(value);
      if (v == -1 && PyErr_Occurred()) return false;
      *static_cast<Py_ssize_t *>(p) = v;
      return true;
    }
    case Storage::kDouble: {
      double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) return false;
      *static_cast<double *>(p) = v;
      return true;
    }
  }
  return false;
}

// Returns a new reference. A char comes back as a bytes object of length one even if it was stored
// from a number: 65 reads as b"A".
PyObject *Load(Storage kind, void *p) {
  switch (kind) {
    case Storage::kObject:
      return Py_NewRef(*static_cast<PyObject **>(p));
    case Storage::kChar:
      return PyBytes_FromStringAndSize(static_cast<char *>(p), 1);
    case Storage::kInt:
      return PyLong_FromLong(*static_cast<int *>(p));
    case Storage::kSsize:
      return PyLong_FromSsize_t(*static_cast<Py_ssize_t *>(p));
    case Storage::kDouble:
      return PyFloat_FromDouble(*static_cast<double *>(p));
  }
  return nullptr;
}

// variable(signature, value): a capsule over new storage, named by the signature string. The
// storage lives for the process: importers keep its address.
PyObject *Variable(PyObject *, PyObject *args) noexcept {
  const char *sig;
  PyObject *value;
  Storage kind;
  // The signature is checked before memory is taken, so an unknown type allocates nothing.
  if (!PyArg_ParseTuple(args, "sO", &sig, &value) || !StorageOf(sig, &kind)) return nullptr;
  // Eight bytes hold the largest kind on a 64-bit platform, a pointer, a Py_ssize_t or a double.
  // The zeros matter for objects: Store would otherwise release a garbage pointer.
  void *p = PyMem_RawCalloc(1, 8);
  // A capsule keeps the pointer to its name and does not copy the text, while sig belongs to the
  // argument string, which may be gone after the call.
  char *name = static_cast<char *>(PyMem_RawMalloc(std::strlen(sig) + 1));
  if (!p || !name) return PyErr_NoMemory();
  std::strcpy(name, sig);
  if (!Store(kind, p, value)) return nullptr;
  // No destructor is given, so dropping the capsule frees neither the storage nor the name.
  return PyCapsule_New(p, name, nullptr);
}

bool CapsuleStorage(PyObject *capsule, Storage *kind, void **p) {
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_SetString(PyExc_TypeError, "expected a capsule");
    return false;
  }
  const char *name = PyCapsule_GetName(capsule);
  // The name doubles as the type description, so no separate record of the kind is needed.
  // Capsules from function() are refused here, as their signatures end in a parenthesis and not in
  // a known type.
  if (!name || !StorageOf(name, kind)) return false;
  *p = PyCapsule_GetPointer(capsule, name);
  return *p != nullptr;
}

PyObject *GetVariable(PyObject *, PyObject *capsule) noexcept {
  Storage kind;
  void *p;
  if (!CapsuleStorage(capsule, &kind, &p)) return nullptr;
  return Load(kind, p);
}

// Writes into the existing storage, so code that kept the address from an earlier import sees the
// new value at once.
PyObject *SetVariable(PyObject *, PyObject *args) noexcept {
  PyObject *capsule, *value;
  Storage kind;
  void *p;
  if (!PyArg_ParseTuple(args, "OO", &capsule, &value) || !CapsuleStorage(capsule, &kind, &p) ||
      !Store(kind, p, value))
    return nullptr;
  Py_RETURN_NONE;
}

struct FunctionRow {
  const char *name;
  void *address;
  // Used as the capsule name. PyCapsule_GetPointer compares names character by character, so even
  // a changed space makes the import of that function fail.
  const char *signature;
};

// The names are those the importer asks for and can differ from the C++ functions in leading
// underscores. Each address must really have the type its signature states, because the cast to
// void pointer removes the compiler's check.
const FunctionRow kFunctions[] = {
    {"_FindStringEndNonNested", reinterpret_cast<void *>(FindStringEndNonNested),
     "Py_ssize_t (struct __pyx_t_6tamsel_8_trevalo_tNonNestedStruct *, Py_ssize_t)"},
    {"ParentScopeName", reinterpret_cast<void *>(ParentScopeName),
     "PyObject *(PyObject *, int __pyx_skip_dispatch, struct "
     "__pyx_opt_args_6tamsel_7glentor_ParentScopeName *__pyx_optional_args)"},
    {"ParentAndLeafScopeNames", reinterpret_cast<void *>(ParentAndLeafScopeNames),
     "PyObject *(PyObject *, int __pyx_skip_dispatch)"},
    {"RemoveAllScopeNameSubscripts", reinterpret_cast<void *>(RemoveAllScopeNameSubscripts),
     "PyObject *(PyObject *, int __pyx_skip_dispatch)"},
    {"FullyScopedNameWithScope", reinterpret_cast<void *>(FullyScopedNameWithScope),
     "struct __pyx_obj_6tamsel_7glentor_CFullyScopedName *(struct "
     "__pyx_obj_6tamsel_7glentor_CScope *, PyObject *, int __pyx_skip_dispatch, struct "
     "__pyx_opt_args_6tamsel_7glentor_FullyScopedNameWithScope *__pyx_optional_args)"},
    {"IsSemiPrivateName", reinterpret_cast<void *>(IsSemiPrivateName),
     "int (PyObject *, int __pyx_skip_dispatch, struct "
     "__pyx_opt_args_6tamsel_7glentor_IsSemiPrivateName *__pyx_optional_args)"},
    {"_NonInlineNextNonNestedUtf8PtrIndex",
     reinterpret_cast<void *>(NonInlineNextNonNestedUtf8PtrIndex),
     "Py_ssize_t (char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)"},
    {"__FinishedWithNode", reinterpret_cast<void *>(FinishedWithNode),
     "PyObject *(struct __pyx_obj_6tamsel_7norrasp_CNode *, Py_ssize_t)"},
    {"InfoBytesIter", reinterpret_cast<void *>(InfoBytesIter),
     "PyObject *(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int "
     "__pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_8pallevar_InfoBytesIter "
     "*__pyx_optional_args)"},
};

// The signature text is a string literal and lives as long as the process, so unlike in Variable
// no copy is needed.
PyObject *Function(PyObject *, PyObject *arg) noexcept {
  const char *name = PyUnicode_AsUTF8(arg);
  if (!name) return nullptr;
  for (const FunctionRow &row : kFunctions)
    if (!std::strcmp(row.name, name)) return PyCapsule_New(row.address, row.signature, nullptr);
  PyErr_Format(PyExc_KeyError, "no stand-in function %s", name);
  return nullptr;
}

// classes(module): {name: class} of the stand-in classes of `module`.
PyObject *Classes(PyObject *, PyObject *arg) noexcept {
  const char *module = PyUnicode_AsUTF8(arg);
  if (!module) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const TypeRow &row : gTypes)
    if (!std::strcmp(row.module, module) &&
        PyDict_SetItemString(d.get(), row.name, reinterpret_cast<PyObject *>(row.type)) < 0)
      return nullptr;
  return d.release();
}

PyObject *SetInfoDecoder(PyObject *, PyObject *f) noexcept {
  // The X form covers the first call, when no decoder is set. Iterators that already exist keep
  // the records they were given.
  Py_XSETREF(gDecoder, Py_NewRef(f));
  Py_RETURN_NONE;
}

PyObject *Counts(PyObject *, PyObject *) noexcept {
  // Builds a new dict at each call, so an earlier result does not change with later counts. The n
  // format expects Py_ssize_t, the type of the counters.
  return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n,s:n}", "info_iters", gCounters.info_iters,
                       "info_iters_done", gCounters.info_iters_done, "resolved_iters",
                       gCounters.resolved_iters, "resolved_iters_done",
                       gCounters.resolved_iters_done, "pyi_calls", gCounters.pyi_calls,
                       "builtin_calls", gCounters.builtin_calls);
}

PyObject *FinishedNodes(PyObject *, PyObject *) noexcept { return Py_NewRef(gFinished); }

// null_field(obj, name): leaves the object field `name` of a stand-in NULL, as no generated class
// does, to show what the native code makes of it.
PyObject *NullField(PyObject *, PyObject *args) noexcept {
  PyObject *obj, *name;
  if (!PyArg_ParseTuple(args, "OU", &obj, &name)) return nullptr;
  // A borrowed reference, and NULL without an exception if the type has no such attribute; slot
  // then stays NULL and the error below is raised.
  PyObject *descr = _PyType_Lookup(Py_TYPE(obj), name);
  PyObject **slot = nullptr;
  if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
    PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    // Members of other types are refused, because clearing a number as if it were a pointer would
    // release an arbitrary address. READONLY members are accepted, since the slot is written
    // directly.
    if (m->type == T_OBJECT) slot = FieldSlot(obj, m->offset);
  } else if (descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type)) {
    PyGetSetDef *g = reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset;
    if (g->get == TypedGet)
      slot = FieldSlot(obj, static_cast<const TypedField *>(g->closure)->offset);
  }
  if (!slot) {
    PyErr_Format(PyExc_AttributeError, "no object field %R", name);
    return nullptr;
  }
  // Reading a typed field in this state still yields None through TypedGet, and GenericDealloc
  // accepts the NULL, so the object can be released normally.
  Py_CLEAR(*slot);
  Py_RETURN_NONE;
}

PyMethodDef kCoreMethods[] = {
    {"variable", Variable, METH_VARARGS, "variable(signature, value) -> capsule"},
    {"get_variable", GetVariable, METH_O, nullptr},
    {"set_variable", SetVariable, METH_VARARGS, nullptr},
    {"function", Function, METH_O, "function(name) -> capsule"},
    {"classes", Classes, METH_O, nullptr},
    {"set_info_decoder", SetInfoDecoder, METH_O, nullptr},
    {"counts", Counts, METH_NOARGS, nullptr},
    {"finished_nodes", FinishedNodes, METH_NOARGS, nullptr},
    {"null_field", NullField, METH_VARARGS, "null_field(obj, name)"},
    {nullptr, nullptr, 0, nullptr}};

// The size -1 states that the module keeps its state in globals, here gTypes, gDecoder, gFinished
// and gCounters, and so does not support several independent instances.
PyModuleDef kCoreDef = {PyModuleDef_HEAD_INIT,
                        "_ostrima_standins",
                        nullptr,
                        -1,
                        kCoreMethods,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrima_standins() {
  // The init may run more than once in a process. Keeping the existing list and classes means that
  // addresses and types handed out earlier remain the ones in use.
  if (!gFinished && !(gFinished = PyList_New(0))) return nullptr;
  if (gTypes.empty() && !MakeClasses()) return nullptr;
  return PyModule_Create(&kCoreDef);
}
