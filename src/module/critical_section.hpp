// An object's critical section, held for a scope and released on every way
// out of it, an exception included.
#pragma once

#include <Python.h>

namespace quorvane {

#ifdef Py_GIL_DISABLED
class CriticalSection {
public:
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    PyCriticalSection section_;
};
#else
// With the GIL there are no critical sections: the interpreter lock serves.
class CriticalSection {
public:
    explicit CriticalSection(PyObject*) noexcept {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
};
#endif

}  // namespace quorvane
