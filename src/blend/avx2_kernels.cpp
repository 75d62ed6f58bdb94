// The AVX2 kernel table. Each destination sample takes eight to a vector of
// 32-bit lanes and gets exactly the scalar arithmetic: with the weight a and
// the value s of its lane,
//     ((unity - a) * d + a * s) >> 24  ==  (d * unity + a * (s - d)) >> 24,
// where d * unity is d copied into all four bytes, and the sum on the right,
// taken modulo 2^32, is the true value on the left (below 2^32). Samples of
// two bytes do the same with unity16 and >> 16.
// Row ends and the odd edges of subsampled planes go to the scalar code, and
// so do the plane shapes no common format is made of (ya8, nv24's chroma,
// 4x subsampling, 4:4:0).
#include "blend/kernels.hpp"
#include "blend/scalar_rows.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything below may use AVX2; nothing here runs unless the dispatch found
// the CPU able to. (The fuzz targets build this file with clang.)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace quorvane::blend {
namespace {

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// Eight bytes, or eight 2-byte samples, widened to 32-bit lanes.
inline __m256i load8_u8(const std::uint8_t* p) {
    std::int64_t bytes;
    std::memcpy(&bytes, p, 8);
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bytes));
}
inline __m256i load8_u16(const std::uint8_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The blended samples of eight lanes: destination d, value s, weight a.
inline __m256i mix8(__m256i d, __m256i s, __m256i a) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12,  //
                                            0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    __m256i towards = _mm256_mullo_epi32(a, _mm256_sub_epi32(s, d));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_shuffle_epi8(d, spread), towards), 24);
}
inline __m256i mix16(__m256i d, __m256i s, __m256i a) {
    __m256i towards = _mm256_mullo_epi32(a, _mm256_sub_epi32(s, d));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_or_si256(d, _mm256_slli_epi32(d, 16)), towards), 16);
}

// Sixteen 32-bit lanes (two vectors) to sixteen bytes, or sixteen 2-byte
// samples, in order.
inline void store16_u8(std::uint8_t* p, __m256i r0, __m256i r1) {
    __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(r0, r1), 0xD8);
    __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
}
inline void store16_u16(std::uint8_t* p, __m256i r0, __m256i r1) {
    store32(p, _mm256_permute4x64_epi64(_mm256_packus_epi32(r0, r1), 0xD8));
}

// Under full coverage of an opaque colour the 8-bit weight is unity - 4, and
// (4 * d + (unity - 4) * s) >> 24 is s for every d and s: the bytes are just
// the colour's. (Not so for 2-byte samples, which are always blended.)
constexpr std::uint32_t opaque_alpha = 66051;
static_assert(255 * opaque_alpha == unity - 4, "full coverage of an opaque colour must weigh unity - 4 for the copy shortcut");

inline bool all_zero(const std::uint8_t* p, int bytes) {
    if (bytes == 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v == 0;
    }
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_testz_si128(v, v);
}

// The colour's bytes over `bytes` (16, 24 or 32) destination bytes,
// keeping those of untouched lanes.
inline void fill(std::uint8_t* p, int bytes, const __m256i& value_bytes, const __m256i& touched_bytes) {
    if (bytes == 32) {
        store32(p, _mm256_blendv_epi8(load32(p), value_bytes, touched_bytes));
        return;
    }
    // The shapes filled in smaller pieces blend every byte.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(value_bytes));
    if (bytes == 24) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(value_bytes, 1));
}

// The coverage under a run of 32 pixels of a row, on one or two coverage rows.
template <int Rows>
struct Coverage {
    const std::uint8_t* row[Rows];

    bool empty(std::int32_t x) const {
        __m256i any = load32(row[0] + x);
        if constexpr (Rows == 2) any = _mm256_or_si256(any, load32(row[1] + x));
        return _mm256_testz_si256(any, any);
    }
    bool full(std::int32_t x) const {
        __m256i all = load32(row[0] + x);
        if constexpr (Rows == 2) all = _mm256_and_si256(all, load32(row[1] + x));
        return _mm256_testc_si256(all, _mm256_set1_epi8(-1));
    }
};

