// Native core of kestravel: operations on CPython internals (3.11 to 3.14)
// that Python code cannot perform. Each concern has a room of its own:
//
//   constants.cpp    replace_constants
//   retirement.*     the constants tuples kept alive after a replacement
//   readers.*        the frames that may read them, and the sweeps
//   greenlets.*      greenlet, found without importing it
//   stack.cpp        get_stack
//   tuples.cpp       replace_in_tuple
//   code_search.*    the code objects whose constants a tuple is
//   collector.hpp    the objects the collector tracks
//   trace.cpp        propagate_trace, under the thread-list lock (thread_list.hpp)
//   owners.hpp       Ref and PyMemBuffer
//
// What differs by version is read through cpython_compat.hpp.
//
// Rule of every function here: allocating, raising an audit event or
// releasing a reference may run Python code (a collection's finalizers, a
// __del__, a hook), which may call back into this module on the same objects,
// let the GIL go and let other threads end. State is read and changed only in
// stretches that run no Python code; whatever is relied on across such a point
// is held by a reference of our own, and every release comes last.

#include "operations.hpp"

namespace {

using kestravel::get_stack;
using kestravel::propagate_trace;
using kestravel::replace_constants;
using kestravel::replace_in_tuple;

PyMethodDef code_methods[] = {
    // Each docstring opens with the text signature that CPython reads into
    // __text_signature__ (for inspect.signature), then "--" and a blank line;
    // __doc__ is the text after them.
    {"replace_constants", replace_constants, METH_VARARGS,
     "replace_constants($module, code, consts, /)\n--\n\nReplace the tuple bearing the code constants."},
    {"get_stack", get_stack, METH_VARARGS, "get_stack($module, frame, /)\n--\n\nGet the stack of a frame."},
    {"replace_in_tuple", replace_in_tuple, METH_VARARGS,
     "replace_in_tuple($module, tuple, item, replacement, /)\n--\n\nReplace an item in a tuple."},
    {"propagate_trace", propagate_trace, METH_NOARGS,
     "propagate_trace($module, /)\n--\n\nPropagate the current trace function to all threads."},
    {nullptr, nullptr, 0, nullptr},
};

// Not const: the interpreter fills in the head when it creates the module.
PyModuleDef codemodule = {
    PyModuleDef_HEAD_INIT,
    "_palvine",   // m_name
    nullptr,      // m_doc
    -1,           // m_size
    code_methods, // m_methods
    nullptr,      // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

} // namespace

PyMODINIT_FUNC PyInit__palvine(void)
{
    return PyModule_Create2(&codemodule, PYTHON_API_VERSION);
}
