// AssStyle: an immutable ASS style record for libass's selective override.
#pragma once

#include "libass/libass_api.hpp"
#include "libass/fault.hpp"
#include "module/fields.hpp"
#include "module/shared_type.hpp"

#include <Python.h>

namespace quorvane {

// Field values exactly as the caller gave them. All-zero (an instance no
// constructor filled) is a valid, empty style.
struct AssStyleFields {
    OwnedText name;
    OwnedText font_name;
    double font_size;
    std::uint32_t primary_color, secondary_color, outline_color, back_color;
    std::int32_t bold, italic, underline, strike_out;
    double scale_x, scale_y, spacing, angle;
    std::int32_t border_style;
    double outline, shadow;
    std::int32_t alignment, margin_l, margin_r, margin_v, encoding;
    double blur;
    std::int32_t justify;
};

extern SharedType ass_style_type;

// The fields of an AssStyle instance; they live as long as it does.
const AssStyleFields& ass_style_fields(PyObject* style) noexcept;

// Passes `style` to ass_set_selective_style_override. Runs under the renderer
// lock and detached: it reads only the immutable fields.
Outcome<void> set_override_style(const LibassApi& api, ASS_Renderer* renderer, const AssStyleFields& style) noexcept;

}  // namespace quorvane
