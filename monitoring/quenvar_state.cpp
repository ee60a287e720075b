// What the module's classes and functions share beyond the state itself: the kept attribute
// names, the state of an instance, the fast-call argument parser, the classes' creation.
#include "quenvar_state.h"

#include <string.h>

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

}  // namespace

NameCache &AttrName(AttrNameId id) noexcept {
    static NameCache names[] = {
        NameCache("_fPerFilesDict"),
        NameCache("_fByChecksum"),
        NameCache("_fNewPerFileCreatedCallback"),
        NameCache("_fPerCodeObjectDict"),
        NameCache("_fNewPerCodeObjectCreatedCallback"),
        NameCache("_cb_code_object_dealloc"),
        NameCache("__mro__"),
        NameCache("__file__"),
        NameCache("_fPerThreadDict"),
        NameCache("_fDebugPolicyCallback"),
        NameCache("_fNewPerThreadCreatedCallback"),
        NameCache("_fGetThreadNameCallback"),
        NameCache("Lock"),
    };
    static_assert(sizeof names / sizeof names[0] == kAttrNameCount, "one name per AttrNameId");
    return names[id];
}

MonitoringState *StateOfInstance(PyObject *obj, void *own_init) noexcept {
    PyTypeObject *type = TypeOf(obj);
    // Fast path: an instance of the module's own class.
    if (api.PyType_GetSlot(type, kSlotTpInit) == own_init) {
        if (void *state = api.PyType_GetModuleState(type))
            return static_cast<MonitoringState *>(state);
        api.PyErr_Clear();
    }
    Ref mro = Ref::Steal(GetAttr(reinterpret_cast<PyObject *>(type), kAttr__mro__));
    if (!mro)
        return nullptr;
    const ssize_t count = api.PyTuple_Size(mro.get());
    for (ssize_t i = 0; i < count; ++i) {
        PyObject *base = api.PyTuple_GetItem(mro.get(), i);
        if (!base)
            return nullptr;
        PyTypeObject *base_type = reinterpret_cast<PyTypeObject *>(base);
        // A Python subclass inherits the init function but has no module: skip it quietly.
        if (api.PyType_GetSlot(base_type, kSlotTpInit) != own_init)
            continue;
        if (void *state = api.PyType_GetModuleState(base_type))
            return static_cast<MonitoringState *>(state);
        api.PyErr_Clear();
    }
    api.PyErr_SetString(api.PyExc_TypeError, "object is not an instance of a quenvar class");
    return nullptr;
}

int ParseFastcallArgs(const FastcallArgDesc *rows, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
    const ssize_t nargs = static_cast<ssize_t>(nargsf & ~kVectorcallArgumentsOffset);
    const ssize_t nkw = kwnames ? api.PyTuple_Size(kwnames) : 0;
    ssize_t highest = -1;
    ssize_t keywords_used = 0;
    for (const FastcallArgDesc *row = rows; row->name; ++row) {
        PyObject *positional = nullptr;
        if (row->position >= 0) {
            if (row->position < nargs)
                positional = args[row->position];
            if (row->position > highest)
                highest = row->position;
        }
        PyObject *keyword = nullptr;
        for (ssize_t i = 0; i < nkw; ++i) {
            const char *text = _pystring_to_c_string(api.PyTuple_GetItem(kwnames, i));
            if (!text) {
                if (api.PyErr_Occurred())
                    return -1;
                break;
            }
            if (strcmp(text, row->name) != 0)
                continue;
            if (positional) {
                api.PyErr_SetString(api.PyExc_TypeError,
                                    "argument has both a positional value and a keyword value");
                return -1;
            }
            keyword = args[nargs + i];
            ++keywords_used;
            break;
        }
        if (keyword) {
            *row->output = keyword;
        } else if (positional) {
            *row->output = positional;
        } else if (row->default_value) {
            *row->output = row->default_value;
        } else {
            if (!api.PyErr_Occurred())
                api.PyErr_SetString(api.PyExc_TypeError, "argument is missing");
            return -1;
        }
    }
    if (kwnames && nkw > keywords_used) {
        api.PyErr_SetString(api.PyExc_TypeError, "Excess keyword arguments passed to function");
        return -1;
    }
    if (nargs > highest + 1) {
        api.PyErr_SetString(api.PyExc_TypeError, "Excess positional arguments passed to function");
        return -1;
    }
    return 0;
}

bool CreateModuleClass(PyObject *module, TypeSpec *spec, const char *name,
                       PyObject **field) noexcept {
    *field = api.PyType_FromModuleAndSpec(module, spec, nullptr);
    return *field && api.PyObject_SetAttrString(module, name, *field) == 0;
}

bool SetClassAttributes(PyObject *cls, const ClassAttribute *attributes, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        Ref value = attributes[i].dict ? Ref::Steal(api.PyDict_New()) : Ref::New(None());
        if (!value || SetAttr(cls, attributes[i].name, value.get()) < 0)
            return false;
    }
    return true;
}

}  // namespace xpy
