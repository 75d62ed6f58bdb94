// Checks shared by several callables, with their fixed message forms.
#pragma once

#include "module/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

Status require_positive(std::string_view name, std::int32_t a, std::int32_t b);
Status require_range(std::string_view name, std::int32_t value, std::int32_t max);
// A NUL-terminated copy of `text`; refused when the text holds a NUL byte.
Result<std::string> to_c_text(std::string_view label, std::string_view text);
// Finite and strictly positive: sign bit clear and a normal or subnormal value.
bool is_finite_positive(double value) noexcept;

}  // namespace quorvane
