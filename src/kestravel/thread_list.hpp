// The runtime's lock over the list of interpreters and each one's list of
// thread states.
//
// This module never holds it across Python code, and allocates nothing and
// releases no reference while it holds it. But the calling thread may hold it
// already: sys._current_frames() keeps it while it creates frame objects, and
// a collection started there (3.11) may run a finalizer that calls in here.
// Other holders keep it for microseconds, so a bounded wait tells the two
// apart without ever hanging.
#ifndef KESTRAVEL_THREAD_LIST_HPP
#define KESTRAVEL_THREAD_LIST_HPP

#include "cpython_compat.hpp"

namespace kestravel {

constexpr long thread_list_patience_us = 100 * 1000;

[[nodiscard]] inline bool lock_thread_list()
{
    return compat::lock_thread_list(thread_list_patience_us);
}

inline void unlock_thread_list()
{
    compat::unlock_thread_list();
}

} // namespace kestravel

#endif // KESTRAVEL_THREAD_LIST_HPP
