// The pixel formats blend() writes: one row each, and nothing about a format
// anywhere else. Names, plane shapes, size checks, the kernel of each plane,
// the colour's sample values and what the Python side is told all come from
// these rows.
//
// The list is what ffmpeg 5.1's subtitle filter draws on without converting
// (the tests ask ffmpeg for it and compare), less xyz12le: sRGB colours
// blended into CIE XYZ samples mean nothing, so that one is refused by name.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace quorvane::blend {

// No format has more planes than this (Y, U, V and alpha, or G, B, R and alpha).
inline constexpr int max_planes = 4;

enum class ColorModel : std::uint8_t { rgb, yuv, gray };

// The shape of one plane: `step` bytes per pixel made of samples of
// `sample_bytes` (1, or 2 stored little-endian), and a plane of a
// width x height frame has ceil(width / 2^x_shift) x ceil(height / 2^y_shift)
// pixels.
struct PlaneLayout {
    std::uint8_t sample_bytes = 0;
    std::uint8_t step = 0;
    std::uint8_t x_shift = 0;
    std::uint8_t y_shift = 0;
};

// Where a component's samples are: the plane, and the byte offset in its pixel.
struct Place {
    std::int8_t plane = -1;  // -1: the format has no such component
    std::int8_t offset = 0;
};

inline constexpr int alpha_component = 3;

struct FormatRow {
    std::string_view name;
    ColorModel model;
    // Bits of every sample in use, from bit `bit_offset` up (p010le keeps
    // its ten bits at the top of each 16-bit sample).
    std::uint8_t depth;
    std::uint8_t bit_offset;
    std::uint8_t plane_count;
    std::array<PlaneLayout, max_planes> planes;
    // R, G, B or Y, U, V (gray: Y alone), then alpha.
    std::array<Place, 4> components;
    // Untagged frames are full range (the JPEG variants); otherwise limited.
    bool full_range = false;
};

namespace rows {

constexpr std::uint8_t bytes_of(int depth) { return depth > 8 ? 2 : 1; }

// Packed 8-bit RGB: byte offsets of red, green, blue and alpha (-1: none).
constexpr FormatRow packed_rgb(std::string_view name, int step, int r, int g, int b, int a = -1) {
    auto at = [](int offset) { return offset < 0 ? Place{} : Place{0, static_cast<std::int8_t>(offset)}; };
    const PlaneLayout packed{1, static_cast<std::uint8_t>(step), 0, 0};
    return {name, ColorModel::rgb, 8, 0, 1, {packed}, {at(r), at(g), at(b), at(a)}};
}

// Y, U, V (and alpha) in planes of their own, U and V subsampled.
constexpr FormatRow planar_yuv(std::string_view name, int depth, int x_shift, int y_shift, bool alpha = false,
                               bool full_range = false) {
    const std::uint8_t b = bytes_of(depth);
    const PlaneLayout luma{b, b, 0, 0};
    const PlaneLayout chroma{b, b, static_cast<std::uint8_t>(x_shift), static_cast<std::uint8_t>(y_shift)};
    return {name,
            ColorModel::yuv,
            static_cast<std::uint8_t>(depth),
            0,
            static_cast<std::uint8_t>(alpha ? 4 : 3),
            {luma, chroma, chroma, alpha ? luma : PlaneLayout{}},
            {Place{0, 0}, Place{1, 0}, Place{2, 0}, alpha ? Place{3, 0} : Place{}},
            full_range};
}

// G, B, R (and alpha) planes, in that order.
constexpr FormatRow planar_rgb(std::string_view name, int depth, bool alpha = false) {
    const std::uint8_t b = bytes_of(depth);
    const PlaneLayout full{b, b, 0, 0};
    return {name,
            ColorModel::rgb,
            static_cast<std::uint8_t>(depth),
            0,
            static_cast<std::uint8_t>(alpha ? 4 : 3),
            {full, full, full, alpha ? full : PlaneLayout{}},
            {Place{2, 0}, Place{0, 0}, Place{1, 0}, alpha ? Place{3, 0} : Place{}}};
}

// Luma alone, or luma and alpha interleaved.
constexpr FormatRow gray(std::string_view name, int depth, bool alpha = false) {
    const std::uint8_t b = bytes_of(depth);
    return {name,
            ColorModel::gray,
            static_cast<std::uint8_t>(depth),
            0,
            1,
            {{{b, static_cast<std::uint8_t>(alpha ? 2 * b : b), 0, 0}}},
            {Place{0, 0}, Place{}, Place{}, alpha ? Place{0, static_cast<std::int8_t>(b)} : Place{}}};
}

// A luma plane and one plane of interleaved chroma pairs, U first unless `vu`.
constexpr FormatRow semi_planar(std::string_view name, int depth, int bit_offset, int x_shift, int y_shift,
                                bool vu = false) {
    const std::uint8_t b = bytes_of(depth);
    const auto first = static_cast<std::int8_t>(vu ? b : 0), second = static_cast<std::int8_t>(vu ? 0 : b);
    return {name,
            ColorModel::yuv,
            static_cast<std::uint8_t>(depth),
            static_cast<std::uint8_t>(bit_offset),
            2,
            {PlaneLayout{b, b, 0, 0},
             PlaneLayout{b, static_cast<std::uint8_t>(2 * b), static_cast<std::uint8_t>(x_shift),
                         static_cast<std::uint8_t>(y_shift)}},
            {Place{0, 0}, Place{1, first}, Place{1, second}, Place{}}};
}

}  // namespace rows

