// AssRenderResult: the layers of one render call and libass's change state.
#pragma once

#include "module/error.hpp"
#include "module/shared_type.hpp"
#include "render/frame_buffer.hpp"

#include <Python.h>

namespace quorvane {

// All-zero (an instance no render built) reads back as no layers, change 0.
struct RenderResultObject {
    PyObject_HEAD
    PyObject* layers;  // tuple of AssImageLayer, or null
    std::int32_t detect_change;
};

extern SharedType render_result_type;

// The object phase: Python objects from the copies, attached and unlocked.
Result<Ref> make_render_result(const FrameBuffer& frame, int detect_change);

}  // namespace quorvane
