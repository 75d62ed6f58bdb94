// blend(): clips each layer, works out its paint, and hands it to the kernel
// of each plane, from the table chosen once per call.
#include "blend/blend.hpp"

#include "blend/kernels.hpp"
#include "blend/paint.hpp"

#include <algorithm>
#include <optional>

namespace quorvane::blend {
namespace {

// The kernels a format's planes take, in plane order; a kind that blends
// two planes takes the next two.
struct Passes {
    int count;
    PlaneKind kind[3];
};

Passes passes_of(PixelFormat format) {
    switch (format) {
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return {1, {PlaneKind::full3}};
    case PixelFormat::rgba:
    case PixelFormat::bgra:
    case PixelFormat::argb:
    case PixelFormat::abgr: return {1, {PlaneKind::full4}};
    case PixelFormat::yuv420p:
    case PixelFormat::yuvj420p: return {2, {PlaneKind::full1, PlaneKind::half1_two}};
    case PixelFormat::nv12: return {2, {PlaneKind::full1, PlaneKind::half2}};
    case PixelFormat::yuv444p: return {3, {PlaneKind::full1, PlaneKind::full1, PlaneKind::full1}};
    }
    return {0, {}};
}

}  // namespace

// Computed in 64 bits, so no position or size can overflow.
std::optional<Clipped> clip_layer(const Layer& layer, Rect bounds) noexcept {
    if (layer.width <= 0 || layer.height <= 0) return std::nullopt;
    std::int64_t x0 = std::max<std::int64_t>(layer.x, bounds.x);
    std::int64_t y0 = std::max<std::int64_t>(layer.y, bounds.y);
    std::int64_t x1 = std::min(std::int64_t{layer.x} + layer.width, std::int64_t{bounds.x} + bounds.width);
    std::int64_t y1 = std::min(std::int64_t{layer.y} + layer.height, std::int64_t{bounds.y} + bounds.height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    const std::uint8_t* mask = layer.bitmap + (y0 - layer.y) * layer.stride + (x0 - layer.x);
    return Clipped{mask, layer.stride, static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                   static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

bool isa_supported(Isa isa) noexcept {
    switch (isa) {
    case Isa::scalar: return true;
    case Isa::avx2: {
        // Asked once; the answer also covers the operating system saving the
        // vector registers.
        static const bool avx2 = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
        }();
        return avx2;
    }
    }
    return false;
}

Isa best_isa() noexcept { return isa_supported(Isa::avx2) ? Isa::avx2 : Isa::scalar; }

const KernelTable& kernel_table(Isa isa) noexcept {
    switch (isa) {
    case Isa::scalar: break;
    case Isa::avx2: return avx2_kernels();
    }
    return scalar_kernels();
}

void blend_with(Isa isa, const Frame& frame, std::span<const Layer> layers) noexcept {
    const KernelTable& table = kernel_table(isa);
    const Passes passes = passes_of(frame.format);
    const int planes = plane_count(frame.format);
    for (const Layer& layer : layers) {
        if ((layer.color & 0xFF) == 0xFF) continue;  // fully transparent
        std::optional<Clipped> clipped = clip_layer(layer, Rect{0, 0, frame.width, frame.height});
        if (!clipped) continue;
        Paint paints[3];
        paint_planes(frame, layer.color, paints);
        Target targets[3];
        for (int i = 0; i < planes; ++i) targets[i] = Target{frame.planes[i].data, frame.planes[i].stride, paints[i]};
        for (int pass = 0, plane = 0; pass < passes.count; ++pass) {
            PlaneKind kind = passes.kind[pass];
            table.kernel[static_cast<int>(kind)](targets + plane, *clipped);
            plane += kind == PlaneKind::half1_two ? 2 : 1;
        }
    }
}

void blend(const Frame& frame, std::span<const Layer> layers) noexcept { blend_with(best_isa(), frame, layers); }

}  // namespace quorvane::blend
