// The common tail of every deallocator of the module's classes.
#pragma once

#include "module/entry_guard.hpp"

namespace quorvane {

// Runs `release` (what the instance owns), then frees the object. Instances
// of heap types hold a reference to their type, given back last.
template <typename Release>
void deallocate(PyObject* self, Release&& release) {
    guarded([&] {
        release();
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

}  // namespace quorvane