// The loop every kernel runs along a row: 32 coverage bytes at a time,
// skipped where they are all empty, filled where they are all full under an
// opaque colour (when the kernel can fill), blended otherwise. Returns how
// many coverage bytes it took.
template <int Rows, typename Fill, typename Blend>
inline std::int32_t runs_of_32(const Coverage<Rows>& coverage, std::int32_t bytes, bool opaque, Fill fill_run,
                               Blend blend_run) {
    std::int32_t x = 0;
    for (; x + 32 <= bytes; x += 32) {
        if (coverage.empty(x)) continue;
        if (opaque && coverage.full(x)) {
            fill_run(x);
        } else {
            blend_run(x);
        }
    }
    return x;
}

// The values of a plane's pixel samples repeated over eight lanes, lane i
// holding sample (first + i) % samples; untouched samples get lane mask 0.
struct Lanes {
    __m256i value;
    __m256i touched;  // all ones where the sample is blended
    // For 1-byte samples, the same for 32 bytes from the byte of lane 0 on.
    __m256i value_bytes;
    __m256i touched_bytes;
};

Lanes lanes_of(const Paint& paint, int samples, int first) {
    alignas(32) std::int32_t value[8], touched[8];
    alignas(32) std::int8_t value_bytes[32], touched_bytes[32];
    for (int i = 0; i < 8; ++i) {
        int sample = (first + i) % samples;
        value[i] = paint.value[sample];
        touched[i] = paint.touched >> sample & 1 ? -1 : 0;
    }
    for (int i = 0; i < 32; ++i) {
        int sample = (first + i) % samples;
        value_bytes[i] = static_cast<std::int8_t>(paint.value[sample]);
        touched_bytes[i] = paint.touched >> sample & 1 ? -1 : 0;
    }
    return {load32(value), load32(touched), load32(value_bytes), load32(touched_bytes)};
}

// A kernel's own copies of its arguments: the compiler cannot tell that the
// frame's bytes are not these.
struct Job {
    Clipped layer;
    Paint paint;
    std::uint8_t* plane;
    std::ptrdiff_t stride;

    Job(const Target* target, const Clipped& clipped)
        : layer(clipped), paint(target->paint), plane(target->plane), stride(target->stride) {}

    std::uint8_t* row(std::int32_t y, std::ptrdiff_t step) const {
        return plane + (std::ptrdiff_t{layer.y} + y) * stride + std::ptrdiff_t{layer.x} * step;
    }
    const std::uint8_t* mask(std::int32_t y) const { return layer.mask + y * layer.mask_stride; }
};

// One 1-byte sample per pixel: luma, gray, planar RGB.
void one8(const Target* target, const Clipped& clipped) {
    const Job job(target, clipped);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(job.paint.alpha));
    const __m256i value = _mm256_set1_epi32(job.paint.value[0]);
    const Lanes lanes = lanes_of(job.paint, 1, 0);
    const bool opaque = job.paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < job.layer.height; ++y) {
        std::uint8_t* dst = job.row(y, 1);
        const std::uint8_t* mask = job.mask(y);
        auto block = [&](std::int32_t at) {
            __m256i a0 = _mm256_mullo_epi32(load8_u8(mask + at), alpha);
            __m256i a1 = _mm256_mullo_epi32(load8_u8(mask + at + 8), alpha);
            store16_u8(dst + at, mix8(load8_u8(dst + at), value, a0), mix8(load8_u8(dst + at + 8), value, a1));
        };
        std::int32_t x = runs_of_32(
            Coverage<1>{{mask}}, job.layer.width, opaque,
            [&](std::int32_t at) { fill(dst + at, 32, lanes.value_bytes, lanes.touched_bytes); },
            [&](std::int32_t at) {
                block(at);
                block(at + 16);
            });
        if (x + 16 <= job.layer.width && !all_zero(mask + x, 16)) block(x);
        if (x + 16 <= job.layer.width) x += 16;
        scalar::full_row<std::uint8_t, 1>(dst + x, mask + x, job.layer.width - x, job.paint);
    }
}

// Which of eight pixels each 32-bit lane of vector k holds, when the lanes
// take the pixels' bytes in order, `Bytes` bytes a pixel.
template <int Bytes>
__m256i pixel_of(int k) {
    alignas(32) std::int32_t pixel[8];
    for (int i = 0; i < 8; ++i) pixel[i] = (8 * k + i) / Bytes;
    return load32(pixel);
}

