// The module's four functions, each in the room of its concern; _palvine.cpp
// puts them in the method table.
#ifndef KESTRAVEL_OPERATIONS_HPP
#define KESTRAVEL_OPERATIONS_HPP

#include "cpython_compat.hpp"

namespace kestravel {

PyObject *replace_constants(PyObject *module, PyObject *args); // constants.cpp
PyObject *get_stack(PyObject *module, PyObject *args);         // stack.cpp
PyObject *replace_in_tuple(PyObject *module, PyObject *args);  // tuples.cpp
PyObject *propagate_trace(PyObject *module, PyObject *unused); // trace.cpp

} // namespace kestravel

#endif // KESTRAVEL_OPERATIONS_HPP
