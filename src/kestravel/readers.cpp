// The walk over every frame that may read a constants tuple: each thread's
// chain and each suspended greenlet's, and the searches and sweeps built on it.

#include "readers.hpp"

#include "collector.hpp"
#include "greenlets.hpp"
#include "thread_list.hpp"

namespace kestravel {

namespace {

struct WalkCounts {
    Py_ssize_t frames = 0;  // thread states and frames
    Py_ssize_t objects = 0; // objects tracked by the collector
};

// Visits the readers of a frame chain, each frame counting against `budget`.
// With `all_readers`, each frame of the chain counts as a reader.
template <typename Visit>
bool visit_chain(const PyInterpreterState *interp, const _PyInterpreterFrame *frame, bool of_caller,
                 bool all_readers, Py_ssize_t &budget, WalkCounts &counts, Visit &visit)
{
    bool innermost = true;
    for (; frame != nullptr; frame = frame->previous) {
        if (--budget < 0) {
            return false;
        }
        counts.frames++;
        if (compat::is_shim(frame)) {
            innermost = true;
            continue;
        }
        if (innermost || all_readers) {
            visit(interp, Reader{frame, frame->frame_obj, of_caller});
        }
        innermost = compat::starts_loop_run(frame);
    }
    return true;
}

// Calls visit(interp, reader) for each reader of every thread of every
// interpreter that shares the caller's GIL, and with `with_greenlets` of every
// suspended greenlet, until `budget` (lowered as it goes) runs out: each
// thread state and frame costs 1. Other threads' frame chains only change
// while they hold the GIL, which the caller holds. It runs under the
// thread-list lock: visit runs no Python code.
// A suspended greenlet is never garbage to the collector (its tp_is_gc says
// so), so it stays in the generation lists even while a collection runs
// finalizers.
template <typename Visit>
Walk walk_readers(const PyThreadState *caller, bool with_greenlets, Py_ssize_t &budget, WalkCounts &counts,
                  Visit visit)
{
    if (!lock_thread_list()) {
        return Walk::locked;
    }
    Walk walk = Walk::finished;
    for (PyInterpreterState *interp = _PyRuntime.interpreters.head;
         interp != nullptr && walk == Walk::finished; interp = interp->next) {
        if (!compat::shares_gil(interp, caller->interp)) {
            continue;
        }
        look_for_greenlet(interp);
        for (PyThreadState *ts = interp->threads.head; ts != nullptr && walk == Walk::finished;
             ts = ts->next) {
            budget--;
            counts.frames++;
            if (budget < 0 ||
                !visit_chain(interp, compat::current_frame(ts), ts == caller, false, budget, counts, visit)) {
                walk = Walk::out_of_budget;
            }
        }
        if (!with_greenlets || !greenlet_loaded() || walk != Walk::finished) {
            continue;
        }
        for_each_tracked(interp, [&](PyObject *object) {
            counts.objects++;
            if (is_greenlet(object) &&
                !visit_chain(interp, suspended_greenlet_frame(object), false,
                             compat::greenlet_chains_hide_loop_runs, budget, counts, visit)) {
                walk = Walk::out_of_budget;
            }
            return walk == Walk::finished;
        });
    }
    unlock_thread_list();
    return walk;
}

} // namespace

Search search_readers(PyCodeObject *code, const PyThreadState *caller)
{
    Search search;
    Py_ssize_t budget = search_budget;
    WalkCounts counts;
    search.walk =
        walk_readers(caller, false, budget, counts, [&](const PyInterpreterState *, const Reader &reader) {
            if (compat::frame_code(reader.frame) != code) {
                return;
            }
            if (search.count < readers_per_search) {
                search.readers[search.count++] = reader;
            }
            else {
                search.overflow = true;
            }
        });
    return search;
}

// One walk over every reader marks what each may hold; the releases, which
// run Python code, come in batches after it.
bool sweep_retired(const PyInterpreterState *interp, const PyThreadState *caller)
{
    uint64_t sweep = ++retirements.sweeps;
    const PyInterpreterState *indexed = nullptr;
    Py_ssize_t index = -1;
    Py_ssize_t budget = PY_SSIZE_T_MAX;
    WalkCounts counts;
    Walk walk = walk_readers(
        caller, true, budget, counts, [&](const PyInterpreterState *frame_interp, const Reader &reader) {
            if (frame_interp != indexed) {
                indexed = frame_interp;
                index = find_record_index(frame_interp);
            }
            if (RetiredConstants *record = find_record(compat::frame_code(reader.frame), index)) {
                for (Py_ssize_t i = 0; i < record->count; i++) {
                    if (record->tuples()[i].may_be_held_by(reader)) {
                        record->tuples()[i].read_in = sweep;
                    }
                }
            }
        });
    if (walk != Walk::finished) {
        return false; // a later retirement tries again
    }
    Py_ssize_t visited = counts.frames + counts.objects;
    retirements.over_budget = counts.frames > search_budget;
    retirements.over_budget_with = interp->threads.count;
    retirements.unverified = 0;
    retirements.sweep_at = visited / visits_per_unverified > unverified_floor
                               ? visited / visits_per_unverified
                               : unverified_floor;
    // Tuples retired from here on carry a later sweep's number and stay.
    for (;;) {
        PyObject *released[releases_per_batch];
        int count = 0;
        RetiredConstants *emptied = nullptr; // chained through next once detached
        index = find_record_index(interp);
        const bool kinds_of_record[] = {true, false};
        for (bool shared : kinds_of_record) {
            for (RetiredConstants *record = records_of_kind(shared), *next;
                 record != nullptr && count < releases_per_batch; record = next) {
                next = record->next;
                count += take_tuples(
                    record, interp->id,
                    [sweep](const RetiredTuple &retired) { return retired.read_in < sweep; },
                    released + count, releases_per_batch - count);
                if (record->count == 0 && (shared || record->interp_id == interp->id)) {
                    detach_record(record, index);
                    record->next = emptied;
                    emptied = record;
                }
            }
        }
        while (emptied != nullptr) {
            RetiredConstants *next = emptied->next;
            PyMem_Free(emptied);
            emptied = next;
        }
        release_tuples(released, count);
        if (count < releases_per_batch) {
            return true;
        }
    }
}

} // namespace kestravel
