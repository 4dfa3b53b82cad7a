// replace_constants: swaps a code object's constants tuple, and retires the
// old one while a frame may still be using it (retirement.hpp).
//
// Frame objects are compared by address, and a freed one's address is soon
// reused, so retired tuples are checked against the readers before any reader
// is given a frame object: a function that swaps its own constants on every
// call keeps nothing of a call that has returned. The calling thread's readers
// are given a frame object when they have none.

#include "greenlets.hpp"
#include "operations.hpp"
#include "owners.hpp"
#include "readers.hpp"
#include "retirement.hpp"

namespace kestravel {

namespace {

// Finds the interpreter's image and makes the names looked up for greenlet,
// once: both come before any state is read or any lock taken, as one takes
// the loader's lock and the other allocates.
bool prepare_lookups()
{
    locate_static_code();
    return prepare_greenlet_lookups();
}

// Gives `target`, a frame of the calling thread, a frame object, and sets
// `unnamed` to it if it cannot have one. Returns false with an exception set
// when memory runs out. The calling thread's frames are its callers, paused
// until it returns, so they outlive the allocations.
bool give_frame_object(const _PyInterpreterFrame *target, const _PyInterpreterFrame *&unnamed)
{
    PyObject *frame = Py_XNewRef(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    while (frame != nullptr && reinterpret_cast<PyFrameObject *>(frame)->f_frame != target) {
        PyObject *back =
            reinterpret_cast<PyObject *>(PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame)));
        Py_DECREF(frame); // the frame keeps its own reference
        frame = back;
    }
    if (frame == nullptr) {
        if (PyErr_Occurred()) {
            return false;
        }
        unnamed = target; // out of the frame objects' reach (PyEval_GetFrame clears its own errors)
        return true;
    }
    Py_DECREF(frame);
    return true;
}

} // namespace

PyObject *replace_constants(PyObject *, PyObject *args)
{
    PyCodeObject *code;
    PyObject *consts;
    if (!PyArg_ParseTuple(args, "O!O!", &PyCode_Type, &code, &PyTuple_Type, &consts)) {
        return nullptr;
    }
    // Held across the allocations below, whose Python code could drop the
    // argument tuple's references.
    Ref held_code = Ref::borrow(reinterpret_cast<PyObject *>(code));
    Ref held_consts = Ref::borrow(consts);
    // A code object's constants only ever change for a tuple of the same size.
    if (PyTuple_GET_SIZE(consts) != PyTuple_GET_SIZE(code->co_consts)) {
        PyErr_SetString(PyExc_ValueError, "Constants tuple size mismatch");
        return nullptr;
    }
    if (!prepare_lookups()) {
        return nullptr;
    }
    Ref compiled = Ref::take(compat::compiled_instructions(code));
    if (!compiled) {
        return nullptr;
    }
    if (!compat::frames_hold_constants_without_references) {
        // No Python code runs from here to the release.
        PyObject *old_consts = code->co_consts;
        if (old_consts != consts) {
            code->co_consts = Py_NewRef(consts);
            compat::constants_changed(_PyInterpreterState_GET(), code, compiled.get());
            Py_DECREF(old_consts);
        }
        Py_RETURN_NONE;
    }
    PyInterpreterState *interp = _PyInterpreterState_GET();
    const PyThreadState *caller = _PyThreadState_GET();
    const _PyInterpreterFrame *unnamed = nullptr; // a reader of the caller's that has no frame object
    for (;;) {
        // No Python code runs from here to each release, return, or allocation.
        PyObject *old_consts = code->co_consts;
        if (old_consts == consts) {
            Py_RETURN_NONE;
        }
        if (!greenlet_shows_its_frames()) {
            return nullptr;
        }
        if (retirements.unverified >= retirements.sweep_at && sweep_retired(interp, caller)) {
            continue;
        }
        Search search;
        if (!retirements.over_budget || interp->threads.count < retirements.over_budget_with) {
            search = search_readers(code, caller);
            retirements.over_budget = search.walk == Walk::out_of_budget;
            retirements.over_budget_with = interp->threads.count;
        }
        if (!greenlet_shows_its_frames()) { // found by that search
            return nullptr;
        }
        // greenlet's suspended readers are out of a search's sight.
        const bool verified = search.complete() && !greenlet_loaded();
        Py_ssize_t index = find_record_index(interp);
        RetiredConstants *record = find_record(code, index);

        // What no reader may hold goes, checked before a reader is given a
        // frame object, whose address may be a freed one's.
        PyObject *released[releases_per_batch];
        int released_count = 0;
        RetiredConstants *dropped = nullptr;
        if (verified && record != nullptr) {
            bool all_unread = search.count == 0; // then nothing is retired either
            for (Py_ssize_t i = 0; i < record->count && all_unread; i++) {
                all_unread = record->tuples()[i].interp_id == interp->id;
            }
            if (all_unread) {
                detach_record(record, index);
                dropped = record;
                record = nullptr;
            }
            else if (record->count <= releases_per_batch || record->count >= 2 * record->checked_at) {
                // Each tuple may stay, held by a frame that keeps running, so
                // a growing record is checked again only once it has doubled.
                released_count = take_tuples(
                    record, interp->id,
                    [&search](const RetiredTuple &retired) { return !search.may_hold(retired); }, released,
                    releases_per_batch);
                if (released_count == releases_per_batch) {
                    record->checked_at = 0; // and check the rest, after the releases
                    release_tuples(released, released_count);
                    continue;
                }
                record->checked_at = record->count;
            }
        }
        const _PyInterpreterFrame *to_name = nullptr;
        bool named = verified && search.count <= stamps_per_tuple;
        for (int i = 0; i < search.count; i++) {
            const Reader &reader = search.readers[i];
            if (reader.frame_object == nullptr) {
                if (reader.of_caller && reader.frame != unnamed) {
                    to_name = reader.frame;
                }
                else {
                    named = false;
                }
            }
        }

        if (verified && search.count == 0) { // the only way `dropped` is set
            code->co_consts = Py_NewRef(consts);
            compat::constants_changed(interp, code, compiled.get());
            // Last, as releasing may run Python code.
            Py_DECREF(old_consts);
            release_tuples(released, released_count);
            if (dropped != nullptr) {
                release_record(dropped);
            }
            Py_RETURN_NONE;
        }
        if ((named && to_name != nullptr) || record == nullptr || record->count == record->capacity) {
            release_tuples(released, released_count);
            bool ready = named && to_name != nullptr ? give_frame_object(to_name, unnamed)
                                                     : make_room(code, interp) == 0;
            if (!ready) {
                return nullptr;
            }
            continue;
        }
        RetiredTuple &retired = record->tuples()[record->count++];
        retired = RetiredTuple{old_consts, interp->id, retirements.sweeps, {}, 0, !named};
        if (named) {
            for (int i = 0; i < search.count; i++) {
                retired.stamps[retired.stamp_count++] = search.readers[i].frame_object;
            }
        }
        code->co_consts = Py_NewRef(consts); // the record has the code object's reference to the old one
        compat::constants_changed(interp, code, compiled.get());
        if (!verified) {
            retirements.unverified++;
        }
        release_tuples(released, released_count);
        Py_RETURN_NONE;
    }
}

} // namespace kestravel
