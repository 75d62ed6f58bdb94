// Conversions of the arguments that `blend` and `overlay` share or that only
// they have, in the module's usual wording.
#pragma once

#include "blend/blend.hpp"
#include "blend_module/frame_geometry.hpp"
#include "module/error.hpp"

namespace quorvane {

// A tuple of two 32-bit integers; the caller checks that they are positive.
Result<FrameSize> to_frame_size(PyObject* object);
Result<blend::PixelFormat> to_pixel_format(PyObject* object);
// One int, or a sequence of ints (a plane's `line_size`, for instance).
Result<RowStrides> to_row_strides(PyObject* object);
Result<blend::YuvMatrix> to_matrix(PyObject* object);
// True or False (numpy's bool too), for the argument called `name`.
Result<bool> to_flag(const char* name, PyObject* object);
Result<blend::YuvRange> to_color_range(PyObject* object);

}  // namespace quorvane
