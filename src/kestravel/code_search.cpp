// The search for code objects by their constants tuple: each thread's frames,
// and the functions, generators and frame objects the collector tracks (code
// objects are not tracked themselves), with the code objects nested in their
// constants.

#include "code_search.hpp"

#include "collector.hpp"
#include "thread_list.hpp"

namespace kestravel {

namespace {

// Nested functions are seldom more than a few deep; past this a chain of
// code objects is taken to hold the tuple.
constexpr int deepest_nesting = 64;

bool holds_constants(const PyCodeObject *code, const PyObject *tuple, int depth = 0)
{
    if (code->co_consts == tuple) {
        return true;
    }
    if (depth == deepest_nesting) {
        return true;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_consts); i++) {
        PyObject *constant = PyTuple_GET_ITEM(code->co_consts, i);
        if (PyCode_Check(constant) &&
            holds_constants(reinterpret_cast<PyCodeObject *>(constant), tuple, depth + 1)) {
            return true;
        }
    }
    return false;
}

// The code object that a tracked object runs or holds, or null.
const PyCodeObject *code_of(PyObject *object)
{
    if (PyFunction_Check(object)) {
        PyObject *code = PyFunction_GET_CODE(object);
        return PyCode_Check(code) ? reinterpret_cast<PyCodeObject *>(code) : nullptr;
    }
    if (PyFrame_Check(object)) {
        const _PyInterpreterFrame *frame = reinterpret_cast<PyFrameObject *>(object)->f_frame;
        return frame != nullptr && !compat::is_shim(frame) ? compat::frame_code(frame) : nullptr;
    }
    return compat::generator_code(object);
}

} // namespace

bool may_be_constants(PyObject *tuple, const PyThreadState *caller)
{
    if (!lock_thread_list()) {
        return true;
    }
    bool found = false;
    for (PyInterpreterState *interp = _PyRuntime.interpreters.head; interp != nullptr && !found;
         interp = interp->next) {
        if (!compat::shares_gil(interp, caller->interp)) {
            continue;
        }
        for (PyThreadState *ts = interp->threads.head; ts != nullptr && !found; ts = ts->next) {
            for (const _PyInterpreterFrame *frame = compat::current_frame(ts); frame != nullptr && !found;
                 frame = frame->previous) {
                found = !compat::is_shim(frame) && holds_constants(compat::frame_code(frame), tuple);
            }
        }
        for_each_tracked(interp, [&](PyObject *object) {
            const PyCodeObject *code = found ? nullptr : code_of(object);
            found = found || (code != nullptr && holds_constants(code, tuple));
            return !found;
        });
    }
    unlock_thread_list();
    return found;
}

} // namespace kestravel
