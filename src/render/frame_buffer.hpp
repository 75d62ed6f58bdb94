// The copies of one frame's images, made under the renderer lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane {

// One image copied out of libass; its bitmap is packed (stride == width).
struct LayerData {
    std::size_t offset;  // of the bitmap within the frame's bytes
    std::int32_t width;
    std::int32_t height;
    std::uint32_t color;
    std::int32_t dst_x;
    std::int32_t dst_y;
    std::int32_t image_type;
};

// All bitmaps of a frame in one block, plus their descriptions. It keeps its
// capacity between frames: a busy frame is about a megabyte, and letting the
// allocator map and unmap that on every render costs more than the copy.
// Growth never throws; it reports failure so that running out of memory
// under the renderer lock stays an ordinary error.
class FrameBuffer {
public:
    FrameBuffer() noexcept = default;
    FrameBuffer(FrameBuffer&& other) noexcept;
    FrameBuffer& operator=(FrameBuffer&& other) noexcept;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer();

    void clear() noexcept { bytes_used_ = layer_count_ = 0; }
    // Room for `size` more bitmap bytes; null when out of memory.
    unsigned char* append_bytes(std::size_t size) noexcept;
    bool append_layer(const LayerData& layer) noexcept;

    const LayerData* layers() const noexcept { return layers_; }
    std::size_t layer_count() const noexcept { return layer_count_; }
    const unsigned char* bytes() const noexcept { return bytes_; }
    std::size_t capacity() const noexcept { return bytes_capacity_; }
    // Memory held, bitmaps and descriptions together.
    std::size_t footprint() const noexcept { return bytes_capacity_ + layer_capacity_ * sizeof(LayerData); }

private:
    unsigned char* bytes_ = nullptr;
    std::size_t bytes_used_ = 0;
    std::size_t bytes_capacity_ = 0;
    LayerData* layers_ = nullptr;
    std::size_t layer_count_ = 0;
    std::size_t layer_capacity_ = 0;
};

// This thread's spare buffer, so that capacity survives from one render call
// to the next without being shared between threads.
FrameBuffer take_thread_frame_buffer() noexcept;
void return_thread_frame_buffer(FrameBuffer buffer) noexcept;

}  // namespace quorvane
