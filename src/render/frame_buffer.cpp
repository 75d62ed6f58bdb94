/*
 * Grows a frame's two heap arrays without throwing, and keeps one FrameBuffer per thread so
 * capacity carries from one render call to the next. A call takes the spare with
 * take_thread_frame_buffer, fills it through append_bytes and append_layer, then hands it back
 * with return_thread_frame_buffer. That keeps it only while its footprint is at most 16 MiB;
 * otherwise the parameter frees it when it is destroyed.
 */
#include "render/frame_buffer.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

namespace quorvane {

namespace {

// A spare buffer larger than this is given back when its call ends: one
// pathological frame must not pin its memory for the life of the thread,
// while a busy frame (a few megabytes) keeps its buffer from call to call.
constexpr std::size_t max_retained_bytes = std::size_t{16} << 20;

// Doubles the capacity when that reaches `needed`, else jumps straight to `needed`: with capacity
// 100, needed 150 gives 200 and needed 300 gives 300. On overflow or a failed realloc it returns
// false with block and capacity unchanged, so the old data stays valid.
template <typename T>
bool grow(T*& block, std::size_t& capacity, std::size_t needed) noexcept {
    if (needed <= capacity) return true;
    std::size_t wanted = capacity > needed / 2 ? capacity * 2 : needed;
    if (wanted > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    void* grown = std::realloc(block, wanted * sizeof(T));
    if (!grown) return false;
    block = static_cast<T*>(grown);
    capacity = wanted;
    return true;
}

thread_local FrameBuffer spare;

}  // namespace

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      bytes_used_(std::exchange(other.bytes_used_, 0)),
      bytes_capacity_(std::exchange(other.bytes_capacity_, 0)),
      layers_(std::exchange(other.layers_, nullptr)),
      layer_count_(std::exchange(other.layer_count_, 0)),
      layer_capacity_(std::exchange(other.layer_capacity_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
    // Moving into a temporary and then swapping lets the temporary's destructor free this buffer's
    // old blocks.
    FrameBuffer moved(std::move(other));
    std::swap(bytes_, moved.bytes_);
    std::swap(bytes_used_, moved.bytes_used_);
    std::swap(bytes_capacity_, moved.bytes_capacity_);
    std::swap(layers_, moved.layers_);
    std::swap(layer_count_, moved.layer_count_);
    std::swap(layer_capacity_, moved.layer_capacity_);
    return *this;
}

FrameBuffer::~FrameBuffer() {
    std::free(bytes_);
    std::free(layers_);
}

unsigned char* FrameBuffer::append_bytes(std::size_t size) noexcept {
    // The sum is checked before growing because it could wrap. The pointer holds only until the
    // next append_bytes, which may move the block, so callers record offsets.
    if (size > std::numeric_limits<std::size_t>::max() - bytes_used_) return nullptr;
    if (!grow(bytes_, bytes_capacity_, bytes_used_ + size)) return nullptr;
    unsigned char* start = bytes_ + bytes_used_;
    bytes_used_ += size;
    return start;
}

bool FrameBuffer::append_layer(const LayerData& layer) noexcept {
    if (!grow(layers_, layer_capacity_, layer_count_ + 1)) return false;
    layers_[layer_count_++] = layer;
    return true;
}

// The spare stays empty until the buffer is returned; clear() drops the last frame's contents but
// keeps both capacities.
FrameBuffer take_thread_frame_buffer() noexcept {
    FrameBuffer buffer = std::move(spare);
    buffer.clear();
    return buffer;
}

void return_thread_frame_buffer(FrameBuffer buffer) noexcept {
    if (buffer.footprint() <= max_retained_bytes) spare = std::move(buffer);
}

}  // namespace quorvane
