// A layer as bench/compositing.py hands it to the benchmark's C loops (its
// ctypes BenchLayer has the same fields in the same order).
#pragma once

#include <cstdint>

struct BenchLayer {
    const std::uint8_t* bitmap;
    std::int32_t width, height;
    std::int64_t stride;
    std::uint32_t color;
    std::int32_t x, y;
};
