// Finding the readers of constants tuples (retirement.hpp says which frames
// they are), and the sweeps that release what no reader may hold.
//
// A search costs as much as the process has frames, so a replacement visits at
// most search_budget frames and thread states. When they run out, the old
// tuple is retired unverified, and so is every one after it, unsearched, until
// the interpreter has fewer threads or a sweep finds the process small again.
// Once as many are retired unverified as a sweep visits frames and objects
// over visits_per_unverified (and at least a floor), one sweep releases every
// retired tuple that no reader may hold. A replacement in a large process so
// costs a share of one sweep, and what is retired unverified stays bounded by
// the size of the process.
#ifndef KESTRAVEL_READERS_HPP
#define KESTRAVEL_READERS_HPP

#include "retirement.hpp"

namespace kestravel {

constexpr Py_ssize_t search_budget = 256;
constexpr Py_ssize_t visits_per_unverified = 32;
constexpr Py_ssize_t unverified_floor = 64;
constexpr int readers_per_search = 8;

enum class Walk { finished, out_of_budget, locked };

// The readers of one code object that a replacement's search found.
struct Search {
    Walk walk = Walk::out_of_budget;
    int count = 0;
    bool overflow = false; // more than readers_per_search
    Reader readers[readers_per_search];

    bool complete() const { return walk == Walk::finished && !overflow; }
    bool may_hold(const RetiredTuple &retired) const
    {
        for (int i = 0; i < count; i++) {
            if (retired.may_be_held_by(readers[i])) {
                return true;
            }
        }
        return false;
    }
};

// The readers of `code` in every thread of the interpreters that share the
// caller's GIL, within search_budget. Suspended greenlets are not searched.
Search search_readers(PyCodeObject *code, const PyThreadState *caller);

// Releases the tuples that this interpreter retired and that no reader may
// hold, suspended greenlets' included. Runs Python code. False if the walk
// could not be made.
bool sweep_retired(const PyInterpreterState *interp, const PyThreadState *caller);

} // namespace kestravel

#endif // KESTRAVEL_READERS_HPP
