// The AVX2 kernel table. Each destination byte takes eight to a vector of
// 32-bit lanes and gets exactly the scalar arithmetic: with the weight a and
// the value s of its lane,
//     ((unity - a) * d + a * s) >> 24  ==  (d * unity + a * (s - d)) >> 24,
// where d * unity is d copied into all four bytes, and the sum on the right,
// taken modulo 2^32, is the true value on the left (below 2^32).
// Row ends and the odd edges of subsampled planes go to the scalar code.
//
// Only functions marked with the target attribute use AVX2, so nothing here
// runs unless the dispatch found the CPU able to.
#include "blend/kernels.hpp"
#include "blend/scalar_rows.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define QUORVANE_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace quorvane::blend {
namespace {

QUORVANE_AVX2 __m256i load8_u32(const std::uint8_t* p) {
    std::int64_t bytes;
    std::memcpy(&bytes, p, 8);
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bytes));
}

// The blended bytes of eight lanes (one byte per 32-bit lane): destination
// d, value s, weight a.
QUORVANE_AVX2 __m256i mix8(__m256i d, __m256i s, __m256i a) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12,  //
                                            0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    __m256i towards = _mm256_mullo_epi32(a, _mm256_sub_epi32(s, d));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_shuffle_epi8(d, spread), towards), 24);
}

// Sixteen 32-bit lanes of bytes (two vectors) to sixteen bytes, in order.
QUORVANE_AVX2 void store16(std::uint8_t* p, __m256i r0, __m256i r1) {
    __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(r0, r1), 0xD8);
    __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
}

// Under full coverage of an opaque colour the weight is unity - 4, and
// (4 * d + (unity - 4) * s) >> 24 is s for every d and s: the bytes are just
// the colour's.
constexpr std::uint32_t opaque_alpha = 66051;
static_assert(255 * opaque_alpha == unity - 4);

QUORVANE_AVX2 bool all_zero(const std::uint8_t* p, int bytes) {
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
QUORVANE_AVX2 void fill(std::uint8_t* p, int bytes, const __m256i& value_bytes, const __m256i& touched_bytes) {
    if (bytes == 32) {
        __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(old, value_bytes, touched_bytes));
        return;
    }
    // The formats filled in smaller pieces blend every byte.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(value_bytes));
    if (bytes == 24) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(value_bytes, 1));
}

QUORVANE_AVX2 __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

QUORVANE_AVX2 bool all_zero32(const std::uint8_t* p) {
    __m256i v = load32(p);
    return _mm256_testz_si256(v, v);
}

QUORVANE_AVX2 bool all_full32(const std::uint8_t* p) {
    return _mm256_testc_si256(load32(p), _mm256_set1_epi8(-1));
}

// The values of a plane's pixel bytes repeated over eight lanes, lane i
// holding byte (first + i) % bytes_per_pixel; untouched bytes get lane mask 0.
struct Lanes {
    __m256i value;
    __m256i touched;  // all ones where the byte is blended
    // The same for 32 bytes from the byte of lane 0 on, one byte each.
    __m256i value_bytes;
    __m256i touched_bytes;
};

__attribute__((target("avx2"))) Lanes lanes_of(const Paint& paint, int bytes_per_pixel, int first) {
    alignas(32) std::int32_t value[8], touched[8];
    alignas(32) std::int8_t value_bytes[32], touched_bytes[32];
    for (int i = 0; i < 8; ++i) {
        int byte = (first + i) % bytes_per_pixel;
        value[i] = paint.value[byte];
        touched[i] = paint.touched >> byte & 1 ? -1 : 0;
    }
    for (int i = 0; i < 32; ++i) {
        int byte = (first + i) % bytes_per_pixel;
        value_bytes[i] = static_cast<std::int8_t>(paint.value[byte]);
        touched_bytes[i] = paint.touched >> byte & 1 ? -1 : 0;
    }
    return {load32(value), load32(touched), load32(value_bytes), load32(touched_bytes)};
}

// One byte per pixel: luma planes and yuv444p chroma.
__attribute__((target("avx2"))) void full1(const Target* target, const Clipped& clipped) {
    // Copies: the compiler cannot tell that the frame's bytes are not these.
    const Clipped layer = clipped;
    const Paint paint = target->paint;
    std::uint8_t* const plane = target->plane;
    const std::ptrdiff_t stride = target->stride;
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(paint.alpha));
    const __m256i value = _mm256_set1_epi32(paint.value[0]);
    const Lanes lanes = lanes_of(paint, 1, 0);
    const bool opaque = paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < layer.height; ++y) {
        std::uint8_t* dst = plane + (std::ptrdiff_t{layer.y} + y) * stride + layer.x;
        const std::uint8_t* mask = layer.mask + y * layer.mask_stride;
        std::int32_t x = 0;
        auto block = [&](std::int32_t at) __attribute__((target("avx2"))) {
            __m256i a0 = _mm256_mullo_epi32(load8_u32(mask + at), alpha);
            __m256i a1 = _mm256_mullo_epi32(load8_u32(mask + at + 8), alpha);
            store16(dst + at, mix8(load8_u32(dst + at), value, a0), mix8(load8_u32(dst + at + 8), value, a1));
        };
        for (; x + 32 <= layer.width; x += 32) {
            if (all_zero32(mask + x)) continue;
            if (opaque && all_full32(mask + x)) {
                fill(dst + x, 32, lanes.value_bytes, lanes.touched_bytes);
                continue;
            }
            block(x);
            block(x + 16);
        }
        if (x + 16 <= layer.width && !all_zero(mask + x, 16)) block(x);
        if (x + 16 <= layer.width) x += 16;
        scalar::full_row<1>(dst + x, mask + x, layer.width - x, paint);
    }
}

// Which of eight pixels each 32-bit lane of vector k holds, when the lanes
// take the pixels' bytes in order, `Bytes` bytes a pixel.
template <int Bytes>
__attribute__((target("avx2"))) __m256i pixel_of(int k) {
    alignas(32) std::int32_t pixel[8];
    for (int i = 0; i < 8; ++i) pixel[i] = (8 * k + i) / Bytes;
    return load32(pixel);
}

// Three or four bytes per pixel: eight pixels are that many vectors of eight
// bytes, and each byte's lane takes the weight of its pixel. The three-byte
// formats blend every byte, as nv12's chroma does; in the four-byte ones an
// alpha byte left alone is blended like the others and then put back.
template <int Bytes>
__attribute__((target("avx2"))) void full_packed(const Target* target, const Clipped& clipped) {
    static_assert(Bytes == 3 || Bytes == 4);
    // Copies: the compiler cannot tell that the frame's bytes are not these.
    const Clipped layer = clipped;
    const Paint paint = target->paint;
    std::uint8_t* const plane = target->plane;
    const std::ptrdiff_t stride = target->stride;
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(paint.alpha));
    __m256i pixels[Bytes];
    Lanes lanes[Bytes];
    for (int k = 0; k < Bytes; ++k) {
        pixels[k] = pixel_of<Bytes>(k);
        lanes[k] = lanes_of(paint, Bytes, 8 * k);
    }
    // The bytes sit in dwords 0, 4, 1, 5, 2, 6 (and 3, 7) after the packs below.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const bool opaque = paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < layer.height; ++y) {
        std::uint8_t* dst = plane + (std::ptrdiff_t{layer.y} + y) * stride + std::ptrdiff_t{layer.x} * Bytes;
        const std::uint8_t* mask = layer.mask + y * layer.mask_stride;
        std::int32_t x = 0;
        auto block = [&](std::int32_t at) __attribute__((target("avx2"))) {
            std::uint8_t* p = dst + std::ptrdiff_t{at} * Bytes;
            __m256i a = _mm256_mullo_epi32(load8_u32(mask + at), alpha);
            __m256i r[Bytes];
#pragma GCC unroll 4
            for (int j = 0; j < Bytes; ++j)
                r[j] = mix8(load8_u32(p + 8 * j), lanes[j].value, _mm256_permutevar8x32_epi32(a, pixels[j]));
            __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[Bytes - 1]));
            bytes = _mm256_permutevar8x32_epi32(bytes, order);
            if constexpr (Bytes == 3) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(bytes, 1));
            } else {
                __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(old, bytes, lanes[0].touched_bytes));
            }
        };
        for (; x + 32 <= layer.width; x += 32) {
            if (all_zero32(mask + x)) continue;
            if (opaque && all_full32(mask + x)) {
                for (int k = 0; k < 4; ++k)
                    fill(dst + std::ptrdiff_t{x + 8 * k} * Bytes, 8 * Bytes, lanes[0].value_bytes, lanes[0].touched_bytes);
                continue;
            }
            for (int k = 0; k < 32; k += 8) block(x + k);
        }
        for (; x + 8 <= layer.width; x += 8)
            if (!all_zero(mask + x, 8)) block(x);
        scalar::full_row<Bytes>(dst + std::ptrdiff_t{x} * Bytes, mask + x, layer.width - x, paint);
    }
}

// Weights of sixteen subsampled pixels, as two vectors of eight, from two
// rows of 32 coverage bytes: each 2x2 sum over four, rounded down, times alpha.
QUORVANE_AVX2 void half_weights(const std::uint8_t* row0, const std::uint8_t* row1, __m256i alpha, __m256i& low,
                                __m256i& high) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(load32(row0), ones), _mm256_maddubs_epi16(load32(row1), ones));
    sums = _mm256_srli_epi16(sums, 2);
    low = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sums)), alpha);
    high = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sums, 1)), alpha);
}


// One subsampled row over two coverage rows, into each of `Planes` planes of
// `Bytes` bytes per pixel (yuv420p's U and V share the weights): whole pairs
// of columns sixteen pixels at a time, a lone first or last column and the
// pairs past the last sixteen by the scalar code.
template <int Bytes, int Planes>
__attribute__((target("avx2"))) void half_row(std::uint8_t* const (&dst)[Planes], const std::uint8_t* mask,
                                              std::ptrdiff_t mask_stride, scalar::Halves columns,
                                              const Target* targets, const Lanes (&lanes)[Planes]) {
    const std::uint32_t alpha = targets[0].paint.alpha;
    const __m256i alphas = _mm256_set1_epi32(static_cast<int>(alpha));
    std::ptrdiff_t first = 0;
    if (columns.first) {
        if (std::uint32_t a = scalar::weight(mask, mask_stride, 2, 1, alpha))
            for (int p = 0; p < Planes; ++p) scalar::mix_pixel<Bytes>(dst[p], a, targets[p].paint);
        first = 1;
    }
    const std::uint8_t* top = mask + first;
    const std::uint8_t* below = top + mask_stride;
    std::int32_t i = 0;
    for (; i + 16 <= columns.pairs; i += 16) {
        if (all_zero32(top + 2 * i) && all_zero32(below + 2 * i)) continue;
        std::ptrdiff_t at = (first + i) * Bytes;
        if (alpha == opaque_alpha && all_full32(top + 2 * i) && all_full32(below + 2 * i)) {
            for (int p = 0; p < Planes; ++p)
                fill(dst[p] + at, 16 * Bytes, lanes[p].value_bytes, lanes[p].touched_bytes);
            continue;
        }
        __m256i low, high;
        half_weights(top + 2 * i, below + 2 * i, alphas, low, high);
        for (int p = 0; p < Planes; ++p) {
            std::uint8_t* out = dst[p] + at;
            if constexpr (Bytes == 1) {
                store16(out, mix8(load8_u32(out), lanes[p].value, low), mix8(load8_u32(out + 8), lanes[p].value, high));
            } else {
                const __m256i first_four = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
                const __m256i last_four = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
                const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
                __m256i r0 = mix8(load8_u32(out), lanes[p].value, _mm256_permutevar8x32_epi32(low, first_four));
                __m256i r1 = mix8(load8_u32(out + 8), lanes[p].value, _mm256_permutevar8x32_epi32(low, last_four));
                __m256i r2 = mix8(load8_u32(out + 16), lanes[p].value, _mm256_permutevar8x32_epi32(high, first_four));
                __m256i r3 = mix8(load8_u32(out + 24), lanes[p].value, _mm256_permutevar8x32_epi32(high, last_four));
                __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r0, r1), _mm256_packus_epi32(r2, r3));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, order));
            }
        }
    }
    for (int p = 0; p < Planes; ++p) {
        scalar::half_pairs<Bytes>(dst[p] + (first + i) * Bytes, top + 2 * i, mask_stride, 2, columns.pairs - i,
                                  targets[p].paint);
    }
    if (columns.last) {
        if (std::uint32_t a = scalar::weight(top + std::ptrdiff_t{columns.pairs} * 2, mask_stride, 2, 1, alpha))
            for (int p = 0; p < Planes; ++p)
                scalar::mix_pixel<Bytes>(dst[p] + (first + columns.pairs) * Bytes, a, targets[p].paint);
    }
}

// 2x2-subsampled planes: yuv420p's U and V together (Planes = 2, one byte
// per pixel), or nv12's interleaved chroma (Planes = 1, two bytes per pixel).
// A lone first or last coverage row goes to the scalar code.
template <int Bytes, int Planes>
__attribute__((target("avx2"))) void half(const Target* targets, const Clipped& clipped) {
    const Clipped layer = clipped;
    Lanes lanes[Planes];
    for (int p = 0; p < Planes; ++p) lanes[p] = lanes_of(targets[p].paint, Bytes, 0);
    const scalar::Halves rows = scalar::halves(layer.y, layer.height);
    const scalar::Halves columns = scalar::halves(layer.x, layer.width);
    // Pointers are formed from indices, never stepped past the last row: the
    // last coverage row need not be padded to the stride.
    std::uint8_t* dst[Planes];
    auto point = [&](std::int32_t out_row) {
        for (int p = 0; p < Planes; ++p)
            dst[p] = targets[p].plane + (std::ptrdiff_t{layer.y >> 1} + out_row) * targets[p].stride +
                     std::ptrdiff_t{layer.x >> 1} * Bytes;
    };
    auto lone = [&](std::int32_t out_row, std::int32_t mask_row) {
        point(out_row);
        for (int p = 0; p < Planes; ++p)
            scalar::half_row<Bytes>(dst[p], layer.mask + mask_row * layer.mask_stride, layer.mask_stride, 1, columns,
                                    targets[p].paint);
    };
    if (rows.first) lone(0, 0);
    for (std::int32_t y = 0; y < rows.pairs; ++y) {
        point(rows.first + y);
        half_row<Bytes, Planes>(dst, layer.mask + (rows.first + 2 * y) * layer.mask_stride, layer.mask_stride,
                                columns, targets, lanes);
    }
    if (rows.last) lone(rows.first + rows.pairs, rows.first + 2 * rows.pairs);
}

}  // namespace

const KernelTable& avx2_kernels() noexcept {
    static constexpr KernelTable table{{full1, full_packed<3>, full_packed<4>, half<1, 2>, half<2, 1>}};
    return table;
}

}  // namespace quorvane::blend
