/*
 * Holds the accepted pixel formats in a fixed table that is searched by exact name, in table
 * order. Each entry gives its planes' byte sizes and subsampling, and whether the format is YUV,
 * has alpha and defaults to full range.
 */
#include "blend_module/pixel_formats.hpp"

#include <array>

namespace quorvane {

namespace {

using blend::PixelFormat;

// full keeps a plane at the image's size and half halves it both ways, so a 1919 x 1079 yuv420p
// image has 960 x 540 chroma planes.
constexpr PlaneLayout full(std::int32_t bytes) { return {bytes, 0, 0}; }
constexpr PlaneLayout half(std::int32_t bytes) { return {bytes, 1, 1}; }

constexpr std::array<PixelFormatInfo, 10> formats{{
    {"rgb24", PixelFormat::rgb24, 1, {full(3)}, false, false, false},
    {"bgr24", PixelFormat::bgr24, 1, {full(3)}, false, false, false},
    {"rgba", PixelFormat::rgba, 1, {full(4)}, false, true, false},
    {"bgra", PixelFormat::bgra, 1, {full(4)}, false, true, false},
    {"argb", PixelFormat::argb, 1, {full(4)}, false, true, false},
    {"abgr", PixelFormat::abgr, 1, {full(4)}, false, true, false},
    {"yuv420p", PixelFormat::yuv420p, 3, {full(1), half(1), half(1)}, true, false, false},
    // The JPEG variant differs only in its default range, as in ffmpeg.
    {"yuvj420p", PixelFormat::yuvj420p, 3, {full(1), half(1), half(1)}, true, false, true},
    {"nv12", PixelFormat::nv12, 2, {full(1), half(2)}, true, false, false},
    {"yuv444p", PixelFormat::yuv444p, 3, {full(1), full(1), full(1)}, true, false, false},
}};

}  // namespace

// Lists the table's names in the same order; a format added to the table must be added here too.
const std::string_view pixel_format_names =
    "rgb24, bgr24, rgba, bgra, argb, abgr, yuv420p, yuvj420p, nv12, yuv444p";

const PixelFormatInfo* find_pixel_format(std::string_view name) noexcept {
    for (const PixelFormatInfo& info : formats) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

}  // namespace quorvane
