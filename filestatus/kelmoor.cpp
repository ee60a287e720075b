// kelmoor: the status of whole sequences of files in one call, and recursive directory listing.
#include <Python.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ref.h"

namespace {

using zorv::Ref;

constexpr long kHidden = -2;  // return specification of the hidden flag
constexpr long kMtime = 8;    // return specification of st_mtime

PyObject *gModule;    // strong, for the life of the process: `stat` is read through it
PyObject *gStatStr;   // "stat"
PyObject *gOsStat;    // os.stat as `stat` was set to at import, if the interpreter's own; or NULL
PyObject *gMtimeStr;  // "st_mtime", made on first use

// ---- filesystem encoding --------------------------------------------------------------------

// The interpreter's filesystem encoding never changes after start-up, so it is read once. Names
// are converted with errors "strict", not the interpreter's own error handler.
struct FsEncoding {
  char *name = nullptr;  // malloc'ed
  bool utf8 = false;
};
FsEncoding gFsEncoding;

bool LoadFsEncoding() noexcept {
  if (gFsEncoding.name) [[likely]]
    return true;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref enc =
      sys ? Ref::steal(PyObject_CallMethod(sys.get(), "getfilesystemencoding", nullptr)) : Ref();
  if (!enc) return false;
  const char *s = PyUnicode_AsUTF8(enc.get());
  if (!s) return false;
  char *copy = strdup(s);
  if (!copy) {
    PyErr_NoMemory();
    return false;
  }
  gFsEncoding.utf8 = strcmp(s, "utf-8") == 0 || strcmp(s, "utf8") == 0;
  gFsEncoding.name = copy;
  return true;
}

// A byte path: either the characters of an ASCII str or the data of a bytes object. `owner` keeps
// the data alive, also while the interpreter lock is released.
struct BytePath {
  Ref owner;
  const char *data = nullptr;
  Py_ssize_t size = 0;

