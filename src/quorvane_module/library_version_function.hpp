// The module function `library_version`.
#pragma once

#include <Python.h>

namespace quorvane {

extern PyMethodDef library_version_method;

}  // namespace quorvane
