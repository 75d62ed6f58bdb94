// A layer's colour in the terms of a frame's planes.
#pragma once

#include "blend/blend.hpp"
#include "blend/kernels.hpp"

#include <cstdint>

namespace quorvane::blend {

// Weight per unit of 8-bit coverage for an 8-bit opacity (255 - transparency).
constexpr std::uint32_t coverage_alpha(std::uint32_t opacity) { return (0x10307 * opacity + 3) >> 8; }
// The same for formats of 2-byte samples: at most 256, against unity16.
constexpr std::uint32_t coverage_alpha16(std::uint32_t opacity) { return (0x101 * opacity + 2) >> 8; }

// A colour's components in 0 .. 1, as ffmpeg's colour setup has them before
// scaling to a sample: R, G, B for RGB formats, Y, U, V (range applied) for
// the others; then the opacity.
struct Levels {
    double component[4];
};
Levels levels_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t opacity, ColorModel model,
                 YuvMatrix matrix, YuvRange range) noexcept;

// A level as a sample whose bits in use end at bit `top` - 1, rounded.
constexpr std::uint32_t sample_of(double level, int top) {
    return static_cast<std::uint32_t>(level * ((1u << top) - 1) + 0.5);
}

// The Y, U and V bytes of an RGB colour for an 8-bit format.
struct Yuv {
    std::uint8_t y, u, v;
};
Yuv yuv_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, YuvMatrix matrix, YuvRange range) noexcept;

// The paint of a layer colour (0xRRGGBBAA, AA transparency) for each plane of
// `frame`'s format; a plane none of whose samples is blended gets touched 0.
// A fully transparent colour gets alpha 0.
void paint_planes(const Frame& frame, std::uint32_t color, Paint (&paints)[max_planes]) noexcept;

}  // namespace quorvane::blend
