// Coverage-guided fuzzing of the compositing kernels: the input is decoded
// into a frame (any format, 1- and 2-byte samples alike; size, row padding,
// settings, pixels) and a list of layers (anywhere, of any size, with any
// colour), blended by every instruction set this CPU runs. The vector kernels
// must write exactly the scalar kernels' bytes, nothing may be written
// outside the frame's rows, no 2-byte sample may gain bits above its depth,
// and overlay() of the covered area must stay inside its buffer and be the
// same with every instruction set. Planes and
// bitmaps are allocated to their exact size (the last row without its
// padding), so an overrun shows up under AddressSanitizer.

#include "blend/blend.hpp"
#include "blend/kernels.hpp"
#include "blend/overlay_rows.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace quorvane::blend;

// Caps how many layers one input can decode into, which keeps each run short.
constexpr std::size_t max_layers = 12;

// Aborting makes libFuzzer record the current input as a crash, and the message names which
// property failed.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "blend kernels: %s\n", what);
    std::abort();
}

// One exact-size byte vector and stride per plane. Being copyable lets each instruction set start
// from a fresh copy of the original and lets the scalar result be kept as the reference.
struct Planes {
    std::vector<std::uint8_t> bytes[max_planes];
    std::ptrdiff_t stride[max_planes] = {};
};

// Places a layer edge near the frame (within 8 or 80 pixels), near the int32 limits so that sums
// like x + width could overflow in clipping, or anywhere at all. For example, with extent 80, case
// 0 gives -8 to 88.
std::int32_t position(FuzzedDataProvider& in, std::int32_t extent) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange(-8, extent + 8);
    case 1: return in.ConsumeIntegralInRange(-80, extent + 80);
    case 2: return in.ConsumeBool() ? INT32_MAX - in.ConsumeIntegralInRange(0, 80) : INT32_MIN + in.ConsumeIntegralInRange(0, 80);
    default: return in.ConsumeIntegral<std::int32_t>();
    }
}

// One choice in five gives a zero or negative size, which the kernels must skip. Sizes up to 90
// can exceed the frame's 80 columns or 40 rows.
std::int32_t size(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return in.ConsumeIntegralInRange(-3, 0);
    case 1: return in.ConsumeIntegralInRange(1, 20);
    default: return in.ConsumeIntegralInRange(1, 90);
    }
}

// The bitmap vectors own the coverage that each Layer's bitmap points into. They are sized once,
// before any pointer is taken, so the outer vector never reallocates under those pointers.
struct Layers {
    std::vector<std::vector<std::uint8_t>> bitmaps;
    std::vector<Layer> layers;
};

