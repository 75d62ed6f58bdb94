// blend(): clips each layer, works out its paint, and hands it to the kernel
// of each plane, from the table chosen once per call.
#include "blend/blend.hpp"

#include "blend/kernels.hpp"
#include "blend/paint.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <optional>

namespace quorvane::blend {
namespace {

// The kernels a format's planes take, in plane order; a pair kind blends
// the plane and the next one.
struct Passes {
    int count = 0;
    PlaneKind kind[max_planes]{};
    int plane[max_planes]{};
};

constexpr bool same_layout(const PlaneLayout& a, const PlaneLayout& b) {
    return a.sample_bytes == b.sample_bytes && a.step == b.step && a.x_shift == b.x_shift && a.y_shift == b.y_shift;
}

// Subsampled planes of one sample go in pairs (U and V share their weights);
// a format with a subsampled plane that fits no kind has no passes.
constexpr Passes passes_of(const FormatRow& row) {
    Passes passes;
    for (int p = 0; p < row.plane_count; ++p) {
        const PlaneLayout& l = row.planes[p];
        const bool wide = l.sample_bytes == 2;
        const int samples = l.step / l.sample_bytes;
        PlaneKind kind;
        if (l.x_shift || l.y_shift) {
            if (samples == 2) {
                kind = wide ? PlaneKind::sub_two16 : PlaneKind::sub_two8;
            } else if (samples == 1 && p + 1 < row.plane_count && same_layout(l, row.planes[p + 1])) {
                kind = wide ? PlaneKind::sub_pair16 : PlaneKind::sub_pair8;
            } else {
                return Passes{};
            }
        } else if (wide) {
            if (samples > 2) return Passes{};
            kind = samples == 1 ? PlaneKind::one16 : PlaneKind::two16;
        } else {
            constexpr PlaneKind by_samples[] = {PlaneKind::one8, PlaneKind::two8, PlaneKind::three8, PlaneKind::four8};
            kind = by_samples[samples - 1];
        }
        passes.kind[passes.count] = kind;
        passes.plane[passes.count++] = p;
        if (kind == PlaneKind::sub_pair8 || kind == PlaneKind::sub_pair16) ++p;
    }
    return passes;
}

constexpr auto all_passes = [] {
    std::array<Passes, format_count> all{};
    for (int i = 0; i < format_count; ++i) all[i] = passes_of(format_rows[i]);
    return all;
}();

static_assert(std::all_of(all_passes.begin(), all_passes.end(), [](const Passes& p) { return p.count > 0; }),
              "every format's planes have a kernel");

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

Isa best_isa() noexcept {
#ifdef QUORVANE_KERNEL_SWITCH
    // Test builds only: the parity tests hold the scalar kernels, which
    // define the numbers, to ffmpeg's output as well.
    static const bool scalar_only = [] {
        const char* kernels = std::getenv("QUORVANE_BLEND_KERNELS");
        return kernels && std::string_view(kernels) == "scalar";
    }();
    if (scalar_only) return Isa::scalar;
#endif
    return isa_supported(Isa::avx2) ? Isa::avx2 : Isa::scalar;
}

const KernelTable& kernel_table(Isa isa) noexcept {
    switch (isa) {
    case Isa::scalar: break;
    case Isa::avx2: return avx2_kernels();
    }
    return scalar_kernels();
}

void blend_with(Isa isa, const Frame& frame, std::span<const Layer> layers) noexcept {
    const KernelTable& table = kernel_table(isa);
    const Passes& passes = all_passes[static_cast<std::size_t>(frame.format)];
    const FormatRow& row = row_of(frame.format);
    for (const Layer& layer : layers) {
        if ((layer.color & 0xFF) == 0xFF) continue;  // fully transparent
        std::optional<Clipped> clipped = clip_layer(layer, Rect{0, 0, frame.width, frame.height});
        if (!clipped) continue;
        Paint paints[max_planes];
        paint_planes(frame, layer.color, paints);
        Target targets[max_planes];
        for (int i = 0; i < row.plane_count; ++i)
            targets[i] = Target{frame.planes[i].data, frame.planes[i].stride, paints[i], row.planes[i].x_shift,
                                row.planes[i].y_shift};
        for (int pass = 0; pass < passes.count; ++pass) {
            const int plane = passes.plane[pass];
            // An alpha plane left alone is not visited at all.
            if (!targets[plane].paint.touched) continue;
            table[static_cast<std::size_t>(passes.kind[pass])](targets + plane, *clipped);
        }
    }
}

void blend(const Frame& frame, std::span<const Layer> layers) noexcept { blend_with(best_isa(), frame, layers); }

}  // namespace quorvane::blend