// In ffmpeg's own order of formats, so lists read alike.
inline constexpr FormatRow format_rows[] = {
    rows::planar_yuv("yuv420p", 8, 1, 1),
    rows::packed_rgb("rgb24", 3, 0, 1, 2),
    rows::packed_rgb("bgr24", 3, 2, 1, 0),
    rows::planar_yuv("yuv422p", 8, 1, 0),
    rows::planar_yuv("yuv444p", 8, 0, 0),
    rows::planar_yuv("yuv410p", 8, 2, 2),
    rows::planar_yuv("yuv411p", 8, 2, 0),
    rows::gray("gray", 8),
    rows::planar_yuv("yuvj420p", 8, 1, 1, false, true),
    rows::planar_yuv("yuvj422p", 8, 1, 0, false, true),
    rows::planar_yuv("yuvj444p", 8, 0, 0, false, true),
    rows::semi_planar("nv12", 8, 0, 1, 1),
    rows::semi_planar("nv21", 8, 0, 1, 1, true),
    rows::packed_rgb("argb", 4, 1, 2, 3, 0),
    rows::packed_rgb("rgba", 4, 0, 1, 2, 3),
    rows::packed_rgb("abgr", 4, 3, 2, 1, 0),
    rows::packed_rgb("bgra", 4, 2, 1, 0, 3),
    rows::gray("gray16le", 16),
    rows::planar_yuv("yuv440p", 8, 0, 1),
    rows::planar_yuv("yuvj440p", 8, 0, 1, false, true),
    rows::planar_yuv("yuva420p", 8, 1, 1, true),
    rows::planar_yuv("yuv420p16le", 16, 1, 1),
    rows::planar_yuv("yuv422p16le", 16, 1, 0),
    rows::planar_yuv("yuv444p16le", 16, 0, 0),
    rows::gray("ya8", 8, true),
    rows::planar_yuv("yuv420p9le", 9, 1, 1),
    rows::planar_yuv("yuv420p10le", 10, 1, 1),
    rows::planar_yuv("yuv422p10le", 10, 1, 0),
    rows::planar_yuv("yuv444p9le", 9, 0, 0),
    rows::planar_yuv("yuv444p10le", 10, 0, 0),
    rows::planar_yuv("yuv422p9le", 9, 1, 0),
    rows::planar_rgb("gbrp", 8),
    rows::planar_rgb("gbrp9le", 9),
    rows::planar_rgb("gbrp10le", 10),
    rows::planar_rgb("gbrp16le", 16),
    rows::planar_yuv("yuva422p", 8, 1, 0, true),
    rows::planar_yuv("yuva444p", 8, 0, 0, true),
    rows::planar_yuv("yuva420p9le", 9, 1, 1, true),
    rows::planar_yuv("yuva422p9le", 9, 1, 0, true),
    rows::planar_yuv("yuva444p9le", 9, 0, 0, true),
    rows::planar_yuv("yuva420p10le", 10, 1, 1, true),
    rows::planar_yuv("yuva422p10le", 10, 1, 0, true),
    rows::planar_yuv("yuva444p10le", 10, 0, 0, true),
    rows::planar_yuv("yuva420p16le", 16, 1, 1, true),
    rows::planar_yuv("yuva422p16le", 16, 1, 0, true),
    rows::planar_yuv("yuva444p16le", 16, 0, 0, true),
    rows::gray("ya16le", 16, true),
    rows::planar_rgb("gbrap", 8, true),
    rows::planar_rgb("gbrap16le", 16, true),
    rows::packed_rgb("0rgb", 4, 1, 2, 3),
    rows::packed_rgb("rgb0", 4, 0, 1, 2),
    rows::packed_rgb("0bgr", 4, 3, 2, 1),
    rows::packed_rgb("bgr0", 4, 2, 1, 0),
    rows::planar_yuv("yuv420p12le", 12, 1, 1),
    rows::planar_yuv("yuv420p14le", 14, 1, 1),
    rows::planar_yuv("yuv422p12le", 12, 1, 0),
    rows::planar_yuv("yuv422p14le", 14, 1, 0),
    rows::planar_yuv("yuv444p12le", 12, 0, 0),
    rows::planar_yuv("yuv444p14le", 14, 0, 0),
    rows::planar_rgb("gbrp12le", 12),
    rows::planar_rgb("gbrp14le", 14),
    rows::planar_yuv("yuvj411p", 8, 2, 0, false, true),
    rows::planar_yuv("yuv440p10le", 10, 0, 1),
    rows::planar_yuv("yuv440p12le", 12, 0, 1),
    rows::semi_planar("p010le", 10, 6, 1, 1),
    rows::planar_rgb("gbrap12le", 12, true),
    rows::planar_rgb("gbrap10le", 10, true),
    rows::gray("gray12le", 12),
    rows::gray("gray10le", 10),
    rows::semi_planar("p016le", 16, 0, 1, 1),
    rows::gray("gray9le", 9),
    rows::gray("gray14le", 14),
    rows::planar_yuv("yuva422p12le", 12, 1, 0, true),
    rows::planar_yuv("yuva444p12le", 12, 0, 0, true),
    rows::semi_planar("nv24", 8, 0, 0, 0),
    rows::semi_planar("nv42", 8, 0, 0, 0, true),
    rows::semi_planar("p210le", 10, 6, 1, 0),
    rows::semi_planar("p410le", 10, 6, 0, 0),
    rows::semi_planar("p216le", 16, 0, 1, 0),
    rows::semi_planar("p416le", 16, 0, 0, 0),
};

