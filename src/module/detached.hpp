// Running native work detached from the interpreter.
#pragma once

#include "module/forced_unwind.hpp"

#include <Python.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace quorvane {

// Runs `body` detached from the interpreter and re-attaches on every way out.
// The re-attach is an ordinary call, not a destructor, and no exception is in
// flight when it happens: while the interpreter finalizes, re-attaching ends
// the thread with pthread_exit, and that unwinding must be free to travel up
// to the thread's start.
template <typename Body>
QV_HANDLES_FORCED_UNWIND std::invoke_result_t<Body&> detached(Body&& body) {
    using R = std::invoke_result_t<Body&>;
    static_assert(std::is_void_v<R> || (std::is_default_constructible_v<R> && !std::is_reference_v<R>),
                  "the result is held in a default-made value until the body returns it: no reference");
    PyThreadState* saved = PyEval_SaveThread();
    std::conditional_t<std::is_void_v<R>, int, R> result{};
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<R>) {
            body();
        } else {
            result = body();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended; it must not re-attach
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return result;
}

}  // namespace quorvane
