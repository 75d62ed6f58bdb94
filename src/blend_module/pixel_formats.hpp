// The pixel formats `blend` accepts, by name, with the plane layout the
// buffers are checked against.
#pragma once

#include "blend/blend.hpp"

#include <cstdint>
#include <string_view>

namespace quorvane {

struct PlaneLayout {
    std::int32_t bytes_per_pixel;
    // log2 of the subsampling: a plane is ceil(width / 2^shift_x) pixels wide.
    std::int32_t shift_x;
    std::int32_t shift_y;
};

struct PixelFormatInfo {
    std::string_view name;
    blend::PixelFormat format;
    std::int32_t plane_count;
    PlaneLayout planes[3];
    bool yuv;
    bool alpha;
    bool full_range;  // the default range of a YUV format
};

// nullptr for a name that is not one of `pixel_format_names`.
const PixelFormatInfo* find_pixel_format(std::string_view name) noexcept;

// "rgb24, bgr24, ...": every accepted name, for messages.
extern const std::string_view pixel_format_names;

}  // namespace quorvane
