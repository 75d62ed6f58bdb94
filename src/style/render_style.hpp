// RenderStyle: the renderer settings libass keeps between frames, applied on
// every render call.
#pragma once

#include "libass/libass_api.hpp"
#include "module/fault.hpp"

#include <Python.h>

#include <cstdint>

namespace quorvane {

// All-zero (an instance no constructor filled) is a valid style with no
// override style.
struct RenderStyleObject {
    PyObject_HEAD
    double font_scale;
    double line_spacing;
    double line_position;
    std::int32_t hinting;
    std::int32_t shaper;
    std::int32_t override_bits;
    PyObject* override_style;  // strong reference to an AssStyle, or null
};

PyType_Spec* render_style_spec();

// The six settings calls, plus the override style when there is one; `style`
// null means the defaults of RenderStyle(). Runs under the renderer lock and
// detached: the caller keeps `style` alive and the objects are immutable.
Outcome<void> apply_render_style(const LibassApi& api, ASS_Renderer* renderer, const RenderStyleObject* style);

}  // namespace quorvane
