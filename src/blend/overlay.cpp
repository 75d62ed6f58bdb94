// The layers as one straight-alpha RGBA picture, and the area they cover.
//
// blend() rounds every layer down, after scaling by unity / 2^24 (a touch
// above one), so a stack of partly covering layers lands up to a unit or two
// below the exact composite for dark results and above it for bright ones.
// Drawing an overlay with "over" is one affine map of the picture's value d,
// rounded once: (C * A + d * (255 - A)) / 255, to nearest. To come as close
// to blend() as that allows, the overlay follows each pixel's stack as an
// affine map too, d -> keep * d + base, with blend()'s scaling and with the
// average loss of its rounding (half a unit) taken off at every layer, and
// then picks the 8-bit C and A whose line lies nearest to that map over the
// whole range of d.
#include "blend/blend.hpp"

#include "blend/kernels.hpp"
#include "blend/paint.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

namespace quorvane::blend {
namespace {

bool transparent(const Layer& layer) { return (layer.color & 0xFF) == 0xFF; }

// Pixels composited at a time; the maps of one such run of a row live on the
// stack, so overlay() allocates nothing.
constexpr std::int32_t run_pixels = 256;

// What the layers so far do to a picture value d of each channel:
// d -> keep * d + base[channel].
struct Map {
    float keep;
    float base[3];
};

constexpr float two_to_24 = 16777216.0f;

// Follows every layer over the run [x, x + count) of row y, in order.
void composite_run(std::span<const Layer> layers, std::int32_t x, std::int32_t y, std::int32_t count, Map* run) {
    std::fill(run, run + count, Map{1.0f, {0.0f, 0.0f, 0.0f}});
    for (const Layer& layer : layers) {
        if (transparent(layer)) continue;
        std::optional<Clipped> clipped = clip_layer(layer, Rect{x, y, count, 1});
        if (!clipped) continue;
        const std::uint32_t alpha = coverage_alpha(0xFF - (layer.color & 0xFF));
        const float colour[3] = {float(layer.color >> 24), float(layer.color >> 16 & 0xFF),
                                 float(layer.color >> 8 & 0xFF)};
        Map* out = run + (clipped->x - x);
        for (std::int32_t i = 0; i < clipped->width; ++i) {
            // A weight of zero leaves the value exactly as it is.
            std::uint32_t a = clipped->mask[i] * alpha;
            if (!a) continue;
            float keep = float(unity - a) / two_to_24, towards = float(a) / two_to_24;
            Map& m = out[i];
            m.keep *= keep;
            for (int c = 0; c < 3; ++c) m.base[c] = m.base[c] * keep + colour[c] * towards - 0.5f;
        }
    }
}

// The straight colour byte, for opacity `opacity`, whose over line
// (C * opacity + 127 + d * (255 - opacity)) / 255 lies nearest to
// keep * d + base + 1/2 (the map, rounded to nearest) for d in 0 .. 255;
// returns it with the largest distance.
std::pair<std::uint8_t, float> fit_channel(int opacity, float keep, float base) {
    // The distance is affine in d, so it is largest at d = 0 or d = 255:
    // centre it between the two.
    float slope_error = (255 - opacity) / 255.0f - keep;
    float at_zero = -255.0f * slope_error / 2;
    float centre = std::clamp(std::round((255.0f * (base + 0.5f + at_zero) - 127.0f) / opacity), 0.0f, 255.0f);
    std::pair<std::uint8_t, float> best{0, INFINITY};
    for (float c = std::max(0.0f, centre - 1); c <= std::min(255.0f, centre + 1); ++c) {
        float error_zero = (c * opacity + 127.0f) / 255.0f - base - 0.5f;
        float error = std::max(std::abs(error_zero), std::abs(error_zero + 255.0f * slope_error));
        if (error < best.second) best = {static_cast<std::uint8_t>(c), error};
    }
    return best;
}

void store_pixel(const Map& map, std::uint8_t* rgba) {
    int nearest = static_cast<int>(std::lround((1.0f - map.keep) * 255.0f));
    // Showing nothing: the over line is d itself.
    float best = 0;
    for (float base : map.base)
        best = std::max({best, std::abs(127.0f / 255.0f - base - 0.5f),
                         std::abs(127.0f / 255.0f + 255.0f * (1.0f - map.keep) - base - 0.5f)});
    rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
    for (int opacity = std::max(1, nearest - 1); opacity <= std::min(255, nearest + 1); ++opacity) {
        std::uint8_t colour[3];
        float worst = 0;
        for (int c = 0; c < 3; ++c) {
            auto [byte, error] = fit_channel(opacity, map.keep, map.base[c]);
            colour[c] = byte;
            worst = std::max(worst, error);
        }
        if (worst < best) {
            best = worst;
            rgba[0] = colour[0];
            rgba[1] = colour[1];
            rgba[2] = colour[2];
            rgba[3] = static_cast<std::uint8_t>(opacity);
        }
    }
}

}  // namespace

Rect covered_area(std::span<const Layer> layers, std::int32_t frame_width, std::int32_t frame_height) noexcept {
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const Layer& layer : layers) {
        if (transparent(layer)) continue;
        std::optional<Clipped> c = clip_layer(layer, Rect{0, 0, frame_width, frame_height});
        if (!c) continue;
        x0 = std::min(x0, c->x);
        y0 = std::min(y0, c->y);
        x1 = std::max(x1, c->x + c->width);
        y1 = std::max(y1, c->y + c->height);
    }
    if (x1 <= x0) return Rect{0, 0, 0, 0};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

void overlay(std::span<const Layer> layers, Rect area, std::uint8_t* rgba, std::ptrdiff_t stride) noexcept {
    Map run[run_pixels];
    for (std::int32_t row = 0; row < area.height; ++row) {
        for (std::int32_t column = 0; column < area.width; column += run_pixels) {
            std::int32_t count = std::min(run_pixels, area.width - column);
            composite_run(layers, area.x + column, area.y + row, count, run);
            std::uint8_t* out = rgba + row * stride + std::ptrdiff_t{column} * 4;
            for (std::int32_t i = 0; i < count; ++i) store_pixel(run[i], out + 4 * i);
        }
    }
}

}  // namespace quorvane::blend
