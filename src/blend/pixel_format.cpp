// What the callers ask of a format, read from its row.
#include "blend/blend.hpp"

namespace quorvane::blend {

// Searches linearly; an unknown name gives nullopt.
std::optional<PixelFormat> parse_pixel_format(std::string_view name) noexcept {
    for (int i = 0; i < format_count; ++i)
        if (format_rows[i].name == name) return format_at(i);
    return std::nullopt;
}

std::string_view pixel_format_name(PixelFormat format) noexcept { return row_of(format).name; }

bool is_yuv(PixelFormat format) noexcept { return row_of(format).model != ColorModel::rgb; }

// A format has alpha exactly when its alpha component lives in a plane.
bool has_alpha(PixelFormat format) noexcept { return row_of(format).components[alpha_component].plane >= 0; }

YuvRange default_range(PixelFormat format) noexcept {
    return row_of(format).full_range ? YuvRange::full : YuvRange::limited;
}

int plane_count(PixelFormat format) noexcept { return row_of(format).plane_count; }

const PlaneLayout& plane_shape(PixelFormat format, int plane) noexcept { return row_of(format).planes[plane]; }

// Rounds up in 64 bits, so a partial block still counts as a pixel. For width 5 with x_shift 1
// that is 3 pixels, and 6 bytes for nv12's chroma step of 2.
std::int64_t plane_row_bytes(PixelFormat format, int plane, std::int32_t width) noexcept {
    const PlaneLayout& s = plane_shape(format, plane);
    std::int64_t pixels = (std::int64_t{width} + (1 << s.x_shift) - 1) >> s.x_shift;
    return pixels * s.step;
}

// Rounds up the same way: height 7 with y_shift 2 gives 2 rows.
std::int64_t plane_rows(PixelFormat format, int plane, std::int32_t height) noexcept {
    const PlaneLayout& s = plane_shape(format, plane);
    return (std::int64_t{height} + (1 << s.y_shift) - 1) >> s.y_shift;
}

}  // namespace quorvane::blend
