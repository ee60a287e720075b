/* quenvar's pathname layer: canonical pathnames (the first pathname a file was registered
 * under), absolute names, a cache of file status with short-lived failures, an index by file
 * checksum, and the checksum callback of the debugger's Python side. Exported by name for the
 * IDE's other native modules.
 *
 * Texts are terminated byte strings as the file system takes them: the UTF-8 text of a str
 * pathname, or, for a str that has none (a name that os.fsdecode made of bytes that are not
 * UTF-8), its file-system-encoded form. Pathnames and absolute names handed out are owned by
 * the pathname data and stay valid until it is destroyed. Every function needs the interpreter
 * lock; the tables have no lock of their own. */
#ifndef ZORV_FILEOPS_H
#define ZORV_FILEOPS_H

#include <stddef.h>
#include <stdint.h>

#include "cu_hash.h"
#include "dprintf.h"
#include "xpy_c_api.h"
#ifdef __cplusplus
#include "xpy_objects.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FileOpsData {
    CU_HashTable absname_cache; /* name as handed in -> its absolute name (owned) */
    CU_HashTable
        stat_failures;       /* queried name -> time() of its last failed stat, in the value word */
    CU_HashTable stat_cache; /* queried name -> malloc'ed struct stat (owned) */
    CU_HashTable by_unique_fileno; /* 16 bytes: st_dev, st_ino -> canonical pathname (owned) */
    CU_HashTable canonical;        /* absolute pruned name -> canonical pathname (owned) */
    CU_HashTable by_checksum;      /* checksum -> first pathname registered with it (owned) */
    PyObject *checksum_callback;   /* strong reference; None after creation */
    DPData *log;                   /* borrowed: the module's log data */
} FileOpsData;

#ifdef __cplusplus
static_assert(offsetof(FileOpsData, stat_failures) == 80 &&
                  offsetof(FileOpsData, stat_cache) == 160 &&
                  offsetof(FileOpsData, by_unique_fileno) == 240 &&
                  offsetof(FileOpsData, canonical) == 320 &&
                  offsetof(FileOpsData, by_checksum) == 400 &&
                  offsetof(FileOpsData, checksum_callback) == 480 &&
                  offsetof(FileOpsData, log) == 488 && sizeof(FileOpsData) == 496,
              "FileOpsData layout is exported");
#endif

/* Read by the IDE's other native modules; 1 at load. */
XPY_EXPORT int16_t gUseCanonicalPathnames;

/* New pathname data logging through `log`, or NULL when memory is exhausted. */
XPY_EXPORT FileOpsData *create_file_ops_data(DPData *log);
/* Destroyed by Python code that a call on the data ran (a log write resetting the module), the
 * data goes when the last such call ends; those calls finish on its old tables. */
XPY_EXPORT void destroy_file_ops_data(FileOpsData *data);

/* The cached absolute name, or NULL (working directory unreadable: no exception is set; no
 * memory: MemoryError). Absolute texts are returned unnormalised. */
XPY_EXPORT const char *get_absname(FileOpsData *data, const char *text);
/* x.pyc and x.pyo (any case) become x.py and x.py in place. */
XPY_EXPORT void prune_py_c_or_o(char *text);
/* The canonical pathname, or NULL when there is none (an exception is set only when the lookup
 * itself failed). Never registers anything. */
XPY_EXPORT const char *lookup_canonical_pathname(FileOpsData *data, const char *text,
                                                 const char *checksum);
/* The canonical pathname, or NULL with an exception set. *new_flag (when given) is 1 when this
 * call registered the pathname. */
XPY_EXPORT const char *register_canonical_pathname(FileOpsData *data, const char *text,
                                                   const char *checksum, int16_t *new_flag);
XPY_EXPORT int samefile(FileOpsData *data, const char *a, const char *b);
XPY_EXPORT int set_checksum_callback(FileOpsData *data, PyObject *callback);
/* New reference: the callback's result, or None (no callback, or it raised: logged, cleared; a
 * KeyboardInterrupt is simulated again afterwards, for the program's next check). */
