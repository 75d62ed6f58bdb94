// Checks of the compositing kernels without Python: every instruction set
// against the scalar kernels byte for byte, clipping against blending into a
// larger frame, the formats against each other, YUV colours against a
// floating-point reference, and overlay() against blend(); the same for
// blend_image()'s pictures.
//
//   blend_kernels_test CHECK [SEED]    (CHECK: one of the names in `checks` below)
//
// Planes and bitmaps are allocated to their exact size (the last row without
// its padding), so an overrun shows up under AddressSanitizer. Exits 1 and
// names the first mismatches when a check fails.

#include "blend/blend.hpp"
#include "blend/image.hpp"
#include "blend/kernels.hpp"
#include "blend/overlay_rows.hpp"
#include "blend/paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quorvane::blend;

int failures = 0;

// Reports a failed check; stops reporting after a few so the log stays short.
void fail(const char* format, ...) {
    if (++failures > 20) return;
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

const char* isa_name(Isa isa) {
    switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::avx2: return "avx2";
    }
    return "?";
}

using Rng = std::mt19937_64;

int uniform(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Coverage as libass makes it: mostly empty or full, with soft edges.
std::uint8_t coverage_byte(Rng& rng) {
    int kind = uniform(rng, 0, 9);
    if (kind < 3) return 0;
    if (kind < 6) return 255;
    return static_cast<std::uint8_t>(uniform(rng, 0, 255));
}

struct TestLayer {
    std::vector<std::uint8_t> bitmap;
    Layer layer{};
};

// A layer whose bitmap has exactly (height - 1) * stride + width bytes.
TestLayer make_layer(Rng& rng, int x, int y, int width, int height, std::uint32_t color) {
    TestLayer t;
    int stride = width + uniform(rng, 0, 3);
    if (width > 0 && height > 0) {
        t.bitmap.resize(std::size_t(height - 1) * stride + width);
        for (auto& b : t.bitmap) b = coverage_byte(rng);
    }
    t.layer = Layer{t.bitmap.empty() ? nullptr : t.bitmap.data(), width, height, stride, color, x, y};
    return t;
}

std::uint32_t random_color(Rng& rng) {
    std::uint32_t rgb = static_cast<std::uint32_t>(rng()) & 0xFFFFFF00u;
    int kind = uniform(rng, 0, 5);
    std::uint32_t transparency = kind == 0 ? 0 : kind == 1 ? 0xFF : kind == 2 ? 0xFE : uniform(rng, 0, 255);
    return rgb | transparency;
}

// Layers around a width x height frame: inside, across every edge, wholly
// outside, empty, with odd and even positions and sizes.
std::vector<TestLayer> random_layers(Rng& rng, int width, int height, int count) {
    std::vector<TestLayer> layers;
    for (int i = 0; i < count; ++i) {
        int w = uniform(rng, 0, 9) == 0 ? uniform(rng, -2, 0) : uniform(rng, 1, width + 6);
        int h = uniform(rng, 0, 9) == 0 ? uniform(rng, -2, 0) : uniform(rng, 1, height + 6);
        int x = uniform(rng, -std::max(w, 1) - 2, width + 2);
        int y = uniform(rng, -std::max(h, 1) - 2, height + 2);
        layers.push_back(make_layer(rng, x, y, w, h, random_color(rng)));
    }
    return layers;
}

std::vector<Layer> views(const std::vector<TestLayer>& layers) {
    std::vector<Layer> out;
    for (const TestLayer& t : layers) out.push_back(t.layer);
    return out;
}

struct TestFrame {
    PixelFormat format = format_named("rgb24");
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes[max_planes];
    std::ptrdiff_t stride[max_planes] = {};
    YuvMatrix matrix = YuvMatrix::bt601;
    YuvRange range = YuvRange::limited;
    bool process_alpha = false;

    Frame frame() {
        Frame f{format, width, height, {}, matrix, range, process_alpha};
        for (int p = 0; p < plane_count(format); ++p) f.planes[p] = Plane{bytes[p].data(), stride[p]};
        return f;
    }
    bool operator==(const TestFrame& other) const {
        for (int p = 0; p < max_planes; ++p)
            if (bytes[p] != other.bytes[p]) return false;
        return true;
    }
};

// A frame with random pixels and `padding` bytes after each row but the last.
// Samples of two bytes hold values of the format's depth.
TestFrame make_frame(Rng& rng, PixelFormat format, int width, int height, int padding) {
    const FormatRow& format_row = row_of(format);
    const unsigned top = (1u << (format_row.depth + format_row.bit_offset)) - 1;
    TestFrame t;
    t.format = format;
    t.width = width;
    t.height = height;
    t.range = default_range(format);
    for (int p = 0; p < plane_count(format); ++p) {
        std::int64_t row = plane_row_bytes(format, p, width), rows = plane_rows(format, p, height);
        t.stride[p] = row + padding;
        t.bytes[p].resize(std::size_t((rows - 1) * t.stride[p] + row));
        for (auto& b : t.bytes[p]) b = static_cast<std::uint8_t>(rng());
        if (format_row.planes[p].sample_bytes == 2)
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t i = 1; i < row; i += 2) t.bytes[p][r * t.stride[p] + i] &= top >> 8;
    }
    return t;
}

// Every format, in the order of the rows.
std::vector<PixelFormat> every_format() {
    std::vector<PixelFormat> all;
    for (int i = 0; i < format_count; ++i) all.push_back(format_at(i));
    return all;
}

