// The pathname layer of quenvar: canonical pathnames, absolute names, cached file status and
// the checksum index. Every answer is cached, so a repeated lookup costs a copy, a prune and
// one hash lookup; only failed status queries expire (after 3 seconds).
//
// Logging may run Python code (the log file's write method), and that code may reset the
// module, destroying the record in use. Every entry point that goes on using the record after
// such a line holds a use of it (xpy::FileOpsUse): a record destroyed while in use keeps its
// tables, stale but valid, until its last user leaves. Nothing here keeps a table iteration
// across a log line or a callback; entries themselves are only freed by their own failure
// paths and with the record.
#include "fileops.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dprintf_lines.h"
#include "program_exceptions.h"
#include "xpy_accessors.h"
#include "xpy_module.h"
#include "xpy_objects.h"
#include "xpy_refcount.h"

extern "C" {
__attribute__((visibility("default"))) int16_t gUseCanonicalPathnames = 1;
}

namespace {

using xpy::ErrorPending;
using xpy::IsStr;
using xpy::LogFailure;
using xpy::NewNone;
using xpy::None;
using xpy::RejectEmbeddedNul;

XPy_C_API_Data &api = global_XPy_C_API_Data;

constexpr int kIdentityKeySize = 16;

struct RetiredText {
    RetiredText *next;
    char *text;
};

// The exported record followed by what only this file uses. Peers receive the record from
// create_file_ops_data and never allocate or copy one, so the tail stays private.
struct FileOpsRecord {
    FileOpsData data;
    // Exact str pathname -> the str answered for it, once its canonical pathname is settled
    // (found in the tables without a checksum, or registered): canonical entries never change
    // until the record goes, so a repeated question costs one dict probe. Made on first use;
    // pathname data used without an interpreter never makes it.
    PyObject *answers;
    // Calls under way on the record; destroying it meanwhile only marks it doomed.
    int users;
    bool doomed;
    // Pathnames that identity entries held before a new file took over the identity: a
    // lookup may have handed them out, and they stay valid as long as the record.
    RetiredText *retired;
};
static_assert(offsetof(FileOpsRecord, data) == 0, "the exported record comes first");

FileOpsRecord *RecordOf(FileOpsData *data) noexcept {
    return reinterpret_cast<FileOpsRecord *>(data);
}
void FreeRecord(FileOpsRecord *record) noexcept;
constexpr int64_t kStatFailureSeconds = 3;

void SetNoMemory() noexcept { api.PyErr_NoMemory(); }

// Trace lines of this layer: only while the filenames output takes Python writes.
DPOutput *FilenamesOutput(const DPData *log) noexcept {
    DPOutput *output = log ? log->filenames_output : nullptr;
    return output && valid_single_dp_py_file(output) ? output : nullptr;
}

// A failure that the operation survives: logged with its report, then cleared.
void LogAndClear(const DPData *log, const char *line) noexcept {
    LogFailure(log, line);
    api.PyErr_Clear();
}

// OSError for a failed C library call, errno preserved from before the exception was made.
void SetOSError(int err) noexcept {
    PyObject *args = api.Py_BuildValue("(is)", err, strerror(err));
    if (!args)
        return;
    api.PyErr_SetObject(api.PyExc_OSError, args);
    xpy::DecRef(args);
}

char *CopyText(const char *text) noexcept {
    char *copy = strdup(text);
    if (!copy)
        SetNoMemory();
    return copy;
}

// A modifiable copy of a text, on the stack when short: lookups copy on every call.
class TextCopy {
public:
    TextCopy() noexcept = default;
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    ~TextCopy() {
        if (text_ != local_)
            free(text_);
    }
    // false (MemoryError set) when the copy cannot be made.
    bool Make(const char *text) noexcept {
        const size_t size = strlen(text) + 1;
        text_ = size <= sizeof local_ ? local_ : static_cast<char *>(malloc(size));
        if (!text_) {
            SetNoMemory();
            return false;
        }
        memcpy(text_, text, size);
        return true;
    }
    char *get() const noexcept { return text_; }

private:
    char local_[256];
    char *text_ = nullptr;
};

// The entry of an index under `key`, holding a copy of `name` when this call made it
// (`*is_new`). Indexes are optional: a failure to make either is logged and cleared, and gives
// NULL.
CU_HashEntry *IndexPathname(const DPData *log, CU_HashTable *index, const char *key,
                            const char *name, const char *failure_line, int *is_new) noexcept {
    CU_HashEntry *entry = CU_CreateHashEntry(index, key, is_new);
    if (!entry) {
        SetNoMemory();
        LogAndClear(log, failure_line);
        return nullptr;
    }
    if (*is_new && !(entry->value = CopyText(name))) {
        CU_DeleteHashEntry(entry);
        LogAndClear(log, failure_line);
        return nullptr;
    }
    return entry;
}

// ---- cached file status -------------------------------------------------------------------

const struct stat *get_cached_stat(FileOpsData *data, const char *name) noexcept {
    if (CU_HashEntry *hit = CU_FindHashEntry(&data->stat_cache, name))
        return static_cast<const struct stat *>(hit->value);
    if (CU_HashEntry *failed = CU_FindHashEntry(&data->stat_failures, name)) {
        const int64_t then = reinterpret_cast<intptr_t>(failed->value);
        const int64_t diff = static_cast<int64_t>(time(nullptr)) - then;
        if (diff > -kStatFailureSeconds && diff < kStatFailureSeconds)
            return nullptr;
        CU_DeleteHashEntry(failed);
    }
    struct stat *st = static_cast<struct stat *>(malloc(sizeof *st));
    if (!st)
        return nullptr;
    int is_new;
    if (stat(name, st) != 0) {
        free(st);
        if (CU_HashEntry *failed = CU_CreateHashEntry(&data->stat_failures, name, &is_new))
            failed->value = reinterpret_cast<void *>(static_cast<intptr_t>(time(nullptr)));
        return nullptr;
    }
    CU_HashEntry *entry = CU_CreateHashEntry(&data->stat_cache, name, &is_new);
    if (!entry) {
        free(st);
        return nullptr;
    }
    entry->value = st;
    return st;
}

// Device then inode, 8 bytes each.
void IdentityKey(const struct stat *st, char key[kIdentityKeySize]) noexcept {
    const uint64_t dev = st->st_dev, ino = st->st_ino;
    memcpy(key, &dev, 8);
    memcpy(key + 8, &ino, 8);
}

bool SameIdentity(const struct stat *a, const struct stat *b) noexcept {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Whether the pathname stored in an identity entry still names the file of status `st` (the
// status of a new name that met the entry). A deleted file's inode goes to the next new file at
// once, which must not inherit the dead file's pathname; links of a live file keep it. Asked
// with a fresh status, only on that road: the cache still holds the dead file's.
bool StillNamesFile(const char *stored, const char *name, const struct stat *st) noexcept {
    if (!stored)
        return false;
    if (strcmp(stored, name) == 0)
        return true;
    struct stat now;
    return stat(stored, &now) == 0 && SameIdentity(&now, st);
}

// The identity entry henceforth names `name`; its old text is kept for the record's life. false
// (MemoryError set) when there is no memory, the entry unchanged.
bool RenameIdentity(FileOpsData *data, CU_HashEntry *identity, const char *name) noexcept {
    char *copy = CopyText(name);
    if (!copy)
        return false;
    if (identity->value) {
        RetiredText *old = static_cast<RetiredText *>(malloc(sizeof *old));
        if (!old) {
            free(copy);
            SetNoMemory();
            return false;
        }
        FileOpsRecord *record = RecordOf(data);
        *old = {record->retired, static_cast<char *>(identity->value)};
        record->retired = old;
    }
    identity->value = copy;
    return true;
}

// ---- absolute names -----------------------------------------------------------------------

// The working directory joined with a relative text, "." and ".." and empty parts resolved
// textually (links are not followed). NULL when the directory cannot be had (no exception;
// errno is getcwd's) or memory is exhausted (MemoryError).
char *PosixAbsname(const DPData *log, const char *text) noexcept {
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) {
        const int err = errno;
        if (DPOutput *out = FilenamesOutput(log))
            do_dp(out, "getcwd() returned NULL; errno = %i\n", err);
        errno = err;
        return nullptr;
    }
    const size_t cwd_len = strlen(cwd), text_len = strlen(text);
    const size_t slash = cwd_len > 0 && cwd[cwd_len - 1] != '/' ? 1 : 0;
    const size_t joined_len = cwd_len + slash + text_len;
    char *joined = static_cast<char *>(malloc(joined_len + 1));
    // The result is never longer than the joined name, or is "/".
    char *result = static_cast<char *>(malloc(joined_len + 2));
    if (!joined || !result) {
        free(cwd);
        free(joined);
        free(result);
        SetNoMemory();
        return nullptr;
    }
    memcpy(joined, cwd, cwd_len);
    if (slash)
        joined[cwd_len] = '/';
    memcpy(joined + cwd_len + slash, text, text_len + 1);
    if (DPOutput *out = FilenamesOutput(log))
        do_dp(out, "In __posix_absname: resolving %s in %s\n", dprint_check_str(text),
              dprint_check_str(cwd));
    free(cwd);

    // `kept` parts so far, joined with "/" in result[0, length); the index of the part being
    // examined is always `kept`.
    int kept = 0;
    size_t length = 0;
    char *part = joined;
    for (;;) {
        char *end = strchr(part, '/');
        const bool last = end == nullptr;
        if (last)
            end = part + strlen(part);
        *end = '\0';
        if (DPOutput *out = FilenamesOutput(log))
            do_dp(out, "parts[%i] = %s\n", kept, part);
        const size_t part_len = static_cast<size_t>(end - part);
        const bool dots = part_len == 2 && part[0] == '.' && part[1] == '.';
        if (part_len == 1 && part[0] == '.') {
            // removed
        } else if (kept >= 1 && part_len == 0) {
            // removed
        } else if (dots && kept >= 2) {
            // Drops the part before; the root (part 0) is never reached from here.
            char *sep = static_cast<char *>(memrchr(result, '/', length));
            length = static_cast<size_t>(sep - result);
            --kept;
        } else if (dots && kept == 1) {
            // removed alone, directly under the root
        } else {
            if (kept > 0)
                result[length++] = '/';
            memcpy(result + length, part, part_len);
            length += part_len;
            ++kept;
        }
        if (last)
            break;
        part = end + 1;
    }
    free(joined);
    if (kept == 1 && length == 0)
        result[length++] = '/';
    result[length] = '\0';
    return result;
}

// ---- texts of str objects -----------------------------------------------------------------

bool IsPseudoName(const char *text, size_t len) noexcept {
    return len > 0 && text[0] == '<' && text[len - 1] == '>';
}

// The text of a pathname object (xpy::PathnameTextOf), or NULL with the exception set:
// TypeError for a non-str, the encoder's error for a str that no file name decodes to.
const char *PathnameText(PyObject *pathname, size_t *len, xpy::Ref *owner) noexcept {
    if (!IsStr(pathname)) {
        api.PyErr_SetString(api.PyExc_TypeError, "pathname must be a str");
        return nullptr;
    }
    return xpy::PathnameTextOf(pathname, len, owner);
}

// The checksum's text, or NULL for none. A non-str counts as none (the conversion logs its
// own line and clears its error); `*failed` is set, with ValueError, for an embedded NUL.
const char *ChecksumText(PyObject *checksum, bool *failed) noexcept {
    *failed = false;
    if (!checksum || checksum == None())
        return nullptr;
    const char *text = _pystring_to_c_string(checksum);
    if (!text || !IsStr(checksum))
        return text;
    ssize_t size = 0;
    if (!api.PyUnicode_AsUTF8AndSize(checksum, &size)) {  // cached by the call above
        api.PyErr_Clear();
        return nullptr;
    }
    if (RejectEmbeddedNul(text, static_cast<size_t>(size), "checksum")) {
        *failed = true;
        return nullptr;
    }
    return text;
}

// ---- answers of settled pathnames ---------------------------------------------------------

// Borrowed: the str already answered for `pathname`, or NULL. Exact str keys only, so the
// probe runs no Python code (no __hash__ or __eq__ of a subclass); a checksum object is left
// to the full path, whose conversion logs and may fail.
PyObject *SettledAnswer(FileOpsData *data, PyObject *pathname, PyObject *checksum) noexcept {
    PyObject *answers = RecordOf(data)->answers;
    if (!answers || (checksum && checksum != None()) || xpy::TypeOf(pathname) != api.PyUnicode_Type)
        return nullptr;
    return api.PyDict_GetItem(answers, pathname);
}

// Remembers `answer` for a regular-kind exact str whose canonical pathname is now in the
// tables. The memo is optional: a failure to store leaves no error behind.
void RememberAnswer(FileOpsData *data, PyObject *pathname, const char *text, size_t len,
                    PyObject *answer) noexcept {
    if (xpy::TypeOf(pathname) != api.PyUnicode_Type ||
        xpy::PathnameKindOfText(text, len) != xpy::kRegularPathname)
        return;
    FileOpsRecord *record = RecordOf(data);
    if (record->doomed)
        return;
    if (!record->answers && !(record->answers = api.PyDict_New())) {
        api.PyErr_Clear();
        return;
    }
    if (api.PyDict_SetItem(record->answers, pathname, answer) < 0)
        api.PyErr_Clear();
}

// Drops the record's Python objects, each field emptied first. The answers are a dict of strs
// only; dropping the checksum callback may run Python code.
void DropObjects(FileOpsRecord *record) noexcept {
    if (PyObject *answers = record->answers) {
        record->answers = nullptr;
        xpy::DecRef(answers);
    }
    if (PyObject *callback = record->data.checksum_callback) {
        record->data.checksum_callback = nullptr;
        xpy::DecRef(callback);
    }
}

// The real free, once no call uses the record.
void FreeRecord(FileOpsRecord *record) noexcept {
    FileOpsData *data = &record->data;
    CU_DeallocHashTable(&data->absname_cache);
    CU_DeleteHashTable(&data->stat_failures);  // times, not allocations
    CU_DeallocHashTable(&data->stat_cache);
    CU_DeallocHashTable(&data->by_unique_fileno);
    CU_DeallocHashTable(&data->canonical);
    CU_DeallocHashTable(&data->by_checksum);
    while (RetiredText *retired = record->retired) {
        record->retired = retired->next;
        free(retired->text);
        free(retired);
    }
    DropObjects(record);  // nothing can reach this record any more
    free(record);
}

}  // namespace

namespace xpy {

FileOpsUse::FileOpsUse(FileOpsData *data) noexcept : data_(data) {
    if (data_)
        ++RecordOf(data_)->users;
}

FileOpsUse::~FileOpsUse() {
    if (!data_)
        return;
    FileOpsRecord *record = RecordOf(data_);
    if (--record->users == 0 && record->doomed) [[unlikely]]
        FreeRecord(record);
}

}  // namespace xpy

// ---- creation and destruction -------------------------------------------------------------

XPY_EXPORT FileOpsData *create_file_ops_data(DPData *log) {
    FileOpsRecord *record = static_cast<FileOpsRecord *>(calloc(1, sizeof(FileOpsRecord)));
    if (!record)
        return nullptr;
    FileOpsData *data = &record->data;
    data->log = log;
    CU_InitHashTable(&data->absname_cache, 0);
    CU_InitHashTable(&data->stat_failures, 0);
    CU_InitHashTable(&data->stat_cache, 0);
    CU_InitHashTable(&data->by_unique_fileno, kIdentityKeySize);
    CU_InitHashTable(&data->canonical, 0);
    CU_InitHashTable(&data->by_checksum, 0);
    data->checksum_callback = NewNone();
    return data;
}

XPY_EXPORT void destroy_file_ops_data(FileOpsData *data) {
    if (!data)
        return;
    if (DPOutput *out = FilenamesOutput(data->log))
        do_dp(out, "%s", "In destroy_file_ops_data()\n");
    // The reset that destroys the record may come from Python code run by a call still under
    // way on it (a log write): the record then loses its Python objects now and its tables
    // when the last user leaves.
    FileOpsRecord *record = RecordOf(data);
    record->doomed = true;
    xpy::FileOpsUse use(data);  // across the drops, which may run Python code
    DropObjects(record);
}

// ---- names --------------------------------------------------------------------------------

XPY_EXPORT const char *get_absname(FileOpsData *data, const char *text) {
    if (CU_HashEntry *hit = CU_FindHashEntry(&data->absname_cache, text))
        return static_cast<const char *>(hit->value);
    xpy::FileOpsUse use(data);  // the trace lines below may reset the module
    char *absname = text[0] == '/' ? CopyText(text) : PosixAbsname(data->log, text);
    if (!absname)
        return nullptr;
    int is_new;
    CU_HashEntry *entry = CU_CreateHashEntry(&data->absname_cache, text, &is_new);
    if (!entry) {
        free(absname);
        SetNoMemory();
        return nullptr;
    }
    if (!is_new) {
        // Python code run by a trace line above resolved the same text: its answer, already
        // handed out, stays.
        free(absname);
        return static_cast<const char *>(entry->value);
    }
    entry->value = absname;
    if (DPOutput *out = FilenamesOutput(data->log))
        do_dp(out, "resolved %s to %s\n", text, absname);
    return absname;
}

XPY_EXPORT void prune_py_c_or_o(char *text) {
    const size_t len = strlen(text);
    if (len < 4 || text[len - 4] != '.')
        return;
    const char p = text[len - 3] | 0x20, y = text[len - 2] | 0x20, last = text[len - 1] | 0x20;
    if (p == 'p' && y == 'y' && (last == 'c' || last == 'o'))
        text[len - 1] = '\0';
}

XPY_EXPORT const char *lookup_canonical_pathname(FileOpsData *data, const char *text,
                                                 const char *checksum) {
    xpy::FileOpsUse use(data);  // get_absname's trace lines may reset the module
    TextCopy copy;
    if (!copy.Make(text)) {
        LogFailure(data->log, "Failure: get_absname_for_canonical()\n");
        return nullptr;
    }
    prune_py_c_or_o(copy.get());
    const char *name = copy.get();
    if (name[0] != '/' && !(name = get_absname(data, name)))
        return nullptr;
    if (CU_HashEntry *hit = CU_FindHashEntry(&data->canonical, name))
        return static_cast<const char *>(hit->value);
    if (const struct stat *st = get_cached_stat(data, name)) {
        char key[kIdentityKeySize];
        IdentityKey(st, key);
        CU_HashEntry *hit = CU_FindHashEntry(&data->by_unique_fileno, key);
        if (hit && StillNamesFile(static_cast<const char *>(hit->value), name, st))
            return static_cast<const char *>(hit->value);
    }
    if (checksum && checksum[0])
        if (CU_HashEntry *hit = CU_FindHashEntry(&data->by_checksum, checksum))
            return static_cast<const char *>(hit->value);
    return nullptr;
}

XPY_EXPORT const char *register_canonical_pathname(FileOpsData *data, const char *text,
                                                   const char *checksum, int16_t *new_flag) {
    xpy::FileOpsUse use(data);  // log lines may reset the module
    const DPData *log = data->log;
    TextCopy copy;
    if (!copy.Make(text)) {
        LogFailure(log, "Failure: get_absname_for_canonical()\n");
        LogFailure(log, "Failure: register_canonical_pathname()\n");
        return nullptr;
    }
    prune_py_c_or_o(copy.get());
    const char *name = copy.get();
    if (name[0] != '/' && !(name = get_absname(data, name))) {
        // An unreadable working directory sets no exception of its own.
        if (!ErrorPending())
            SetOSError(errno);
        LogFailure(log, "Failure: register_canonical_pathname()\n");
        return nullptr;
    }
    if (new_flag)
        *new_flag = 0;
    int is_new;
    CU_HashEntry *entry = CU_CreateHashEntry(&data->canonical, name, &is_new);
    if (!entry) {
        SetNoMemory();
        LogFailure(log, "Failure: register_canonical_pathname()\n");
        return nullptr;
    }
    if (is_new) {
        // First registration wins: a file already known under another name keeps that name.
        const char *chosen = name;
        if (const struct stat *st = get_cached_stat(data, name)) {
            char key[kIdentityKeySize];
            IdentityKey(st, key);
            int identity_new;
            CU_HashEntry *identity =
                IndexPathname(log, &data->by_unique_fileno, key, name,
                              "Failure: register_canonical_in_by_unique_fileno()\n", &identity_new);
            if (identity && !identity_new) {
                const char *stored = static_cast<const char *>(identity->value);
                if (StillNamesFile(stored, name, st))
                    chosen = stored;
                else if (!RenameIdentity(data, identity, name))
                    LogAndClear(log, "Failure: register_canonical_in_by_unique_fileno()\n");
            }
        }
        if (!(entry->value = CopyText(chosen))) {
            CU_DeleteHashEntry(entry);
            LogFailure(log, "Failure: register_canonical_pathname()\n");
            return nullptr;
        }
        if (new_flag)
            *new_flag = 1;
    }
    if (checksum && checksum[0]) {
        int checksum_new;
        CU_HashEntry *by_checksum =
            IndexPathname(log, &data->by_checksum, checksum, name,
                          "Failure: register_canonical_in_by_checksum()\n", &checksum_new);
        if (by_checksum && !checksum_new) {
            if (DPOutput *out = FilenamesOutput(log))
                do_dp(out, "Duplicate files for checksum: canonical = '%s'; other = '%s'\n",
                      dprint_check_str(static_cast<const char *>(by_checksum->value)),
                      dprint_check_str(name));
        }
    }
    return static_cast<const char *>(entry->value);
}

XPY_EXPORT int samefile(FileOpsData *data, const char *a, const char *b) {
    if (strncmp(a, b, strlen(a)) == 0)
        return 1;
    const size_t a_len = strlen(a), b_len = strlen(b);
    char *ac = static_cast<char *>(malloc(a_len + 2));
    char *bc = static_cast<char *>(malloc(b_len + 2));
    if (ac && bc) {
        memcpy(ac, a, a_len);
        memcpy(ac + a_len, "c", 2);
        memcpy(bc, b, b_len);
        memcpy(bc + b_len, "c", 2);
        const struct stat *sa = get_cached_stat(data, ac);
        const struct stat *sb = get_cached_stat(data, bc);
        if (sa && sb) {
            free(ac);
            free(bc);
            return SameIdentity(sa, sb) ? 1 : 0;
        }
    }
    free(ac);
    free(bc);
    const struct stat *sa = get_cached_stat(data, a);
    const struct stat *sb = get_cached_stat(data, b);
    return sa && sb && SameIdentity(sa, sb) ? 1 : 0;
}

// ---- checksum callback --------------------------------------------------------------------

XPY_EXPORT int set_checksum_callback(FileOpsData *data, PyObject *callback) {
    xpy::IncRef(callback);
    PyObject *old = data->checksum_callback;
    data->checksum_callback = callback;
    if (old)
        xpy::DecRef(old);  // may run Python code
    return 0;
}

namespace {

// The checksum callback's result, or None. `for_program`: the caller runs for the monitored
// program, whose own exceptions propagate (NULL); otherwise every failure is logged and
// cleared, and a KeyboardInterrupt is simulated again for the program's next check.
PyObject *CallChecksumCallback(FileOpsData *data, PyObject *pathname, bool for_program) noexcept {
    PyObject *callback = data->checksum_callback;
    if (!callback || callback == None())
        return NewNone();
    // The handlers and the callback are Python code: they may replace the callback or reset
    // the module, which destroys `data` (not the log data).
    xpy::FileOpsUse use(data);
    if (for_program) {
        // Signal handlers that are due run now, in the program's name, rather than inside the
        // callback, where their exceptions would look like the debugger's.
        if (xpy::Extras().PyErr_CheckSignals && xpy::Extras().PyErr_CheckSignals() < 0)
            return nullptr;
        callback = data->checksum_callback;
        if (!callback || callback == None())
            return NewNone();
    }
    const DPData *log = data->log;
    xpy::IncRef(callback);
    PyObject *result = api.PyObject_VectorcallDict(callback, &pathname, 1, nullptr);
    xpy::DecRef(callback);
    if (result)
        return result;
    if (for_program) {
        // A Ctrl-C that arrived in the callback, or a handler that ran there and raised.
        if (xpy::ProgramsExceptionPending())
            return nullptr;
        LogAndClear(log, "Failure in get_checksum_for_pathname()\n");
        return NewNone();
    }
    const bool interrupted = xpy::IsKeyboardInterrupt(api.PyErr_Occurred());
    LogAndClear(log, "Failure in get_checksum_for_pathname()\n");
    if (interrupted && xpy::Extras().PyErr_SetInterrupt)
        xpy::Extras().PyErr_SetInterrupt();
    return NewNone();
}

}  // namespace

XPY_EXPORT PyObject *get_checksum_for_pathname(FileOpsData *data, PyObject *pathname) {
    return CallChecksumCallback(data, pathname, false);
}

// ---- str-object forms ---------------------------------------------------------------------

XPY_EXPORT PyObject *lookup_canonical_pathname_pystr(FileOpsData *data, PyObject *pathname,
                                                     PyObject *checksum) {
    if (PyObject *known = SettledAnswer(data, pathname, checksum)) [[likely]] {
        xpy::IncRef(known);
        return known;
    }
    xpy::FileOpsUse use(data);  // log lines may reset the module; the answer is read after them
    const DPData *log = data->log;
    size_t len = 0;
    xpy::Ref encoded;
    const char *text = PathnameText(pathname, &len, &encoded);
    if (text && IsPseudoName(text, len)) {
        xpy::IncRef(pathname);
        return pathname;
    }
    bool checksum_failed = false;
    const char *checksum_text = nullptr;
    if (text && !RejectEmbeddedNul(text, len, "pathname"))
        checksum_text = ChecksumText(checksum, &checksum_failed);
    else
        text = nullptr;
    if (!text || checksum_failed) {
        LogFailure(log, "Failure in get_canonical_pathname_pystr()\n");
        return nullptr;
    }
    if (const char *canonical = lookup_canonical_pathname(data, text, checksum_text)) {
        PyObject *result = xpy::PathnameFromText(canonical, strlen(canonical));
        // An answer found through a checksum is not settled for the pathname alone.
        if (result && !(checksum_text && checksum_text[0]))
            RememberAnswer(data, pathname, text, len, result);
        return result;
    }
    if (ErrorPending()) {
        LogFailure(log, "Failure in get_canonical_pathname_pystr()\n");
        return nullptr;
    }
    return NewNone();
}

XPY_EXPORT PyObject *register_canonical_pathname_pystr(FileOpsData *data, PyObject *pathname,
                                                       PyObject *checksum) {
    xpy::FileOpsUse use(data);  // log lines may reset the module; the answer is read after them
    const DPData *log = data->log;
    size_t len = 0;
    xpy::Ref encoded;
    const char *text = PathnameText(pathname, &len, &encoded);
    if (!text)
        return nullptr;
    if (IsPseudoName(text, len))
        return xpy::PathnameFromText(text, len);
    if (RejectEmbeddedNul(text, len, "pathname"))
        return nullptr;
    bool checksum_failed = false;
    const char *checksum_text = ChecksumText(checksum, &checksum_failed);
    if (checksum_failed)
        return nullptr;
    const char *canonical = register_canonical_pathname(data, text, checksum_text, nullptr);
    if (!canonical) {
        if (!ErrorPending())
            api.PyErr_SetString(api.PyExc_RuntimeError, "register_canonical_pathname() failed");
        return nullptr;
    }
    PyObject *result = xpy::PathnameFromText(canonical, strlen(canonical));
    if (!result)
        return nullptr;
    RememberAnswer(data, pathname, text, len, result);
    // Each write may run Python code: the texts below belong to objects held here (the
    // caller's pathname, our result), not to the tables.
    if (DPOutput *out = FilenamesOutput(log))
        do_dp(out, "%s", "Registered canonical in register_canonical_pathname_pystr()\n");
    if (DPOutput *out = FilenamesOutput(log))
        do_dp(out, "  pathname=%s\n", text);
    if (DPOutput *out = FilenamesOutput(log)) {
        // Written as the pathname line above is: the text itself, whatever its characters.
        size_t canonical_len = 0;
        xpy::Ref canonical_encoded;
        const char *canonical_text =
            xpy::PathnameTextOf(result, &canonical_len, &canonical_encoded);
        if (!canonical_text)
            api.PyErr_Clear();
        do_dp(out, "  canonical=%s\n", canonical_text ? canonical_text : "(NULL)");
    }
    return result;
}

// ---- pathname kinds and the module functions' native halves ------------------------------

namespace xpy {

int PathnameKindOfText(const char *text, size_t len) noexcept {
    if (len == 0)
        return kPseudoPathname;
    if (text[0] == '<') {
        if (len >= 7 && memcmp(text, "<frozen", 7) == 0) {
            if (text[len - 1] == '>')
                return kFrozenImportLibPathname;
        } else if (text[len - 1] == '>') {
            return kPseudoPathname;
        }
    }
    static constexpr char kShellPrefix[] = "x-zorvide-python-shell://";
    constexpr size_t kShellPrefixLen = sizeof kShellPrefix - 1;
    if (len >= kShellPrefixLen && memcmp(text, kShellPrefix, kShellPrefixLen) == 0)
        return kZorvShellPathname;
    return kRegularPathname;
}

int PathnameKindOfObject(DPData *log, PyObject *pathname) noexcept {
    size_t len = 0;
    Ref encoded;
    const char *text = PathnameTextOf(pathname, &len, &encoded);
    if (!text) {
        LogFailure(log, "Exception in GetPathnameKind_direct\n");
        return -1;
    }
    return PathnameKindOfText(text, len);
}

const char *PathnameTextOf(PyObject *pathname, size_t *len, Ref *owner) noexcept {
    ssize_t size = 0;
    const char *text = api.PyUnicode_AsUTF8AndSize(pathname, &size);
    if (!text) [[unlikely]] {
        // A str without UTF-8 text holds lone surrogates: os.fsdecode makes them of bytes that
        // are not UTF-8, and the file system encoding with surrogateescape gives the bytes back.
        PyObject *(*encode)(PyObject *) = Extras().PyUnicode_EncodeFSDefault;
        if (!IsStr(pathname) || !encode)
            return nullptr;
        api.PyErr_Clear();
        *owner = Ref::Steal(encode(pathname));
        if (!*owner)
            return nullptr;
        text = api.PyBytes_AsString(owner->get());
        size = text ? api.PyBytes_Size(owner->get()) : -1;
        if (size < 0)
            return nullptr;
    }
    *len = static_cast<size_t>(size);
    return text;
}

PyObject *PathnameFromText(const char *text, size_t len) noexcept {
    if (PyObject *str = api.PyUnicode_FromStringAndSize(text, static_cast<ssize_t>(len))) [[likely]]
        return str;
    PyObject *(*decode)(const char *, ssize_t) = Extras().PyUnicode_DecodeFSDefaultAndSize;
    if (!decode)
        return nullptr;
    api.PyErr_Clear();
    return decode(text, static_cast<ssize_t>(len));
}

bool CanNameAFile(PyObject *pathname) noexcept {
    SavedException saved;
    size_t len = 0;
    Ref encoded;
    const char *text = PathnameTextOf(pathname, &len, &encoded);
    const bool can = text && !memchr(text, '\0', len);
    ClearError();
    return can;
}

PyObject *ModuleLookupCanonicalPathname(FileOpsData *data, PyObject *pathname,
                                        PyObject *checksum) noexcept {
    return lookup_canonical_pathname_pystr(data, pathname, checksum);
}

PyObject *ModuleRegisterCanonicalPathname(FileOpsData *data, PyObject *pathname,
                                          PyObject *checksum) noexcept {
    return register_canonical_pathname_pystr(data, pathname, checksum);
}

PyObject *ModuleGetCanonicalPathname(FileOpsData *data, PyObject *pathname,
                                     PyObject *checksum) noexcept {
    // A settled regular pathname: its kind was checked when the answer was stored.
    if (PyObject *known = SettledAnswer(data, pathname, checksum)) [[likely]] {
        xpy::IncRef(known);
        return known;
    }
    // Python code run by a log write may reset the module: the lookup's data is the one
    // registered in. The log data outlives a reset.
    xpy::FileOpsUse use(data);
    DPData *log = data->log;
    const int kind = PathnameKindOfObject(log, pathname);
    if (kind < 0) {
        LogFailure(log, "Failure in get_canonical_pathname()\n");
        return nullptr;
    }
    if (kind == kPseudoPathname)
        return NewNone();
    if (kind != kRegularPathname) {
        xpy::IncRef(pathname);
        return pathname;
    }
    PyObject *found = lookup_canonical_pathname_pystr(data, pathname, checksum);
    if (found && found == None()) {
        xpy::DecRef(found);
        found = register_canonical_pathname_pystr(data, pathname, checksum);
    }
    if (!found)
        LogFailure(log, "Failure in get_canonical_pathname()\n");
    return found;
}

PyObject *ChecksumForPathname(FileOpsData *data, PyObject *pathname) noexcept {
    return CallChecksumCallback(data, pathname, true);
}

PyObject *ModuleSetChecksumCallback(FileOpsData *data, PyObject *callback) noexcept {
    set_checksum_callback(data, callback);
    return NewNone();
}

PyObject *ModuleGetChecksumCallback(FileOpsData *data) noexcept {
    PyObject *callback = data->checksum_callback ? data->checksum_callback : None();
    xpy::IncRef(callback);
    return callback;
}

}  // namespace xpy
