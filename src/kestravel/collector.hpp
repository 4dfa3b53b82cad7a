// The objects that the collector tracks, walked in place.
#ifndef KESTRAVEL_COLLECTOR_HPP
#define KESTRAVEL_COLLECTOR_HPP

#include "cpython_compat.hpp"

namespace kestravel {

// Calls visit(object) for each object that the interpreter's collector
// tracks (its generations and the permanent one) until visit returns false;
// returns whether it went through them all. Nothing that visit does may
// allocate or run Python code, which could start a collection and move
// objects between the lists.
template <typename Visit> bool for_each_tracked(PyInterpreterState *interp, Visit visit)
{
    struct _gc_runtime_state *gc = &interp->gc;
    PyGC_Head *lists[NUM_GENERATIONS + 1];
    for (int i = 0; i < NUM_GENERATIONS; i++) {
        lists[i] = &gc->generations[i].head;
    }
    lists[NUM_GENERATIONS] = &gc->permanent_generation.head;
    for (PyGC_Head *list : lists) {
        for (PyGC_Head *node = _PyGCHead_NEXT(list); node != list; node = _PyGCHead_NEXT(node)) {
            if (!visit(reinterpret_cast<PyObject *>(node + 1))) {
                return false;
            }
        }
    }
    return true;
}

} // namespace kestravel

#endif // KESTRAVEL_COLLECTOR_HPP
