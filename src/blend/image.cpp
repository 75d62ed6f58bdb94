// blend_image(): the picture is converted to the frame's samples a chunk of
// a row at a time, on the stack, and each plane takes its samples from there.
#include "blend/image.hpp"

#include "blend/paint.hpp"
#include "blend/scalar_rows.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::blend {
namespace {

void scalar_row(std::uint8_t* dst, const std::uint16_t* value, const std::uint8_t* alpha, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i)
        if (alpha[i]) dst[i] = static_cast<std::uint8_t>(div255(dst[i] * (255u - alpha[i]) + value[i] * alpha[i]));
}

// Columns converted at a time; a multiple of every block width, so chunks
// start on the chroma grid of the frame.
constexpr std::int32_t chunk = 256;

// Samples of the R, G, B (or Y, U, V) components of a format for an RGB
// colour. Subtitle pictures have few colours, so each is worked out once in
// the double arithmetic of the layers' colours, and then looked up.
class Converter {
public:
    explicit Converter(const Frame& frame) : frame_(frame), row_(row_of(frame.format)) {}

    const std::uint16_t* samples(const std::uint8_t* rgba) noexcept {
        const std::uint32_t key = 0x1000000u | std::uint32_t{rgba[0]} << 16 | std::uint32_t{rgba[1]} << 8 | rgba[2];
        Entry& e = entries_[(key * 0x9E3779B1u) >> 24];
        if (e.key != key) {
            const Levels l = levels_of(rgba[0], rgba[1], rgba[2], 255, row_.model, frame_.matrix, frame_.range);
            for (int c = 0; c < 3; ++c)
                e.value[c] = static_cast<std::uint16_t>(sample_of(l.component[c], row_.depth + row_.bit_offset));
            e.key = key;
        }
        return e.value;
    }

private:
    struct Entry {
        std::uint32_t key = 0;
        std::uint16_t value[3];
    };
    const Frame& frame_;
    const FormatRow& row_;
    Entry entries_[256];
};

// The colour components (not alpha) a plane holds, with their sample index
// in the plane's pixel.
struct PlaneComponents {
    int count = 0;
    int component[3];
    int sample[3];
};

PlaneComponents components_in(const FormatRow& row, int plane) {
    PlaneComponents out;
    for (int c = 0; c < 3; ++c) {
        const Place place = row.components[c];
        if (place.plane != plane) continue;
        out.component[out.count] = c;
        out.sample[out.count++] = place.offset / row.planes[plane].sample_bytes;
    }
    return out;
}

// One sample of `bytes` bytes at `p` mixed towards `s` by the 8-bit alpha
// `a`; `top` bits in use (for two bytes), the lowest `bit_offset` of them
// kept clear.
inline void mix_sample(std::uint8_t* p, int bytes, std::uint32_t s, std::uint32_t a, int top, int bit_offset) {
    if (bytes == 1) {
        *p = static_cast<std::uint8_t>(div255(*p * (255 - a) + s * a));
        return;
    }
    const std::uint32_t max = (1u << top) - 1;
    const std::uint32_t weight = (a * max + 127) / 255;
    const std::uint32_t d = scalar::load16(p);
    const std::uint32_t mixed = (d * (max - weight) + s * weight) / max;
    scalar::store16(p, static_cast<std::uint16_t>(mixed & ~((1u << bit_offset) - 1)));
}

struct Area {
    std::int32_t x0, y0, x1, y1;  // in frame coordinates, x1 and y1 past the end
};

const std::uint8_t* pixel_of(const Image& image, std::int32_t x, std::int32_t y) {
    return image.rgba + std::ptrdiff_t{y - image.y} * image.stride + std::ptrdiff_t{x - image.x} * 4;
}

void full_plane(const Frame& frame, int plane, const PlaneComponents& pc, const Image& image, Area area,
                Converter& converter, ImageRowKernel one8) {
    const FormatRow& row = row_of(frame.format);
    const PlaneLayout& layout = row.planes[plane];
    const int top = row.depth + row.bit_offset;
    std::uint8_t alpha[chunk];
    std::uint16_t value[3][chunk];
    for (std::int32_t y = area.y0; y < area.y1; ++y) {
        std::uint8_t* line = frame.planes[plane].data + std::ptrdiff_t{y} * frame.planes[plane].stride;
        for (std::int32_t x0 = area.x0; x0 < area.x1; x0 += chunk) {
            const std::int32_t n = std::min(chunk, area.x1 - x0);
            const std::uint8_t* src = pixel_of(image, x0, y);
            bool any = false;
            for (std::int32_t i = 0; i < n; ++i, src += 4) {
                alpha[i] = src[3];
                if (!src[3]) {
                    // Read by the vector rows, whose product with alpha 0 is zero.
                    for (int k = 0; k < pc.count; ++k) value[k][i] = 0;
                    continue;
                }
                any = true;
                const std::uint16_t* s = converter.samples(src);
                for (int k = 0; k < pc.count; ++k) value[k][i] = s[pc.component[k]];
            }
            if (!any) continue;
            std::uint8_t* dst = line + std::ptrdiff_t{x0} * layout.step;
            if (layout.step == 1) {
                one8(dst, value[0], alpha, n);
                continue;
            }
            for (std::int32_t i = 0; i < n; ++i, dst += layout.step) {
                if (!alpha[i]) continue;
                for (int k = 0; k < pc.count; ++k)
                    mix_sample(dst + pc.sample[k] * layout.sample_bytes, layout.sample_bytes, value[k][i], alpha[i],
                               top, row.bit_offset);
            }
        }
    }
}

// A subsampled plane: each of its pixels takes the mean alpha of its block,
// pixels beyond the image counting as transparent (the overlay filter's
// 2x2 mean, truncated; its 4:2:2 weights for 4:2:2), and the rounded mean
// chroma of the block's pixels, counting those beyond the image as black.
void sub_plane(const Frame& frame, int plane, const PlaneComponents& pc, const Image& image, Area area,
               Converter& converter) {
    const FormatRow& row = row_of(frame.format);
    const PlaneLayout& layout = row.planes[plane];
    const int top = row.depth + row.bit_offset;
    const int xs = layout.x_shift, ys = layout.y_shift;
    static constexpr std::uint8_t clear_black[4] = {0, 0, 0, 0};
    std::uint16_t black[3];
    std::memcpy(black, converter.samples(clear_black), sizeof black);
    for (std::int32_t by = area.y0 >> ys; by <= (area.y1 - 1) >> ys; ++by) {
        const std::int32_t r0 = std::max(area.y0, by << ys), r1 = std::min(area.y1, (by + 1) << ys);
        std::uint8_t* line = frame.planes[plane].data + std::ptrdiff_t{by} * frame.planes[plane].stride;
        for (std::int32_t bx = area.x0 >> xs; bx <= (area.x1 - 1) >> xs; ++bx) {
            const std::int32_t c0 = std::max(area.x0, bx << xs), c1 = std::min(area.x1, (bx + 1) << xs);
            std::uint32_t alpha;
            if (xs == 1 && ys == 0) {
                // The filter's 4:2:2 weighs the left pixel three times the right one.
                auto at = [&](std::int32_t x) { return x >= c0 && x < c1 ? pixel_of(image, x, r0)[3] : 0u; };
                const std::uint32_t left = at(bx << 1), right = at((bx << 1) + 1);
                alpha = (left + ((left + right) >> 1)) >> 1;
            } else {
                std::uint32_t alpha_sum = 0;
                for (std::int32_t y = r0; y < r1; ++y)
                    for (std::int32_t x = c0; x < c1; ++x) alpha_sum += pixel_of(image, x, y)[3];
                alpha = alpha_sum >> (xs + ys);
            }
            if (!alpha) continue;
            std::uint32_t sums[3] = {};
            for (std::int32_t y = r0; y < r1; ++y)
                for (std::int32_t x = c0; x < c1; ++x) {
                    const std::uint16_t* s = converter.samples(pixel_of(image, x, y));
                    for (int k = 0; k < pc.count; ++k) sums[k] += s[pc.component[k]];
                }
            // The rest of the block is clear black, as on the filter's canvas,
            // also past the frame's edge: a frame cut from a larger one keeps
            // its pixels.
            const std::uint32_t pixels = 1u << (xs + ys);
            const auto clear = pixels - static_cast<std::uint32_t>((r1 - r0) * (c1 - c0));
            for (int k = 0; k < pc.count; ++k) sums[k] += clear * black[pc.component[k]];
            std::uint8_t* dst = line + std::ptrdiff_t{bx} * layout.step;
            for (int k = 0; k < pc.count; ++k)
                mix_sample(dst + pc.sample[k] * layout.sample_bytes, layout.sample_bytes,
                           (sums[k] + pixels / 2) / pixels, alpha, top, row.bit_offset);
        }
    }
}

}  // namespace

ImageRowKernel image_row_kernel(Isa isa) noexcept {
    switch (isa) {
    case Isa::scalar: break;
    case Isa::avx2: return avx2_image_row_kernel();
    }
    return scalar_row;
}

void blend_image_with(Isa isa, const Frame& frame, const Image& image) noexcept {
    if (image.width <= 0 || image.height <= 0) return;
    const std::int64_t x0 = std::max<std::int64_t>(image.x, 0), y0 = std::max<std::int64_t>(image.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{image.x} + image.width, frame.width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{image.y} + image.height, frame.height);
    if (x1 <= x0 || y1 <= y0) return;
    const Area area{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1),
                    static_cast<std::int32_t>(y1)};
    const FormatRow& row = row_of(frame.format);
    Converter converter(frame);
    const ImageRowKernel one8 = image_row_kernel(isa);
    for (int p = 0; p < row.plane_count; ++p) {
        const PlaneComponents pc = components_in(row, p);
        if (!pc.count) continue;  // an alpha plane
        if (row.planes[p].x_shift || row.planes[p].y_shift) {
            sub_plane(frame, p, pc, image, area, converter);
        } else {
            full_plane(frame, p, pc, image, area, converter, one8);
        }
    }
}

void blend_image(const Frame& frame, const Image& image) noexcept { blend_image_with(best_isa(), frame, image); }

}  // namespace quorvane::blend
