// replace_in_tuple: replaces, in place, the items of a tuple that are a given object.

#include "code_search.hpp"
#include "operations.hpp"
#include "owners.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestravel {

namespace {

// The caller holds a reference to item, so releasing the slot's never frees it.
// Returns whether the slot held item.
inline bool replace_slot(PyObject *&slot, PyObject *item, PyObject *replacement)
{
    if (slot != item) {
        return false;
    }
    slot = Py_NewRef(replacement);
    Py_DECREF(item);
    return true;
}

constexpr Py_ssize_t block_slots = 32;

// Whether any of block_slots slots may hold item. Only the low 32 bits of each
// slot are compared (all of it where pointers have 32), which SSE2 does four
// at a time; a false alarm only costs a look at each slot.
bool block_may_hold(PyObject *const *slots, const PyObject *item)
{
    static_assert(std::endian::native == std::endian::little, "the low word of a slot must come first");
    using Words = uint32_t __attribute__((vector_size(16)));
    constexpr size_t words_per_slot = sizeof(PyObject *) / sizeof(uint32_t);
    const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item));
    Words needle = {}, low_words = {};
    for (size_t k = 0; k < 4; k += words_per_slot) {
        needle[k] = low;
        low_words[k] = ~0u;
    }
    Words hits = {};
    for (size_t offset = 0; offset < block_slots * sizeof(PyObject *); offset += sizeof(Words)) {
        Words words;
        std::memcpy(&words, reinterpret_cast<const char *>(slots) + offset, sizeof words);
        hits |= reinterpret_cast<Words>(words == needle);
    }
    hits &= low_words;
    return (hits[0] | hits[1] | hits[2] | hits[3]) != 0;
}

} // namespace

PyObject *replace_in_tuple(PyObject *, PyObject *args)
{
    PyObject *tuple;
    PyObject *item;
    PyObject *replacement;
    if (!PyArg_ParseTuple(args, "O!OO", &PyTuple_Type, &tuple, &item, &replacement)) {
        return nullptr;
    }
    // The argument tuple may be the very tuple being changed (replace_in_tuple(*t)),
    // so its references are not enough. Our own reference to item also means
    // that releasing a replaced slot never frees it: no finalizer runs mid-scan.
    Ref held_tuple = Ref::borrow(tuple);
    Ref held_item = Ref::borrow(item);
    Ref held_replacement = Ref::borrow(replacement);
    PyObject **slots = reinterpret_cast<PyTupleObject *>(tuple)->ob_item;
    if (compat::specialises_constant_loads && compat::is_immortal(item) != compat::is_immortal(replacement)) {
        bool holds_item = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple) && !holds_item; i++) {
            holds_item = slots[i] == item;
        }
        if (holds_item && may_be_constants(tuple, _PyThreadState_GET())) {
            PyErr_SetString(PyExc_TypeError,
                            "replace_in_tuple cannot put a mortal object in place of an immortal one, or the "
                            "reverse, in a code object's constants: use replace_constants");
            return nullptr;
        }
    }
    // No Python code runs in the scan, so the size cannot change; it is still
    // read afresh before each block and slot, at no cost. Only a block that may
    // hold item is looked at slot by slot, and only a match is stored.
    bool changed = false;
    Py_ssize_t i = 0;
    for (; i + block_slots <= PyTuple_GET_SIZE(tuple); i += block_slots) {
        if (block_may_hold(slots + i, item)) {
            for (Py_ssize_t j = i; j < i + block_slots; j++) {
                changed |= replace_slot(slots[j], item, replacement);
            }
        }
    }
    for (; i < PyTuple_GET_SIZE(tuple); i++) {
        changed |= replace_slot(slots[i], item, replacement);
    }
    if (changed) {
        compat::tuple_items_changed(_PyInterpreterState_GET());
    }
    Py_RETURN_NONE; // item's finalizer, if any, runs as held_item goes
}

} // namespace kestravel