XPY_EXPORT PyObject *get_checksum_for_pathname(FileOpsData *data, PyObject *pathname);
/* New references. Lookup: a str, the pseudo-name object itself, None, or NULL with the
 * exception set. Registration: a str, or NULL. */
XPY_EXPORT PyObject *lookup_canonical_pathname_pystr(FileOpsData *data, PyObject *pathname,
                                                     PyObject *checksum);
XPY_EXPORT PyObject *register_canonical_pathname_pystr(FileOpsData *data, PyObject *pathname,
                                                       PyObject *checksum);

#ifdef __cplusplus
}

namespace xpy {

// A use of pathname data across code that may run Python code (which may reset the module and
// destroy the data): the data stays valid, if stale, until the last use ends. NULL is allowed.
class FileOpsUse {
public:
    explicit FileOpsUse(FileOpsData *data) noexcept;
    FileOpsUse(const FileOpsUse &) = delete;
    FileOpsUse &operator=(const FileOpsUse &) = delete;
    ~FileOpsUse();

private:
    FileOpsData *data_;
};

// The text of a str pathname as the layer takes it (see the top of this file), into `*len`: the
// str's own UTF-8 text, or its file-system-encoded form held by `*owner`. NULL with the
// exception set for a non-str (the UTF-8 conversion's TypeError) or a str that no file name
// decodes to (UnicodeEncodeError).
const char *PathnameTextOf(PyObject *pathname, size_t *len, Ref *owner) noexcept;
// The str of a pathname text, the inverse of PathnameTextOf: UTF-8 text as such, other bytes
// the file system's way (os.fsdecode). A new reference, or NULL with the exception set.
PyObject *PathnameFromText(const char *text, size_t len) noexcept;
// Whether a str could name a file: it has a text (above) and no embedded NUL. Never fails;
// a pending exception stays as it was.
bool CanNameAFile(PyObject *pathname) noexcept;

// The checksum callback's result for our own callers, which run for the monitored program: as
// get_checksum_for_pathname, except that an exception of the program propagates (NULL with it
// set) instead of being logged and cleared: what a signal handler that was due raises (due
// handlers run first, in the program's name) or raises while the callback runs, and a
// KeyboardInterrupt that arrives in it. Such a signal's handler then runs once.
PyObject *ChecksumForPathname(FileOpsData *data, PyObject *pathname) noexcept;

// Pathname kinds (module constants kRegularPathname ... kZorvShellPathname).
enum PathnameKind : int {
    kRegularPathname = 0,
    kFrozenImportLibPathname = 3,
    kPseudoPathname = 4,
    kZorvShellPathname = 5,
};

// The kind of `len` bytes of UTF-8 text; reads nothing past them.
int PathnameKindOfText(const char *text, size_t len) noexcept;
// The kind of a str object, or -1 with the exception set (not a str, no UTF-8 form), after
// the failure line "Exception in GetPathnameKind_direct\n" on `log`.
int PathnameKindOfObject(DPData *log, PyObject *pathname) noexcept;

// Native halves of the module functions of the same names; argument parsing is the caller's.
// `checksum` may be NULL or None. Each returns a new reference, or NULL with the exception set.
PyObject *ModuleLookupCanonicalPathname(FileOpsData *data, PyObject *pathname,
                                        PyObject *checksum) noexcept;
PyObject *ModuleRegisterCanonicalPathname(FileOpsData *data, PyObject *pathname,
                                          PyObject *checksum) noexcept;
PyObject *ModuleGetCanonicalPathname(FileOpsData *data, PyObject *pathname,
                                     PyObject *checksum) noexcept;
PyObject *ModuleSetChecksumCallback(FileOpsData *data, PyObject *callback) noexcept;
PyObject *ModuleGetChecksumCallback(FileOpsData *data) noexcept;

}  // namespace xpy
#endif

#endif /* ZORV_FILEOPS_H */
