// propagate_trace: installs the calling thread's trace function and object in
// every other thread of its interpreter.
//
// Raising an audit event or releasing a trace object may run Python code, let
// the GIL go, and let another thread end and free its state. So the threads
// are first listed by (pointer, id), every audit event is raised, and then,
// under the list lock and with no Python code in between, each listed thread
// still alive is found again and its trace swapped. The replaced trace objects
// are released last, outside the lock.

#include "operations.hpp"
#include "owners.hpp"
#include "thread_list.hpp"

namespace kestravel {

namespace {

struct ThreadTrace {
    PyThreadState *tstate;
    uint64_t id;               // never reused within an interpreter
    PyObject *previous_object; // set once the trace is swapped
};

PyObject *thread_list_locked()
{
    PyErr_SetString(PyExc_RuntimeError, "Failed to set trace function: the thread list stayed locked");
    return nullptr;
}

// The number of threads of the interpreter other than the caller, or -1 if
// the list stayed locked.
Py_ssize_t count_other_threads(const PyInterpreterState *interp, const PyThreadState *caller)
{
    if (!lock_thread_list()) {
        return -1;
    }
    Py_ssize_t count = 0;
    for (const PyThreadState *ts = interp->threads.head; ts != nullptr; ts = ts->next) {
        count += ts != caller;
    }
    unlock_thread_list();
    return count;
}

// Lists the threads of the interpreter other than the caller and those that
// are ending, newest first, as the list keeps them. Returns the count, or -1 with an exception set.
Py_ssize_t list_other_threads(const PyInterpreterState *interp, const PyThreadState *caller,
                              PyMemBuffer<ThreadTrace> &threads)
{
    // Memory is never allocated under the list lock: an allocator hook (such
    // as tracemalloc's) may need a thread state, and so the lock. A thread
    // started meanwhile by a thread that holds no GIL makes it count again.
    for (;;) {
        Py_ssize_t capacity = count_other_threads(interp, caller);
        if (capacity < 0) {
            thread_list_locked();
            return -1;
        }
        if (!threads.reset(capacity)) {
            return -1;
        }
        if (!lock_thread_list()) {
            thread_list_locked();
            return -1;
        }
        Py_ssize_t count = 0;
        bool fits = true;
        for (PyThreadState *ts = interp->threads.head; ts != nullptr && fits; ts = ts->next) {
            if (ts != caller && !compat::is_ending(ts)) {
                fits = count < capacity;
                if (fits) {
                    threads[count++] = ThreadTrace{ts, ts->id, nullptr};
                }
            }
        }
        unlock_thread_list();
        if (fits) {
            return count;
        }
    }
}

// Swaps the trace of the first `count` listed threads that are still alive.
// Both the list and `threads` run newest first with falling ids, so one merge
// pass finds them; a thread that started since it was listed is passed over.
// False, with nothing changed, if the list stayed locked.
bool install_trace(const PyInterpreterState *interp, PyMemBuffer<ThreadTrace> &threads, Py_ssize_t count,
                   Py_tracefunc func, PyObject *object)
{
    if (!lock_thread_list()) {
        return false;
    }
    Py_ssize_t next = 0;
    for (PyThreadState *ts = interp->threads.head; ts != nullptr && next < count; ts = ts->next) {
        while (next < count && threads[next].id > ts->id) {
            next++; // ended since it was listed
        }
        if (next < count && threads[next].tstate == ts && threads[next].id == ts->id) {
            // _PyEval_SetTrace's re-entrancy guard exists because of the
            // Python code it runs; this runs none, under the list lock, so
            // no other installation can come between the stores.
            threads[next].previous_object =
                compat::is_ending(ts) ? nullptr : compat::swap_trace(ts, func, object);
            next++;
        }
    }
    unlock_thread_list();
    return true;
}

} // namespace

PyObject *propagate_trace(PyObject *, PyObject *)
{
    PyThreadState *this_tstate = _PyThreadState_GET();
    const PyInterpreterState *interp = this_tstate->interp;
    Py_tracefunc tracefunc = this_tstate->c_tracefunc;
    // Owned: audit hooks may replace the caller's trace object meanwhile.
    Ref argument = Ref::borrow(this_tstate->c_traceobj);

    PyMemBuffer<ThreadTrace> threads;
    Py_ssize_t count = list_other_threads(interp, this_tstate, threads);
    if (count < 0) {
        return nullptr;
    }
    Py_ssize_t permitted = 0;
    while (permitted < count && PySys_Audit("sys.settrace", nullptr) == 0) {
        permitted++;
    }
    bool refused = permitted < count;
    if (refused) {
        // Raising the event itself ran out of memory: install nothing.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return nullptr;
        }
        PyErr_Clear(); // replaced by the RuntimeError below
    }
    if (!install_trace(interp, threads, permitted, tracefunc, argument.get())) {
        return thread_list_locked();
    }
    for (Py_ssize_t i = 0; i < permitted; i++) {
        Py_XDECREF(threads[i].previous_object);
    }
    compat::finish_trace_installation(this_tstate);
    if (refused) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to set trace function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

} // namespace kestravel
