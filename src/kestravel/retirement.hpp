// Constants tuples kept alive after a replacement ("retired"), and their records.
//
// The evaluation loop uses a running frame's constants without owning them:
// 3.11 caches its co_consts in a C local and reloads it only when the frame
// resumes; 3.12 keeps the keyword names of a call, taken from co_consts, in a
// C local across the call's profiler events, and 3.12 and 3.13 hold the value
// of RETURN_CONST without a reference across the "return" event. A tuple
// replaced while a frame of any thread of any interpreter may be using it is
// therefore kept alive ("retired") until no frame that may be using it is left.
// 3.14 does none of this (compat::frames_hold_constants_without_references).
//
// Only the innermost frame of each run of the evaluation loop can hold a tuple
// or a constant in the loop's C locals: a thread's current frame, and each
// frame paused in the C call (or trace call) that started a later run. These
// are the readers (readers.hpp finds them). A frame paused in a call to a
// Python function holds none, and reloads its code's current tuple as the call
// returns.
//
// A retired tuple names the readers that ran its code when it was retired by
// their frame objects: a frame keeps its frame object while it runs, and a
// frame that starts later reads a newer tuple. Where some reader cannot be
// named, any reader of the code may hold the tuple.
//
// Retired tuples are kept in a record per code object. A heap code object
// belongs to one interpreter and also keeps its record in co_extra, whose free
// function releases it with the code object. The deep-frozen code objects of
// the standard library are static (3.11, used by every interpreter; 3.12, by
// the main one only), where co_extra indices differ and whose co_extra CPython
// frees at exit without calling the free functions: their records are only in
// a list of their own, and live as long as the process at most. A tuple is
// released only by the interpreter that retired it. The interpreters that
// share the calling one's GIL are the only ones searched, and the GIL guards
// all of this; this module cannot be loaded into an interpreter with a GIL of
// its own, and no code object it can reach runs there.
#ifndef KESTRAVEL_RETIREMENT_HPP
#define KESTRAVEL_RETIREMENT_HPP

#include "cpython_compat.hpp"

#include <cstdint>

namespace kestravel {

constexpr int stamps_per_tuple = 2;
constexpr int releases_per_batch = 32;

// A frame that may hold a constants tuple of its code in its evaluation loop.
struct Reader {
    const _PyInterpreterFrame *frame;
    const PyFrameObject *frame_object; // null while it has none
    bool of_caller;                    // of the calling thread, which can give it a frame object
};

struct RetiredTuple {
    PyObject *tuple;                               // a strong reference
    int64_t interp_id;                             // the interpreter that retired it
    uint64_t read_in;                              // the last sweep that found a reader that may hold it
    const PyFrameObject *stamps[stamps_per_tuple]; // the readers that may hold it
    int stamp_count;
    bool any_reader; // the readers could not all be named

    bool may_be_held_by(const Reader &reader) const
    {
        if (any_reader) {
            return true;
        }
        for (int i = 0; i < stamp_count; i++) {
            if (reader.frame_object != nullptr && stamps[i] == reader.frame_object) {
                return true;
            }
        }
        return false;
    }
};

struct RetiredConstants {
    PyCodeObject *code;     // borrowed: a heap code object releases its record as it dies
    RetiredConstants *prev; // in the list of records of its kind
    RetiredConstants *next;
    int64_t interp_id;    // a heap code object's interpreter, whose co_extra index holds the record
    bool shared;          // of a static code object
    bool freed_with_code; // cleared while the record is taken out of co_extra
    Py_ssize_t count;
    Py_ssize_t capacity;
    Py_ssize_t checked_at; // its count after the last full check against the readers

    // The retired tuples follow the record.
    RetiredTuple *tuples() { return reinterpret_cast<RetiredTuple *>(this + 1); }
};
static_assert(sizeof(RetiredConstants) % alignof(RetiredTuple) == 0, "tuples() must be aligned");

struct Retirements {
    RetiredConstants *shared_records;
    RetiredConstants *heap_records;
    bool over_budget;      // the last search or sweep visited more than search_budget frames
    long over_budget_with; // the calling interpreter's threads then
    Py_ssize_t unverified; // retired since the last sweep without a full search
    Py_ssize_t sweep_at;   // the number of those that starts a sweep
    uint64_t sweeps;
};
extern Retirements retirements;

RetiredConstants *&records_of_kind(bool shared);

// Finds where the interpreter's static objects lie, once. It takes the
// loader's lock, so it comes before any state is read or any lock taken.
void locate_static_code();

// The co_extra index of records in the interpreter, or -1 if none has been
// requested yet.
Py_ssize_t find_record_index(const PyInterpreterState *interp);

// The code object's record, or null; `index` is that of the code object's interpreter.
RetiredConstants *find_record(PyCodeObject *code, Py_ssize_t index);

// Takes a record of this interpreter's, or a shared one, away from its code
// object. Runs no Python code.
void detach_record(RetiredConstants *record, Py_ssize_t index);

// Releases an unlinked record and its tuples; runs Python code.
void release_record(RetiredConstants *record);

// Makes room for one more tuple in the code object's record. It allocates, so
// Python code may have run by the time it returns: the caller decides again.
// Returns 0, or -1 with an exception set.
int make_room(PyCodeObject *code, const PyInterpreterState *interp);

// Releases tuples taken out of their records; runs Python code.
void release_tuples(PyObject *const *tuples, int count);

// Moves to `released` (room for `room`) the tuples of `record` that
// `interp_id` retired and `unread` picks, keeping the others in order.
// Returns how many moved. Runs no Python code.
template <typename Unread>
int take_tuples(RetiredConstants *record, int64_t interp_id, Unread unread, PyObject **released, int room)
{
    int taken = 0;
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < record->count; i++) {
        RetiredTuple &retired = record->tuples()[i];
        if (taken < room && retired.interp_id == interp_id && unread(retired)) {
            released[taken++] = retired.tuple;
        }
        else {
            record->tuples()[kept++] = retired;
        }
    }
    record->count = kept;
    return taken;
}

} // namespace kestravel

#endif // KESTRAVEL_RETIREMENT_HPP
