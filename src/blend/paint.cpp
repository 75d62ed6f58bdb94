// Colour setup, as ffmpeg's drawing utilities do it.
#include "blend/paint.hpp"

namespace quorvane::blend {
namespace {

// Luma coefficients as ffmpeg stores them: rationals over 100000.
struct Luma {
    int r, g, b;
};

// bt709 gets its own coefficients; every other matrix gets the second set. Each set sums to
// 100000.
Luma luma_of(YuvMatrix matrix) {
    return matrix == YuvMatrix::bt709 ? Luma{21260, 71520, 7220} : Luma{29900, 58700, 11400};
}

}  // namespace

Levels levels_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t opacity, ColorModel model,
                 YuvMatrix matrix, YuvRange range) noexcept {
    // Every step below is one double operation in ffmpeg's order; the build
    // keeps the compiler from fusing them, so the rounding is the same.
    double rgb[3] = {r / 255., g / 255., b / 255.};
    Levels out{{rgb[0], rgb[1], rgb[2], opacity / 255.}};
    // RGB formats are always full range to the filter.
    if (model == ColorModel::rgb) return out;
    Luma luma = luma_of(matrix);
    double cr = luma.r / 100000.0, cg = luma.g / 100000.0, cb = luma.b / 100000.0;
    // Both scales are negative, so the U and V rows sum to zero for any grey. For white with
    // bt709, U = bscale * (cr + cg) + 0.5 = 0.5 * (1 - cb) / (cb - 1) + 0.5 = 0.
    double bscale = 0.5 / (cb - 1.0);
    double rscale = 0.5 / (cr - 1.0);
    const double m[3][3] = {
        {cr, cg, cb},
        {bscale * cr, bscale * cg, 0.5},
        {0.5, rscale * cg, rscale * cb},
    };
    double* yuv = out.component;
    for (int i = 0; i < 3; ++i) yuv[i] = rgb[0] * m[i][0] + rgb[1] * m[i][1] + rgb[2] * m[i][2];
    for (int i = 0; i < 3; ++i) {
        bool chroma = i > 0;
        // Limited range squeezes Y into 16/255 .. 235/255 and U, V around 128/255. White's Y of 1
        // becomes 235/255, which sample_of turns into byte 235. Full range only moves U and V from
        // around 0 to around 0.5.
        if (range == YuvRange::limited) {
            yuv[i] *= (chroma ? 224. : 219.) / 255.;
            yuv[i] += (chroma ? 128. : 16.) / 255.;
        } else if (chroma) {
            yuv[i] += 0.5;
        }
    }
    return out;
}

Yuv yuv_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, YuvMatrix matrix, YuvRange range) noexcept {
    // Only the three colour components are read, so the opacity passed does not matter.
    Levels l = levels_of(r, g, b, 0, ColorModel::yuv, matrix, range);
    auto byte = [](double v) { return static_cast<std::uint8_t>(sample_of(v, 8)); };
    return {byte(l.component[0]), byte(l.component[1]), byte(l.component[2])};
}

void paint_planes(const Frame& frame, std::uint32_t color, Paint (&paints)[max_planes]) noexcept {
    const FormatRow& row = row_of(frame.format);
    std::uint8_t r = color >> 24, g = color >> 16, b = color >> 8;
    // AA is transparency: AA 0x00 gives opacity 255, and AA 0xFF gives 0.
    std::uint8_t opacity = 0xFF - (color & 0xFF);
    const Levels levels = levels_of(r, g, b, opacity, row.model, frame.matrix, frame.range);
    const std::uint32_t alpha = row.depth > 8 ? coverage_alpha16(opacity) : coverage_alpha(opacity);
    // Every plane starts untouched with the layer's alpha, so a plane no component lands in is
    // skipped by the kernels.
    for (Paint& paint : paints) paint = Paint{alpha, {}, 0};
    for (int c = 0; c < 4; ++c) {
        const Place place = row.components[c];
        if (place.plane < 0 || (c == alpha_component && !frame.process_alpha)) continue;
        Paint& paint = paints[place.plane];
        // A byte offset becomes a sample index. In nv21, V at byte 0 and U at byte 1 are samples 0
        // and 1; in p016le, V at byte 2 is sample 1.
        const int sample = place.offset / row.planes[place.plane].sample_bytes;
        // Scaling to depth + bit_offset bits puts p010le's ten bits at the top of its 16-bit
        // samples.
        paint.value[sample] = static_cast<std::uint16_t>(sample_of(levels.component[c], row.depth + row.bit_offset));
        paint.touched |= static_cast<std::uint8_t>(1u << sample);
    }
}

}  // namespace quorvane::blend