  // A bytes object holding the path, for calls into Python.
  Ref AsBytes() const noexcept {
    if (PyBytes_CheckExact(owner.get())) return Ref::take(owner.get());
    return Ref::steal(PyBytes_FromStringAndSize(data, size));
  }
  // The C library would quietly stop at an embedded zero and look at a shorter name.
  bool HasZero() const noexcept { return memchr(data, 0, static_cast<size_t>(size)) != nullptr; }
};

// str -> byte path in the filesystem encoding, errors "strict".
bool EncodePath(PyObject *text, BytePath &out) noexcept {
  if (!LoadFsEncoding()) return false;
  if (gFsEncoding.utf8 && PyUnicode_IS_ASCII(text)) [[likely]] {
    // Its characters are its UTF-8.
    out.data = static_cast<const char *>(PyUnicode_DATA(text));
    out.size = PyUnicode_GET_LENGTH(text);
    out.owner = Ref::take(text);
    return true;
  }
  // Into a bytes object of our own: asking the str for its UTF-8 would leave a copy cached in
  // the caller's object for as long as it lives. The strict encoder refuses a surrogate.
  out.owner =
      Ref::steal(gFsEncoding.utf8 ? PyUnicode_AsUTF8String(text)
                                  : PyUnicode_AsEncodedString(text, gFsEncoding.name, "strict"));
  if (!out.owner) return false;
  out.data = PyBytes_AS_STRING(out.owner.get());
  out.size = PyBytes_GET_SIZE(out.owner.get());
  return true;
}

// Writes the pending exception with its traceback, then "Input string is: " and the repr of
// `item`, to sys.stderr; clears the exception either way. A failed report is not an error.
void ReportDecodeFailure(PyObject *item) noexcept {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  PyObject *err = PySys_GetObject("stderr");  // borrowed
  if (err) {
    Ref keep = Ref::take(err);  // writing may run code that replaces sys.stderr
    PyErr_DisplayException(exc.get());
    if (PyFile_WriteString("Input string is: ", err) == 0 && PyFile_WriteObject(item, err, 0) == 0)
      PyFile_WriteString("\n", err);
    PyErr_Clear();
  }
}

// bytes -> str: UTF-8, and when that fails, reported and decoded again with replacement.
Ref DecodeLeniently(PyObject *bytes) noexcept {
  const char *data = PyBytes_AS_STRING(bytes);
  Py_ssize_t size = PyBytes_GET_SIZE(bytes);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
  if (text) [[likely]]
    return text;
  ReportDecodeFailure(bytes);
  return Ref::steal(PyUnicode_DecodeUTF8(data, size, "replace"));
}

// ---- StatFileSeq, StatAndCompareFileSeq -----------------------------------------------------

// An element of the names -> byte path.
bool NameToPath(PyObject *name, BytePath &out) noexcept {
  if (PyUnicode_Check(name)) [[likely]]
    return EncodePath(name, out);
  if (PyBytes_Check(name)) {
    Ref text = DecodeLeniently(name);
    return text && EncodePath(text.get(), out);
  }
  PyErr_SetString(PyExc_TypeError, "every element of seq must be a string");
  return false;
}

// Hidden when the last component starts with '.' and is not "..": /a/.x and /a/. are hidden;
// /a/.., /a/..x, /a/ and a path without '/' are not. Each '/' decides the flag afresh, so only
// the last one counts.
bool IsHidden(const char *p, Py_ssize_t n) noexcept {
  const char *slash = static_cast<const char *>(memrchr(p, '/', static_cast<size_t>(n)));
  if (!slash) return false;
  Py_ssize_t rest = p + n - slash - 1;  // bytes after the last '/'
  return rest >= 1 && slash[1] == '.' && (rest == 1 || slash[2] != '.');
}

// Where a value comes from: the object that the module's `stat` returned, or, while that
// attribute is still os.stat, the native status result itself.
struct Status {
  PyObject *result;  // borrowed; NULL for the native form
  const struct stat *native;
  bool hidden;
};

// Item `index` of the os.stat_result that os.stat builds from `st`: each field converted as
// os.stat converts it, negative indexes counted from the end, IndexError past either end.
Ref StatResultItem(const struct stat &st, long index) noexcept {
  constexpr long kItems = 10;  // the items of os.stat_result; the float times are attributes
  if (index < 0) index += kItems;
  auto uidOrGid = [](unsigned long v, unsigned long none) {  // "none" (-1) stays -1
    return v == none ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(v);
  };
  switch (index) {
    case 0:
      return Ref::steal(PyLong_FromLong(static_cast<long>(st.st_mode)));
    case 1:
      return Ref::steal(PyLong_FromUnsignedLongLong(st.st_ino));
    case 2:
      return Ref::steal(PyLong_FromLongLong(static_cast<long long>(st.st_dev)));
    case 3:
      return Ref::steal(PyLong_FromLong(static_cast<long>(st.st_nlink)));
    case 4:
      return Ref::steal(uidOrGid(st.st_uid, static_cast<uid_t>(-1)));
    case 5:
      return Ref::steal(uidOrGid(st.st_gid, static_cast<gid_t>(-1)));
    case 6:
      return Ref::steal(PyLong_FromLongLong(st.st_size));
    case 7:
      return Ref::steal(PyLong_FromLongLong(st.st_atim.tv_sec));
    case 8:
      return Ref::steal(PyLong_FromLongLong(st.st_mtim.tv_sec));
    case 9:
      return Ref::steal(PyLong_FromLongLong(st.st_ctim.tv_sec));
    default:
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return Ref();
  }
}

// st_mtime as os.stat computes it (seconds plus 1e-9 times nanoseconds, in that order), so
// that the float is the same to the last bit, before 1970 too.
Ref StatResultMtime(const struct stat &st) noexcept {
  unsigned long nsec = static_cast<unsigned long>(st.st_mtim.tv_nsec);
  return Ref::steal(PyFloat_FromDouble(static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * nsec));
}

// The value that `spec` selects; tuples of specifications nest.
Ref Produce(PyObject *spec, const Status &from) noexcept {
  if (PyLong_Check(spec)) {
    long index = PyLong_AsLong(spec);
    if (index == -1 && PyErr_Occurred()) return Ref();
    if (index == kHidden) return Ref::take(from.hidden ? Py_True : Py_False);
    if (!from.result) [[likely]]
      return index == kMtime ? StatResultMtime(*from.native) : StatResultItem(*from.native, index);
    if (index == kMtime) {
      if (!gMtimeStr && !(gMtimeStr = PyUnicode_InternFromString("st_mtime"))) return Ref();
      return Ref::steal(PyObject_GetAttr(from.result, gMtimeStr));
    }
    return Ref::steal(PyObject_GetItem(from.result, spec));
  }
  if (PyTuple_Check(spec)) {
    Py_ssize_t n = PyTuple_GET_SIZE(spec);
    Ref out = Ref::steal(PyTuple_New(n));
    if (!out) return Ref();
    // A specification can be nested deeper than the C stack reaches.
    if (Py_EnterRecursiveCall(" while reading a return value specification")) return Ref();
    for (Py_ssize_t k = 0; k < n; ++k) {
      Ref item = Produce(PyTuple_GET_ITEM(spec, k), from);
      if (!item) {
        Py_LeaveRecursiveCall();
        return Ref();
      }
      PyTuple_SET_ITEM(out.get(), k, item.release());
    }
    Py_LeaveRecursiveCall();
    return out;
  }
  PyErr_SetString(PyExc_TypeError, "Invalid return value specification");
  return Ref();
}

// The value of one name: None when the file cannot be examined.
Ref StatValue(const BytePath &path, PyObject *spec) noexcept {
  if (path.HasZero()) return Ref::take(Py_None);  // no file has such a name
  struct stat st;
  int rc;
  Py_BEGIN_ALLOW_THREADS
  rc = stat(path.data, &st);
  Py_END_ALLOW_THREADS
  if (rc != 0) return Ref::take(Py_None);
  bool hidden = IsHidden(path.data, path.size);

  // Looked up at every element: a replacement takes effect at once. While it is still os.stat,
  // calling it would only examine the file a second time.
  Ref fn = Ref::steal(PyObject_GetAttr(gModule, gStatStr));
  if (fn && fn.get() == gOsStat) [[likely]]
    return Produce(spec, Status{nullptr, &st, hidden});
  Ref r;
  if (fn) {
    Ref arg = path.AsBytes();
    if (!arg) return Ref();
    r = Ref::steal(PyObject_CallOneArg(fn.get(), arg.get()));
  }
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return Ref();
    PyErr_Clear();  // the file went away or cannot be read: the default
    return Ref::take(Py_None);
  }
  return Produce(spec, Status{r.get(), nullptr, hidden});
}

