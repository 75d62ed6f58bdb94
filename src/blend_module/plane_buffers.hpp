// The `planes` argument: the caller's writable buffers, exported for the
// whole call so that none of them can be resized or freed while it is written.
#pragma once

#include "blend/blend.hpp"
#include "module/error.hpp"

#include <string>

namespace quorvane {

class PlaneBuffers {
public:
    PlaneBuffers() = default;
    PlaneBuffers(const PlaneBuffers&) = delete;
    PlaneBuffers& operator=(const PlaneBuffers&) = delete;
    // Attached only, like every release of a buffer export.
    ~PlaneBuffers();

    // One buffer (or a sequence of one) for packed formats, a sequence of
    // `plane_count` buffers for planar ones; each writable, of 1-byte items
    // or, for formats of 2-byte samples, of native unsigned 2-byte items.
    Status acquire(PyObject* planes, blend::PixelFormat format);

    const Py_buffer& view(int index) const noexcept { return views_[index]; }
    // How messages name a buffer: "planes" when it was passed alone.
    std::string label(int index) const;

private:
    Status export_buffer(PyObject* object, int index, int sample_bytes);

    Py_buffer views_[blend::max_planes]{};
    int count_ = 0;
    bool alone_ = false;
};

}  // namespace quorvane
