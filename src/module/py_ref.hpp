// Owned Python references.
#pragma once

#include <Python.h>

#include <utility>

namespace quorvane {

// Owns one strong reference; the only place raw PyObject pointers are
// released outside the C API boundary.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // A thread that a finalizing interpreter ends unwinds with no thread state
    // (module/forced_unwind.hpp): what it still holds is left to the
    // interpreter, since releasing a reference needs one.
    ~Ref() {
        if (object_ && PyThreadState_GetUnchecked()) Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace quorvane
