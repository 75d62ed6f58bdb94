// The module function `blend_image`.
#pragma once

#include <Python.h>

namespace quorvane {

extern PyMethodDef blend_image_method;

}  // namespace quorvane
