// `quorvane_blend.pixel_formats`: what the Python side needs to know of each
// format, read from the format rows so that nobody writes the list again.
#pragma once

#include "module/error.hpp"
#include "module/py_ref.hpp"

namespace quorvane {

// A read-only mapping from each format's name to a read-only description.
Result<Ref> pixel_format_descriptions();

}  // namespace quorvane
