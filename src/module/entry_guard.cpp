/*
 * Turns the C++ exception being handled into a Python exception, or ends the process. Both
 * functions rethrow with a bare throw, so they work only inside a catch handler.
 */
#include "module/entry_guard.hpp"

#include <exception>
#include <cstdio>

namespace quorvane::detail {

void raise_caught_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Running out of memory is an ordinary, reportable condition.
        PyErr_NoMemory();
        return;
    } catch (const std::exception& e) {
        if (raise_internal_failure(e.what())) return;
    } catch (...) {
        if (raise_internal_failure("unknown internal failure")) return;
    }
    // Reached when the internal-failure exception class cannot be created.
    abort_with("could not report an internal failure");
}

void abort_caught_exception() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: fatal: failure in a deallocator: %s\n", extension_name, e.what());
        abort_with("cannot continue");
    } catch (...) {
        abort_with("failure in a deallocator");
    }
}

}  // namespace quorvane::detail
