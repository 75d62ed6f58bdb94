// What an exec step adds to its module: each name becomes an attribute and
// joins __all__, in the order registered.
#pragma once

#include "module/error.hpp"

namespace quorvane {

// Sets module.<name> = value and appends name to __all__, which is created as
// a list when the module has none and must be a list when it has one.
Status register_entry(PyObject* module, PyObject* name, PyObject* value);
Status register_entry(PyObject* module, const char* name, PyObject* value);

// A function bound to the module, under the name its definition gives it.
Status register_function(PyObject* module, PyMethodDef* definition);

}  // namespace quorvane
