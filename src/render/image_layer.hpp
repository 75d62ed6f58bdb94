// AssImageLayer: one copied libass image.
#pragma once

#include "module/error.hpp"
#include "module/shared_type.hpp"
#include "render/frame_buffer.hpp"

#include <Python.h>

namespace quorvane {

// All-zero (an instance no render built) reads back as an empty layer.
struct ImageLayerObject {
    PyObject_HEAD
    std::int32_t width;
    std::int32_t height;
    std::uint32_t color;
    std::int32_t dst_x;
    std::int32_t dst_y;
    std::int32_t image_type;
    PyObject* bitmap;  // bytes
};

extern SharedType image_layer_type;

// A layer holding a bytes copy of its packed bitmap.
Result<Ref> make_image_layer(const LayerData& layer, const unsigned char* bitmap);

}  // namespace quorvane