inline constexpr int format_count = static_cast<int>(std::size(format_rows));

// A format is its row's index.
enum class PixelFormat : std::uint8_t {};

constexpr const FormatRow& row_of(PixelFormat format) { return format_rows[static_cast<std::size_t>(format)]; }

constexpr PixelFormat format_at(int index) { return static_cast<PixelFormat>(index); }

// For code and tests that name a format; an unknown name does not compile.
consteval PixelFormat format_named(std::string_view name) {
    for (int i = 0; i < format_count; ++i)
        if (format_rows[i].name == name) return format_at(i);
    throw "no pixel format of that name";
}

namespace rows {

// What the kernels and the checks rely on, for every row.
constexpr bool well_formed(const FormatRow& row) {
    if (row.plane_count < 1 || row.plane_count > max_planes) return false;
    if (row.depth < 8 || row.depth > 16 || row.depth + row.bit_offset > 8 * bytes_of(row.depth)) return false;
    for (int p = 0; p < max_planes; ++p) {
        const PlaneLayout& l = row.planes[p];
        if (p >= row.plane_count) continue;
        if (l.sample_bytes != bytes_of(row.depth) || l.step % l.sample_bytes || l.step > 4 || l.x_shift > 2 ||
            l.y_shift > 2)
            return false;
    }
    for (const Place& c : row.components)
        if (c.plane >= row.plane_count || (c.plane >= 0 && c.offset % bytes_of(row.depth)) ||
            (c.plane >= 0 && c.offset >= row.planes[c.plane].step))
            return false;
    return row.components[0].plane >= 0;
}

constexpr bool unique_names() {
    for (int i = 0; i < format_count; ++i)
        for (int j = 0; j < i; ++j)
            if (format_rows[i].name == format_rows[j].name) return false;
    return true;
}

}  // namespace rows

static_assert(std::all_of(std::begin(format_rows), std::end(format_rows), rows::well_formed),
              "a row the kernels cannot serve: 1 to max_planes planes, samples of 8 to 16 bits that fit their "
              "bytes, steps of whole samples up to 4 bytes, subsampling of at most 2, every component inside "
              "its plane's pixel, and a first component");
static_assert(rows::unique_names(), "two rows share a name: a name must pick one format");
static_assert(std::size(format_rows) <= std::size_t{std::numeric_limits<std::underlying_type_t<PixelFormat>>::max()} + 1,
              "a format is its row's index, which PixelFormat must hold");

}  // namespace quorvane::blend
