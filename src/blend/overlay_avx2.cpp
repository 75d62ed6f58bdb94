// The AVX2 row of overlay(): eight pixels to a vector of floats, with the
// scalar row's float operations in their order (no fused multiply-add), so the
// results are the same to the bit.
//
// Only functions marked with the target attribute use AVX2, so nothing here
// runs unless the dispatch found the CPU able to.
#include "blend/overlay_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#define QUORVANE_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace quorvane::blend::overlay_rows {
namespace {

// The coverage of pixels x .. x + 8 of a span, zero outside it, a byte at a
// time: for spans too short for whole loads.
QUORVANE_AVX2 std::uint64_t gathered8(const Span& s, int x) {
    std::uint64_t bytes = 0;
    const int from = std::max(x, s.x0), to = std::min(x + 8, s.x1);
    for (int i = from; i < to; ++i) bytes |= std::uint64_t{s.mask[i - s.x0]} << (8 * (i - x));
    return bytes;
}

// A span's weights in vectors, read once: the compiler cannot tell that the
// maps' stores leave them alone.
struct Weights8 {
    __m256 alpha, toward[3];
};

QUORVANE_AVX2 Weights8 weights8(const Weights& w) {
    return {_mm256_set1_ps(w.alpha),
            {_mm256_set1_ps(w.toward[0]), _mm256_set1_ps(w.toward[1]), _mm256_set1_ps(w.toward[2])}};
}

// The maps of eight pixels, kept in vectors from the first span that
// reaches them: their first layer needs no identity map to start from.
struct alignas(32) Maps8 {
    __m256 keep, base[3];
};

QUORVANE_AVX2 void composite8(Maps8& maps, bool& started, std::uint64_t bytes, const Weights8& w) {
    const __m256 m = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes))));
    __m256 gain = _mm256_sub_ps(_mm256_mul_ps(m, w.alpha), _mm256_set1_ps(still));
    const __m256 seen = _mm256_cmp_ps(gain, _mm256_setzero_ps(), _CMP_GT_OQ);
    // Where blend() sees nothing the factor is exactly one and the offset zero.
    gain = _mm256_and_ps(gain, seen);
    const __m256 keep = _mm256_sub_ps(_mm256_set1_ps(1.0f), gain);
    __m256 offset[3];
    for (int c = 0; c < 3; ++c)
        offset[c] = _mm256_and_ps(_mm256_sub_ps(_mm256_mul_ps(m, w.toward[c]), _mm256_set1_ps(0.5f)), seen);
    // The identity map times keep, plus offset, is keep and offset exactly.
    if (!started) {
        started = true;
        maps.keep = keep;
        for (int c = 0; c < 3; ++c) maps.base[c] = offset[c];
        return;
    }
    maps.keep = _mm256_mul_ps(maps.keep, keep);
    for (int c = 0; c < 3; ++c) maps.base[c] = _mm256_add_ps(_mm256_mul_ps(maps.base[c], keep), offset[c]);
}

// Composites a span into the groups it reaches. Its first and last groups
// take the span's first and last eight bytes, shifted into place, so that only
// its own bytes are read (a layer's last row need not be padded) and the
// groups between take whole loads with no tests for the edges.
QUORVANE_AVX2 void composite_span(const Span& span, Maps8* maps, bool* started) {
    const Weights8 w = weights8(span.weights);
    auto add = [&](int g, std::uint64_t bytes) __attribute__((target("avx2"))) {
        if (bytes) composite8(maps[g], started[g], bytes, w);
    };
    const int first = span.x0 / 8, last = (span.x1 - 1) / 8;
    if (first == last || span.x1 - span.x0 < 8) {
        for (int g = first; g <= last; ++g) add(g, gathered8(span, g * 8));
        return;
    }
    std::uint64_t bytes;
    std::memcpy(&bytes, span.mask, 8);
    add(first, bytes << (8 * (span.x0 - first * 8)));
    const std::uint8_t* mask = span.mask + (first + 1) * 8 - span.x0;
    for (int g = first + 1; g < last; ++g, mask += 8) {
        // Most coverage of a blurred or outlined glyph is empty.
        if (g + 4 <= last) {
            const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
            if (_mm256_testz_si256(run, run)) {
                g += 3, mask += 24;
                continue;
            }
        }
        std::memcpy(&bytes, mask, 8);
        add(g, bytes);
    }
    std::memcpy(&bytes, span.mask + (span.x1 - span.x0 - 8), 8);
    add(last, bytes >> (8 * (last * 8 + 8 - span.x1)));
}