// Three or four 1-byte samples per pixel: eight pixels are that many vectors
// of eight bytes, and each byte's lane takes the weight of its pixel. The
// three-byte formats blend every byte; in the four-byte ones an alpha or
// padding byte left alone is blended like the others and then put back.
template <int Bytes>
void packed8(const Target* target, const Clipped& clipped) {
    static_assert(Bytes == 3 || Bytes == 4, "packed8 interleaves three or four bytes per pixel");
    const Job job(target, clipped);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(job.paint.alpha));
    __m256i pixels[Bytes];
    Lanes lanes[Bytes];
    for (int k = 0; k < Bytes; ++k) {
        pixels[k] = pixel_of<Bytes>(k);
        lanes[k] = lanes_of(job.paint, Bytes, 8 * k);
    }
    // The bytes sit in dwords 0, 4, 1, 5, 2, 6 (and 3, 7) after the packs below.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const bool opaque = job.paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < job.layer.height; ++y) {
        std::uint8_t* dst = job.row(y, Bytes);
        const std::uint8_t* mask = job.mask(y);
        auto block = [&](std::int32_t at) {
            std::uint8_t* p = dst + std::ptrdiff_t{at} * Bytes;
            __m256i a = _mm256_mullo_epi32(load8_u8(mask + at), alpha);
            __m256i r[Bytes];
#pragma GCC unroll 4
            for (int j = 0; j < Bytes; ++j)
                r[j] = mix8(load8_u8(p + 8 * j), lanes[j].value, _mm256_permutevar8x32_epi32(a, pixels[j]));
            __m256i bytes =
                _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[Bytes - 1]));
            bytes = _mm256_permutevar8x32_epi32(bytes, order);
            if constexpr (Bytes == 3) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(bytes, 1));
            } else {
                store32(p, _mm256_blendv_epi8(load32(p), bytes, lanes[0].touched_bytes));
            }
        };
        std::int32_t x = runs_of_32(
            Coverage<1>{{mask}}, job.layer.width, opaque,
            [&](std::int32_t at) {
                for (int k = 0; k < 4; ++k)
                    fill(dst + std::ptrdiff_t{at + 8 * k} * Bytes, 8 * Bytes, lanes[0].value_bytes,
                         lanes[0].touched_bytes);
            },
            [&](std::int32_t at) {
                for (int k = 0; k < 32; k += 8) block(at + k);
            });
        for (; x + 8 <= job.layer.width; x += 8)
            if (!all_zero(mask + x, 8)) block(x);
        scalar::full_row<std::uint8_t, Bytes>(dst + std::ptrdiff_t{x} * Bytes, mask + x, job.layer.width - x,
                                              job.paint);
    }
}

// One 2-byte sample per pixel: luma, gray and planar RGB of 9 to 16 bits.
void one16(const Target* target, const Clipped& clipped) {
    const Job job(target, clipped);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(job.paint.alpha));
    const __m256i value = _mm256_set1_epi32(job.paint.value[0]);
    for (std::int32_t y = 0; y < job.layer.height; ++y) {
        std::uint8_t* dst = job.row(y, 2);
        const std::uint8_t* mask = job.mask(y);
        auto block = [&](std::int32_t at) {
            std::uint8_t* p = dst + 2 * std::ptrdiff_t{at};
            __m256i a0 = _mm256_mullo_epi32(load8_u8(mask + at), alpha);
            __m256i a1 = _mm256_mullo_epi32(load8_u8(mask + at + 8), alpha);
            store16_u16(p, mix16(load8_u16(p), value, a0), mix16(load8_u16(p + 16), value, a1));
        };
        std::int32_t x = runs_of_32(
            Coverage<1>{{mask}}, job.layer.width, false, [](std::int32_t) {},
            [&](std::int32_t at) {
                block(at);
                block(at + 16);
            });
        if (x + 16 <= job.layer.width && !all_zero(mask + x, 16)) block(x);
        if (x + 16 <= job.layer.width) x += 16;
        scalar::full_row<std::uint16_t, 1>(dst + 2 * std::ptrdiff_t{x}, mask + x, job.layer.width - x, job.paint);
    }
}

// Weights of sixteen subsampled pixels, as two vectors of eight, from
// `Rows` rows of 32 coverage bytes: each block's sum, shifted down by
// `shift`, times alpha.
template <int Rows>
inline void sub_weights(const Coverage<Rows>& coverage, std::int32_t at, int shift, __m256i alpha, __m256i& low,
                        __m256i& high) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sums = _mm256_maddubs_epi16(load32(coverage.row[0] + at), ones);
    if constexpr (Rows == 2) sums = _mm256_add_epi16(sums, _mm256_maddubs_epi16(load32(coverage.row[1] + at), ones));
    sums = _mm256_srl_epi16(sums, _mm_cvtsi32_si128(shift));
    low = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sums)), alpha);
    high = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sums, 1)), alpha);
}

// Sixteen subsampled pixels of `Samples` samples of `Sample` at `out`, under
// the weights `low` (pixels 0-7) and `high` (8-15).
template <typename Sample, int Samples>
inline void mix16_pixels(std::uint8_t* out, const Lanes& lanes, __m256i low, __m256i high) {
    if constexpr (Samples == 1) {
        if constexpr (sizeof(Sample) == 1) {
            store16_u8(out, mix8(load8_u8(out), lanes.value, low), mix8(load8_u8(out + 8), lanes.value, high));
        } else {
            store16_u16(out, mix16(load8_u16(out), lanes.value, low), mix16(load8_u16(out + 16), lanes.value, high));
        }
    } else {
        // Two samples a pixel: each pixel's weight goes to both its lanes.
        const __m256i first_four = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i last_four = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        const __m256i w[4] = {_mm256_permutevar8x32_epi32(low, first_four), _mm256_permutevar8x32_epi32(low, last_four),
                              _mm256_permutevar8x32_epi32(high, first_four),
                              _mm256_permutevar8x32_epi32(high, last_four)};
        if constexpr (sizeof(Sample) == 1) {
            const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
            __m256i r[4];
            for (int k = 0; k < 4; ++k) r[k] = mix8(load8_u8(out + 8 * k), lanes.value, w[k]);
            __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[3]));
            store32(out, _mm256_permutevar8x32_epi32(bytes, order));
        } else {
            for (int k = 0; k < 4; k += 2)
                store16_u16(out + 16 * k, mix16(load8_u16(out + 16 * k), lanes.value, w[k]),
                            mix16(load8_u16(out + 16 * k + 16), lanes.value, w[k + 1]));
        }
    }
}

// Horizontally halved planes, on `Rows` coverage rows a row (two for 4:2:0,
// one for 4:2:2): U and V together (Planes = 2, one sample a pixel), or
// interleaved chroma (Planes = 1, two samples a pixel). Sixteen pixels of
// whole blocks at a time; a partial first or last block, and the blocks past
// the last sixteen, by the scalar code.
template <typename Sample, int Samples, int Planes, int Rows>
void sub_row(std::uint8_t* const (&dst)[Planes], const Coverage<Rows>& coverage, std::ptrdiff_t mask_stride,
             scalar::Blocks columns, const Target* targets, const Lanes (&lanes)[Planes]) {
    constexpr std::ptrdiff_t step = scalar::step<Sample, Samples>;
    constexpr int shift = Rows;  // one for the columns, one more for a second row
    const std::uint32_t alpha = targets[0].paint.alpha;
    const __m256i alphas = _mm256_set1_epi32(static_cast<int>(alpha));
    const bool opaque = sizeof(Sample) == 1 && alpha == opaque_alpha;
    const std::uint8_t* mask = coverage.row[0];
    std::ptrdiff_t first = 0;
    if (columns.first) {
        if (std::uint32_t a = scalar::weight(mask, mask_stride, Rows, 1, shift, alpha))
            for (int p = 0; p < Planes; ++p) scalar::mix_pixel<Sample, Samples>(dst[p], a, targets[p].paint);
        first = 1;
    }
    Coverage<Rows> rest = coverage;
    for (auto& row : rest.row) row += first;
    const std::int32_t taken = runs_of_32(
        rest, 2 * columns.whole, opaque,
        [&](std::int32_t at) {
            for (int p = 0; p < Planes; ++p)
                fill(dst[p] + (first + at / 2) * step, 16 * step, lanes[p].value_bytes, lanes[p].touched_bytes);
        },
        [&](std::int32_t at) {
            __m256i low, high;
            sub_weights(rest, at, shift, alphas, low, high);
            for (int p = 0; p < Planes; ++p)
                mix16_pixels<Sample, Samples>(dst[p] + (first + at / 2) * step, lanes[p], low, high);
        });
    const std::int32_t i = taken / 2;
    for (int p = 0; p < Planes; ++p) {
        scalar::sub_blocks<Sample, Samples>(dst[p] + (first + i) * step, rest.row[0] + 2 * i, mask_stride, Rows,
                                            columns.whole - i, 1, shift, targets[p].paint);
    }
    if (columns.last) {
        if (std::uint32_t a = scalar::weight(rest.row[0] + std::ptrdiff_t{columns.whole} * 2, mask_stride, Rows, 1,
                                             shift, alpha))
            for (int p = 0; p < Planes; ++p)
                scalar::mix_pixel<Sample, Samples>(dst[p] + (first + columns.whole) * step, a, targets[p].paint);
    }
}

