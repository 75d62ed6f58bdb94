// Compositing coverage layers into caller-owned frames. Plain C++: nothing
// here knows Python, so the kernels can be tested, fuzzed and benchmarked
// alone. The caller validates sizes and strides; the kernels only clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvane::blend {

enum class PixelFormat { rgb24, bgr24, rgba, bgra, argb, abgr, yuv420p, yuvj420p, nv12, yuv444p };
enum class YuvMatrix { bt601, bt709 };
enum class YuvRange { limited, full };

std::optional<PixelFormat> parse_pixel_format(std::string_view name) noexcept;

// One plane of a frame. `stride` is in bytes and at least the plane's row
// size; every row of the plane lies within the caller's buffer.
struct Plane {
    std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
};

struct Frame {
    PixelFormat format;
    std::int32_t width;   // in pixels, > 0
    std::int32_t height;  // in pixels, > 0
    Plane planes[3];      // as many as the format has
    YuvMatrix matrix = YuvMatrix::bt601;  // YUV formats only
    YuvRange range = YuvRange::limited;   // YUV formats only
    // Packed formats with an alpha channel leave it alone unless this is set.
    bool process_alpha = false;
};

// One coverage layer, as libass produced it: `height` rows of `width` bytes,
// `stride` apart; colour 0xRRGGBBAA with AA the transparency.
struct Layer {
    const std::uint8_t* bitmap;
    std::int32_t width;
    std::int32_t height;
    std::ptrdiff_t stride;
    std::uint32_t color;
    std::int32_t x;
    std::int32_t y;
};

// Composites `layers` into `frame`, in order, clipping each to the frame.
void blend(const Frame& frame, std::span<const Layer> layers) noexcept;

struct Rect {
    std::int32_t x, y, width, height;
};

// The part of a `frame_width` x `frame_height` frame that `layers` touch;
// empty (zero width and height) when they touch nothing.
Rect covered_area(std::span<const Layer> layers, std::int32_t frame_width, std::int32_t frame_height) noexcept;

// Straight-alpha RGBA of `layers` composited over transparency, for the
// pixels of `area` (which lies within the frame): `area.height` rows of
// `area.width` * 4 bytes, `stride` apart.
void overlay(std::span<const Layer> layers, Rect area, std::uint8_t* rgba, std::ptrdiff_t stride) noexcept;

}  // namespace quorvane::blend
