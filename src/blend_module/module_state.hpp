// What one import of `quorvane_blend` keeps: the classes it recognises and
// the one it makes. Nothing else is shared between calls.
#pragma once

#include <Python.h>

namespace quorvane {

struct BlendState {
    PyTypeObject* image_layer;    // quorvane.AssImageLayer
    PyTypeObject* render_result;  // quorvane.AssRenderResult
    PyTypeObject* overlay;        // quorvane_blend.Overlay
};

inline const BlendState& blend_state(PyObject* module) noexcept {
    return *static_cast<const BlendState*>(PyModule_GetState(module));
}

}  // namespace quorvane
