// The AVX2 row of blend_image(): sixteen samples at a time in 16-bit lanes,
// where d * (255 - a) + s * a + 128 stays below 2^16, so the division by 255
// is the scalar one exactly: a high multiply by 257.
#include "blend/image.hpp"

#include <immintrin.h>

#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace quorvane::blend {
namespace {

void avx2_row(std::uint8_t* dst, const std::uint16_t* value, const std::uint8_t* alpha, std::int32_t count) {
    const __m256i full = _mm256_set1_epi16(255), half = _mm256_set1_epi16(128), m257 = _mm256_set1_epi16(257);
    std::int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i a8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i));
        if (_mm_testz_si128(a8, a8)) continue;
        const __m256i a = _mm256_cvtepu8_epi16(a8);
        const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i)));
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(value + i));
        const __m256i sum =
            _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_sub_epi16(full, a)), _mm256_mullo_epi16(s, a));
        const __m256i mixed = _mm256_mulhi_epu16(_mm256_add_epi16(sum, half), m257);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(mixed), _mm256_extracti128_si256(mixed, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), bytes);
    }
    for (; i < count; ++i)
        if (alpha[i]) dst[i] = static_cast<std::uint8_t>(div255(dst[i] * (255u - alpha[i]) + value[i] * alpha[i]));
}

}  // namespace

ImageRowKernel avx2_image_row_kernel() noexcept { return avx2_row; }

}  // namespace quorvane::blend

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
