// The per-plane kernels behind blend(), one table of them per instruction set.
// The scalar table defines the numbers; every other table must write exactly
// the same bytes.
#pragma once

#include "blend/blend.hpp"

#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <span>

namespace quorvane::blend {

// A destination byte d under coverage weight a (0 .. unity) towards value s
// becomes ((unity - a) * d + a * s) >> 24, in 32-bit unsigned arithmetic.
// unity is 2^24 + 2^16 + 2^8 + 1, so d * unity is d in all four bytes and a
// weight of zero leaves d as it is.
inline constexpr std::uint32_t unity = 0x01010101;
// Samples of 9 to 16 bits take ((unity16 - a) * d + a * s) >> 16 the same
// way; the sum stays below 2^32 for every 16-bit d and s.
inline constexpr std::uint32_t unity16 = 0x10001;

// The arithmetic of one sample size.
template <typename Sample>
struct SampleMix;
template <>
struct SampleMix<std::uint8_t> {
    static constexpr std::uint32_t unity = blend::unity;
    static constexpr int shift = 24;
};
template <>
struct SampleMix<std::uint16_t> {
    static constexpr std::uint32_t unity = unity16;
    static constexpr int shift = 16;
};

// A layer's colour as one plane of a format sees it.
struct Paint {
    // Weight per unit of coverage: 8-bit coverage times this is at most unity - 4
    // (unity16 - 257 for 2-byte samples).
    std::uint32_t alpha;
    // The value to blend towards, per sample of the plane's pixel.
    std::uint16_t value[4];
    // Which samples of the pixel are blended (bit i for sample i); the others,
    // such as an alpha channel left alone or a padding byte, keep their value.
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
// layer's), its stride, its subsampling and the layer's paint for it.
struct Target {
    std::uint8_t* plane;
    std::ptrdiff_t stride;
    Paint paint;
    int x_shift;
    int y_shift;
};

// Blends a clipped layer into one target, or two for the kinds that say so.
using PlaneKernel = void (*)(const Target* targets, const Clipped& layer);

// The shapes of plane the formats are made of: the size of a sample, the
// samples in a pixel and whether the plane is subsampled. A kernel serves a
// shape, never a format.
#define QUORVANE_PLANE_KINDS(X)                                                                          \
    X(one8)       /* one byte per pixel, full resolution: luma, gray, planar RGB, alpha */               \
    X(two8)       /* two bytes per pixel: ya8, nv24 chroma */                                            \
    X(three8)     /* rgb24, bgr24 */                                                                     \
    X(four8)      /* the four-byte RGB formats */                                                        \
    X(sub_pair8)  /* two subsampled planes of one byte per pixel (U and V), which share their weights */ \
    X(sub_two8)   /* subsampled interleaved chroma, two bytes per pixel (nv12) */                        \
    X(one16)      /* the same with 2-byte samples */                                                     \
    X(two16)                                                                                             \
    X(sub_pair16)                                                                                        \
    X(sub_two16)

#define QV_ENUMERATOR(kind) kind,
enum class PlaneKind { QUORVANE_PLANE_KINDS(QV_ENUMERATOR) };
#undef QV_ENUMERATOR
#define QV_ONE(kind) +1
inline constexpr int plane_kind_count = 0 QUORVANE_PLANE_KINDS(QV_ONE);
#undef QV_ONE

using KernelTable = std::array<PlaneKernel, plane_kind_count>;

struct KernelEntry {
    PlaneKind kind;
    PlaneKernel kernel;
};

// A table from one entry per kind, in any order; a kind missing or given
// twice does not compile.
template <std::size_t N>
consteval KernelTable kernel_table_of(const KernelEntry (&entries)[N]) {
    static_assert(N == plane_kind_count, "a kernel table needs one entry for every plane kind, no more");
    // As many entries as kinds and none twice: every kind has its kernel.
    // (Whether a function's address is null is no constant expression in
    // every build, so the kinds are counted instead.)
    KernelTable table{};
    bool given[plane_kind_count]{};
    for (const KernelEntry& e : entries) {
        const auto kind = static_cast<std::size_t>(e.kind);
        if (given[kind]) throw "each plane kind needs exactly one kernel";
        given[kind] = true;
        table[kind] = e.kernel;
    }
    return table;
}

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
