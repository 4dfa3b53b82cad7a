// Small owners that release what a function holds on every path out of it.
// C++ is used for this alone: exceptions, RTTI and the C++ runtime are
// switched off, so the shared object needs nothing but libc, like a C
// extension.
#ifndef KESTRAVEL_OWNERS_HPP
#define KESTRAVEL_OWNERS_HPP

#include "cpython_compat.hpp"

namespace kestravel {

// Owns one strong reference (or none) for the length of a scope.
class Ref {
  public:
    static Ref take(PyObject *object) { return Ref(object); }
    static Ref borrow(PyObject *object) { return Ref(Py_XNewRef(object)); }
    Ref(Ref &&other) : object_(other.object_) { other.object_ = nullptr; }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject *release()
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

  private:
    explicit Ref(PyObject *object) : object_(object) {}
    PyObject *object_;
};

// Owns a PyMem block.
template <typename T> class PyMemBuffer {
  public:
    PyMemBuffer() = default;
    PyMemBuffer(const PyMemBuffer &) = delete;
    PyMemBuffer &operator=(const PyMemBuffer &) = delete;
    ~PyMemBuffer() { PyMem_Free(items_); }

    // Replaces the block with `count` zeroed items; false, with MemoryError set, when memory runs out.
    bool reset(Py_ssize_t count)
    {
        PyMem_Free(items_);
        items_ = static_cast<T *>(PyMem_Calloc(count > 0 ? count : 1, sizeof(T)));
        if (items_ == nullptr) {
            PyErr_NoMemory();
        }
        return items_ != nullptr;
    }
    T &operator[](Py_ssize_t i) { return items_[i]; }

  private:
    T *items_ = nullptr;
};

} // namespace kestravel

#endif // KESTRAVEL_OWNERS_HPP
