// The layers as one straight-alpha RGBA picture, and the area they cover.
//
// blend() maps a value d under a layer's weight w (coverage times alpha, over
// 2^24) and colour byte s to floor(d * (unity / 2^24 - w) + w * s): affine in
// d, then rounded down. The overlay follows each pixel's stack as the affine
// map blend() gives on average, with the rounding's loss of half a unit at
// every layer, and converts that map once to the colour and opacity whose
// "over" line, (C * A + d * (255 - A) + 127) / 255, lies closest to it over
// every d. Layers whose weight blend() cannot see leave the map as it is.
//
// One layer lands within one of blend() for every d. Under a stack the
// roundings of blend() need not follow any one line: each layer adds up to
// half a unit either way, which no colour and opacity can always follow.
//
// The work is done a tile at a time, only over the layers' own rectangles;
// the rest of the picture is cleared.
#include "blend/blend.hpp"

#include "blend/kernels.hpp"
#include "blend/overlay_rows.hpp"
#include "blend/paint.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace quorvane::blend {

namespace overlay_rows {
namespace {

void composite(RowMaps& maps, int x, std::uint8_t coverage, const Weights& w) {
    const float m = coverage;
    const float gain = m * w.alpha - still;
    if (!(gain > 0.0f)) return;
    const float keep = 1.0f - gain;
    maps.keep[x] = maps.keep[x] * keep;
    for (int c = 0; c < 3; ++c) maps.base[c][x] = maps.base[c][x] * keep + (m * w.toward[c] - 0.5f);
}

void finish(const RowMaps& maps, int x, std::uint8_t* rgba) {
    // An opacity rounded to a whole byte tilts the over line; centring it on
    // the map halves the error that leaves at either end of d.
    const float exact = (1.0f - maps.keep[x]) * 255.0f;
    const float opacity = std::nearbyint(exact);
    const float shift = centre - 0.5f * (exact - opacity);
    const float scale = 255.0f / opacity;
    for (int c = 0; c < 3; ++c) {
        const float colour = std::nearbyint(std::clamp((maps.base[c][x] + shift) * scale, 0.0f, 255.0f));
        rgba[c] = opacity > 0.0f ? static_cast<std::uint8_t>(colour) : 0;
    }
    rgba[3] = static_cast<std::uint8_t>(opacity);
}

void row_scalar(const Span* spans, int count, int width, RowScratch& scratch, std::uint8_t* rgba) {
    RowMaps& maps = scratch.maps;
    const Reach reach = start(maps, spans, count);
    for (const Span* s = spans; s != spans + count; ++s)
        for (int x = s->x0; x < s->x1; ++x) composite(maps, x, s->mask[x - s->x0], s->weights);
    std::memset(rgba, 0, std::size_t(reach.x0) * 4);
    std::memset(rgba + std::ptrdiff_t{reach.x1} * 4, 0, std::size_t(width - reach.x1) * 4);
    for (int x = reach.x0; x < reach.x1; ++x) finish(maps, x, rgba + std::ptrdiff_t{x} * 4);
}

}  // namespace

RowKernel scalar_row() noexcept { return row_scalar; }

}  // namespace overlay_rows

