// get_stack: a snapshot of a frame's value stack, as a new dict.

#include "operations.hpp"
#include "owners.hpp"

namespace kestravel {

namespace {

// The runtime's static small ints lie in one array, in order. They are found
// through the API, from 0, and not at _PyLong_SMALL_INTS: that is a field of
// _PyRuntime, whose layout moves within a minor version (3.13.18 has it 24
// bytes further than 3.13.0), while a module is built against one release's
// headers. Null until looked up, or if the ints are not laid out so.
const PyLongObject *small_int_zero = nullptr;

void find_small_ints()
{
    // Small ints are cached by the runtime: these allocate nothing and never fail.
    PyObject *zero = PyLong_FromLong(0);
    PyObject *lowest = PyLong_FromLong(-_PY_NSMALLNEGINTS);
    PyObject *highest = PyLong_FromLong(_PY_NSMALLPOSINTS - 1);
    const auto *base = reinterpret_cast<const PyLongObject *>(zero);
    if (reinterpret_cast<const PyLongObject *>(lowest) == base - _PY_NSMALLNEGINTS &&
        reinterpret_cast<const PyLongObject *>(highest) == base + (_PY_NSMALLPOSINTS - 1)) {
        small_int_zero = base;
    }
    // The runtime keeps its own references.
    Py_DECREF(zero);
    Py_DECREF(lowest);
    Py_DECREF(highest);
}

// Stores value under the int key `index`. Stack positions lie far below the
// hash modulus, where an int hashes to itself (but -1, which hashes to -2), and
// most are among the runtime's static small ints.
int dict_set_index(PyObject *dict, Py_ssize_t index, PyObject *value)
{
    Py_hash_t hash = index == -1 ? -2 : index;
    if (small_int_zero != nullptr && -_PY_NSMALLNEGINTS <= index && index < _PY_NSMALLPOSINTS) {
        auto *key = reinterpret_cast<PyObject *>(const_cast<PyLongObject *>(small_int_zero + index));
        return _PyDict_SetItem_KnownHash(dict, key, value, hash);
    }
    Ref key = Ref::take(PyLong_FromSsize_t(index));
    return key ? _PyDict_SetItem_KnownHash(dict, key.get(), value, hash) : -1;
}

} // namespace

PyObject *get_stack(PyObject *, PyObject *args)
{
    PyFrameObject *frame;
    if (!PyArg_ParseTuple(args, "O!", &PyFrame_Type, &frame)) {
        return nullptr;
    }
    // Held across the dict's allocation, whose Python code could drop the
    // argument tuple's reference (get_stack(*t)).
    Ref held_frame = Ref::borrow(reinterpret_cast<PyObject *>(frame));
    if (small_int_zero == nullptr) {
        find_small_ints();
    }
    // Allocating the dict may run a garbage collection whose finalizers resume
    // or clear this very frame, so the stack is only read once it exists.
    Ref stack = Ref::take(_PyDict_NewPresized(compat::stack_depth(frame->f_frame) + 1));
    if (!stack) {
        return nullptr;
    }
    // From here on nothing runs Python code: ints are not tracked by the
    // collector, and int keys hash and compare in C.
    _PyInterpreterFrame *iframe = frame->f_frame;
    Py_ssize_t stack_size = compat::stack_depth(iframe);
    Ref depth = Ref::take(PyLong_FromSsize_t(stack_size));
    if (!depth || dict_set_index(stack.get(), -1, depth.get()) < 0) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < stack_size; i++) {
        const compat::StackValue value = compat::stack_value(iframe, i);
        if (value.is_int) {
            Ref boxed = Ref::take(PyLong_FromSsize_t(value.int_value));
            if (!boxed || dict_set_index(stack.get(), i, boxed.get()) < 0) {
                return nullptr;
            }
        }
        else if (value.object != nullptr && dict_set_index(stack.get(), i, value.object) < 0) {
            return nullptr;
        }
    }
    return stack.release();
}

} // namespace kestravel
