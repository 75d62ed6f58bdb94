// The layers as one straight-alpha RGBA picture, and the area they cover.
//
// blend() rounds down at every layer after scaling by unity / 2^24 (a touch
// above one), so a stack of partly covering layers lands up to a unit or two
// below the exact composite for dark results and above it for bright ones.
// Drawing an overlay with "over" is one affine map of the picture's value d,
// rounded once: (C * A + d * (255 - A)) / 255, to nearest. To come as close to
// blend() as that allows, each pixel's stack is followed two ways: as an
// affine model d -> keep * d + base, with blend()'s scaling and the average
// loss of its rounding (half a unit) at every layer, and exactly, with
// blend()'s own arithmetic, for a few picture values. The 8-bit C and A are
// those near the model that draw every such value within one of blend(), or
// as many of them as any nearby pair can. A single layer is always within one;
// some stacks cannot be for every d, whatever C and A.
#include "blend/blend.hpp"

#include "blend/kernels.hpp"
#include "blend/paint.hpp"
#include "blend/scalar_rows.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

namespace quorvane::blend {
namespace {

bool transparent(const Layer& layer) { return (layer.color & 0xFF) == 0xFF; }

// Pixels composited at a time; the maps of one such run of a row live on the
// stack, so overlay() allocates nothing.
constexpr std::int32_t run_pixels = 256;

// Picture values at which each pixel's stack is also followed exactly, with
// blend()'s own arithmetic.
constexpr std::uint8_t probes[] = {0, 64, 128, 192, 255};
constexpr int probe_count = std::size(probes);

// What the layers so far do to a picture value d of each channel: about
// keep * d + base[channel], and exactly exact[channel][i] for d = probes[i].
struct Map {
    float keep;
    float base[3];
    std::uint8_t exact[3][probe_count];
};

constexpr float two_to_24 = 16777216.0f;

Map untouched() {
    Map m{1.0f, {0.0f, 0.0f, 0.0f}, {}};
    for (auto& channel : m.exact) std::copy(std::begin(probes), std::end(probes), channel);
    return m;
}

// Follows every layer over the run [x, x + count) of row y, in order.
void composite_run(std::span<const Layer> layers, std::int32_t x, std::int32_t y, std::int32_t count, Map* run) {
    std::fill(run, run + count, untouched());
    for (const Layer& layer : layers) {
        if (transparent(layer)) continue;
        std::optional<Clipped> clipped = clip_layer(layer, Rect{x, y, count, 1});
        if (!clipped) continue;
        const std::uint32_t alpha = coverage_alpha(0xFF - (layer.color & 0xFF));
        const std::uint8_t colour[3] = {std::uint8_t(layer.color >> 24), std::uint8_t(layer.color >> 16),
                                        std::uint8_t(layer.color >> 8)};
        Map* out = run + (clipped->x - x);
        for (std::int32_t i = 0; i < clipped->width; ++i) {
            // A weight of zero leaves the value exactly as it is.
            std::uint32_t a = clipped->mask[i] * alpha;
            if (!a) continue;
            float keep = float(unity - a) / two_to_24, towards = float(a) / two_to_24;
            Map& m = out[i];
            m.keep *= keep;
            for (int c = 0; c < 3; ++c) {
                m.base[c] = m.base[c] * keep + colour[c] * towards - 0.5f;
                for (std::uint8_t& v : m.exact[c]) v = scalar::mix(v, colour[c], a);
            }
        }
    }
}

int over(int colour, int opacity, int d) { return (colour * opacity + d * (255 - opacity) + 127) / 255; }

// Nearest integer, for the small values here, without a library call.
int nearest_int(float v) { return static_cast<int>(v + 65536.5f) - 65536; }

// How well a colour byte and opacity draw one channel of a map: the probes
// drawn more than one away from blend(), then the largest distance of the
// over line (C * opacity + 127 + d * (255 - opacity)) / 255 from the model
// keep * d + base + 1/2 over d in 0 .. 255 (affine in d, so largest at an end).
struct Fit {
    int misses;
    float error;
    bool operator<(const Fit& other) const {
        return misses != other.misses ? misses < other.misses : error < other.error;
    }
};

int misses(const Map& map, int c, int colour, int opacity) {
    int count = 0;
    for (int i = 0; i < probe_count; ++i) count += std::abs(over(colour, opacity, probes[i]) - map.exact[c][i]) > 1;
    return count;
}

Fit fit(const Map& map, int c, int colour, int opacity) {
    float slope_error = (255 - opacity) / 255.0f - map.keep;
    float at_zero = (colour * opacity + 127.0f) / 255.0f - map.base[c] - 0.5f;
    return {misses(map, c, colour, opacity), std::max(std::abs(at_zero), std::abs(at_zero + 255.0f * slope_error))};
}

// The colour byte that centres the over line on the model for one channel
// at one opacity (not zero); the distance is convex in it, so this is the
// one of least distance.
int centred_colour(const Map& map, int c, int opacity) {
    float slope_error = (255 - opacity) / 255.0f - map.keep;
    float at_zero = -255.0f * slope_error / 2;
    return std::clamp(nearest_int((255.0f * (map.base[c] + 0.5f + at_zero) - 127.0f) / opacity), 0, 255);
}

// The best colour byte for one channel at one opacity, near the centred one.
std::pair<std::uint8_t, Fit> best_colour(const Map& map, int c, int opacity) {
    if (opacity == 0) return {0, fit(map, c, 0, 0)};
    int centre = centred_colour(map, c, opacity);
    std::pair<std::uint8_t, Fit> best{0, {INT_MAX, INFINITY}};
    for (int colour = std::max(0, centre - 1); colour <= std::min(255, centre + 1); ++colour)
        if (Fit f = fit(map, c, colour, opacity); f < best.second) best = {static_cast<std::uint8_t>(colour), f};
    return best;
}

void store(std::uint8_t* rgba, const std::uint8_t (&colour)[3], int opacity) {
    rgba[0] = colour[0];
    rgba[1] = colour[1];
    rgba[2] = colour[2];
    rgba[3] = static_cast<std::uint8_t>(opacity);
}

// Picks the opacity among `first` .. `last` (and none at all) whose colours
// miss the fewest probes, then lie nearest to the model.
void choose(const Map& map, int first, int last, std::uint8_t* rgba) {
    Fit best{INT_MAX, INFINITY};
    auto consider = [&](int opacity) {
        std::uint8_t colour[3];
        Fit worst{0, 0.0f};
        for (int c = 0; c < 3; ++c) {
            auto [byte, f] = best_colour(map, c, opacity);
            colour[c] = byte;
            worst = {worst.misses + f.misses, std::max(worst.error, f.error)};
        }
        if (worst < best) {
            best = worst;
            store(rgba, colour, opacity);
        }
    };
    consider(0);
    for (int opacity = std::max(1, first); opacity <= std::min(255, last); ++opacity) consider(opacity);
}

// The model's own choice: among the opacities next to the model's, the one
// whose colours, each centring its over line on the model, lie nearest to it.
void model_choice(const Map& map, int nearest, std::uint8_t* rgba) {
    // Showing nothing draws d itself.
    float best = 0;
    for (float base : map.base)
        best = std::max({best, std::abs(127.0f / 255.0f - base - 0.5f),
                         std::abs(127.0f / 255.0f + 255.0f * (1.0f - map.keep) - base - 0.5f)});
    rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
    for (int opacity = std::max(1, nearest - 1); opacity <= std::min(255, nearest + 1); ++opacity) {
        const float slope_error = (255 - opacity) / 255.0f - map.keep;
        std::uint8_t colour[3];
        float worst = 0;
        for (int c = 0; c < 3; ++c) {
            int byte = centred_colour(map, c, opacity);
            float at_zero = (byte * opacity + 127.0f) * (1.0f / 255.0f) - map.base[c] - 0.5f;
            worst = std::max({worst, std::abs(at_zero), std::abs(at_zero + 255.0f * slope_error)});
            colour[c] = static_cast<std::uint8_t>(byte);
        }
        if (worst < best) {
            best = worst;
            store(rgba, colour, opacity);
        }
    }
}

void store_pixel(const Map& map, std::uint8_t* rgba) {
    if (map.keep == 1.0f) {
        rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
        return;
    }
    int nearest = nearest_int((1.0f - map.keep) * 255.0f);
    // Nearly always the model's own choice draws every probe within one. When
    // it does not, the opacities around it are searched for the fewest misses.
    model_choice(map, nearest, rgba);
    for (int c = 0; c < 3; ++c)
        if (misses(map, c, rgba[c], rgba[3])) {
            choose(map, nearest - 3, nearest + 3, rgba);
            return;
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
