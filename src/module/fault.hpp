// Failures detected while a renderer lock is held. They are plain values so
// that nothing is allocated and no Python object is touched under the lock;
// `to_error` turns them into an Error once the lock is released.
#pragma once

#include "module/error.hpp"

#include <cstdint>
#include <expected>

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
    name_contains_nul,
    font_name_contains_nul,
    out_of_memory,
};

struct Fault {
    FaultCode code;
    std::uint64_t total = 0;   // bitmap_budget_exceeded: bytes counted so far
    std::uint64_t budget = 0;  // bitmap_budget_exceeded: the caller's budget
};

template <typename T>
using Outcome = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(FaultCode code) { return std::unexpected<Fault>(Fault{code}); }

Error to_error(const Fault& fault);

}  // namespace quorvane
