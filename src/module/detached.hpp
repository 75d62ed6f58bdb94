// Runs a scope detached from the interpreter, re-attaching on every way out.
#pragma once

#include <Python.h>

namespace quorvane {

class Detached {
public:
    Detached() noexcept : saved_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(saved_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace quorvane
