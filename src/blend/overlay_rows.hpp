// The row kernels behind overlay(), one per instruction set. The scalar row
// defines the numbers; the vector row does the same float operations in the
// same order, so both write the same bytes.
#pragma once

#include "blend/blend.hpp"
#include "blend/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::blend::overlay_rows {

// The layers are composited a tile at a time: `band_height` rows of up to
// `tile_width` pixels, so that each row meets only the few layers over it.
inline constexpr int tile_width = 2048;
inline constexpr int band_height = 16;

// A layer's colour as the rows see it.
struct Weights {
    float alpha;      // blend()'s weight per unit of coverage, over 2^24
    float toward[3];  // alpha times each colour byte
};

// One layer over one row of a tile: coverage for pixels x0 .. x1 of the
// row, `mask` pointing at the byte of x0.
struct Span {
    const std::uint8_t* mask;
    int x0, x1;
    Weights weights;
};


// What the layers so far do to a picture value d of each channel of each
// pixel of a row, as blend() would on average: d -> keep * d + base[c]. Eight
// spare pixels at the end let the vector row read and write whole vectors.
struct RowMaps {
    float keep[tile_width + 8];
    float base[3][tile_width + 8];
};

// The pixels x0 .. x1 that the spans reach.
struct Reach {
    int x0, x1;
};

// Sets the maps of the pixels the spans reach (and the vector's worth after
// them) to leave every value as it is.
inline Reach start(RowMaps& maps, const Span* spans, int count) {
    Reach r{tile_width, 0};
    for (const Span* s = spans; s != spans + count; ++s) {
        r.x0 = std::min(r.x0, s->x0);
        r.x1 = std::max(r.x1, s->x1);
    }
    std::fill(maps.keep + r.x0, maps.keep + r.x1 + 8, 1.0f);
    for (float* base : maps.base) std::fill(base + r.x0, base + r.x1 + 8, 0.0f);
    return r;
}

// A row kernel's working memory, kept by the thread rather than on its stack:
// the scalar row's maps, and the vector row's, eight pixels to a group with a
// mark for the groups a layer reached.
struct alignas(32) RowScratch {
    RowMaps maps;
    float groups[tile_width * 4];
    bool started[tile_width / 8];
};

// Writes `width` straight-alpha RGBA pixels of a row from the spans over it,
// composited in order; pixels no span reaches come out zero.
using RowKernel = void (*)(const Span* spans, int count, int width, RowScratch& scratch, std::uint8_t* rgba);

RowKernel scalar_row() noexcept;
RowKernel avx2_row() noexcept;

// blend() leaves a value as it is under a weight (coverage times alpha) up to
// this, over 2^24: ((unity - a) * d + a * s) >> 24 is then d for every d and s.
inline constexpr float still = 65793.0f / 16777216.0f;
// Drawing rounds (C * A + d * (255 - A) + 127) / 255 down; blend() rounds
// down too, half a unit below its exact value on average.
inline constexpr float centre = 0.5f - 127.0f / 255.0f;

}  // namespace quorvane::blend::overlay_rows

namespace quorvane::blend {

// overlay() with the row kernels of one instruction set, for tests and
// benchmarks; `isa` must be supported.
bool overlay_with(Isa isa, std::span<const Layer> layers, Rect area, std::uint8_t* rgba,
                  std::ptrdiff_t stride) noexcept;

}  // namespace quorvane::blend
