// What can go wrong around libass calls, as plain values: for code that must
// not touch the interpreter, under a renderer lock and in the copy phase.
// Nothing here allocates or needs Python.h; renderer/fault_error.hpp turns a
// Fault into an exception once the lock is released.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

namespace quorvane {

enum class FaultCode {
    renderer_poisoned,
    renderer_closed,
    document_rejected,
    renderer_init_failed,
    invalid_change_state,
    invalid_image_dimensions,
    unknown_image_type,
    bitmap_size_overflow,
    bitmap_budget_exceeded,
    null_bitmap,
    out_of_memory,
};

struct Fault {
    FaultCode code;
    std::uint64_t total = 0;   // bitmap_budget_exceeded: bytes counted so far
    std::uint64_t budget = 0;  // bitmap_budget_exceeded: the caller's budget
};

template <typename T>
using Outcome = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(FaultCode code) noexcept { return std::unexpected<Fault>(Fault{code}); }

}  // namespace quorvane
