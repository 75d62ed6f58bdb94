// The module function `blend`.
#pragma once

#include <Python.h>

namespace quorvane {

extern PyMethodDef blend_method;

}  // namespace quorvane
