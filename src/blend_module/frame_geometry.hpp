// From the caller's buffers and sizes to the frame the kernels write: every
// size, stride and length is checked here, before any pixel is touched.
#pragma once

#include "blend/blend.hpp"
#include "blend_module/plane_buffers.hpp"
#include "module/error.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace quorvane {

struct FrameSize {
    std::int32_t width;
    std::int32_t height;
};

// Bytes per row, one per plane, as the caller passed them.
struct RowStrides {
    std::array<std::int64_t, blend::max_planes> values{};
    std::size_t count = 0;  // how many were passed, even beyond max_planes
};

// The frame's planes and size; the caller fills in the colour settings.
Result<blend::Frame> frame_geometry(blend::PixelFormat format, const PlaneBuffers& planes,
                                    std::optional<FrameSize> frame_size, std::optional<RowStrides> strides);

}  // namespace quorvane
