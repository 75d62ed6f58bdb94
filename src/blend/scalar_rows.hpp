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

inline std::uint16_t mix16(std::uint32_t d, std::uint32_t s, std::uint32_t a) {
    return static_cast<std::uint16_t>(((unity16 - a) * d + s * a) >> 16);
}

// Samples are read and written as bytes: planes of 2-byte samples need not
// be aligned, and they are little-endian whatever the host.
inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The touched samples of the pixel at `pixel`, `Samples` samples of `Sample`.
template <typename Sample, int Samples>
inline void mix_pixel(std::uint8_t* pixel, std::uint32_t a, const Paint& paint) {
    for (int i = 0; i < Samples; ++i) {
        if (!(paint.touched >> i & 1)) continue;
        if constexpr (sizeof(Sample) == 1) {
            pixel[i] = mix(pixel[i], paint.value[i], a);
        } else {
            std::uint8_t* p = pixel + 2 * i;
            store16(p, mix16(load16(p), paint.value[i], a));
        }
    }
}

template <typename Sample, int Samples>
inline constexpr std::ptrdiff_t step = std::ptrdiff_t{sizeof(Sample)} * Samples;

// `count` full-resolution pixels of a row, under `count` coverage bytes.
template <typename Sample, int Samples>
inline void full_row(std::uint8_t* dst, const std::uint8_t* mask, std::int32_t count, const Paint& paint) {
    for (std::int32_t x = 0; x < count; ++x) {
        // A weight of zero leaves the pixel as it is.
        if (std::uint32_t a = mask[x] * paint.alpha)
            mix_pixel<Sample, Samples>(dst + x * step<Sample, Samples>, a, paint);
    }
}

template <typename Sample, int Samples>
inline void full_plane(std::uint8_t* plane, std::ptrdiff_t stride, const Clipped& layer, const Paint& paint) {
    std::uint8_t* origin = plane + layer.x * step<Sample, Samples>;
    for (std::int32_t y = 0; y < layer.height; ++y)
        full_row<Sample, Samples>(origin + (std::ptrdiff_t{layer.y} + y) * stride, layer.mask + y * layer.mask_stride,
                                  layer.width, paint);
}

// A run of full-resolution rows or columns as a plane subsampled by 2^shift
// sees it: a partial block at the start when the run does not start on a
// block boundary, whole blocks, and a partial block at the end.
struct Blocks {
    std::int32_t first, whole, last;
};

inline Blocks blocks(std::int32_t start, std::int32_t length, int shift) {
    const std::int32_t block = (1 << shift) - 1;
    std::int32_t first = std::min(-start & block, length);
    length -= first;
    return {first, length >> shift, length & block};
}

// Weight of a subsampled pixel over `rows` x `columns` coverage bytes: their
// sum over the size of a whole block, so a pixel at an edge of the layer
// counts its missing bytes as zero.
inline std::uint32_t weight(const std::uint8_t* mask, std::ptrdiff_t mask_stride, int rows, int columns, int shift,
                            std::uint32_t alpha) {
    std::uint32_t sum = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) sum += mask[r * mask_stride + c];
    return (sum >> shift) * alpha;
}

// Whole blocks `0 .. count` of a row of the layer covering `rows` coverage
// rows; `mask` points at the coverage of the first block.
template <typename Sample, int Samples>
inline void sub_blocks(std::uint8_t* dst, const std::uint8_t* mask, std::ptrdiff_t mask_stride, int rows,
                       std::int32_t count, int x_shift, int shift, const Paint& paint) {
    const int columns = 1 << x_shift;
    for (std::int32_t i = 0; i < count; ++i, dst += step<Sample, Samples>, mask += columns)
        if (std::uint32_t a = weight(mask, mask_stride, rows, columns, shift, paint.alpha))
            mix_pixel<Sample, Samples>(dst, a, paint);
}

template <typename Sample, int Samples>
inline void sub_row(std::uint8_t* dst, const std::uint8_t* mask, std::ptrdiff_t mask_stride, int rows,
                    Blocks columns, int x_shift, int shift, const Paint& paint) {
    if (columns.first) {
        if (std::uint32_t a = weight(mask, mask_stride, rows, columns.first, shift, paint.alpha))
            mix_pixel<Sample, Samples>(dst, a, paint);
        dst += step<Sample, Samples>;
        mask += columns.first;
    }
    sub_blocks<Sample, Samples>(dst, mask, mask_stride, rows, columns.whole, x_shift, shift, paint);
    dst += columns.whole * step<Sample, Samples>;
    mask += std::ptrdiff_t{columns.whole} << x_shift;
    if (columns.last) {
        if (std::uint32_t a = weight(mask, mask_stride, rows, columns.last, shift, paint.alpha))
            mix_pixel<Sample, Samples>(dst, a, paint);
    }
}

// Calls row(dst, mask, coverage rows) for each subsampled row the layer
// touches, with the plane's pixel of the layer's first column.
template <typename Row>
inline void for_each_sub_row(std::uint8_t* plane, std::ptrdiff_t stride, std::ptrdiff_t bytes_per_pixel,
                             const Clipped& layer, int x_shift, int y_shift, Row row) {
    const Blocks rows = blocks(layer.y, layer.height, y_shift);
    std::uint8_t* origin =
        plane + std::ptrdiff_t{layer.y >> y_shift} * stride + std::ptrdiff_t{layer.x >> x_shift} * bytes_per_pixel;
    // Pointers are formed from indices, never stepped past the last row: the
    // last coverage row need not be padded to the stride.
    auto at = [&](std::int32_t out_row, std::int32_t mask_row, int count) {
        row(origin + out_row * stride, layer.mask + mask_row * layer.mask_stride, count);
    };
    std::int32_t out = 0, mask_row = 0;
    if (rows.first) at(out++, mask_row, rows.first), mask_row += rows.first;
    for (std::int32_t y = 0; y < rows.whole; ++y, mask_row += 1 << y_shift) at(out++, mask_row, 1 << y_shift);
    if (rows.last) at(out, mask_row, rows.last);
}

template <typename Sample, int Samples>
inline void sub_plane(const Target& t, const Clipped& layer) {
    const Blocks columns = blocks(layer.x, layer.width, t.x_shift);
    const int shift = t.x_shift + t.y_shift;
    for_each_sub_row(t.plane, t.stride, step<Sample, Samples>, layer, t.x_shift, t.y_shift,
                     [&](std::uint8_t* dst, const std::uint8_t* mask, int rows) {
                         sub_row<Sample, Samples>(dst, mask, layer.mask_stride, rows, columns, t.x_shift, shift,
                                                  t.paint);
                     });
}

// Any plane of `Samples` samples per pixel, subsampled or not.
template <typename Sample, int Samples>
inline void plane(const Target& t, const Clipped& layer) {
    if (t.x_shift == 0 && t.y_shift == 0) {
        full_plane<Sample, Samples>(t.plane, t.stride, layer, t.paint);
    } else {
        sub_plane<Sample, Samples>(t, layer);
    }
}

}  // namespace quorvane::blend::scalar