// Subsampled planes halved across, and down or not; the other
// subsamplings go to the scalar code. A partial first or last coverage row
// pair goes to the scalar code too.
template <typename Sample, int Samples, int Planes>
void sub(const Target* targets, const Clipped& clipped) {
    const int y_shift = targets[0].y_shift;
    if (targets[0].x_shift != 1 || y_shift > 1) {
        for (int p = 0; p < Planes; ++p) scalar::plane<Sample, Samples>(targets[p], clipped);
        return;
    }
    constexpr std::ptrdiff_t step = scalar::step<Sample, Samples>;
    const Clipped layer = clipped;
    Lanes lanes[Planes];
    for (int p = 0; p < Planes; ++p) lanes[p] = lanes_of(targets[p].paint, Samples, 0);
    const scalar::Blocks rows = scalar::blocks(layer.y, layer.height, y_shift);
    const scalar::Blocks columns = scalar::blocks(layer.x, layer.width, 1);
    // Pointers are formed from indices, never stepped past the last row: the
    // last coverage row need not be padded to the stride.
    std::uint8_t* dst[Planes];
    auto point = [&](std::int32_t out_row) {
        for (int p = 0; p < Planes; ++p)
            dst[p] = targets[p].plane + (std::ptrdiff_t{layer.y >> y_shift} + out_row) * targets[p].stride +
                     std::ptrdiff_t{layer.x >> 1} * step;
    };
    const int shift = 1 + y_shift;
    auto lone = [&](std::int32_t out_row, std::int32_t mask_row) {
        point(out_row);
        for (int p = 0; p < Planes; ++p)
            scalar::sub_row<Sample, Samples>(dst[p], layer.mask + mask_row * layer.mask_stride, layer.mask_stride, 1,
                                             columns, 1, shift, targets[p].paint);
    };
    if (y_shift == 0) {
        for (std::int32_t y = 0; y < layer.height; ++y) {
            point(y);
            sub_row<Sample, Samples, Planes, 1>(dst, Coverage<1>{{layer.mask + y * layer.mask_stride}},
                                                layer.mask_stride, columns, targets, lanes);
        }
        return;
    }
    if (rows.first) lone(0, 0);
    for (std::int32_t y = 0; y < rows.whole; ++y) {
        point(rows.first + y);
        const std::uint8_t* top = layer.mask + (rows.first + 2 * y) * layer.mask_stride;
        sub_row<Sample, Samples, Planes, 2>(dst, Coverage<2>{{top, top + layer.mask_stride}}, layer.mask_stride,
                                            columns, targets, lanes);
    }
    if (rows.last) lone(rows.first + rows.whole, rows.first + 2 * rows.whole);
}

// Shapes left to the scalar code.
template <typename Sample, int Samples>
void scalar_plane(const Target* target, const Clipped& layer) {
    scalar::plane<Sample, Samples>(*target, layer);
}

// The kernels by the names of the plane kinds they serve.
constexpr PlaneKernel two8 = scalar_plane<std::uint8_t, 2>;
constexpr PlaneKernel three8 = packed8<3>;
constexpr PlaneKernel four8 = packed8<4>;
constexpr PlaneKernel sub_pair8 = sub<std::uint8_t, 1, 2>;
constexpr PlaneKernel sub_two8 = sub<std::uint8_t, 2, 1>;
constexpr PlaneKernel two16 = scalar_plane<std::uint16_t, 2>;
constexpr PlaneKernel sub_pair16 = sub<std::uint16_t, 1, 2>;
constexpr PlaneKernel sub_two16 = sub<std::uint16_t, 2, 1>;

constexpr KernelTable table = kernel_table_of({
    {PlaneKind::one8, one8},
    {PlaneKind::two8, two8},
    {PlaneKind::three8, three8},
    {PlaneKind::four8, four8},
    {PlaneKind::sub_pair8, sub_pair8},
    {PlaneKind::sub_two8, sub_two8},
    {PlaneKind::one16, one16},
    {PlaneKind::two16, two16},
    {PlaneKind::sub_pair16, sub_pair16},
    {PlaneKind::sub_two16, sub_two16},
});

}  // namespace

const KernelTable& avx2_kernels() noexcept { return table; }

}  // namespace quorvane::blend

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
