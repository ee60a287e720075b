// The storage of the interface record and what every part of the binding reads the
// interpreter through: the symbol lookup, the record's words by position, the start-up's int
// conversion, the calling thread's state.
#include "xpy_record.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

// Zero at load; filled once by the first successful start-up.
extern "C" {
__attribute__((visibility("default"))) XPy_C_API_Data global_XPy_C_API_Data;
}

namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

}  // namespace

namespace xpy {

// ---- symbol lookup and the record's words ---------------------------------------------

// Every lookup opens and closes the library, but a library that this lookup had to load is
// kept loaded: closing it would unload it and leave every stored address dangling.
void *GetPtrMissingOk(const char *dll_name, const char *name) noexcept {
    void *handle;
    if (dll_name) {
        handle = dlopen(dll_name, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD);
        if (!handle) {
            handle = dlopen(dll_name, RTLD_LAZY | RTLD_GLOBAL);
            return handle ? dlsym(handle, name) : nullptr;
        }
    } else {
        handle = dlopen(nullptr, RTLD_LAZY | RTLD_GLOBAL);
        if (!handle)
            return nullptr;
    }
    void *found = dlsym(handle, name);
    dlclose(handle);
    return found;
}

void *GetPtr(const char *dll_name, const char *name) noexcept {
    void *found = GetPtrMissingOk(dll_name, name);
    if (!found)
        fprintf(stderr, "GetPtr() failed for %s\n", name);
    return found;
}

void SetWord(int index, void *value) noexcept {
    memcpy(reinterpret_cast<char *>(&api) + index * 8, &value, sizeof value);
}

bool SsizeOfInt(PyObject *obj, ssize_t *value) noexcept {
    ssize_t (*convert)(PyObject *) =
        api.PyInt_AsSsize_t ? api.PyInt_AsSsize_t : api.PyLong_AsSsize_t;
    if (!convert)
        return false;
    *value = convert(obj);
    return true;
}

// ---- the calling thread's state ----------------------------------------------------------

PyThreadState *UncheckedThreadState() noexcept {
    if (!api.initialized)
        return nullptr;
    // Resolved once; may run on a thread that holds no interpreter lock.
    static std::atomic<int> resolved{0};
    static std::atomic<void *> getter{nullptr};
    static std::atomic<void *> current_var{nullptr};
    if (!resolved.load(std::memory_order_acquire)) {
        void *found = GetPtrMissingOk(api.dll_name, "PyThreadState_GetUnchecked");
        if (!found)
            found = GetPtrMissingOk(api.dll_name, "_PyThreadState_UncheckedGet");
        // Older interpreters keep the current state in a variable of their own.
        void *var = found ? nullptr : GetPtrMissingOk(api.dll_name, "_PyThreadState_Current");
        getter.store(found, std::memory_order_relaxed);
        current_var.store(var, std::memory_order_relaxed);
        resolved.store(1, std::memory_order_release);
    }
    if (void *found = getter.load(std::memory_order_relaxed))
        return reinterpret_cast<PyThreadState *(*)()>(found)();
    if (void *var = current_var.load(std::memory_order_relaxed))
        return __atomic_load_n(static_cast<PyThreadState **>(var), __ATOMIC_RELAXED);
    return api.PyThreadState_Get ? api.PyThreadState_Get() : nullptr;
}

}  // namespace xpy