// `names` and `old` are lists; `old` is NULL for the plain form. Both are read afresh at every
// element: the calls into Python (and other threads while a stat runs) may change them.
PyObject *StatSequence(PyObject *names, PyObject *spec, PyObject *dflt, PyObject *old) noexcept {
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    Ref name = Ref::take(PyList_GET_ITEM(names, i));
    BytePath path;
    if (!NameToPath(name.get(), path)) return nullptr;
    Ref value = StatValue(path, spec);
    if (!value) return nullptr;
    if (value.get() == Py_None) value = Ref::take(dflt);
    if (!old) {
      if (PyList_Append(result.get(), value.get()) < 0) return nullptr;
      continue;
    }
    Ref before = Ref::take(i < PyList_GET_SIZE(old) ? PyList_GET_ITEM(old, i) : dflt);
    int changed = PyObject_RichCompareBool(value.get(), before.get(), Py_NE);  // may run code
    if (changed < 0) return nullptr;
    if (changed) {
      Ref row = Ref::steal(PyTuple_Pack(3, name.get(), value.get(), before.get()));
      if (!row || PyList_Append(result.get(), row.get()) < 0) return nullptr;
    }
  }
  return result.release();
}

// A list of the items of a sequence argument (the list itself when it is one).
Ref AsList(PyObject *seq, const char *what) noexcept {
  if (!PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence", what);
    return Ref();
  }
  if (PyList_Check(seq)) return Ref::take(seq);
  return Ref::steal(PySequence_List(seq));
}

PyObject *StatFileSeq(PyObject *, PyObject *args) noexcept {
  PyObject *file_seq, *spec, *dflt;
  if (!PyArg_ParseTuple(args, "OOO:StatFileSeq", &file_seq, &spec, &dflt)) return nullptr;
  Ref names = AsList(file_seq, "file_seq");
  if (!names) return nullptr;
  return StatSequence(names.get(), spec, dflt, nullptr);
}

