/*
 * Closes the owned dlopen handle at most once; any later reset finds null.
 */
#include "libass/library_handle.hpp"

#include <dlfcn.h>

namespace quorvane {

void LibraryHandle::reset() noexcept {
    if (void* handle = std::exchange(handle_, nullptr)) dlclose(handle);
}

}  // namespace quorvane
