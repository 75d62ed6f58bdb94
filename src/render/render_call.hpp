// AssRenderer.render: one frame of subtitles as image layers.
#pragma once

#include <Python.h>

namespace quorvane {

// The method's definition; the AssRenderer class takes it into its table.
extern const PyMethodDef render_method;

}  // namespace quorvane
