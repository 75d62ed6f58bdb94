// AssRenderer: one libass pipeline owned by one Python object.
#pragma once

#include "renderer/renderer_state.hpp"

#include <Python.h>

namespace quorvane {

// All-zero (an instance no constructor built) has no state and behaves as a
// closed renderer.
struct AssRendererObject {
    PyObject_HEAD
    RendererState* state;
};

// The class, with `render` among its methods. The render call (render/)
// builds on this folder, so its definition is handed in rather than included.
PyType_Spec* ass_renderer_spec(const PyMethodDef& render);

// The lock of an AssRenderer instance, refused when it is broken or closed.
Outcome<RendererLock> acquire_open_renderer(PyObject* self);

}  // namespace quorvane
