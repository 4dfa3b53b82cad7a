// Finding the code objects whose constants are a given tuple, which
// replace_in_tuple must not change where loads are specialised by their
// constants (compat::specialises_constant_loads).
#ifndef KESTRAVEL_CODE_SEARCH_HPP
#define KESTRAVEL_CODE_SEARCH_HPP

#include "cpython_compat.hpp"

namespace kestravel {

// Whether `tuple` is the constants tuple of a code object that some frame,
// function, generator or frame object of the interpreters sharing the
// caller's GIL runs or holds, or that is nested in the constants of one.
// True, to be safe, if the thread list stayed locked. Runs no Python code.
bool may_be_constants(PyObject *tuple, const PyThreadState *caller);

} // namespace kestravel

#endif // KESTRAVEL_CODE_SEARCH_HPP
