/*
 * Creates each SharedType's type object at most once per process with double-checked locking: an
 * acquire load serves the fast path, and the mutex makes racing creators build it only once. get
 * throws InternalFailure when creation never succeeded.
 */
#include "module/shared_type.hpp"

#include <string>

namespace quorvane {

Result<PyTypeObject*> SharedType::create() {
    if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
    PyMutex_Lock(&creating_);
    // Relaxed suffices here, since the mutex orders this load after any earlier store.
    PyTypeObject* type = type_.load(std::memory_order_relaxed);
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec_));
        // Kept for the life of the process.
        if (type) type_.store(type, std::memory_order_release);
    }
    PyMutex_Unlock(&creating_);
    if (!type) return fail(Error::fetch());
    return type;
}

PyTypeObject* SharedType::get() const {
    PyTypeObject* type = type_.load(std::memory_order_acquire);
    if (!type) throw InternalFailure(std::string("failed to create type object for `") + name_ + "`");
    return type;
}

}  // namespace quorvane
