// RenderStyle: the renderer settings libass keeps between frames, applied on
// every render call.
#pragma once

#include "libass/libass_api.hpp"
#include "libass/fault.hpp"
#include "style/ass_style.hpp"

#include <Python.h>

#include <cstdint>

namespace quorvane {

// A RenderStyle's values; as constructed, the defaults of RenderStyle(). An
// instance no constructor filled holds all zeros, which is valid too.
struct RenderStyleSettings {
    double font_scale = 1.0;
    double line_spacing = 0.0;
    double line_position = 0.0;
    std::int32_t hinting = 0;
    std::int32_t shaper = 1;
    std::int32_t override_bits = 0;
    // The fields of the AssStyle the RenderStyle holds, or null.
    const AssStyleFields* override_style = nullptr;
};

extern SharedType render_style_type;

// The settings of a RenderStyle instance; they live as long as it does.
const RenderStyleSettings& render_style_settings(PyObject* style) noexcept;

// The six settings calls, plus the override style when there is one. Runs
// under the renderer lock and detached: the caller keeps the style alive, and
// styles never change.
Outcome<void> apply_render_style(const LibassApi& api, ASS_Renderer* renderer,
                                 const RenderStyleSettings& style) noexcept;

}  // namespace quorvane
