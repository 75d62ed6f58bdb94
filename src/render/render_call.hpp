// AssRenderer.render: one frame of subtitles as image layers.
#pragma once

#include <Python.h>

namespace quorvane {

PyObject* render_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quorvane
