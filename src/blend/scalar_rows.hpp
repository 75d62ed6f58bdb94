// The arithmetic of one pixel, one row and one plane, as plain loops. The
// scalar kernels are made of these; the vector kernels use them for the
// pixels their vectors do not cover (row ends, subsampled edges).
#pragma once

#include "blend/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorvane::blend::scalar {

inline std::uint8_t mix(std::uint32_t d, std::uint32_t s, std::uint32_t a) {
    return static_cast<std::uint8_t>(((unity - a) * d + s * a) >> 24);
}

template <int Bytes>
inline void mix_pixel(std::uint8_t* pixel, std::uint32_t a, const Paint& paint) {
    for (int i = 0; i < Bytes; ++i)
        if (paint.touched >> i & 1) pixel[i] = mix(pixel[i], paint.value[i], a);
}

// `count` full-resolution pixels of a row, under `count` coverage bytes.
template <int Bytes>
inline void full_row(std::uint8_t* dst, const std::uint8_t* mask, std::int32_t count, const Paint& paint) {
    for (std::int32_t x = 0; x < count; ++x) {
        // A weight of zero leaves the pixel as it is.
        if (std::uint32_t a = mask[x] * paint.alpha) mix_pixel<Bytes>(dst + std::ptrdiff_t{x} * Bytes, a, paint);
    }
}

template <int Bytes>
inline void full_plane(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer, const Paint& paint) {
    std::uint8_t* origin = plane + std::ptrdiff_t{layer.x} * Bytes;
    for (std::int32_t y = 0; y < layer.height; ++y)
        full_row<Bytes>(origin + (std::ptrdiff_t{layer.y} + y) * stride, layer.mask + y * layer.mask_stride,
                        layer.width, paint);
}

// A run of full-resolution rows or columns as a 2x2-subsampled plane sees it:
// a lone one at the start when the run starts at an odd position, whole
// pairs, and a lone one at the end.
struct Halves {
    std::int32_t first, pairs, last;
};

inline Halves halves(std::int32_t start, std::int32_t length) {
    std::int32_t first = std::min(start & 1, length);
    length -= first;
    return {first, length >> 1, length & 1};
}

// Weight of a subsampled pixel over `rows` x `columns` coverage bytes: the sum
// over the bytes present, divided by four, so a pixel at an edge of the layer
// counts its missing bytes as zero.
inline std::uint32_t weight(const std::uint8_t* mask, std::ptrdiff_t mask_stride, int rows, int columns,
                            std::uint32_t alpha) {
    std::uint32_t sum = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) sum += mask[r * mask_stride + c];
    return (sum >> 2) * alpha;
}

// Subsampled pixels `from` .. `from + count` pairs of a row of the layer
// covering `rows` (1 or 2) coverage rows; `mask` points at the coverage of
// the first pair.
template <int Bytes>
inline void half_pairs(std::uint8_t* dst, const std::uint8_t* mask, std::ptrdiff_t mask_stride, int rows,
                       std::int32_t count, const Paint& paint) {
    for (std::int32_t i = 0; i < count; ++i, dst += Bytes, mask += 2)
        if (std::uint32_t a = weight(mask, mask_stride, rows, 2, paint.alpha)) mix_pixel<Bytes>(dst, a, paint);
}

template <int Bytes>
inline void half_row(std::uint8_t* dst, const std::uint8_t* mask, std::ptrdiff_t mask_stride, int rows, Halves columns,
                     const Paint& paint) {
    if (columns.first) {
        if (std::uint32_t a = weight(mask, mask_stride, rows, 1, paint.alpha)) mix_pixel<Bytes>(dst, a, paint);
        dst += Bytes;
        mask += 1;
    }
    half_pairs<Bytes>(dst, mask, mask_stride, rows, columns.pairs, paint);
    dst += std::ptrdiff_t{columns.pairs} * Bytes;
    mask += std::ptrdiff_t{columns.pairs} * 2;
    if (columns.last) {
        if (std::uint32_t a = weight(mask, mask_stride, rows, 1, paint.alpha)) mix_pixel<Bytes>(dst, a, paint);
    }
}

// Calls row(dst, mask, coverage rows) for each subsampled row the layer touches.
template <typename Row>
inline void for_each_half_row(std::uint8_t* plane, std::ptrdiff_t stride, std::ptrdiff_t bytes_per_pixel,
                              const Clipped& layer, Row row) {
    Halves rows = halves(layer.y, layer.height);
    std::uint8_t* origin = plane + std::ptrdiff_t{layer.y >> 1} * stride + std::ptrdiff_t{layer.x >> 1} * bytes_per_pixel;
    // Pointers are formed from indices, never stepped past the last row: the
    // last coverage row need not be padded to the stride.
    auto at = [&](std::int32_t out_row, std::int32_t mask_row, int count) {
        row(origin + out_row * stride, layer.mask + mask_row * layer.mask_stride, count);
    };
    if (rows.first) at(0, 0, 1);
    for (std::int32_t y = 0; y < rows.pairs; ++y) at(rows.first + y, rows.first + 2 * y, 2);
    if (rows.last) at(rows.first + rows.pairs, rows.first + 2 * rows.pairs, 1);
}

template <int Bytes>
inline void half_plane(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer, const Paint& paint) {
    Halves columns = halves(layer.x, layer.width);
    for_each_half_row(plane, stride, Bytes, layer, [&](std::uint8_t* dst, const std::uint8_t* mask, int rows) {
        half_row<Bytes>(dst, mask, layer.mask_stride, rows, columns, paint);
    });
}

}  // namespace quorvane::blend::scalar
