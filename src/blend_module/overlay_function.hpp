// The module function `overlay` and the class of its result.
#pragma once

#include <Python.h>

namespace quorvane {

extern PyMethodDef overlay_method;
// `Overlay`: (x, y, width, height, rgba), a struct sequence.
extern PyStructSequence_Desc overlay_description;

}  // namespace quorvane