PyObject *StatAndCompareFileSeq(PyObject *, PyObject *args) noexcept {
  PyObject *file_seq, *spec, *dflt, *old_val_seq;
  if (!PyArg_ParseTuple(args, "OOOO:StatAndCompareFileSeq", &file_seq, &spec, &dflt, &old_val_seq))
    return nullptr;
  Ref names = AsList(file_seq, "file_seq");
  if (!names) return nullptr;
  Ref old = AsList(old_val_seq, "old_val_seq");
  if (!old) return nullptr;
  return StatSequence(names.get(), spec, dflt, old.get());
}

// ---- ListFilesAndDirs -----------------------------------------------------------------------

// A growable array on the C allocator, always followed by one zeroed element (so a char buffer
// is a C string).
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buffer() noexcept = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { free(data_); }

  const T *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  T &back() noexcept { return data_[size_ - 1]; }
  void Truncate(size_t n) noexcept {
    size_ = n;
    if (data_) data_[n] = T{};
  }
  // `n` more elements, for the caller to fill; NULL with MemoryError.
  T *Extend(size_t n) noexcept {
    if (!Reserve(n)) return nullptr;
    T *added = data_ + size_;
    Truncate(size_ + n);
    return added;
  }
  // False with MemoryError.
  bool Push(T v) noexcept {
    T *added = Extend(1);
    if (added) *added = v;
    return added != nullptr;
  }

 private:
  bool Reserve(size_t n) noexcept {
    if (n < capacity_ - size_) [[likely]]  // room for n and the zeroed element
      return true;
    T *grown = nullptr;
    size_t cap = capacity_ ? capacity_ : 256;
    if (n < PY_SSIZE_T_MAX / sizeof(T) - size_) {  // else no such size: cap * sizeof(T) fits
      while (cap < size_ + n + 1) cap *= 2;
      grown = static_cast<T *>(realloc(data_, cap * sizeof(T)));
    }
    if (!grown) {
      PyErr_NoMemory();
      return false;
    }
    data_ = grown;
    capacity_ = cap;
    return true;
  }

  T *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A directory whose entries are being taken, one level of the walk.
struct Level {
  DIR *dir;     // while its entries are read as they come; NULL once they wait in the buffer
  size_t next;  // where its next waiting entry starts in Walk::entries
  size_t end;   // where its waiting entries end
  size_t base;  // the length of its byte path
};

// Only the deepest directory of the walk is ever open: before the walk descends, the rest of
// the current directory's entries are read into a buffer and the directory is closed, so the
// walk holds one descriptor however deep the tree is. The levels are an explicit stack.
struct Walk {
  PyObject *files;
  PyObject *dirs;
  bool recursive;
  bool includeHidden;
  Buffer<char> path;     // the byte path of the directory or entry at hand
  Buffer<char> entries;  // per waiting entry: its type byte, its name's length (2 bytes), the name
  Buffer<Level> levels;

  ~Walk() {  // after a failure
    for (size_t i = 0; i < levels.size(); ++i)
      if (levels.data()[i].dir) closedir(levels.data()[i].dir);
  }

  // OSError as the os functions raise it (the subclass of the errno, the file name set), with
  // our words: str() reads "[Errno 2] Cannot read directory: '/some/dir'".
  static bool CannotRead(int err, PyObject *filename) noexcept {
    Ref exc = Ref::steal(
        PyObject_CallFunction(PyExc_OSError, "isO", err, "Cannot read directory", filename));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return false;
  }

