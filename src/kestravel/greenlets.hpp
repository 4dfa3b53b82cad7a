// greenlet, found without importing it.
//
// greenlet gives each greenlet a frame chain of its own and keeps a suspended
// greenlet's chain in no thread state; its innermost frame is paused in a C
// call (the switch) and holds its tuple. Once greenlet is loaded, a
// replacement cannot see every reader, so it retires every tuple for any
// reader of the code, and a sweep, which also visits every suspended greenlet
// (the collector tracks each one), releases those whose code no reader runs.
// Such a tuple cannot name its readers: a greenlet that resumes carries on with
// the tuple it had, as a thread's reader that may have no frame object.
//
// Once greenlet's extension module is in some interpreter's sys.modules, its
// type and gr_frame getter are remembered for the process (the extension is
// never unloaded).
#ifndef KESTRAVEL_GREENLETS_HPP
#define KESTRAVEL_GREENLETS_HPP

#include "cpython_compat.hpp"

namespace kestravel {

// Makes the names looked up for greenlet, once: it allocates, so it comes
// before any state is read or any lock taken. False with an exception set.
bool prepare_greenlet_lookups();

// Looks for greenlet in the interpreter's sys.modules. Module names are str
// keys, compared in C: no Python code runs.
void look_for_greenlet(PyInterpreterState *interp);

// Whether greenlet has been found loaded.
bool greenlet_loaded();

// Whether `object` is a greenlet; greenlet must be loaded.
bool is_greenlet(PyObject *object);

// False, with RuntimeError set, if greenlet hides frames that may hold constants.
bool greenlet_shows_its_frames();

// The innermost frame of a suspended greenlet, or null for one that is not
// started, running or dead. Runs no Python code.
const _PyInterpreterFrame *suspended_greenlet_frame(PyObject *greenlet);

} // namespace kestravel

#endif // KESTRAVEL_GREENLETS_HPP
