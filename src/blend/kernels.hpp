// The per-plane kernels behind blend(), one table of them per instruction set.
// The scalar table defines the numbers; every other table must write exactly
// the same bytes.
#pragma once

#include "blend/blend.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvane::blend {

// A destination byte d under coverage weight a (0 .. unity) towards value s
// becomes ((unity - a) * d + a * s) >> 24, in 32-bit unsigned arithmetic.
// unity is 2^24 + 2^16 + 2^8 + 1, so d * unity is d in all four bytes and a
// weight of zero leaves d as it is.
inline constexpr std::uint32_t unity = 0x01010101;

// A layer's colour as one plane of a format sees it.
struct Paint {
    // Weight per unit of coverage: 8-bit coverage times this is at most unity - 4.
    std::uint32_t alpha;
    // The value to blend towards, per byte of the plane's pixel.
    std::uint8_t value[4];
    // Which bytes of the pixel are blended (bit i for byte i); the others,
    // such as an alpha channel left alone, keep their value.
    std::uint8_t touched;
};

// A layer clipped to the frame, in the coordinates of the full-resolution
// frame: `width` x `height` pixels from (x, y), with `mask` pointing at the
// coverage byte for (x, y).
struct Clipped {
    const std::uint8_t* mask;
    std::ptrdiff_t mask_stride;
    std::int32_t x, y, width, height;
};

// The part of `layer` inside `bounds` (in frame coordinates); none when it is
// empty or lies wholly outside.
std::optional<Clipped> clip_layer(const Layer& layer, Rect bounds) noexcept;

// A plane a kernel blends into: its first byte (the plane's origin, not the
// layer's), its stride, and the layer's paint for it.
struct Target {
    std::uint8_t* plane;
    std::ptrdiff_t stride;
    Paint paint;
};

// Blends a clipped layer into one target, or two for the kinds that say so.
using PlaneKernel = void (*)(const Target* targets, const Clipped& layer);

// The shapes of plane the formats are made of.
enum class PlaneKind {
    full1,      // one byte per pixel: luma, yuv444p chroma
    full3,      // rgb24, bgr24
    full4,      // the four-byte RGB formats
    half1_two,  // two 2x2-subsampled chroma planes of one byte per pixel (yuv420p's U and V),
                // which share their weights
    half2,      // 2x2-subsampled interleaved chroma, two bytes per pixel (nv12)
    count,
};

struct KernelTable {
    PlaneKernel kernel[static_cast<int>(PlaneKind::count)];
};

enum class Isa { scalar, avx2 };
inline constexpr Isa all_isas[] = {Isa::scalar, Isa::avx2};

bool isa_supported(Isa isa) noexcept;
// The widest instruction set this CPU runs.
Isa best_isa() noexcept;
const KernelTable& kernel_table(Isa isa) noexcept;

// blend() with the kernels of one instruction set, for tests and benchmarks;
// `isa` must be supported.
void blend_with(Isa isa, const Frame& frame, std::span<const Layer> layers) noexcept;

const KernelTable& scalar_kernels() noexcept;
const KernelTable& avx2_kernels() noexcept;

}  // namespace quorvane::blend
