// AssRenderer: one libass pipeline owned by one Python object.
#pragma once

#include "module/shared_type.hpp"
#include "renderer/renderer_state.hpp"

#include <Python.h>

namespace quorvane {

// All-zero (an instance no constructor built) has no state and behaves as a
// closed renderer.
struct AssRendererObject {
    PyObject_HEAD
    RendererState* state;
};

extern SharedType ass_renderer_type;

}  // namespace quorvane
