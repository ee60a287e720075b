// Internal frames: a frame is internal when its code's record says so; the record decides once,
// when it is made, from the internal-pathname dictionary (pathkinds.cpp).
#include "internal_frames.h"

#include "percode.h"
#include "xpy_accessors.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

// Moves `*frame` outward past internal frames. 1 with a frame, 0 when none is left, -1 with
// the exception set.
int SkipInternalFrames(MonitoringState *state, Ref *frame) noexcept {
    for (;;) {
        const int internal = IsInternalFrame_direct(state, frame->get());
        if (internal < 0) {
            LogFailure(state, "Exception in GetNonInternalFrame_direct\n");
            return -1;
        }
        if (internal == 0)
            return 1;
        *frame = Ref::Steal(get_frame_back(frame->get()));
        if (!*frame)
            return 0;
    }
}

}  // namespace

int IsInternalFrame_direct(MonitoringState *state, PyObject *frame) noexcept {
    const char *line = "Exception in IsInternalFrame_direct\n";
    if (!IsRealFrame(frame))
        return 0;
    Ref code = Ref::Steal(api.PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame)));
    if (!code) {
        LogFailure(state, line);
        return -1;
    }
    Ref record =
        Ref::Steal(CPerCodeObject_GetPerCodeObject_direct(state, code.get(), True(), frame));
    PerCodeObjectFields *fields = record ? PerCodeObjectFieldsOf(state, record.get()) : nullptr;
    if (!fields) {
        LogFailure(state, line);
        return -1;
    }
    PyObject *internal = fields->fIsInternal;
    if (!internal || internal == False() || internal == None())
        return 0;
    if (internal == True())
        return 1;
    Ref held = Ref::New(internal);
    const int truth = api.PyObject_IsTrue(held.get());
    if (truth < 0) {
        LogFailure(state, line);
        return -1;
    }
    return truth;
}

PyObject *IsInternalFrame(PyObject *module, PyObject *const *args, ssize_t nargsf,
                          PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    const char *line = "Exception in IsInternalFrame\n";
    PyObject *frame = nullptr;
    const FastcallArgDesc rows[] = {{"frame", 0, nullptr, &frame}, {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, line);
    const int internal = IsInternalFrame_direct(state, frame);
    if (internal < 0)
        return FailNull(state, line);
    return NewBool(internal == 1);
}

PyObject *GetNonInternalFrame(PyObject *module, PyObject *const *args, ssize_t nargsf,
                              PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    const char *line = "Exception in GetNonInternalFrame\n";
    PyObject *back_count = nullptr;
    const FastcallArgDesc rows[] = {{"back_count", 0, None(), &back_count},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, line);
    int32_t steps = 0;
    if (back_count != None()) {
        const ssize_t value = api.PyLong_AsSsize_t(back_count);
        if (value == -1 && api.PyErr_Occurred())
            return FailNull(state, line);
        steps = static_cast<int32_t>(value);
    }
    Ref frame = Ref::Steal(
        reinterpret_cast<PyObject *>(api.PyThreadState_GetFrame(api.PyThreadState_Get())));
    if (!frame)
        return NewNone();
    int found = SkipInternalFrames(state, &frame);
    for (int32_t i = 0; found > 0 && i < steps; ++i) {
        frame = Ref::Steal(get_frame_back(frame.get()));
        found = frame ? SkipInternalFrames(state, &frame) : 0;
    }
    if (found < 0)
        return FailNull(state, line);
    return found ? frame.release() : NewNone();
}

}  // namespace xpy
