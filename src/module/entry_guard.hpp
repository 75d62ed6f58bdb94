// The one road from native code back into the interpreter: every function,
// method, constructor, getter and deallocator runs its body through `guarded`.
#pragma once

#include "module/error.hpp"
#include "module/forced_unwind.hpp"

#include <new>
#include <type_traits>

namespace quorvane {

namespace detail {

// Called from a catch handler: raises the exception being handled as the
// matching Python exception. Aborts when even that cannot be reported.
void raise_caught_exception();
[[noreturn]] void abort_caught_exception() noexcept;

}  // namespace detail

// A body returns Result<Ref> (functions, methods, getters, constructors) or
// Status (slots that report with an int), or nothing (deallocators).
//
// Every C++ exception stops here but the forced unwind of a thread being
// ended (module/forced_unwind.hpp), which must pass through to the thread's
// start: that is why the guard is not noexcept and each ladder rethrows it first.
template <typename Body>
QV_HANDLES_FORCED_UNWIND auto guarded(Body&& body) {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            detail::abort_caught_exception();
        }
    } else if constexpr (std::is_same_v<R, Result<Ref>>) {
        try {
            Result<Ref> result = body();
            if (result) return result->release();
            std::move(result).error().raise();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            detail::raise_caught_exception();
        }
        return static_cast<PyObject*>(nullptr);
    } else {
        static_assert(std::is_same_v<R, Status>, "entry bodies return Result<Ref>, Status or void");
        try {
            Status result = body();
            if (result) return 0;
            std::move(result).error().raise();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            detail::raise_caught_exception();
        }
        return -1;
    }
}

}  // namespace quorvane