PixelFormat any_format(int round) { return format_at(round % format_count); }

std::string describe(const TestFrame& f) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %dx%d stride %td%s%s", std::string(pixel_format_name(f.format)).c_str(),
                  f.width, f.height, f.stride[0], f.process_alpha ? " alpha" : "",
                  f.matrix == YuvMatrix::bt709 ? " bt709" : "");
    return text;
}

// The first differing byte of two frames of the same shape, as text.
std::string first_difference(const TestFrame& a, const TestFrame& b) {
    for (int p = 0; p < max_planes; ++p)
        for (std::size_t i = 0; i < a.bytes[p].size(); ++i)
            if (a.bytes[p][i] != b.bytes[p][i]) {
                char text[120];
                std::snprintf(text, sizeof text, "plane %d row %td byte %td: %d vs %d", p,
                              std::ptrdiff_t(i) / a.stride[p], std::ptrdiff_t(i) % a.stride[p], a.bytes[p][i],
                              b.bytes[p][i]);
                return text;
            }
    return "no difference";
}

void randomise_settings(Rng& rng, TestFrame& f) {
    f.process_alpha = uniform(rng, 0, 1);
    if (is_yuv(f.format)) {
        f.matrix = uniform(rng, 0, 1) ? YuvMatrix::bt709 : YuvMatrix::bt601;
        f.range = uniform(rng, 0, 1) ? YuvRange::full : YuvRange::limited;
    }
}

// Bits above a format's depth stay clear in a frame whose samples had them clear.
void check_depth(const TestFrame& f) {
    const FormatRow& row = row_of(f.format);
    if (row.depth % 8 == 0 || row.bit_offset) return;
    for (int p = 0; p < row.plane_count; ++p)
        for (std::int64_t r = 0; r < plane_rows(f.format, p, f.height); ++r)
            for (std::int64_t i = 1; i < plane_row_bytes(f.format, p, f.width); i += 2)
                if (f.bytes[p][r * f.stride[p] + i] >> (row.depth - 8)) {
                    fail("%s: plane %d row %td byte %td has bits above the depth", describe(f).c_str(), p,
                         std::ptrdiff_t(r), std::ptrdiff_t(i));
                    return;
                }
}

// The instruction sets besides the scalar one that this CPU runs; each one it
// lacks gets a note that its `what` went unchecked.
std::vector<Isa> vector_isas(const char* what) {
    std::vector<Isa> found;
    for (Isa isa : all_isas) {
        if (isa == Isa::scalar) continue;
        if (isa_supported(isa))
            found.push_back(isa);
        else
            std::printf("note: this CPU lacks %s; its %s were not checked\n", isa_name(isa), what);
    }
    return found;
}

// Every instruction set writes exactly what the scalar kernels write, over
// random frames and layers, and over every start and width of a single row
// so that each vector body and tail split is met.
void check_isas_agree(Rng& rng) {
    for (Isa isa : vector_isas("kernels")) {
        for (int round = 0; round < 3000; ++round) {
            PixelFormat format = any_format(round);
            int width = uniform(rng, 1, round % 5 == 0 ? 300 : 70), height = uniform(rng, 1, 24);
            TestFrame expected = make_frame(rng, format, width, height, uniform(rng, 0, 5));
            randomise_settings(rng, expected);
            auto layers = random_layers(rng, width, height, uniform(rng, 1, 6));
            auto view = views(layers);
            TestFrame actual = expected;
            blend_with(Isa::scalar, expected.frame(), view);
            blend_with(isa, actual.frame(), view);
            if (!(actual == expected))
                fail("%s differs from scalar on %s: %s", isa_name(isa), describe(expected).c_str(),
                     first_difference(actual, expected).c_str());
            check_depth(actual);
        }
        for (PixelFormat format : every_format()) {
            for (int x = 0; x < 4; ++x) {
                for (int width = 1; width <= 72; ++width) {
                    TestFrame expected = make_frame(rng, format, x + width + 3, 5, 1);
                    expected.process_alpha = width % 2;
                    auto layer = make_layer(rng, x, uniform(rng, 0, 1), width, uniform(rng, 1, 4), random_color(rng));
                    layer.layer.color &= 0xFFFFFF00u;
                    TestFrame actual = expected;
                    blend_with(Isa::scalar, expected.frame(), {&layer.layer, 1});
                    blend_with(isa, actual.frame(), {&layer.layer, 1});
                    if (!(actual == expected))
                        fail("%s differs from scalar on %s, layer at x %d width %d: %s", isa_name(isa),
                             describe(expected).c_str(), x, width, first_difference(actual, expected).c_str());
                }
            }
        }
    }
}

// `small` inside a frame `margin` pixels larger on every side, with random
// pixels around it and its colour settings. An even margin keeps both on the
// same chroma grid.
TestFrame embedded(Rng& rng, const TestFrame& small, int margin) {
    const PixelFormat format = small.format;
    TestFrame large = make_frame(rng, format, small.width + 2 * margin, small.height + 2 * margin, 0);
    large.matrix = small.matrix;
    large.range = small.range;
    large.process_alpha = small.process_alpha;
    for (int p = 0; p < plane_count(format); ++p) {
        const PlaneLayout& shape = plane_shape(format, p);
        std::int64_t row = plane_row_bytes(format, p, small.width);
        std::int64_t dx = (margin >> shape.x_shift) * shape.step, dy = margin >> shape.y_shift;
        for (std::int64_t r = 0; r < plane_rows(format, p, small.height); ++r)
            std::copy_n(small.bytes[p].begin() + r * small.stride[p], row,
                        large.bytes[p].begin() + (r + dy) * large.stride[p] + dx);
    }
    return large;
}

