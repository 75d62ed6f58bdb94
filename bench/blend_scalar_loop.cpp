// The plain scalar C loop the compositing benchmarks compare against: the
// same integer arithmetic as ffmpeg's drawing utilities (and quorvane_blend),
// written the obvious way, one pixel and one byte at a time. Built at -O2.

#include "bench_layer.hpp"

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::uint32_t unity = 0x01010101;

inline std::uint8_t mix(std::uint8_t d, std::uint32_t s, std::uint32_t a) {
    return static_cast<std::uint8_t>(((unity - a) * d + s * a) >> 24);
}

std::uint32_t coverage_alpha(std::uint32_t color) { return (0x10307 * (0xFF - (color & 0xFF)) + 3) >> 8; }

struct Clip {
    int x0, y0, x1, y1;  // frame pixels covered
    const std::uint8_t* mask;  // coverage of (x0, y0)
};

bool clip(const BenchLayer& l, int width, int height, Clip& c) {
    c.x0 = l.x < 0 ? 0 : l.x;
    c.y0 = l.y < 0 ? 0 : l.y;
    c.x1 = l.x + l.width > width ? width : l.x + l.width;
    c.y1 = l.y + l.height > height ? height : l.y + l.height;
    c.mask = l.bitmap + (c.y0 - l.y) * l.stride + (c.x0 - l.x);
    return c.x0 < c.x1 && c.y0 < c.y1 && (l.color & 0xFF) != 0xFF;
}

// Packed RGB: `offsets` of red, green and blue in a pixel of `step` bytes.
void packed(std::uint8_t* frame, std::int64_t stride, int width, int height, int step, const int offsets[3],
            const BenchLayer* layers, int count) {
    for (int i = 0; i < count; ++i) {
        Clip c;
        if (!clip(layers[i], width, height, c)) continue;
        std::uint32_t alpha = coverage_alpha(layers[i].color);
        std::uint32_t rgb[3] = {layers[i].color >> 24, layers[i].color >> 16 & 0xFF, layers[i].color >> 8 & 0xFF};
        for (int y = c.y0; y < c.y1; ++y) {
            const std::uint8_t* m = c.mask + (y - c.y0) * layers[i].stride;
            std::uint8_t* p = frame + y * stride + c.x0 * step;
            for (int x = c.x0; x < c.x1; ++x, ++m, p += step) {
                std::uint32_t a = *m * alpha;
                for (int k = 0; k < 3; ++k) p[offsets[k]] = mix(p[offsets[k]], rgb[k], a);
            }
        }
    }
}

inline std::uint16_t mix16(std::uint16_t d, std::uint32_t s, std::uint32_t a) {
    return static_cast<std::uint16_t>(((0x10001 - a) * d + s * a) >> 16);
}

std::uint32_t coverage_alpha16(std::uint32_t color) { return (0x101 * (0xFF - (color & 0xFF)) + 2) >> 8; }

// BT.601 limited range, as ffmpeg's filter sets up a colour for yuv420p;
// samples whose bits end at bit `top` - 1.
void yuv_of(std::uint32_t color, std::uint32_t yuv[3], int top = 8) {
    double r = (color >> 24) / 255., g = (color >> 16 & 0xFF) / 255., b = (color >> 8 & 0xFF) / 255.;
    double cr = 0.299, cg = 0.587, cb = 0.114;
    double bs = 0.5 / (cb - 1.0), rs = 0.5 / (cr - 1.0);
    double y = r * cr + g * cg + b * cb;
    double u = r * bs * cr + g * bs * cg + b * 0.5;
    double v = r * 0.5 + g * rs * cg + b * rs * cb;
    const unsigned most = (1u << top) - 1;
    yuv[0] = unsigned((y * (219. / 255.) + 16. / 255.) * most + 0.5);
    yuv[1] = unsigned((u * (224. / 255.) + 128. / 255.) * most + 0.5);
    yuv[2] = unsigned((v * (224. / 255.) + 128. / 255.) * most + 0.5);
}

}  // namespace

