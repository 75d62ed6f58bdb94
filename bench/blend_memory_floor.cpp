// The memory floor of the compositing benchmarks: what one pass over each
// layer costs when it only reads its coverage bytes and reads and writes the
// frame bytes it touches, with no arithmetic to speak of. Built at -O3, with
// an AVX2 clone, so the loops run at the speed of the memory.

#include "bench_layer.hpp"

#include <cstddef>
#include <cstdint>

namespace {

struct Span {
    int x0, y0, x1, y1;
};

bool clip(const BenchLayer& l, int width, int height, Span& s) {
    s.x0 = l.x < 0 ? 0 : l.x;
    s.y0 = l.y < 0 ? 0 : l.y;
    s.x1 = l.x + l.width > width ? width : l.x + l.width;
    s.y1 = l.y + l.height > height ? height : l.y + l.height;
    return s.x0 < s.x1 && s.y0 < s.y1 && (l.color & 0xFF) != 0xFF;
}

__attribute__((target_clones("avx2", "default"))) std::uint8_t read_bytes(const std::uint8_t* p, std::size_t n) {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return any;
}

__attribute__((target_clones("avx2", "default"))) void touch_bytes(std::uint8_t* p, std::size_t n, std::uint8_t v) {
    for (std::size_t i = 0; i < n; ++i) p[i] ^= v;
}

// Reads and writes the `step`-byte pixels of a plane subsampled by 2^shift
// that the span touches.
void pass(std::uint8_t* plane, std::int64_t stride, int step, int shift, const Span& s) {
    int x0 = s.x0 >> shift, x1 = ((s.x1 - 1) >> shift) + 1, y0 = s.y0 >> shift, y1 = ((s.y1 - 1) >> shift) + 1;
    for (int y = y0; y < y1; ++y) touch_bytes(plane + y * stride + x0 * step, std::size_t(x1 - x0) * step, 1);
}

std::uint8_t read_coverage(const BenchLayer& l, const Span& s) {
    std::uint8_t any = 0;
    for (int y = s.y0; y < s.y1; ++y)
        any |= read_bytes(l.bitmap + (y - l.y) * l.stride + (s.x0 - l.x), std::size_t(s.x1 - s.x0));
    return any;
}

}  // namespace

extern "C" {

// Returns a byte of what was read, so that the reads cannot be left out.
std::uint8_t floor_packed(std::uint8_t* frame, std::int64_t stride, int step, int width, int height,
                          const BenchLayer* layers, int count) {
    std::uint8_t any = 0;
    for (int i = 0; i < count; ++i) {
        Span s;
        if (!clip(layers[i], width, height, s)) continue;
        any |= read_coverage(layers[i], s);
        pass(frame, stride, step, 0, s);
    }
    return any;
}

std::uint8_t floor_yuv420p(std::uint8_t* const planes[3], const std::int64_t strides[3], int width, int height,
                           const BenchLayer* layers, int count) {
    std::uint8_t any = 0;
    for (int i = 0; i < count; ++i) {
        Span s;
        if (!clip(layers[i], width, height, s)) continue;
        any |= read_coverage(layers[i], s);
        pass(planes[0], strides[0], 1, 0, s);
        pass(planes[1], strides[1], 1, 1, s);
        pass(planes[2], strides[2], 1, 1, s);
    }
    return any;
}

}  // extern "C"
