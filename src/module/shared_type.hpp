// A class whose type object is created once per process and shared by every
// import of the extension that defines it.
#pragma once

#include "module/error.hpp"

#include <atomic>

namespace quorvane {

// Constant-initialised, so that any file may define one at namespace scope
// and any other may read it, whatever the order of static initialisation.
class SharedType {
public:
    constexpr SharedType(const char* name, PyType_Spec* spec) noexcept : name_(name), spec_(spec) {}
    SharedType(const SharedType&) = delete;
    SharedType& operator=(const SharedType&) = delete;

    const char* name() const noexcept { return name_; }

    // Creates the type object unless this process already has it; the error
    // is the one of the failed creation. Only an exec step creates types.
    Result<PyTypeObject*> create();

    // The type object. An exec step creates every class of its extension
    // before it registers any, so once one can be reached from Python, all exist.
    PyTypeObject* get() const;

private:
    const char* name_;
    PyType_Spec* spec_;
    std::atomic<PyTypeObject*> type_{nullptr};
    PyMutex creating_{};
};

}  // namespace quorvane
