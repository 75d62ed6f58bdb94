#include "blend_module/frame_geometry.hpp"

#include <limits>
#include <string>

namespace quorvane {

namespace {

using std::to_string;

Error value_error(std::string message) { return Error::value(std::move(message)); }

std::string size_text(std::int64_t width, std::int64_t height) { return to_string(width) + "x" + to_string(height); }

// What a buffer says about its own geometry. A flat buffer (one dimension)
// says nothing, and the caller's frame_size and strides are used; a buffer
// with rows says how many, how wide and how far apart.
struct Extent {
    bool shaped = false;
    std::int64_t width = 0;   // pixels
    std::int64_t height = 0;  // rows
    std::int64_t stride = 0;  // bytes from one row to the next
};

// Shapes count items and strides count bytes: a plane of 2-byte samples may
// come as 2-byte items or as the bytes of its rows.
Result<Extent> read_extent(const Py_buffer& view, const blend::PlaneLayout& plane, const std::string& label,
                           std::string_view format_name) {
    const std::int64_t pixel = plane.step;
    const std::int64_t item = view.itemsize;
    const Py_ssize_t* shape = view.shape;
    if (!shape || view.ndim == 0) return Extent{};
    // The buffer protocol reads missing strides as C order.
    Py_ssize_t c_order[3] = {};
    const Py_ssize_t* steps = view.strides;
    if (!steps && view.ndim <= 3) {
        c_order[view.ndim - 1] = 1;
        for (int axis = view.ndim - 2; axis >= 0; --axis) c_order[axis] = c_order[axis + 1] * shape[axis + 1];
        steps = c_order;
    }
    // Strides of a dimension of size 0 or 1 carry no meaning.
    auto contiguous = [&](int axis, std::int64_t step) { return shape[axis] <= 1 || steps[axis] == step; };
    switch (view.ndim) {
    case 1:
        if (!contiguous(0, item)) return fail(value_error(label + " must be contiguous"));
        return Extent{};
    case 2:
        if (!contiguous(1, item)) return fail(value_error(label + " must have contiguous rows"));
        if (shape[1] * item % pixel != 0) {
            return fail(value_error(label + " must have rows of whole " + std::string(format_name) + " pixels (" +
                                    to_string(pixel) + " bytes each), not " + to_string(shape[1] * item) + " bytes"));
        }
        break;
    case 3:
        if (shape[2] * item != pixel) {
            return fail(value_error(label + " must have " + to_string(pixel) + " bytes per pixel for " +
                                    std::string(format_name) + ", not " + to_string(shape[2] * item)));
        }
        if (!contiguous(2, item) || !contiguous(1, pixel)) {
            return fail(value_error(label + " must have contiguous rows"));
        }
        break;
    default:
        return fail(value_error(label + " must have 1, 2 or 3 dimensions, not " + to_string(view.ndim)));
    }
    const std::int64_t width = view.ndim == 2 ? shape[1] * item / pixel : shape[1];
    // A single row has no next row, and exporters put anything in its stride.
    const std::int64_t stride = shape[0] > 1 ? steps[0] : width * pixel;
    return Extent{true, width, shape[0], stride};
}

Result<FrameSize> resolve_size(const Extent& first, const std::string& label, std::optional<FrameSize> frame_size) {
    if (frame_size) {
        if (first.shaped && (first.width != frame_size->width || first.height != frame_size->height)) {
            return fail(value_error("frame_size is " + size_text(frame_size->width, frame_size->height) + " but " +
                                    label + " is " + size_text(first.width, first.height)));
        }
        return *frame_size;
    }
    if (!first.shaped) return fail(value_error("frame_size is required when " + label + " has no shape"));
    if (first.width <= 0 || first.height <= 0) return fail(value_error(label + " must not be empty"));
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (first.width > limit || first.height > limit) return fail(value_error(label + " is too large"));
    return FrameSize{static_cast<std::int32_t>(first.width), static_cast<std::int32_t>(first.height)};
}

// One plane of a frame of `size`: its rows checked against what the buffer
// says about itself or, for a flat buffer, against its length. `given` is the
// caller's stride, if any.
Result<blend::Plane> plane_geometry(blend::PixelFormat format, int index, FrameSize size, const Extent& extent,
                                    const Py_buffer& view, const std::string& label, const std::int64_t* given) {
    const std::string stride_label = "strides[" + to_string(index) + "]";
    const std::int64_t row = blend::plane_row_bytes(format, index, size.width);
    const std::int64_t width = row / blend::plane_shape(format, index).step;
    const std::int64_t height = blend::plane_rows(format, index, size.height);
    const std::int64_t stride = extent.shaped ? extent.stride : given ? *given : row;
    if (given && *given < row) {
        return fail(value_error(stride_label + " must be at least " + to_string(row) + " (a row of " + label +
                                "), not " + to_string(*given)));
    }
    if (extent.shaped) {
        if (extent.width != width || extent.height != height) {
            return fail(value_error(label + " is " + size_text(extent.width, extent.height) + " but " +
                                    std::string(blend::pixel_format_name(format)) + " needs " +
                                    size_text(width, height) + " for a frame of " +
                                    size_text(size.width, size.height)));
        }
        if (stride < row) {
            return fail(value_error(label + " must have rows at least " + to_string(row) + " bytes apart, not " +
                                    to_string(stride)));
        }
        if (given && height > 1 && *given != stride) {
            return fail(value_error(stride_label + " is " + to_string(*given) + " but " + label + " has rows " +
                                    to_string(stride) + " bytes apart"));
        }
    } else {
        // The last row need not be padded out to the full stride.
        std::int64_t needed;
        if (__builtin_mul_overflow(stride, height - 1, &needed) || __builtin_add_overflow(needed, row, &needed) ||
            needed > view.len) {
            return fail(value_error(label + " holds " + to_string(view.len) + " bytes, too few for " +
                                    to_string(height) + " rows of " + to_string(row) + " bytes, " +
                                    to_string(stride) + " apart"));
        }
    }
    return blend::Plane{static_cast<std::uint8_t*>(view.buf), stride};
}

}  // namespace

Result<blend::Frame> frame_geometry(blend::PixelFormat format, const PlaneBuffers& planes,
                                    std::optional<FrameSize> frame_size, std::optional<RowStrides> strides) {
    const int count = blend::plane_count(format);
    if (strides && strides->count != static_cast<std::size_t>(count)) {
        return fail(value_error("strides must hold " + to_string(count) + (count == 1 ? " value" : " values") +
                                " for " + std::string(blend::pixel_format_name(format)) + ", not " +
                                to_string(strides->count)));
    }
    Extent extents[blend::max_planes];
    for (int i = 0; i < count; ++i) {
        extents[i] = QV_TRY(read_extent(planes.view(i), blend::plane_shape(format, i), planes.label(i),
                                        blend::pixel_format_name(format)));
    }
    const FrameSize size = QV_TRY(resolve_size(extents[0], planes.label(0), frame_size));
    blend::Frame frame{.format = format, .width = size.width, .height = size.height, .planes = {}};
    for (int i = 0; i < count; ++i) {
        const std::int64_t* given = strides ? &strides->values[i] : nullptr;
        frame.planes[i] = QV_TRY(plane_geometry(format, i, size, extents[i], planes.view(i), planes.label(i), given));
    }
    return frame;
}

}  // namespace quorvane