  // The str of `path`, which holds the directory joined with an entry's name. An empty
  // reference with no error set when the name is not valid in the filesystem encoding.
  Ref JoinDirAndName() const noexcept {
    Ref full = Ref::steal(
        gFsEncoding.utf8 ? PyUnicode_DecodeUTF8(path.data(), path.size(), "strict")
                         : PyUnicode_Decode(path.data(), path.size(), gFsEncoding.name, "strict"));
    if (!full && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
    return full;
  }

  // Opens the directory at `path` as the deepest level. `filename` names it in an error.
  bool OpenDirectory(PyObject *filename) noexcept {
    DIR *d = opendir(path.data());
    if (!d) return CannotRead(errno, filename);
    if (levels.Push(Level{d, 0, 0, path.size()})) return true;
    closedir(d);
    return false;
  }

  // The next entry of `d` that may be listed; NULL at the end.
  const dirent *ReadEntry(DIR *d) const noexcept {
    while (const dirent *entry = readdir(d)) {
      const char *name = entry->d_name;
      if (name[0] == '\0') continue;
      if (name[0] == '.' && (!includeHidden || name[1] == '\0' || (name[1] == '.' && !name[2])))
        continue;
      return entry;
    }
    return nullptr;
  }

  // Before the walk descends: the deepest directory's remaining entries go to the buffer and
  // the directory is closed.
  bool SetAside() noexcept {
    Level &level = levels.back();
    level.next = entries.size();
    bool ok = true;
    while (const dirent *entry = ReadEntry(level.dir)) {
      // A directory record's length has 16 bits, so its name's length fits too.
      const uint16_t n = static_cast<uint16_t>(strlen(entry->d_name));
      char *record = entries.Extend(3 + n);
      if (!record) {
        ok = false;
        break;
      }
      record[0] = static_cast<char>(entry->d_type);
      memcpy(record + 1, &n, 2);
      memcpy(record + 3, entry->d_name, n);
    }
    closedir(level.dir);
    level.dir = nullptr;
    level.end = entries.size();
    return ok;
  }

  // Puts the deepest directory's next entry into `path` and its type into `type`: 1, or 0 when
  // there is none left, or -1 with MemoryError.
  int NextEntry(unsigned char &type) noexcept {
    Level &level = levels.back();
    const char *name;
    size_t n;
    if (level.dir) {
      const dirent *entry = ReadEntry(level.dir);
      if (!entry) {
        closedir(level.dir);
        level.dir = nullptr;
        return 0;
      }
      type = entry->d_type;
      name = entry->d_name;
      n = strlen(name);
    } else {
      if (level.next == level.end) return 0;
      const char *record = entries.data() + level.next;
      type = static_cast<unsigned char>(record[0]);
      uint16_t m;
      memcpy(&m, record + 1, 2);
      n = m;
      name = record + 3;
      level.next += 3 + n;
    }
    path.Truncate(level.base);
    char *slash = path.Extend(1 + n);
    if (!slash) return -1;
    *slash = '/';
    memcpy(slash + 1, name, n);
    return 1;
  }

  // Lists the entry in `path`, and descends into it when it is a directory to walk.
  bool TakeEntry(unsigned char type) noexcept {
    Ref full = JoinDirAndName();
    if (!full) return !PyErr_Occurred();  // a name the interpreter cannot spell is not listed
    bool isDir;
    if (type == DT_DIR) {
      isDir = true;
    } else if (type == DT_REG) {
      isDir = false;
    } else {
      // A link, or a file system that reports no type: follow it.
      struct stat st;
      if (stat(path.data(), &st) == 0) {
        isDir = S_ISDIR(st.st_mode);
      } else {
        int err = errno;
        isDir = false;
        if (err != ENOENT)  // a vanished entry is not worth a line
          PySys_WriteStdout("failed stat in kelmoor.IsDir: errno = %d, filename = %s\n", err,
                            path.data());
      }
    }
    if (PyList_Append(isDir ? dirs : files, full.get()) < 0) return false;
    if (!isDir || !recursive) return true;
    struct stat st;
    if (lstat(path.data(), &st) != 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, full.get());
      return false;
    }
    if (S_ISLNK(st.st_mode)) return true;  // links are listed, never descended into
    return (!levels.back().dir || SetAside()) && OpenDirectory(full.get());
  }

  // Depth first, pre-order, each directory in the order it yields its entries.
  bool Run(PyObject *top) noexcept {
    if (memchr(path.data(), 0, path.size()))  // opendir would read a shorter name
      return CannotRead(ENOENT, top);
    if (!OpenDirectory(top)) return false;
    while (levels.size() > 0) {
      unsigned char type;
      int got = NextEntry(type);
      if (got < 0 || (got > 0 && !TakeEntry(type))) return false;
      if (got > 0) continue;
      // A directory with a deeper level had its entries set aside; the deeper ones follow them.
      levels.Truncate(levels.size() - 1);
      entries.Truncate(levels.size() > 0 ? levels.back().end : 0);
    }
    return true;
  }
};

