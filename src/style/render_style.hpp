// RenderStyle: the renderer settings libass keeps between frames, applied on
// every render call.
#pragma once

#include "libass/libass_api.hpp"
#include "libass/fault.hpp"
#include "module/value_fields.hpp"
#include "style/ass_style.hpp"
#include "style/render_style_fields.hpp"

#include <Python.h>

namespace quorvane {

// A RenderStyle's values; as constructed, the defaults of RenderStyle(). An
// instance no constructor filled holds all zeros, which is valid too. The
// instance owns its object fields; a copy borrows them from it.
struct RenderStyleSettings {
    QUORVANE_RENDER_STYLE_FIELDS(QUORVANE_FIELD_MEMBER)
};

extern SharedType render_style_type;

// The settings of a RenderStyle instance; they live as long as it does.
const RenderStyleSettings& render_style_settings(PyObject* style) noexcept;

// One libass call per member, in list order. Runs under the renderer lock and
// detached: the caller keeps the style alive, and styles never change.
Outcome<void> apply_render_style(const LibassApi& api, ASS_Renderer* renderer,
                                 const RenderStyleSettings& style) noexcept;

}  // namespace quorvane
