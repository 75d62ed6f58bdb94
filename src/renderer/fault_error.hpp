// Where a libass fault, detected under a renderer lock, becomes the error the
// caller sees: once the lock is released.
#pragma once

#include "libass/fault.hpp"
#include "module/error.hpp"

namespace quorvane {

Error to_error(const Fault& fault);

}  // namespace quorvane
