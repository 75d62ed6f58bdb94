// Failures as values: how the module reports an error until the entry guard
// turns it into a Python exception.
#pragma once

#include "module/py_ref.hpp"

#include <expected>
#include <stdexcept>
#include <string>

namespace quorvane {

class Error {
public:
    enum class Kind { value, type, runtime, memory, raised };

    static Error value(std::string message) { return Error(Kind::value, std::move(message)); }
    static Error type(std::string message) { return Error(Kind::type, std::move(message)); }
    static Error runtime(std::string message) { return Error(Kind::runtime, std::move(message)); }
    static Error memory() { return Error(Kind::memory, {}); }
    // Takes the exception currently raised on this thread (attached only).
    static Error fetch();

    Kind kind() const noexcept { return kind_; }
    PyObject* exception() const noexcept { return exception_.get(); }

    // Sets the error as the thread's current exception (attached only).
    void raise() &&;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
    Ref exception_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A broken internal invariant. Thrown, never returned: the entry guard turns it
// into the internal-failure exception, and a renderer lock it unwinds through
// is marked broken.
class InternalFailure : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Raises the internal-failure exception with this message (attached only).
// Returns false when even that could not be done. Not noexcept: creating the
// class may wait for a lock, and so re-attach (see `guarded`).
bool raise_internal_failure(const char* message);

// Ends the process after one line on standard error; for failures that cannot
// be reported to Python.
[[noreturn]] void abort_with(const char* message) noexcept;

// The extension this code is linked into, as its failures name it: each
// module definition supplies its own ("quorvane", "quorvane_blend").
extern const char extension_name[];

}  // namespace quorvane

// Propagation for any std::expected: QV_TRY yields the value or returns the
// error from the enclosing function, QV_CHECK only returns the error. The
// error is forwarded as it is; crossing from a libass Outcome to a Result
// takes to_error (renderer/fault_error.hpp).
#define QV_TRY(...)                                                       \
    ({                                                                    \
        auto qv_result_ = (__VA_ARGS__);                                  \
        if (!qv_result_) return std::unexpected(std::move(qv_result_).error()); \
        std::move(*qv_result_);                                           \
    })
#define QV_CHECK(...)                                                     \
    do {                                                                  \
        auto qv_status_ = (__VA_ARGS__);                                  \
        if (!qv_status_) return std::unexpected(std::move(qv_status_).error()); \
    } while (0)
