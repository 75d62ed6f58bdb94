/*
 * Shared argument checks that return a Status with a fixed message, e.g. require_range("x", 7, 5)
 * fails with "x must be between 0 and 5".
 */
#include "module/validators.hpp"

#include <cmath>

namespace quorvane {

Status require_positive(std::string_view name, std::int32_t a, std::int32_t b) {
    if (a <= 0 || b <= 0) return fail(Error::value(std::string(name) + " must be positive"));
    return {};
}

Status require_range(std::string_view name, std::int32_t value, std::int32_t max) {
    // Both bounds are inclusive: 0 and max pass.
    if (value < 0 || value > max) {
        return fail(Error::value(std::string(name) + " must be between 0 and " + std::to_string(max)));
    }
    return {};
}

Result<std::string> to_c_text(std::string_view label, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return fail(Error::value(std::string(label) + " contains a NUL byte"));
    }
    // std::string keeps the terminating NUL that c_str() hands to libass.
    return std::string(text);
}

bool is_finite_positive(double value) noexcept {
    // Refuses every negative value, -0.0 and -inf included; fpclassify then excludes zero, the
    // infinities and NaN.
    if (std::signbit(value)) return false;
    int kind = std::fpclassify(value);
    return kind == FP_NORMAL || kind == FP_SUBNORMAL;
}

}  // namespace quorvane
