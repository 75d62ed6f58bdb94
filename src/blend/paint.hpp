// A layer's colour in the terms of a frame's planes.
#pragma once

#include "blend/blend.hpp"
#include "blend/kernels.hpp"

#include <cstdint>

namespace quorvane::blend {

// Weight per unit of 8-bit coverage for an 8-bit opacity (255 - transparency).
constexpr std::uint32_t coverage_alpha(std::uint32_t opacity) { return (0x10307 * opacity + 3) >> 8; }

// The Y, U and V bytes of an RGB colour, by ffmpeg's colour setup: the
// conversion and the range scaling in double precision, then rounded.
struct Yuv {
    std::uint8_t y, u, v;
};
Yuv yuv_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, YuvMatrix matrix, YuvRange range) noexcept;

// The paint of a layer colour (0xRRGGBBAA, AA transparency) for each plane of
// `frame`'s format. A fully transparent colour gets alpha 0.
void paint_planes(const Frame& frame, std::uint32_t color, Paint (&paints)[3]) noexcept;

}  // namespace quorvane::blend
