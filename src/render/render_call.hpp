// What one AssRenderer.render call asks of libass, and the libass calls that
// answer it. The method itself belongs to the AssRenderer class (renderer/),
// which takes the lock around render_frame_locked.
#pragma once

#include "libass/fault.hpp"
#include "libass/libass_api.hpp"
#include "module/error.hpp"
#include "render/frame_buffer.hpp"
#include "style/render_style.hpp"

#include <Python.h>

#include <cstdint>
#include <optional>

namespace quorvane {

struct RenderRequest {
    std::int64_t timestamp_ms;
    std::int32_t frame_width, frame_height;
    std::int32_t storage_width, storage_height;
    std::optional<double> pixel_aspect;
    std::int32_t margin_top = 0, margin_bottom = 0, margin_left = 0, margin_right = 0;
    bool use_margins = false;
    std::optional<std::uint64_t> max_bitmap_bytes;
    RenderStyleSettings style_settings;  // RenderStyle()'s when no style is given
    Ref style;                           // the RenderStyle, held for the whole call
};

// The method's docstring, checked against its parameters.
extern const char render_doc[];

// Binds, converts and then validates the arguments of one call.
Result<RenderRequest> render_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Everything between taking and releasing the renderer lock: the per-frame
// settings, the frame itself and the copies. Returns the change state.
Outcome<int> render_frame_locked(const LibassApi& api, ASS_Renderer* renderer, ASS_Track* track,
                                 const RenderRequest& request, FrameBuffer& frame);

}  // namespace quorvane