PyObject *ListFilesAndDirs(PyObject *, PyObject *args) noexcept {
  PyObject *dir, *unused1 = nullptr, *unused2 = nullptr;
  int recursive, includeHidden;
  if (!PyArg_ParseTuple(args, "Oii|OO:ListFilesAndDirs", &dir, &recursive, &includeHidden, &unused1,
                        &unused2))
    return nullptr;
  Ref text;
  if (PyUnicode_Check(dir)) {
    text = Ref::take(dir);
  } else if (PyBytes_Check(dir)) {
    text = DecodeLeniently(dir);
    if (!text) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError, "arg must be an unicode object or a utf8 encoded str object");
    return nullptr;
  }
  Ref files = Ref::steal(PyList_New(0));
  Ref dirs = Ref::steal(PyList_New(0));
  if (!files || !dirs) return nullptr;
  BytePath start;
  if (!EncodePath(text.get(), start)) return nullptr;
  Walk walk{files.get(), dirs.get(), recursive != 0, includeHidden != 0, {}, {}, {}};
  char *copy = walk.path.Extend(static_cast<size_t>(start.size));
  if (!copy) return nullptr;
  memcpy(copy, start.data, static_cast<size_t>(start.size));
  // The directory as given names it in an error, as os.listdir names its argument.
  if (!walk.Run(dir)) return nullptr;
  return PyTuple_Pack(2, files.get(), dirs.get());
}

// ---- module ---------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"StatFileSeq", StatFileSeq, METH_VARARGS,
     "Calls stat for each file in sequence and return list of values for each where value is "
     "the index_to_return'd element of the stat value for the file or default_value if the stat "
     "failed.  Signature is: statFileSeq(file_seq, index_to_return, default_value) -> [] "},
    {"StatAndCompareFileSeq", StatAndCompareFileSeq, METH_VARARGS,
     "Calls stat for each file in sequence and compares the index_to_return'd element of the "
     "stat value (or default_value if the stat failed) with the value at the same position in "
     "old_val_seq (default_value past its end).  Returns a list of (filename, new_value, "
     "old_value) tuples for the files whose value changed.  Signature is: "
     "StatAndCompareFileSeq(file_seq, index_to_return, default_value, old_val_seq) -> [] "},
    {"ListFilesAndDirs", ListFilesAndDirs, METH_VARARGS,
     "Recursively list all files in directory.  Does not follow symlinks"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "kelmoor", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr,
};

bool Fill(PyObject *module) noexcept {
  if (!gStatStr && !(gStatStr = PyUnicode_InternFromString("stat"))) return false;
  if (PyModule_AddIntConstant(module, "HIDDEN", kHidden) < 0) return false;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return false;
  Ref stat = Ref::steal(PyObject_GetAttr(os.get(), gStatStr));
  Ref lstat = stat ? Ref::steal(PyObject_GetAttrString(os.get(), "lstat")) : Ref();
  if (!lstat || PyObject_SetAttr(module, gStatStr, stat.get()) < 0 ||
      PyObject_SetAttrString(module, "lstat", lstat.get()) < 0)
    return false;
  // Only the interpreter's own stat may be left uncalled: os.stat can have been replaced before
  // this import, and a replacement is called.
  Ref posix = Ref::steal(PyImport_ImportModule("posix"));
  Ref own = posix ? Ref::steal(PyObject_GetAttr(posix.get(), gStatStr)) : Ref();
  if (!own) PyErr_Clear();  // no fast road, but nothing wrong with the module either
  bool native = own.get() == stat.get() && PyCFunction_Check(stat.get());
  zorv::SetStatic(gOsStat, native ? stat.release() : nullptr);
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_kelmoor() {
  PyObject *module = PyModule_Create2(&kModuleDef, 1013);
  if (!module) return nullptr;
  zorv::SetStatic(gModule, Py_NewRef(module));
  if (!Fill(module)) {
    Py_CLEAR(gModule);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
