// Compositing coverage layers into caller-owned frames. Plain C++: nothing
// here knows Python, so the kernels can be tested, fuzzed and benchmarked
// alone. The caller validates sizes and strides; the kernels only clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "blend/pixel_formats.hpp"

namespace quorvane::blend {

enum class YuvMatrix { bt601, bt709 };
enum class YuvRange { limited, full };

std::optional<PixelFormat> parse_pixel_format(std::string_view name) noexcept;
std::string_view pixel_format_name(PixelFormat format) noexcept;

// Takes a matrix and a range: YUV and gray formats.
bool is_yuv(PixelFormat format) noexcept;
bool has_alpha(PixelFormat format) noexcept;
// What ffmpeg's filter assumes for untagged frames: full range for the JPEG
// variants, limited for the other YUV and gray formats (always BT.601).
YuvRange default_range(PixelFormat format) noexcept;

int plane_count(PixelFormat format) noexcept;
// `plane` < plane_count(format).
const PlaneLayout& plane_shape(PixelFormat format, int plane) noexcept;
// Bytes in one row, and number of rows, of `plane` for a frame of that size.
std::int64_t plane_row_bytes(PixelFormat format, int plane, std::int32_t width) noexcept;
std::int64_t plane_rows(PixelFormat format, int plane, std::int32_t height) noexcept;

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
    Plane planes[max_planes];  // as many as the format has
    YuvMatrix matrix = YuvMatrix::bt601;  // YUV and gray formats only
    YuvRange range = YuvRange::limited;   // YUV and gray formats only; see default_range
    // Formats with an alpha channel leave it alone unless this is set.
    bool process_alpha = false;
};

// One coverage layer, as libass produced it: `height` rows of `width` bytes,
// `stride` apart; colour 0xRRGGBBAA with AA the transparency. Layers with a
// width or height of zero or less are skipped without reading `bitmap`.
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
// The arithmetic is that of ffmpeg's drawing utilities, so for the settings
// its subtitle filter uses the result equals that filter's, byte for byte.
void blend(const Frame& frame, std::span<const Layer> layers) noexcept;

struct Rect {
    std::int32_t x, y, width, height;
};

// The part of a `frame_width` x `frame_height` frame that `layers` touch;
// empty (zero width and height) when they touch nothing. Layers whose colour
// is fully transparent touch nothing.
Rect covered_area(std::span<const Layer> layers, std::int32_t frame_width, std::int32_t frame_height) noexcept;

// Straight-alpha RGBA of `layers` composited over transparency, for the
// pixels of `area` (which lies within the frame): `area.height` rows of
// `area.width` * 4 bytes, `stride` apart. Drawn with the "over" operator,
// (C * A + d * (255 - A) + 127) / 255 rounded down, onto an opaque picture it
// gives what blend() gives into rgb24: within one where one layer reaches a
// pixel, within k where k layers do (see overlay.cpp). Work and memory are
// those of the layers' rectangles; the rest of `area` is cleared. False, with
// nothing written, when the thread's
// working memory (about 64 KiB, and some 130 bytes a layer, kept for later
// calls) cannot be had.
bool overlay(std::span<const Layer> layers, Rect area, std::uint8_t* rgba, std::ptrdiff_t stride) noexcept;

}  // namespace quorvane::blend
