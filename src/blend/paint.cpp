// Colour setup, as ffmpeg's drawing utilities do it for an 8-bit format.
#include "blend/paint.hpp"

namespace quorvane::blend {
namespace {

// Luma coefficients as ffmpeg stores them: rationals over 100000.
struct Luma {
    int r, g, b;
};

Luma luma_of(YuvMatrix matrix) {
    return matrix == YuvMatrix::bt709 ? Luma{21260, 71520, 7220} : Luma{29900, 58700, 11400};
}

}  // namespace

Yuv yuv_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, YuvMatrix matrix, YuvRange range) noexcept {
    // Every step below is one double operation in ffmpeg's order; the build
    // keeps the compiler from fusing them, so the rounding is the same.
    Luma luma = luma_of(matrix);
    double cr = luma.r / 100000.0, cg = luma.g / 100000.0, cb = luma.b / 100000.0;
    double bscale = 0.5 / (cb - 1.0);
    double rscale = 0.5 / (cr - 1.0);
    const double m[3][3] = {
        {cr, cg, cb},
        {bscale * cr, bscale * cg, 0.5},
        {0.5, rscale * cg, rscale * cb},
    };
    double rgb[3] = {r / 255., g / 255., b / 255.};
    double yuv[3];
    for (int i = 0; i < 3; ++i) yuv[i] = rgb[0] * m[i][0] + rgb[1] * m[i][1] + rgb[2] * m[i][2];
    for (int i = 0; i < 3; ++i) {
        bool chroma = i > 0;
        if (range == YuvRange::limited) {
            yuv[i] *= (chroma ? 224. : 219.) / 255.;
            yuv[i] += (chroma ? 128. : 16.) / 255.;
        } else if (chroma) {
            yuv[i] += 0.5;
        }
    }
    auto byte = [](double v) { return static_cast<std::uint8_t>(static_cast<unsigned>(v * 255 + 0.5)); };
    return {byte(yuv[0]), byte(yuv[1]), byte(yuv[2])};
}

void paint_planes(const Frame& frame, std::uint32_t color, Paint (&paints)[3]) noexcept {
    std::uint8_t r = color >> 24, g = color >> 16, b = color >> 8;
    std::uint8_t opacity = 0xFF - (color & 0xFF);
    std::uint32_t alpha = coverage_alpha(opacity);
    auto packed = [&](std::uint8_t v0, std::uint8_t v1, std::uint8_t v2, std::uint8_t v3, int alpha_byte) {
        std::uint8_t touched = 0x0F;
        if (alpha_byte >= 0 && !frame.process_alpha) touched &= ~(1u << alpha_byte);
        if (alpha_byte < 0) touched = 0x07;
        paints[0] = Paint{alpha, {v0, v1, v2, v3}, touched};
    };
    switch (frame.format) {
    case PixelFormat::rgb24: packed(r, g, b, 0, -1); return;
    case PixelFormat::bgr24: packed(b, g, r, 0, -1); return;
    case PixelFormat::rgba: packed(r, g, b, opacity, 3); return;
    case PixelFormat::bgra: packed(b, g, r, opacity, 3); return;
    case PixelFormat::argb: packed(opacity, r, g, b, 0); return;
    case PixelFormat::abgr: packed(opacity, b, g, r, 0); return;
    case PixelFormat::yuv420p:
    case PixelFormat::yuvj420p:
    case PixelFormat::yuv444p:
    case PixelFormat::nv12: break;
    }
    Yuv yuv = yuv_of(r, g, b, frame.matrix, frame.range);
    paints[0] = Paint{alpha, {yuv.y, 0, 0, 0}, 0x01};
    if (frame.format == PixelFormat::nv12) {
        paints[1] = Paint{alpha, {yuv.u, yuv.v, 0, 0}, 0x03};
        return;
    }
    paints[1] = Paint{alpha, {yuv.u, 0, 0, 0}, 0x01};
    paints[2] = Paint{alpha, {yuv.v, 0, 0, 0}, 0x01};
}

}  // namespace quorvane::blend
