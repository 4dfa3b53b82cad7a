// Records of retired constants tuples: where they are kept, how they grow, and
// how they are released with their code objects. retirement.hpp says why
// tuples are retired.

#include "retirement.hpp"

#include "readers.hpp" // unverified_floor

#include <link.h> // dl_iterate_phdr: where the interpreter's static objects lie

#include <cstring>

namespace kestravel {

Retirements retirements = {nullptr, nullptr, false, 0, 0, unverified_floor, 0};

RetiredConstants *&records_of_kind(bool shared)
{
    return shared ? retirements.shared_records : retirements.heap_records;
}

namespace {

void link_record(RetiredConstants *record)
{
    RetiredConstants *&head = records_of_kind(record->shared);
    record->prev = nullptr;
    record->next = head;
    if (head != nullptr) {
        head->prev = record;
    }
    head = record;
}

void unlink_record(RetiredConstants *record)
{
    (record->prev != nullptr ? record->prev->next : records_of_kind(record->shared)) = record->next;
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    }
}

// The co_extra free function: called as the code object dies, and by
// _PyCode_SetExtra for the value it overwrites.
void release_with_code(void *extra)
{
    auto *record = static_cast<RetiredConstants *>(extra);
    if (record != nullptr && record->freed_with_code) {
        unlink_record(record);
        release_record(record);
    }
}

// Deep-frozen code objects are static data of the interpreter's own image
// (the executable or libpython), where no heap object ever lies. An address
// does not change, unlike a reference count, so neither does the answer.
struct ImageRange {
    uintptr_t low;
    uintptr_t high;
};
ImageRange interpreter_image = {0, 0};

int find_interpreter_image(struct dl_phdr_info *info, size_t, void *)
{
    const auto anchor = reinterpret_cast<uintptr_t>(&PyCode_Type);
    ImageRange range = {UINTPTR_MAX, 0};
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            range.low = start < range.low ? start : range.low;
            range.high = start + segment.p_memsz > range.high ? start + segment.p_memsz : range.high;
        }
    }
    if (range.low <= anchor && anchor < range.high) {
        interpreter_image = range;
        return 1;
    }
    return 0;
}

bool is_static_code(const PyCodeObject *code)
{
    assert(interpreter_image.high != 0); // found by locate_static_code
    const auto address = reinterpret_cast<uintptr_t>(code);
    return interpreter_image.low <= address && address < interpreter_image.high;
}

// Puts `record` (or null) in the co_extra slot of a code object of this
// interpreter. The slot must exist, so that nothing is allocated; the record
// it replaces is not freed.
void set_record_slot(PyCodeObject *code, Py_ssize_t index, RetiredConstants *record)
{
    if (RetiredConstants *previous = find_record(code, index)) {
        previous->freed_with_code = false;
    }
    [[maybe_unused]] int rc = _PyCode_SetExtra(reinterpret_cast<PyObject *>(code), index, record);
    assert(rc == 0);
}

} // namespace

void locate_static_code()
{
    if (interpreter_image.high == 0) {
        dl_iterate_phdr(find_interpreter_image, nullptr);
        assert(interpreter_image.high != 0);
    }
}

// Indices are per interpreter, so the interpreter's own table is searched
// rather than remembering one.
Py_ssize_t find_record_index(const PyInterpreterState *interp)
{
    for (Py_ssize_t i = 0; i < interp->co_extra_user_count; i++) {
        if (interp->co_extra_freefuncs[i] == release_with_code) {
            return i;
        }
    }
    return -1;
}

RetiredConstants *find_record(PyCodeObject *code, Py_ssize_t index)
{
    if (is_static_code(code)) {
        for (RetiredConstants *record = retirements.shared_records; record != nullptr;
             record = record->next) {
            if (record->code == code) {
                return record;
            }
        }
        return nullptr;
    }
    void *extra = nullptr;
    if (index >= 0 && code->co_extra != nullptr) {
        [[maybe_unused]] int rc = _PyCode_GetExtra(reinterpret_cast<PyObject *>(code), index, &extra);
        assert(rc == 0); // fails only for a non-code object
    }
    return static_cast<RetiredConstants *>(extra);
}

void detach_record(RetiredConstants *record, Py_ssize_t index)
{
    if (!record->shared) {
        set_record_slot(record->code, index, nullptr);
    }
    unlink_record(record);
}

void release_record(RetiredConstants *record)
{
    for (Py_ssize_t i = 0; i < record->count; i++) {
        Py_DECREF(record->tuples()[i].tuple);
    }
    PyMem_Free(record);
}

int make_room(PyCodeObject *code, const PyInterpreterState *interp)
{
    bool shared = is_static_code(code);
    Py_ssize_t index = find_record_index(interp);
    if (!shared) {
        if (index < 0 && (index = _PyEval_RequestCodeExtraIndex(release_with_code)) < 0) {
            PyErr_SetString(PyExc_RuntimeError,
                            "no code object extra slot left to keep replaced constants alive");
            return -1;
        }
        // Makes the slot exist, so that later stores allocate nothing. A
        // failed allocation is reported without an exception.
        if (find_record(code, index) == nullptr &&
            _PyCode_SetExtra(reinterpret_cast<PyObject *>(code), index, nullptr) < 0) {
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return -1;
        }
    }
    RetiredConstants *current = find_record(code, index);
    Py_ssize_t capacity = current == nullptr ? 2 : 2 * current->capacity;
    auto *fresh = static_cast<RetiredConstants *>(
        PyMem_Malloc(sizeof(RetiredConstants) + static_cast<size_t>(capacity) * sizeof(RetiredTuple)));
    if (fresh == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Look again: the allocation may have run Python code.
    current = find_record(code, index);
    if (current != nullptr && (current->count < current->capacity || current->count >= capacity)) {
        PyMem_Free(fresh);
        return 0;
    }
    *fresh = RetiredConstants{code, nullptr, nullptr, interp->id, shared, !shared, 0, capacity, 0};
    if (current != nullptr) {
        fresh->count = current->count;
        fresh->checked_at = current->checked_at;
        // memmove, not memcpy: x86-64 glibc versions memcpy at 2.14, which
        // would raise the oldest glibc the module runs on (its manylinux tag).
        std::memmove(fresh->tuples(), current->tuples(),
                     static_cast<size_t>(current->count) * sizeof(RetiredTuple));
    }
    if (!shared) {
        set_record_slot(code, index, fresh);
    }
    if (current != nullptr) {
        unlink_record(current);
        PyMem_Free(current); // its tuples now belong to `fresh`
    }
    link_record(fresh);
    return 0;
}

void release_tuples(PyObject *const *tuples, int count)
{
    for (int i = 0; i < count; i++) {
        Py_DECREF(tuples[i]);
    }
}

} // namespace kestravel
