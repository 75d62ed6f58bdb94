// Compositing one straight-alpha RGBA picture (a decoded PGS or VobSub
// subtitle, a logo) into a caller-owned frame, with the arithmetic of
// ffmpeg's `overlay` filter rather than that of coverage layers.
#pragma once

#include "blend/blend.hpp"
#include "blend/kernels.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvane::blend {

// `height` rows of `width` pixels of R, G, B and straight alpha, `stride`
// bytes apart, whose top left pixel goes to (x, y) of the frame. Sizes of
// zero or less draw nothing without reading `rgba`.
struct Image {
    const std::uint8_t* rgba;
    std::int32_t width;
    std::int32_t height;
    std::ptrdiff_t stride;
    std::int32_t x;
    std::int32_t y;
};

// Composites `image` into `frame`, clipped to it. Each 8-bit sample becomes
// (d * (255 - a) + s * a) / 255 rounded, as the overlay filter computes it;
// a subsampled chroma sample takes the mean of its block's alphas (for 4:2:2
// the filter's (3 * left + right) / 4) and of its block's chroma, pixels
// beyond the image counting as transparent. Samples of 9 to 16 bits scale
// the alpha to their depth and round down, as the filter does for 10 bits.
// The frame's alpha channel, if any, is left alone.
void blend_image(const Frame& frame, const Image& image) noexcept;
void blend_image_with(Isa isa, const Frame& frame, const Image& image) noexcept;

// The rows the instruction sets differ in: `count` 8-bit samples, one per
// pixel, each mixed towards its `value` by its `alpha`.
using ImageRowKernel = void (*)(std::uint8_t* dst, const std::uint16_t* value, const std::uint8_t* alpha,
                                std::int32_t count);
ImageRowKernel image_row_kernel(Isa isa) noexcept;
ImageRowKernel avx2_image_row_kernel() noexcept;

// The overlay filter's rounded division by 255 of a sum below 2^16.
constexpr std::uint32_t div255(std::uint32_t x) { return ((x + 128) * 257) >> 16; }

}  // namespace quorvane::blend