Layers decode_layers(FuzzedDataProvider& in, std::int32_t width, std::int32_t height) {
    Layers out;
    std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, max_layers);
    out.bitmaps.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        Layer l{};
        l.width = size(in);
        l.height = size(in);
        // The coverage stride is the width plus 0 to 5 bytes of row padding.
        l.stride = l.width + in.ConsumeIntegralInRange(0, 5);
        l.x = position(in, width);
        l.y = position(in, height);
        l.color = in.ConsumeIntegral<std::uint32_t>();
        if (in.ConsumeBool()) l.color |= 0xFF;  // fully transparent
        else if (in.ConsumeBool()) l.color &= ~0xFFu;  // opaque
        if (l.width > 0 && l.height > 0) {
            std::vector<std::uint8_t>& b = out.bitmaps[i];
            // Exact size with no padding after the last row. For example, width 10, height 3 and
            // stride 12 give 2 * 12 + 10 = 34 bytes, so a read past them trips AddressSanitizer.
            b.resize(std::size_t(l.height - 1) * std::size_t(l.stride) + std::size_t(l.width));
            // 0 is empty, 1 is full, 2 is a fixed pattern, and 3 takes bytes from the input. The
            // input may run out and return fewer bytes, in which case the rest keep the zeros the
            // loop wrote.
            int fill = in.ConsumeIntegralInRange(0, 3);
            for (std::size_t j = 0; j < b.size(); ++j)
                b[j] = fill == 0 ? 0 : fill == 1 ? 255 : fill == 2 ? std::uint8_t(j * 37 + i) : 0;
            if (fill == 3) {
                std::vector<std::uint8_t> given = in.ConsumeBytes<std::uint8_t>(b.size());
                std::copy(given.begin(), given.end(), b.begin());
            }
            // A layer with a non-positive size keeps the null bitmap from Layer{}.
            l.bitmap = b.data();
        }
        out.layers.push_back(l);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    FuzzedDataProvider in(data, length);
    Frame frame{};
    frame.format = format_at(in.ConsumeIntegralInRange(0, format_count - 1));
    const FormatRow& row_format = row_of(frame.format);
    // The high byte of a sample of less than 16 bits keeps only the bits in use.
    const unsigned high_bits = ((1u << (row_format.depth + row_format.bit_offset)) - 1) >> 8;
    // Only samples whose top bits are unused (more than 8 and fewer than 16 bits, not shifted up)
    // get the check for bits above their depth.
    const bool narrow = row_format.depth > 8 && row_format.depth < 16 && !row_format.bit_offset;
    frame.width = in.ConsumeIntegralInRange(1, 80);
    frame.height = in.ConsumeIntegralInRange(1, 40);
    frame.matrix = in.ConsumeBool() ? YuvMatrix::bt709 : YuvMatrix::bt601;
    frame.range = in.ConsumeBool() ? YuvRange::full : YuvRange::limited;
    frame.process_alpha = in.ConsumeBool();
    const std::uint8_t seed = in.ConsumeIntegral<std::uint8_t>();

    Planes original;
    const int planes = plane_count(frame.format);
    for (int p = 0; p < planes; ++p) {
        std::int64_t row = plane_row_bytes(frame.format, p, frame.width);
        std::int64_t rows = plane_rows(frame.format, p, frame.height);
        original.stride[p] = row + in.ConsumeIntegralInRange(0, 9);
        // Exact size: the last row has no padding, so a write past the frame's bytes reaches
        // memory that AddressSanitizer guards.
        original.bytes[p].resize(std::size_t((rows - 1) * original.stride[p] + row));
        for (std::size_t i = 0; i < original.bytes[p].size(); ++i)
            original.bytes[p][i] = static_cast<std::uint8_t>(i * 131 + seed);
        // The odd byte of each 2-byte sample is masked so that the starting samples lie within the
        // format's depth.
        if (row_format.depth > 8)
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t i = 1; i < row; i += 2) original.bytes[p][r * original.stride[p] + i] &= high_bits;
    }
    Layers layers = decode_layers(in, frame.width, frame.height);

    Planes reference;
    // A vector pass is compared against reference, so the scalar pass must have filled it first.
    for (Isa isa : all_isas) {
        if (!isa_supported(isa)) continue;
        Planes planes_of_isa = original;
        Frame f = frame;
        for (int p = 0; p < planes; ++p) f.planes[p] = Plane{planes_of_isa.bytes[p].data(), planes_of_isa.stride[p]};
        blend_with(isa, f, layers.layers);
        for (int p = 0; p < planes; ++p) {
            std::int64_t row = plane_row_bytes(frame.format, p, frame.width);
            // Any byte whose offset within its row is at or past the row's bytes is padding, and
            // it must come out as it went in.
            for (std::size_t i = 0; i < original.bytes[p].size(); ++i)
                if (std::int64_t(i % std::size_t(original.stride[p])) >= row &&
                    planes_of_isa.bytes[p][i] != original.bytes[p][i])
                    broken("a byte of row padding was written");
            if (narrow)
                for (std::int64_t r = 0; r < plane_rows(frame.format, p, frame.height); ++r)
                    for (std::int64_t i = 1; i < row; i += 2)
                        if (planes_of_isa.bytes[p][r * original.stride[p] + i] & ~high_bits)
                            broken("a sample gained bits above its depth");
        }
        // The scalar kernels' output is the reference that every other instruction set must match
        // byte for byte.
        if (isa == Isa::scalar) {
            reference = planes_of_isa;
            continue;
        }
        for (int p = 0; p < planes; ++p)
            if (planes_of_isa.bytes[p] != reference.bytes[p]) broken("vector kernels differ from the scalar kernels");
    }

    // However far off the frame the layers reach, the covered area must be clipped to it.
    Rect area = covered_area(layers.layers, frame.width, frame.height);
    if (area.width < 0 || area.height < 0 || area.x < 0 || area.y < 0 || area.x + area.width > frame.width ||
        area.y + area.height > frame.height)
        broken("covered area outside the frame");
    if (area.width > 0 && area.height > 0) {
        // Four bytes a pixel plus 0 to 3 bytes of padding, again without padding after the last
        // row.
        std::ptrdiff_t stride = std::ptrdiff_t(area.width) * 4 + in.ConsumeIntegralInRange(0, 3);
        std::vector<std::uint8_t> rgba(std::size_t(area.height - 1) * std::size_t(stride) +
                                       std::size_t(area.width) * 4);
        std::vector<std::uint8_t> scalar(rgba.size());
        // The scalar overlay must succeed, and its output is the reference for the others.
        if (!overlay_with(Isa::scalar, layers.layers, area, scalar.data(), stride)) broken("overlay had no memory");
        for (Isa isa : all_isas) {
            if (isa == Isa::scalar || !isa_supported(isa)) continue;
            // Every vector instruction set writes into the same buffer. Only each row's area bytes
            // are compared, not the padding.
            overlay_with(isa, layers.layers, area, rgba.data(), stride);
            for (std::int32_t y = 0; y < area.height; ++y)
                for (std::int32_t x = 0; x < area.width * 4; ++x)
                    if (rgba[std::size_t(y * stride + x)] != scalar[std::size_t(y * stride + x)])
                        broken("vector overlay differs from the scalar overlay");
        }
    }
    return 0;
}