namespace {

using overlay_rows::band_height;
using overlay_rows::RowKernel;
using overlay_rows::RowScratch;
using overlay_rows::Span;
using overlay_rows::tile_width;
using overlay_rows::Weights;

bool transparent(const Layer& layer) { return (layer.color & 0xFF) == 0xFF; }

std::optional<Clipped> visible_part(const Layer& layer, Rect bounds) {
    if (transparent(layer)) return std::nullopt;
    return clip_layer(layer, bounds);
}

// A visible layer of a band, clipped to the band.
struct BandLayer {
    Clipped part;
    Weights weights;
};

// What overlay() keeps from call to call on one thread, so that a frame
// allocates nothing: the layers of a band, and the spans of a row.
struct Workspace {
    std::unique_ptr<RowScratch> scratch;
    std::vector<BandLayer> visible;  // every visible layer, clipped to the area
    std::vector<BandLayer> band;
    std::vector<Span> row;  // room for a span of every layer
};

// Kept out of line: inlined, the compiler would look the thread's variable up
// again at every use in the loops instead of keeping its address.
[[gnu::noinline]] Workspace* workspace(std::size_t layer_count) noexcept {
    thread_local Workspace w;
    try {
        if (!w.scratch) w.scratch = std::make_unique<RowScratch>();
        if (w.row.size() < layer_count) {
            w.visible.reserve(layer_count);
            w.band.reserve(layer_count);
            w.row.resize(layer_count);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return &w;
}

Weights weights_of(std::uint32_t color) {
    constexpr float per_unit = 1.0f / 16777216.0f;
    const float alpha = static_cast<float>(coverage_alpha(0xFF - (color & 0xFF))) * per_unit;
    Weights w{alpha, {}};
    for (int c = 0; c < 3; ++c) w.toward[c] = alpha * static_cast<float>((color >> (24 - 8 * c)) & 0xFF);
    return w;
}

struct Bounds {
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    void add(const Clipped& c) {
        x0 = std::min(x0, c.x);
        y0 = std::min(y0, c.y);
        x1 = std::max(x1, c.x + c.width);
        y1 = std::max(y1, c.y + c.height);
    }
    bool empty() const { return x1 <= x0; }
    Rect rect() const { return empty() ? Rect{0, 0, 0, 0} : Rect{x0, y0, x1 - x0, y1 - y0}; }
};

// The output: `area`'s pixels, `stride` bytes a row.
struct Picture {
    std::uint8_t* rgba;
    std::ptrdiff_t stride;
    Rect area;

    std::uint8_t* at(std::int32_t x, std::int32_t y) const {
        return rgba + std::ptrdiff_t{y - area.y} * stride + std::ptrdiff_t{x - area.x} * 4;
    }
    // Clears everything of `outer` outside `inner` (which lies within it, or is empty).
    void clear_around(Rect outer, Rect inner) const {
        auto clear = [&](std::int32_t x0, std::int32_t x1, std::int32_t y) {
            if (x1 > x0) std::memset(at(x0, y), 0, std::size_t(x1 - x0) * 4);
        };
        const std::int32_t right = outer.x + outer.width;
        for (std::int32_t y = outer.y; y < outer.y + outer.height; ++y) {
            if (inner.width <= 0 || y < inner.y || y >= inner.y + inner.height) {
                clear(outer.x, right, y);
                continue;
            }
            clear(outer.x, inner.x, y);
            clear(inner.x + inner.width, right, y);
        }
    }
};

// Asks for a band's coverage before it is read: the rows read a few bytes
// from each layer in turn, which the processor does not foresee, and many
// small layers would each wait for memory.
void prefetch(const Clipped& part) {
    for (std::int32_t y = 0; y < part.height; ++y) {
        const std::uint8_t* row = part.mask + y * part.mask_stride;
        for (std::int32_t x = 0; x < part.width; x += 64) __builtin_prefetch(row + x, 0, 2);
        __builtin_prefetch(row + part.width - 1, 0, 2);
    }
}

// One row of one tile: the spans of the band's layers over it, then the
// pixels.
void composite_row(RowKernel kernel, Workspace& w, Rect tile, std::int32_t y, const Picture& picture) {
    Span* const spans = w.row.data();
    Span* end = spans;
    for (const BandLayer& layer : w.band) {
        const Clipped& p = layer.part;
        if (y < p.y || y >= p.y + p.height) continue;
        const std::int32_t x0 = std::max(p.x, tile.x), x1 = std::min(p.x + p.width, tile.x + tile.width);
        if (x0 >= x1) continue;
        const std::uint8_t* mask = p.mask + std::ptrdiff_t{y - p.y} * p.mask_stride + (x0 - p.x);
        *end++ = Span{mask, x0 - tile.x, x1 - tile.x, layer.weights};
    }
    std::uint8_t* out = picture.at(tile.x, y);
    if (end == spans) {
        std::memset(out, 0, std::size_t(tile.width) * 4);
        return;
    }
    kernel(spans, static_cast<int>(end - spans), tile.width, *w.scratch, out);
}

RowKernel row_of(Isa isa) {
    switch (isa) {
    case Isa::scalar: break;
    case Isa::avx2: return overlay_rows::avx2_row();
    }
    return overlay_rows::scalar_row();
}

// The part of `bounds` that visible layers touch.
Rect touched_area(std::span<const Layer> layers, Rect bounds) {
    Bounds touched;
    for (const Layer& layer : layers)
        if (std::optional<Clipped> c = visible_part(layer, bounds)) touched.add(*c);
    return touched.rect();
}

}  // namespace

Rect covered_area(std::span<const Layer> layers, std::int32_t frame_width, std::int32_t frame_height) noexcept {
    return touched_area(layers, Rect{0, 0, frame_width, frame_height});
}

bool overlay_with(Isa isa, std::span<const Layer> layers, Rect area, std::uint8_t* rgba,
                  std::ptrdiff_t stride) noexcept {
    if (area.width <= 0 || area.height <= 0) return true;
    const Picture picture{rgba, stride, area};
    const Rect inner = touched_area(layers, area);
    if (inner.width <= 0) {
        picture.clear_around(area, inner);
        return true;
    }
    Workspace* w = workspace(layers.size());
    if (!w) return false;
    picture.clear_around(area, inner);

    const RowKernel kernel = row_of(isa);
    w->visible.clear();
    for (const Layer& layer : layers)
        if (std::optional<Clipped> part = visible_part(layer, inner))
            w->visible.push_back(BandLayer{*part, weights_of(layer.color)});
    for (std::int32_t top = inner.y; top < inner.y + inner.height; top += band_height) {
        const Rect band{inner.x, top, inner.width, std::min(band_height, inner.y + inner.height - top)};
        w->band.clear();
        for (const BandLayer& layer : w->visible) {
            const Clipped& p = layer.part;
            const std::int32_t y0 = std::max(p.y, band.y), y1 = std::min(p.y + p.height, band.y + band.height);
            if (y0 >= y1) continue;
            const Clipped part{p.mask + std::ptrdiff_t{y0 - p.y} * p.mask_stride, p.mask_stride, p.x, y0, p.width,
                               y1 - y0};
            w->band.push_back(BandLayer{part, layer.weights});
            prefetch(part);
        }
        // Along whole rows, so that each layer's coverage is read in order.
        for (std::int32_t y = band.y; y < band.y + band.height; ++y)
            for (std::int32_t left = band.x; left < band.x + band.width; left += tile_width)
                composite_row(kernel, *w, Rect{left, y, std::min(tile_width, band.x + band.width - left), 1}, y,
                              picture);
    }
    return true;
}

bool overlay(std::span<const Layer> layers, Rect area, std::uint8_t* rgba, std::ptrdiff_t stride) noexcept {
    return overlay_with(best_isa(), layers, area, rgba, stride);
}

}  // namespace quorvane::blend