// Where plane `p` of `small` first differs from its window in `large` (as
// `embedded` placed it), or, in its row padding, from `original`; empty if nowhere.
std::string window_difference(const TestFrame& small, const TestFrame& original, const TestFrame& large, int margin,
                              int p) {
    const PlaneLayout& shape = plane_shape(small.format, p);
    const std::int64_t row = plane_row_bytes(small.format, p, small.width);
    const std::int64_t dx = (margin >> shape.x_shift) * shape.step, dy = margin >> shape.y_shift;
    const std::int64_t size = std::int64_t(small.bytes[p].size());
    for (std::int64_t r = 0; r < plane_rows(small.format, p, small.height); ++r) {
        for (std::int64_t c = 0; c < small.stride[p] && r * small.stride[p] + c < size; ++c) {
            std::uint8_t got = small.bytes[p][r * small.stride[p] + c];
            std::uint8_t want = c < row ? large.bytes[p][(r + dy) * large.stride[p] + dx + c]
                                        : original.bytes[p][r * small.stride[p] + c];
            if (got == want) continue;
            char text[120];
            std::snprintf(text, sizeof text, "plane %d row %td byte %td is %d, want %d%s", p, std::ptrdiff_t(r),
                          std::ptrdiff_t(c), got, want, c < row ? "" : " (padding)");
            return text;
        }
    }
    return {};
}

// The first difference of each plane, as window_difference finds them.
std::vector<std::string> window_differences(const TestFrame& small, const TestFrame& original,
                                            const TestFrame& large, int margin) {
    std::vector<std::string> differences;
    for (int p = 0; p < plane_count(small.format); ++p)
        if (std::string difference = window_difference(small, original, large, margin, p); !difference.empty())
            differences.push_back(std::move(difference));
    return differences;
}

// A layer clipped to a frame gives what it gives inside a larger frame, when
// its coverage outside the smaller frame is zero: the subsampled edges of a
// clipped layer count the coverage beyond the frame as zero. The larger frame
// holds the smaller one at an even offset, so both share their chroma grid.
// Row padding is never written.
void check_clipping(Rng& rng) {
    constexpr int margin = 8;
    for (Isa isa : all_isas) {
        if (!isa_supported(isa)) continue;
        for (int round = 0; round < 1500; ++round) {
            PixelFormat format = any_format(round);
            int width = uniform(rng, 1, 40), height = uniform(rng, 1, 20);
            TestFrame small = make_frame(rng, format, width, height, uniform(rng, 1, 4));
            randomise_settings(rng, small);
            TestFrame large = embedded(rng, small, margin);
            TestFrame original = small;

            auto layers = random_layers(rng, width, height, uniform(rng, 1, 5));
            auto shifted = layers;
            for (std::size_t i = 0; i < layers.size(); ++i) {
                TestLayer& t = shifted[i];
                Layer& l = t.layer;
                for (int r = 0; r < l.height; ++r)
                    for (int c = 0; c < l.width; ++c)
                        if (l.x + c < 0 || l.x + c >= width || l.y + r < 0 || l.y + r >= height)
                            t.bitmap[std::size_t(r) * l.stride + c] = 0;
                l.bitmap = t.bitmap.empty() ? nullptr : t.bitmap.data();
                l.x += margin;
                l.y += margin;
            }
            blend_with(isa, small.frame(), views(layers));
            blend_with(isa, large.frame(), views(shifted));

            for (const std::string& difference : window_differences(small, original, large, margin))
                fail("%s clipping on %s: %s", isa_name(isa), describe(small).c_str(), difference.c_str());
        }
    }
}

// Which byte of a packed pixel holds red, green, blue and alpha, and which
// byte is padding; written out here rather than read from the format rows,
// so that a wrong row shows.
struct Order {
    const char* name;
    int r, g, b, a, pad;
};

constexpr Order packed_orders[] = {
    {"bgr24", 2, 1, 0, -1, -1}, {"rgba", 0, 1, 2, 3, -1}, {"bgra", 2, 1, 0, 3, -1}, {"argb", 1, 2, 3, 0, -1},
    {"abgr", 3, 2, 1, 0, -1},   {"0rgb", 1, 2, 3, -1, 0}, {"rgb0", 0, 1, 2, -1, 3}, {"0bgr", 3, 2, 1, -1, 0},
    {"bgr0", 2, 1, 0, -1, 3},
};

// The formats agree with each other: every packed format gives the colour
// bytes rgb24 gives, its alpha byte is left alone or (when processed) moves
// towards the layer's opacity as a colour byte would; yuv444p's luma is
// yuv420p's and nv12's chroma is yuv420p's, interleaved.
void check_formats_agree(Rng& rng) {
    for (int round = 0; round < 400; ++round) {
        int width = uniform(rng, 1, 40), height = uniform(rng, 1, 16);
        auto layers = random_layers(rng, width, height, uniform(rng, 1, 5));
        auto view = views(layers);
        bool process_alpha = round % 2;

        TestFrame rgb = make_frame(rng, format_named("rgb24"), width, height, 0);
        TestFrame rgb_before = rgb;
        blend(rgb.frame(), view);
        // The alpha channel as a grey picture: blended like a colour byte
        // whose value is the layer's opacity.
        std::vector<std::uint8_t> alpha_in(std::size_t(width) * height), alpha_out;
        for (auto& b : alpha_in) b = static_cast<std::uint8_t>(rng());
        alpha_out = alpha_in;
        for (const Layer& l : view) {
            Layer grey = l;
            std::uint8_t opacity = 0xFF - (l.color & 0xFF);
            grey.color = std::uint32_t(opacity) << 24 | (l.color & 0xFF);
            std::vector<std::uint8_t> rgb_alpha(alpha_out.size() * 3);
            for (std::size_t i = 0; i < alpha_out.size(); ++i) rgb_alpha[3 * i] = alpha_out[i];
            Frame f{format_named("rgb24"), width, height, {{rgb_alpha.data(), width * 3}}};
            blend(f, {&grey, 1});
            for (std::size_t i = 0; i < alpha_out.size(); ++i) alpha_out[i] = rgb_alpha[3 * i];
        }
        for (const Order& o : packed_orders) {
            const PixelFormat format = *parse_pixel_format(o.name);
            TestFrame packed = make_frame(rng, format, width, height, 0);
            packed.process_alpha = process_alpha && has_alpha(format);
            int step = plane_shape(format, 0).step;
            for (int i = 0; i < width * height; ++i) {
                std::uint8_t* px = packed.bytes[0].data() + i * step;
                px[o.r] = rgb_before.bytes[0][3 * i];
                px[o.g] = rgb_before.bytes[0][3 * i + 1];
                px[o.b] = rgb_before.bytes[0][3 * i + 2];
                if (o.a >= 0) px[o.a] = alpha_in[i];
                if (o.pad >= 0) px[o.pad] = alpha_in[i];
            }
            blend(packed.frame(), view);
            for (int i = 0; i < width * height; ++i) {
                const std::uint8_t* px = packed.bytes[0].data() + i * step;
                std::uint8_t want_alpha = packed.process_alpha ? alpha_out[i] : alpha_in[i];
                if (px[o.r] != rgb.bytes[0][3 * i] || px[o.g] != rgb.bytes[0][3 * i + 1] ||
                    px[o.b] != rgb.bytes[0][3 * i + 2] || (o.a >= 0 && px[o.a] != want_alpha) ||
                    (o.pad >= 0 && px[o.pad] != alpha_in[i])) {
                    fail("%s%s pixel %d differs from rgb24", std::string(pixel_format_name(format)).c_str(),
                         process_alpha ? " alpha" : "", i);
                    break;
                }
            }
        }

        TestFrame yuv420 = make_frame(rng, format_named("yuv420p"), width, height, 0);
        yuv420.matrix = round % 3 ? YuvMatrix::bt601 : YuvMatrix::bt709;
        TestFrame yuv444 = make_frame(rng, format_named("yuv444p"), width, height, 0);
        TestFrame nv12 = make_frame(rng, format_named("nv12"), width, height, 0);
        yuv444.matrix = nv12.matrix = yuv420.matrix;
        yuv444.bytes[0] = nv12.bytes[0] = yuv420.bytes[0];
        for (std::size_t i = 0; i < yuv420.bytes[1].size(); ++i) {
            nv12.bytes[1][2 * i] = yuv420.bytes[1][i];
            nv12.bytes[1][2 * i + 1] = yuv420.bytes[2][i];
        }
        blend(yuv420.frame(), view);
        blend(yuv444.frame(), view);
        blend(nv12.frame(), view);
        if (yuv444.bytes[0] != yuv420.bytes[0]) fail("yuv444p luma differs from yuv420p's");
        if (nv12.bytes[0] != yuv420.bytes[0]) fail("nv12 luma differs from yuv420p's");
        for (std::size_t i = 0; i < yuv420.bytes[1].size(); ++i)
            if (nv12.bytes[1][2 * i] != yuv420.bytes[1][i] || nv12.bytes[1][2 * i + 1] != yuv420.bytes[2][i]) {
                fail("nv12 chroma pixel %zu differs from yuv420p's", i);
                break;
            }
    }
}

// Colours whose bytes ffmpeg's colour setup is known to give.
void check_known_colours() {
    struct Case {
        std::uint8_t r, g, b;
        YuvMatrix matrix;
        YuvRange range;
        Yuv want;
    };
    const Case cases[] = {
        {255, 255, 255, YuvMatrix::bt601, YuvRange::limited, {235, 128, 128}},
        {0, 0, 0, YuvMatrix::bt601, YuvRange::limited, {16, 128, 128}},
        {255, 0, 0, YuvMatrix::bt601, YuvRange::limited, {81, 90, 240}},
        {0, 0, 255, YuvMatrix::bt601, YuvRange::limited, {41, 240, 110}},
        {255, 255, 255, YuvMatrix::bt601, YuvRange::full, {255, 128, 128}},
        {0, 0, 255, YuvMatrix::bt601, YuvRange::full, {29, 255, 107}},
        {255, 0, 0, YuvMatrix::bt709, YuvRange::limited, {63, 102, 240}},
        {0, 255, 0, YuvMatrix::bt709, YuvRange::full, {182, 29, 12}},
    };
    for (const Case& c : cases) {
        Yuv got = yuv_of(c.r, c.g, c.b, c.matrix, c.range);
        if (got.y != c.want.y || got.u != c.want.u || got.v != c.want.v)
            fail("colour %d,%d,%d gives %d,%d,%d, want %d,%d,%d", c.r, c.g, c.b, got.y, got.u, got.v, c.want.y,
                 c.want.u, c.want.v);
    }
}

// Y, U, V of an RGB colour from the textbook definitions, unrounded.
void reference_yuv(double r, double g, double b, YuvMatrix matrix, YuvRange range, double out[3]) {
    double kr = matrix == YuvMatrix::bt709 ? 0.2126 : 0.299, kb = matrix == YuvMatrix::bt709 ? 0.0722 : 0.114;
    double y = kr * r + (1 - kr - kb) * g + kb * b;  // 0 .. 1
    double pb = (b - y) / (2 * (1 - kb)), pr = (r - y) / (2 * (1 - kr));  // -0.5 .. 0.5
    if (range == YuvRange::limited) {
        out[0] = 16 + 219 * y;
        out[1] = 128 + 224 * pb;
        out[2] = 128 + 224 * pr;
    } else {
        out[0] = 255 * y;
        out[1] = 128 + 255 * pb;
        out[2] = 128 + 255 * pr;
    }
}

// Every YUV setting, the ones ffmpeg's filter lacks included, against the
// textbook definitions in floating point. The colour bytes are within one
// of them (full-range chroma is offset by half a unit in ffmpeg's setup), so a
// fully covering opaque layer lands within one. Partly covered pixels are
// within two of the exact blend: ffmpeg's arithmetic itself rounds down by up
// to one below mid-scale and up by up to one above it (it scales by unity /
// 2^24 before rounding down), on top of the colour's rounding.
void check_float_reference(Rng& rng) {
    for (YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
        for (YuvRange range : {YuvRange::limited, YuvRange::full}) {
            for (int round = 0; round < 20000; ++round) {
                std::uint8_t r = rng(), g = rng(), b = rng();
                Yuv got = yuv_of(r, g, b, matrix, range);
                double want[3];
                reference_yuv(r / 255.0, g / 255.0, b / 255.0, matrix, range, want);
                const std::uint8_t bytes[3] = {got.y, got.u, got.v};
                for (int i = 0; i < 3; ++i)
                    if (std::abs(bytes[i] - want[i]) > 1.0 + 1e-9)
                        fail("%s %s colour %d,%d,%d component %d is %d, textbook %g",
                             matrix == YuvMatrix::bt709 ? "bt709" : "bt601",
                             range == YuvRange::full ? "full" : "limited", r, g, b, i, bytes[i], want[i]);
            }
        }
    }
    double worst_full = 0, worst_partial = 0;
    for (PixelFormat format : {format_named("yuv444p"), format_named("yuv420p")}) {
        for (YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
            for (YuvRange range : {YuvRange::limited, YuvRange::full}) {
                for (int round = 0; round < 200; ++round) {
                    int width = uniform(rng, 2, 24), height = uniform(rng, 2, 12);
                    TestFrame f = make_frame(rng, format, width, height, 0);
                    f.matrix = matrix;
                    f.range = range;
                    TestFrame before = f;
                    auto layer = make_layer(rng, 0, 0, width, height, random_color(rng));
                    blend(f.frame(), {&layer.layer, 1});
                    std::uint32_t c = layer.layer.color;
                    double want[3];
                    reference_yuv((c >> 24) / 255.0, (c >> 16 & 0xFF) / 255.0, (c >> 8 & 0xFF) / 255.0, matrix, range,
                                  want);
                    double opacity = (0xFF - (c & 0xFF)) / 255.0;
                    for (int p = 0; p < 3; ++p) {
                        const PlaneLayout& s = plane_shape(format, p);
                        for (std::int64_t y = 0; y < plane_rows(format, p, height); ++y) {
                            for (std::int64_t x = 0; x < plane_row_bytes(format, p, width); ++x) {
                                // The coverage of a subsampled pixel is that of its 2x2 block, as
                                // the kernels take it: the sum over four, rounded down.
                                unsigned sum = 0;
                                for (int dy = 0; dy < (1 << s.y_shift); ++dy)
                                    for (int dx = 0; dx < (1 << s.x_shift); ++dx) {
                                        std::int64_t my = (y << s.y_shift) + dy, mx = (x << s.x_shift) + dx;
                                        if (my < height && mx < width)
                                            sum += layer.bitmap[std::size_t(my * layer.layer.stride + mx)];
                                    }
                                unsigned coverage = sum >> (s.x_shift + s.y_shift);
                                double weight = coverage / 255.0 * opacity;
                                double d = before.bytes[p][std::size_t(y * f.stride[p] + x)];
                                double expect = d + (want[p] - d) * weight;
                                double got = f.bytes[p][std::size_t(y * f.stride[p] + x)];
                                double off = std::abs(got - expect);
                                bool full = coverage == 255 && opacity == 1.0;
                                (full ? worst_full : worst_partial) = std::max(full ? worst_full : worst_partial, off);
                                if (full ? off > 1.0 + 1e-9 : off >= 2.0)
                                    fail("%s %s %s plane %d: %g, float reference %g (coverage %u)",
                                         std::string(pixel_format_name(format)).c_str(),
                                         matrix == YuvMatrix::bt709 ? "bt709" : "bt601",
                                         range == YuvRange::full ? "full" : "limited", p, got, expect, coverage);
                            }
                        }
                    }
                }
            }
        }
    }
    std::printf("float reference: largest difference %.3f where fully covered, %.3f elsewhere\n", worst_full,
                worst_partial);
}

// Draws an overlay pixel with "over" onto an opaque value d: the colour
// weighted by its opacity plus d weighted by the rest, rounded to nearest.
int over(int colour, int opacity, int d) { return (colour * opacity + d * (255 - opacity) + 127) / 255; }

// An overlay drawn with "over" onto any opaque picture is within one of
// blend() into rgb24 for a single layer: every coverage, every picture value,
// a sweep of opacities and colours.
void check_overlay_single_layer() {
    constexpr int width = 256;
    std::vector<std::uint8_t> ramp(width);
    for (int i = 0; i < width; ++i) ramp[i] = static_cast<std::uint8_t>(i);
    const std::uint32_t colours[] = {0x00000000u, 0xFFFFFF00u, 0x80808000u, 0xFF000000u, 0x10E07000u, 0x3CA0FF00u};
    std::vector<std::uint8_t> rgba(width * 4), rgb(width * 3);
    for (std::uint32_t rgb_colour : colours) {
        for (int transparency = 0; transparency < 255; transparency += 3) {
            Layer layer{ramp.data(), width, 1, width, rgb_colour | std::uint32_t(transparency), 0, 0};
            overlay({&layer, 1}, Rect{0, 0, width, 1}, rgba.data(), width * 4);
            for (int d = 0; d < 256; ++d) {
                std::fill(rgb.begin(), rgb.end(), static_cast<std::uint8_t>(d));
                blend(Frame{format_named("rgb24"), width, 1, {{rgb.data(), width * 3}}}, {&layer, 1});
                for (int i = 0; i < width * 3; ++i) {
                    const std::uint8_t* o = rgba.data() + i / 3 * 4;
                    if (std::abs(over(o[i % 3], o[3], d) - rgb[i]) > 1) {
                        fail("overlay of colour %08x at coverage %d over %d: %d, blend %d", layer.color, i / 3, d,
                             over(o[i % 3], o[3], d), rgb[i]);
                        return;
                    }
                }
            }
        }
    }
}

// How many layers blend() sees at a pixel: a weight (coverage times alpha)
// above 65793 / 2^24; below it blend() leaves every value as it is.
int depth_at(const std::vector<Layer>& layers, int x, int y) {
    int depth = 0;
    for (const Layer& l : layers) {
        if ((l.color & 0xFF) == 0xFF || x < l.x || y < l.y || x - l.x >= l.width || y - l.y >= l.height) continue;
        std::uint32_t weight =
            l.bitmap[std::ptrdiff_t(y - l.y) * l.stride + (x - l.x)] * coverage_alpha(0xFF - (l.color & 0xFF));
        depth += weight > 65793;
    }
    return depth;
}

// Stacks of layers: blend() rounds every layer down, and no colour and
// opacity follow every stack of its roundings; each layer may add up to about
// half a unit either way. Drawn "over", a pixel under k layers stays within
// max(1, k) of blend(). Every instruction set gives the same bytes, nothing
// outside covered_area() shows, and a crop of the frame is that part of the
// whole.
void check_overlay_stacks(Rng& rng) {
    long values = 0, beyond_one = 0;
    int worst = 0, worst_over_depth = -9;
    for (int round = 0; round < 600; ++round) {
        int width = uniform(rng, 1, 48), height = uniform(rng, 1, 24);
        auto layers = random_layers(rng, width, height, uniform(rng, 1, 8));
        auto view = views(layers);
        TestFrame blended = make_frame(rng, format_named("rgb24"), width, height, 0);
        TestFrame picture = blended;
        blend(blended.frame(), view);

        Rect area = covered_area(view, width, height);
        std::int32_t x0 = width, y0 = height, x1 = 0, y1 = 0;
        for (const Layer& l : view) {
            if ((l.color & 0xFF) == 0xFF || l.width <= 0 || l.height <= 0) continue;
            std::int32_t lx0 = std::max(l.x, 0), ly0 = std::max(l.y, 0);
            std::int32_t lx1 = std::min(l.x + l.width, width), ly1 = std::min(l.y + l.height, height);
            if (lx0 >= lx1 || ly0 >= ly1) continue;
            x0 = std::min(x0, lx0), y0 = std::min(y0, ly0), x1 = std::max(x1, lx1), y1 = std::max(y1, ly1);
        }
        Rect want = x0 < x1 ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{0, 0, 0, 0};
        if (area.x != want.x || area.y != want.y || area.width != want.width || area.height != want.height) {
            fail("covered_area %d,%d %dx%d, want %d,%d %dx%d", area.x, area.y, area.width, area.height, want.x, want.y,
                 want.width, want.height);
            continue;
        }

        // The whole frame, so that pixels outside the covered area are checked too.
        std::ptrdiff_t stride = std::ptrdiff_t(width) * 4 + 4;
        std::vector<std::uint8_t> rgba(std::size_t(height - 1) * stride + std::size_t(width) * 4, 0xA5);
        std::vector<std::uint8_t> scalar = rgba;
        overlay_with(Isa::scalar, view, Rect{0, 0, width, height}, scalar.data(), stride);
        for (Isa isa : all_isas) {
            if (!isa_supported(isa)) continue;
            std::vector<std::uint8_t> mine(rgba.size(), 0x5A);
            overlay_with(isa, view, Rect{0, 0, width, height}, mine.data(), stride);
            for (int y = 0; y < height; ++y)
                if (!std::equal(mine.begin() + y * stride, mine.begin() + y * stride + width * 4,
                                scalar.begin() + y * stride))
                    fail("overlay with %s differs from scalar in row %d of %dx%d", isa_name(isa), y, width, height);
        }
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* o = scalar.data() + y * stride + x * 4;
                bool inside = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
                if (!inside && (o[0] | o[1] | o[2] | o[3]))
                    fail("overlay shows pixel %d,%d outside the covered area", x, y);
                const int depth = depth_at(view, x, y);
                for (int c = 0; c < 3; ++c) {
                    std::size_t i = std::size_t(y * width + x) * 3 + c;
                    int off = std::abs(over(o[c], o[3], picture.bytes[0][i]) - blended.bytes[0][i]);
                    worst = std::max(worst, off);
                    worst_over_depth = std::max(worst_over_depth, off - std::max(depth, 1));
                    values += 1;
                    beyond_one += off > 1;
                    if (off > std::max(depth, 1))
                        fail("overlay at %d,%d under %d layers: %d from blend", x, y, depth, off);
                }
            }
        }
    }
    std::printf("overlay stacks: %ld of %ld values beyond one of blend, largest difference %d, "
                "largest beyond the depth %d\n",
                beyond_one, values, worst, worst_over_depth);

    for (int round = 0; round < 100; ++round) {
        // Wide and tall enough to cross the tiles the overlay works in.
        int width = uniform(rng, 1, round % 4 ? 300 : 2200), height = uniform(rng, 1, round % 4 ? 6 : 40);
        auto layers = random_layers(rng, width, height, uniform(rng, 1, 6));
        auto view = views(layers);
        std::vector<std::uint8_t> whole(std::size_t(width) * height * 4);
        overlay(view, Rect{0, 0, width, height}, whole.data(), width * 4);
        Rect crop{uniform(rng, 0, width - 1), uniform(rng, 0, height - 1), 0, 0};
        crop.width = uniform(rng, 1, width - crop.x);
        crop.height = uniform(rng, 1, height - crop.y);
        std::vector<std::uint8_t> part(std::size_t(crop.width) * crop.height * 4);
        overlay(view, crop, part.data(), crop.width * 4);
        for (int y = 0; y < crop.height; ++y)
            if (!std::equal(part.begin() + std::ptrdiff_t(y) * crop.width * 4,
                            part.begin() + std::ptrdiff_t(y + 1) * crop.width * 4,
                            whole.begin() + (std::ptrdiff_t(crop.y + y) * width + crop.x) * 4))
                fail("overlay of area %d,%d %dx%d differs from the whole frame's row %d", crop.x, crop.y, crop.width,
                     crop.height, crop.y + y);
    }
}

// Layers that draw nothing are not read: an empty size or a fully
// transparent colour with no bitmap behind it, and layers far outside.
void check_nothing_drawn(Rng& rng) {
    for (PixelFormat format : every_format()) {
        TestFrame f = make_frame(rng, format, 9, 7, 2);
        TestFrame before = f;
        const Layer layers[] = {
            {nullptr, 0, 5, 5, 0xFFFFFF00u, 1, 1},
            {nullptr, 5, -1, 5, 0xFFFFFF00u, 1, 1},
            {nullptr, 4, 4, 4, 0xFFFFFFFFu, 1, 1},
            {nullptr, 4, 4, 4, 0x000000FFu, 1, 1},
            {nullptr, 4, 4, 4, 0xFFFFFF00u, 9, 0},
            {nullptr, 4, 4, 4, 0xFFFFFF00u, 0, 7},
            {nullptr, 4, 4, 4, 0xFFFFFF00u, -4, 0},
            {nullptr, 4, 4, 4, 0xFFFFFF00u, 0, -4},
            {nullptr, 4, 4, 4, 0xFFFFFF00u, INT32_MAX, INT32_MAX},
            {nullptr, INT32_MAX, INT32_MAX, 4, 0xFFFFFF00u, INT32_MIN, INT32_MIN},
        };
        for (Isa isa : all_isas)
            if (isa_supported(isa)) blend_with(isa, f.frame(), layers);
        if (!(f == before)) fail("%s: a layer that draws nothing changed the frame", describe(f).c_str());
        if (Rect r = covered_area(layers, 9, 7); r.width || r.height)
            fail("%s: layers that draw nothing cover %dx%d", describe(f).c_str(), r.width, r.height);
    }
}

// A straight-alpha picture as subtitles have them: mostly clear or opaque,
// with soft edges, of few colours; exactly (height - 1) * stride + width * 4
// bytes.
struct TestImage {
    std::vector<std::uint8_t> rgba;
    Image image{};
};

TestImage make_image(Rng& rng, int x, int y, int width, int height) {
    TestImage t;
    const std::ptrdiff_t stride = std::ptrdiff_t{width} * 4 + uniform(rng, 0, 2) * 4;
    std::uint32_t colours[4];
    for (auto& c : colours) c = static_cast<std::uint32_t>(rng());
    if (width > 0 && height > 0) {
        t.rgba.resize(std::size_t((height - 1) * stride + std::ptrdiff_t{width} * 4));
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                std::uint8_t* p = t.rgba.data() + r * stride + c * 4;
                const std::uint32_t colour = colours[uniform(rng, 0, 3)];
                for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(colour >> (8 * i));
                p[3] = coverage_byte(rng);
            }
    }
    t.image = Image{t.rgba.empty() ? nullptr : t.rgba.data(), width, height, stride, x, y};
    return t;
}

// Pictures around a width x height frame: inside, across every edge, wholly
// outside, empty, at odd and even places and of odd and even sizes.
TestImage random_image(Rng& rng, int width, int height) {
    int w = uniform(rng, 0, 9) == 0 ? uniform(rng, -2, 0) : uniform(rng, 1, width + 6);
    int h = uniform(rng, 0, 9) == 0 ? uniform(rng, -2, 0) : uniform(rng, 1, height + 6);
    int x = uniform(rng, -std::max(w, 1) - 2, width + 2);
    int y = uniform(rng, -std::max(h, 1) - 2, height + 2);
    return make_image(rng, x, y, w, h);
}

void randomise_colours(Rng& rng, TestFrame& f) {
    if (!is_yuv(f.format)) return;
    f.matrix = uniform(rng, 0, 1) ? YuvMatrix::bt709 : YuvMatrix::bt601;
    f.range = uniform(rng, 0, 1) ? YuvRange::full : YuvRange::limited;
}

// The vector rows write what the scalar rows write, over random frames and
// pictures and over every start and width of a row up to past two vectors.
void check_image_isas_agree(Rng& rng) {
    for (Isa isa : vector_isas("rows")) {
        for (int round = 0; round < 2000; ++round) {
            PixelFormat format = any_format(round);
            int width = uniform(rng, 1, round % 5 == 0 ? 300 : 70), height = uniform(rng, 1, 24);
            TestFrame expected = make_frame(rng, format, width, height, uniform(rng, 0, 5));
            randomise_colours(rng, expected);
            TestImage picture = random_image(rng, width, height);
            TestFrame actual = expected;
            blend_image_with(Isa::scalar, expected.frame(), picture.image);
            blend_image_with(isa, actual.frame(), picture.image);
            if (!(actual == expected))
                fail("%s picture differs from scalar on %s: %s", isa_name(isa), describe(expected).c_str(),
                     first_difference(actual, expected).c_str());
            check_depth(actual);
        }
        for (PixelFormat format : {format_named("gray"), format_named("yuv420p"), format_named("gbrp")}) {
            for (int x = 0; x < 4; ++x) {
                for (int width = 1; width <= 72; ++width) {
                    TestFrame expected = make_frame(rng, format, x + width + 3, 3, 1);
                    TestImage picture = make_image(rng, x, uniform(rng, 0, 1), width, 2);
                    TestFrame actual = expected;
                    blend_image_with(Isa::scalar, expected.frame(), picture.image);
                    blend_image_with(isa, actual.frame(), picture.image);
                    if (!(actual == expected))
                        fail("%s picture differs from scalar on %s at x %d width %d: %s", isa_name(isa),
                             describe(expected).c_str(), x, width, first_difference(actual, expected).c_str());
                }
            }
        }
    }
}

// A picture clipped to a frame gives what it gives inside a larger frame
// (at an even offset, so both share their chroma grid) when it is clear
// black beyond the smaller frame; row padding is never written, and a
// picture wholly outside writes nothing.
void check_image_clipping(Rng& rng) {
    constexpr int margin = 8;
    for (Isa isa : all_isas) {
        if (!isa_supported(isa)) continue;
        for (int round = 0; round < 1500; ++round) {
            PixelFormat format = any_format(round);
            int width = uniform(rng, 1, 40), height = uniform(rng, 1, 20);
            TestFrame small = make_frame(rng, format, width, height, uniform(rng, 1, 4));
            randomise_colours(rng, small);
            TestFrame large = embedded(rng, small, margin);
            const TestFrame original = small;
            TestImage picture = random_image(rng, width, height);
            TestImage shifted = picture;
            Image& s = shifted.image;
            for (int r = 0; r < s.height; ++r)
                for (int c = 0; c < s.width; ++c)
                    if (s.x + c < 0 || s.x + c >= width || s.y + r < 0 || s.y + r >= height)
                        std::fill_n(shifted.rgba.begin() + r * s.stride + c * 4, 4, 0);
            s.rgba = shifted.rgba.empty() ? nullptr : shifted.rgba.data();
            s.x += margin;
            s.y += margin;
            blend_image_with(isa, small.frame(), picture.image);
            blend_image_with(isa, large.frame(), s);

            for (const std::string& difference : window_differences(small, original, large, margin))
                fail("%s picture clipping on %s, picture %dx%d at %d,%d: %s", isa_name(isa), describe(small).c_str(),
                     picture.image.width, picture.image.height, picture.image.x, picture.image.y,
                     difference.c_str());
        }
    }
}

struct Check {
    const char* name;
    void (*run)(Rng&);
};

// Each family on its own, so that a failure names its check.
const Check checks[] = {
    {"known_colours", [](Rng&) { check_known_colours(); }},
    {"nothing_drawn", check_nothing_drawn},
    {"isas_agree", check_isas_agree},
    {"clipping", check_clipping},
    {"formats_agree", check_formats_agree},
    {"float_reference", check_float_reference},
    {"overlay_single_layer", [](Rng&) { check_overlay_single_layer(); }},
    {"overlay_stacks", check_overlay_stacks},
    {"image_isas_agree", check_image_isas_agree},
    {"image_clipping", check_image_clipping},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::printf("usage: blend_kernels_test CHECK [SEED]; checks:");
        for (const Check& c : checks) std::printf(" %s", c.name);
        std::printf("\n");
        return 2;
    }
    const std::string name = argv[1];
    std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12;
    std::printf("seed %llu; fastest kernels here: %s\n", static_cast<unsigned long long>(seed), isa_name(best_isa()));
    Rng rng(seed);
    const Check* check = nullptr;
    for (const Check& c : checks)
        if (c.name == name) check = &c;
    if (!check) {
        std::printf("no check named %s\n", name.c_str());
        return 2;
    }
    check->run(rng);
    if (failures) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
