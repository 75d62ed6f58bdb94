#include "module/error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quorvane {

Error Error::fetch() {
    Error error(Kind::raised, {});
    error.exception_ = Ref::steal(PyErr_GetRaisedException());
    return error;
}

namespace {

void set_with_message(PyObject* type, const std::string& message) {
    // Messages can quote loader texts and paths: keep any byte, NUL included.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

void Error::raise() && {
    switch (kind_) {
    case Kind::value:
        set_with_message(PyExc_ValueError, message_);
        return;
    case Kind::type:
        set_with_message(PyExc_TypeError, message_);
        return;
    case Kind::runtime:
        set_with_message(PyExc_RuntimeError, message_);
        return;
    case Kind::memory:
        PyErr_NoMemory();
        return;
    case Kind::raised:
        if (!exception_) {
            PyErr_SetString(PyExc_SystemError, "error value without an exception");
            return;
        }
        PyErr_SetRaisedException(exception_.release());
        return;
    }
}

namespace {

// Created on first use and kept for the life of the process; deliberately not
// an attribute of the module, and derived from BaseException so that ordinary
// `except Exception` handlers let it through.
PyObject* internal_failure_class() {
    static std::atomic<PyObject*> cls{nullptr};
    static PyMutex creating{};
    if (PyObject* existing = cls.load(std::memory_order_acquire)) return existing;
    PyMutex_Lock(&creating);
    PyObject* made = cls.load(std::memory_order_relaxed);
    if (!made) {
        const std::string name = std::string(extension_name) + ".InternalFailure";
        const std::string doc = std::string("A broken internal invariant of ") + extension_name +
                                "; not meant to be caught.";
        made = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), PyExc_BaseException, nullptr);
        if (made) cls.store(made, std::memory_order_release);
    }
    PyMutex_Unlock(&creating);
    return made;
}

}  // namespace

bool raise_internal_failure(const char* message) {
    PyObject* cls = internal_failure_class();
    if (!cls) return false;
    PyErr_SetString(cls, message);
    return true;
}

void abort_with(const char* message) noexcept {
    std::fprintf(stderr, "%s: fatal: %s\n", extension_name, message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvane
