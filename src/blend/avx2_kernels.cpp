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

// Eight 32-bit lanes of bytes to eight bytes, in order.
QUORVANE_AVX2 void store8(std::uint8_t* p, __m256i r) {
    __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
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

QUORVANE_AVX2 bool all_full(const std::uint8_t* p, int bytes) {
    if (bytes == 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v == ~std::uint64_t{0};
    }
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_test_all_ones(v);
}

QUORVANE_AVX2 bool all_zero(const std::uint8_t* p, int bytes) {
    if (bytes == 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v == 0;
    }
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_testz_si128(v, v);
}

// The colour's bytes over `bytes` (8, 16, 24 or 32) destination bytes,
// keeping those of untouched lanes.
QUORVANE_AVX2 void fill(std::uint8_t* p, int bytes, const __m256i& value_bytes, const __m256i& touched_bytes) {
    if (bytes == 32) {
        __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(old, value_bytes, touched_bytes));
        return;
    }
    // The formats filled in smaller pieces blend every byte.
    __m128i low = _mm256_castsi256_si128(value_bytes);
    if (bytes == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), low);
        return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), low);
    if (bytes == 24) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(value_bytes, 1));
}

QUORVANE_AVX2 __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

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
__attribute__((target("avx2"))) void full1(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer,
                                           const Paint& paint) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(paint.alpha));
    const __m256i value = _mm256_set1_epi32(paint.value[0]);
    const Lanes lanes = lanes_of(paint, 1, 0);
    const bool opaque = paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < layer.height; ++y) {
        std::uint8_t* dst = plane + (std::ptrdiff_t{layer.y} + y) * stride + layer.x;
        const std::uint8_t* mask = layer.mask + y * layer.mask_stride;
        std::int32_t x = 0;
        for (; x + 16 <= layer.width; x += 16) {
            if (all_zero(mask + x, 16)) continue;
            if (opaque && all_full(mask + x, 16)) {
                fill(dst + x, 16, lanes.value_bytes, lanes.touched_bytes);
                continue;
            }
            __m256i a0 = _mm256_mullo_epi32(load8_u32(mask + x), alpha);
            __m256i a1 = _mm256_mullo_epi32(load8_u32(mask + x + 8), alpha);
            store16(dst + x, mix8(load8_u32(dst + x), value, a0), mix8(load8_u32(dst + x + 8), value, a1));
        }
        scalar::full_row<1>(dst + x, mask + x, layer.width - x, paint);
    }
}

// Three bytes per pixel: eight pixels are three vectors of eight bytes, and
// each byte's lane takes the weight of its pixel. The three-byte formats
// blend every byte, as nv12's chroma does.
__attribute__((target("avx2"))) void full3(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer,
                                           const Paint& paint) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(paint.alpha));
    const __m256i pixel_of[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                                 _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
    const Lanes lanes[3] = {lanes_of(paint, 3, 0), lanes_of(paint, 3, 8), lanes_of(paint, 3, 16)};
    // The 24 bytes sit in dwords 0, 4, 1, 5, 2, 6 after the packs below.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const bool opaque = paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < layer.height; ++y) {
        std::uint8_t* dst = plane + (std::ptrdiff_t{layer.y} + y) * stride + std::ptrdiff_t{layer.x} * 3;
        const std::uint8_t* mask = layer.mask + y * layer.mask_stride;
        std::int32_t x = 0;
        for (; x + 8 <= layer.width; x += 8) {
            if (all_zero(mask + x, 8)) continue;
            std::uint8_t* p = dst + std::ptrdiff_t{x} * 3;
            if (opaque && all_full(mask + x, 8)) {
                fill(p, 24, lanes[0].value_bytes, lanes[0].touched_bytes);
                continue;
            }
            __m256i a = _mm256_mullo_epi32(load8_u32(mask + x), alpha);
            __m256i r[3];
            for (int j = 0; j < 3; ++j) {
                r[j] = mix8(load8_u32(p + 8 * j), lanes[j].value, _mm256_permutevar8x32_epi32(a, pixel_of[j]));
            }
            __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[2]));
            bytes = _mm256_permutevar8x32_epi32(bytes, order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(bytes, 1));
        }
        scalar::full_row<3>(dst + std::ptrdiff_t{x} * 3, mask + x, layer.width - x, paint);
    }
}

// Four bytes per pixel: eight pixels are four vectors of two pixels each; the
// lanes of an alpha byte left alone get weight zero, which keeps the byte.
__attribute__((target("avx2"))) void full4(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer,
                                           const Paint& paint) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(paint.alpha));
    const Lanes lanes = lanes_of(paint, 4, 0);
    const __m256i pixel_of[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                                 _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const bool opaque = paint.alpha == opaque_alpha;
    for (std::int32_t y = 0; y < layer.height; ++y) {
        std::uint8_t* dst = plane + (std::ptrdiff_t{layer.y} + y) * stride + std::ptrdiff_t{layer.x} * 4;
        const std::uint8_t* mask = layer.mask + y * layer.mask_stride;
        std::int32_t x = 0;
        for (; x + 8 <= layer.width; x += 8) {
            if (all_zero(mask + x, 8)) continue;
            std::uint8_t* p = dst + std::ptrdiff_t{x} * 4;
            if (opaque && all_full(mask + x, 8)) {
                fill(p, 32, lanes.value_bytes, lanes.touched_bytes);
                continue;
            }
            __m256i a = _mm256_mullo_epi32(load8_u32(mask + x), alpha);
            __m256i r[4];
            for (int j = 0; j < 4; ++j) {
                __m256i weight = _mm256_and_si256(_mm256_permutevar8x32_epi32(a, pixel_of[j]), lanes.touched);
                r[j] = mix8(load8_u32(p + 8 * j), lanes.value, weight);
            }
            __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[3]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permutevar8x32_epi32(bytes, order));
        }
        scalar::full_row<4>(dst + std::ptrdiff_t{x} * 4, mask + x, layer.width - x, paint);
    }
}

// Weights of eight subsampled pixels from two rows of sixteen coverage bytes:
// each 2x2 sum over four, rounded down, times alpha.
QUORVANE_AVX2 __m256i half_weights(const std::uint8_t* row0, const std::uint8_t* row1, __m256i alpha) {
    __m256i top = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0)));
    __m256i bottom = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row1)));
    __m256i sums = _mm256_madd_epi16(_mm256_add_epi16(top, bottom), _mm256_set1_epi16(1));
    return _mm256_mullo_epi32(_mm256_srli_epi32(sums, 2), alpha);
}

// One subsampled row over two coverage rows: whole pairs of columns eight
// pixels at a time, a lone first or last column and the pairs past the last
// eight by the scalar code.
template <int Bytes>
__attribute__((target("avx2"))) void half_row(std::uint8_t* dst, const std::uint8_t* mask, std::ptrdiff_t mask_stride,
                                              scalar::Halves columns, const Paint& paint, const Lanes& lanes) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(paint.alpha));
    if (columns.first) {
        if (std::uint32_t a = scalar::weight(mask, mask_stride, 2, 1, paint.alpha))
            scalar::mix_pixel<Bytes>(dst, a, paint);
        dst += Bytes;
        mask += 1;
    }
    const std::uint8_t* below = mask + mask_stride;
    std::int32_t i = 0;
    for (; i + 8 <= columns.pairs; i += 8) {
        if (all_zero(mask + 2 * i, 16) && all_zero(below + 2 * i, 16)) continue;
        std::uint8_t* p = dst + std::ptrdiff_t{i} * Bytes;
        if (paint.alpha == opaque_alpha && all_full(mask + 2 * i, 16) && all_full(below + 2 * i, 16)) {
            fill(p, 8 * Bytes, lanes.value_bytes, lanes.touched_bytes);
            continue;
        }
        __m256i a = half_weights(mask + 2 * i, below + 2 * i, alpha);
        if constexpr (Bytes == 1) {
            store8(p, mix8(load8_u32(p), lanes.value, a));
        } else {
            __m256i a0 = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
            __m256i a1 = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
            store16(p, mix8(load8_u32(p), lanes.value, a0), mix8(load8_u32(p + 8), lanes.value, a1));
        }
    }
    scalar::half_pairs<Bytes>(dst + std::ptrdiff_t{i} * Bytes, mask + 2 * i, mask_stride, 2, columns.pairs - i, paint);
    if (columns.last) {
        if (std::uint32_t a = scalar::weight(mask + std::ptrdiff_t{columns.pairs} * 2, mask_stride, 2, 1, paint.alpha))
            scalar::mix_pixel<Bytes>(dst + std::ptrdiff_t{columns.pairs} * Bytes, a, paint);
    }
}

// 2x2-subsampled planes; a lone first or last coverage row goes to the
// scalar code.
template <int Bytes>
__attribute__((target("avx2"))) void half(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer,
                                          const Paint& paint) {
    const Lanes lanes = lanes_of(paint, Bytes, 0);
    const scalar::Halves columns = scalar::halves(layer.x, layer.width);
    scalar::for_each_half_row(plane, stride, Bytes, layer, [&](std::uint8_t* dst, const std::uint8_t* mask, int rows) {
        if (rows == 2)
            half_row<Bytes>(dst, mask, layer.mask_stride, columns, paint, lanes);
        else
            scalar::half_row<Bytes>(dst, mask, layer.mask_stride, rows, columns, paint);
    });
}

}  // namespace

const KernelTable& avx2_kernels() noexcept {
    static constexpr KernelTable table{{full1, full3, full4, half<1>, half<2>}};
    return table;
}

}  // namespace quorvane::blend
