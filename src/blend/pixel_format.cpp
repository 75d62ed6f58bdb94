// Names and plane shapes of the pixel formats.
#include "blend/blend.hpp"

#include <array>

namespace quorvane::blend {
namespace {

struct FormatInfo {
    PixelFormat format;
    std::string_view name;
    int planes;
    PlaneShape shape[3];
};

constexpr PlaneShape packed3{3, 0, 0};
constexpr PlaneShape packed4{4, 0, 0};
constexpr PlaneShape full{1, 0, 0};
constexpr PlaneShape half{1, 1, 1};
constexpr PlaneShape half_pairs{2, 1, 1};

// In the order of PixelFormat.
constexpr std::array<FormatInfo, 10> formats{{
    {PixelFormat::rgb24, "rgb24", 1, {packed3}},
    {PixelFormat::bgr24, "bgr24", 1, {packed3}},
    {PixelFormat::rgba, "rgba", 1, {packed4}},
    {PixelFormat::bgra, "bgra", 1, {packed4}},
    {PixelFormat::argb, "argb", 1, {packed4}},
    {PixelFormat::abgr, "abgr", 1, {packed4}},
    {PixelFormat::yuv420p, "yuv420p", 3, {full, half, half}},
    {PixelFormat::yuvj420p, "yuvj420p", 3, {full, half, half}},
    {PixelFormat::nv12, "nv12", 2, {full, half_pairs}},
    {PixelFormat::yuv444p, "yuv444p", 3, {full, full, full}},
}};

constexpr bool in_order() {
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (static_cast<std::size_t>(formats[i].format) != i) return false;
    return true;
}
static_assert(in_order());

const FormatInfo& info(PixelFormat format) noexcept { return formats[static_cast<std::size_t>(format)]; }

}  // namespace

std::optional<PixelFormat> parse_pixel_format(std::string_view name) noexcept {
    for (const FormatInfo& f : formats)
        if (f.name == name) return f.format;
    return std::nullopt;
}

std::string_view pixel_format_name(PixelFormat format) noexcept { return info(format).name; }

bool is_yuv(PixelFormat format) noexcept { return format >= PixelFormat::yuv420p; }

bool has_alpha(PixelFormat format) noexcept { return info(format).shape[0].bytes_per_pixel == 4; }

YuvRange default_range(PixelFormat format) noexcept {
    return format == PixelFormat::yuvj420p ? YuvRange::full : YuvRange::limited;
}

int plane_count(PixelFormat format) noexcept { return info(format).planes; }

PlaneShape plane_shape(PixelFormat format, int plane) noexcept { return info(format).shape[plane]; }

std::int64_t plane_row_bytes(PixelFormat format, int plane, std::int32_t width) noexcept {
    PlaneShape s = plane_shape(format, plane);
    std::int64_t pixels = (std::int64_t{width} + (1 << s.x_shift) - 1) >> s.x_shift;
    return pixels * s.bytes_per_pixel;
}

std::int64_t plane_rows(PixelFormat format, int plane, std::int32_t height) noexcept {
    PlaneShape s = plane_shape(format, plane);
    return (std::int64_t{height} + (1 << s.y_shift) - 1) >> s.y_shift;
}

}  // namespace quorvane::blend