extern "C" {

void scalar_rgb24(std::uint8_t* frame, std::int64_t stride, int width, int height, const BenchLayer* layers,
                  int count) {
    const int offsets[3] = {0, 1, 2};
    packed(frame, stride, width, height, 3, offsets, layers, count);
}

void scalar_bgra(std::uint8_t* frame, std::int64_t stride, int width, int height, const BenchLayer* layers,
                 int count) {
    const int offsets[3] = {2, 1, 0};
    packed(frame, stride, width, height, 4, offsets, layers, count);
}

// Luma per pixel; each chroma pixel takes the sum of the coverage of its
// 2x2 block (what of it the layer covers) over four.
void scalar_yuv420p(std::uint8_t* const planes[3], const std::int64_t strides[3], int width, int height,
                    const BenchLayer* layers, int count) {
    for (int i = 0; i < count; ++i) {
        Clip c;
        if (!clip(layers[i], width, height, c)) continue;
        std::uint32_t alpha = coverage_alpha(layers[i].color);
        std::uint32_t yuv[3];
        yuv_of(layers[i].color, yuv);
        std::int64_t ms = layers[i].stride;
        for (int y = c.y0; y < c.y1; ++y) {
            const std::uint8_t* m = c.mask + (y - c.y0) * ms;
            std::uint8_t* p = planes[0] + y * strides[0];
            for (int x = c.x0; x < c.x1; ++x) p[x] = mix(p[x], yuv[0], m[x - c.x0] * alpha);
        }
        for (int cy = c.y0 >> 1; cy <= (c.y1 - 1) >> 1; ++cy) {
            for (int cx = c.x0 >> 1; cx <= (c.x1 - 1) >> 1; ++cx) {
                std::uint32_t sum = 0;
                for (int y = 2 * cy; y < 2 * cy + 2; ++y)
                    for (int x = 2 * cx; x < 2 * cx + 2; ++x)
                        if (y >= c.y0 && y < c.y1 && x >= c.x0 && x < c.x1) sum += c.mask[(y - c.y0) * ms + x - c.x0];
                std::uint32_t a = (sum >> 2) * alpha;
                for (int k = 1; k < 3; ++k) {
                    std::uint8_t* p = planes[k] + cy * strides[k] + cx;
                    *p = mix(*p, yuv[k], a);
                }
            }
        }
    }
}

// 4:2:0 of 2-byte samples: planar (yuv420p10le, `top` 10) or with U and V
// interleaved in one plane (p010le, `top` 16: its ten bits sit at the top).
void scalar_yuv420p16(std::uint8_t* const planes[3], const std::int64_t strides[3], int width, int height,
                      const BenchLayer* layers, int count, int top, int interleaved) {
    for (int i = 0; i < count; ++i) {
        Clip c;
        if (!clip(layers[i], width, height, c)) continue;
        std::uint32_t alpha = coverage_alpha16(layers[i].color);
        std::uint32_t yuv[3];
        yuv_of(layers[i].color, yuv, top);
        std::int64_t ms = layers[i].stride;
        for (int y = c.y0; y < c.y1; ++y) {
            const std::uint8_t* m = c.mask + (y - c.y0) * ms;
            auto* p = reinterpret_cast<std::uint16_t*>(planes[0] + y * strides[0]);
            for (int x = c.x0; x < c.x1; ++x) p[x] = mix16(p[x], yuv[0], m[x - c.x0] * alpha);
        }
        for (int cy = c.y0 >> 1; cy <= (c.y1 - 1) >> 1; ++cy) {
            for (int cx = c.x0 >> 1; cx <= (c.x1 - 1) >> 1; ++cx) {
                std::uint32_t sum = 0;
                for (int y = 2 * cy; y < 2 * cy + 2; ++y)
                    for (int x = 2 * cx; x < 2 * cx + 2; ++x)
                        if (y >= c.y0 && y < c.y1 && x >= c.x0 && x < c.x1) sum += c.mask[(y - c.y0) * ms + x - c.x0];
                std::uint32_t a = (sum >> 2) * alpha;
                for (int k = 1; k < 3; ++k) {
                    auto* p = interleaved
                                  ? reinterpret_cast<std::uint16_t*>(planes[1] + cy * strides[1]) + 2 * cx + k - 1
                                  : reinterpret_cast<std::uint16_t*>(planes[k] + cy * strides[k]) + cx;
                    *p = mix16(*p, yuv[k], a);
                }
            }
        }
    }
}

}  // extern "C"