QUORVANE_AVX2 __m256i finish8(const Maps8& maps) {
    const __m256 one = _mm256_set1_ps(1.0f), full = _mm256_set1_ps(255.0f);
    constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m256 exact = _mm256_mul_ps(_mm256_sub_ps(one, maps.keep), full);
    const __m256 opacity = _mm256_round_ps(exact, nearest);
    const __m256 shift =
        _mm256_sub_ps(_mm256_set1_ps(centre), _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(exact, opacity)));
    const __m256 scale = _mm256_div_ps(full, opacity);
    // Rounded to whole numbers as the conversion goes. Where the opacity is
    // zero the scale is infinite and the conversion gives its out-of-range
    // value, negative: the packing's saturation clears it, as it clamps the
    // rest to 0 .. 255.
    __m256i channel[3];
    for (int c = 0; c < 3; ++c)
        channel[c] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(maps.base[c], shift), scale));
    const __m256i byte_max = _mm256_set1_epi16(255);
    const __m256i red_green = _mm256_min_epu16(_mm256_packus_epi32(channel[0], channel[1]), byte_max);
    const __m256i alpha = _mm256_cvtps_epi32(opacity);
    const __m256i blue_alpha = _mm256_min_epu16(_mm256_packus_epi32(channel[2], alpha), byte_max);
    // Each half now holds four pixels' red, green, blue and alpha bytes in
    // turn; the shuffle puts each pixel's four together.
    const __m256i planar = _mm256_packus_epi16(red_green, blue_alpha);
    const __m256i to_pixels = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                               0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(planar, to_pixels);
}

__attribute__((target("avx2"))) void row_avx2(const Span* spans, int count, int width, RowScratch& scratch,
                                              std::uint8_t* rgba) {
    static_assert(sizeof scratch.groups == sizeof(Maps8) * (tile_width / 8),
                  "the scratch must hold one Maps8 per group of eight pixels of a tile");
    Maps8* maps = reinterpret_cast<Maps8*>(scratch.groups);
    bool* started = scratch.started;
    std::fill_n(started, (width + 7) / 8, false);
    for (const Span* s = spans; s != spans + count; ++s) composite_span(*s, maps, started);
    // Runs of pixels no layer reached are cleared as one: the string stores
    // of memset do not first read the lines they fill.
    int clear_from = 0;
    auto clear_to = [&](int x) __attribute__((target("avx2"))) {
        if (x - clear_from >= 256) {
            std::memset(rgba + std::ptrdiff_t{clear_from} * 4, 0, std::size_t(x - clear_from) * 4);
            return;
        }
        // Short runs between glyphs: a call costs more than the stores.
        int at = clear_from;
        for (; at + 8 <= x; at += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + std::ptrdiff_t{at} * 4), _mm256_setzero_si256());
        if (at < x) std::memset(rgba + std::ptrdiff_t{at} * 4, 0, std::size_t(x - at) * 4);
    };
    const int groups = (width + 7) / 8;
    // The groups a layer reached, found 32 marks at a time: rows of small
    // layers are mostly groups no layer reached.
    static_assert(tile_width / 8 % 32 == 0, "the marks are read 32 at a time, never past a tile's last group");
    for (int from = 0; from < groups; from += 32) {
        const __m256i marks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(started + from));
        const __m256i unmarked = _mm256_cmpeq_epi8(marks, _mm256_setzero_si256());
        std::uint32_t reached = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(unmarked));
        if (groups - from < 32) reached &= (std::uint32_t{1} << (groups - from)) - 1;
        for (; reached; reached &= reached - 1) {
            const int g = from + __builtin_ctz(reached);
            clear_to(g * 8);
            clear_from = std::min(width, g * 8 + 8);
            const __m256i pixel = finish8(maps[g]);
            std::uint8_t* out = rgba + std::ptrdiff_t{g} * 32;
            if (g * 8 + 8 <= width) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixel);
                continue;
            }
            alignas(32) std::uint8_t last[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(last), pixel);
            std::memcpy(out, last, std::size_t(width - g * 8) * 4);
        }
    }
    clear_to(width);
}

}  // namespace

RowKernel avx2_row() noexcept { return row_avx2; }

}  // namespace quorvane::blend::overlay_rows
