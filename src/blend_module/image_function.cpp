/*
 * Implements the module function `blend_image`, which composites one straight-alpha RGBA picture
 * at (x, y) into the caller's frame in place. It binds and converts every argument first. It then
 * checks the image size, stride and buffer length, the frame size, the colour options and the
 * frame geometry, in that order. After that it builds a blend::Image and calls blend::blend_image.
 * ImageBuffer and PlaneBuffers keep their exports until the lambda returns. Unlike `blend`, this
 * function reads no module state and has no layers.
 */
#include "blend_module/image_function.hpp"

#include "blend/image.hpp"
#include "blend_module/arguments.hpp"
#include "blend_module/frame_geometry.hpp"
#include "blend_module/plane_buffers.hpp"
#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/detached.hpp"
#include "module/entry_guard.hpp"
#include "module/validators.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

namespace {

// The enumerators name the entries of the eleven-entry parameter table below.
enum class Arg { rgba, image_size, planes, pixel_format, x, y, image_stride, frame_size, strides, matrix,
                 color_range };

// x and y through color_range sit after the `*` of the documented signature.
constexpr Parameters<Arg, 11> parameters{"blend_image", nullptr, 4, 4, {
    {Arg::rgba, "rgba"},
    {Arg::image_size, "image_size"},
    {Arg::planes, "planes"},
    {Arg::pixel_format, "pixel_format"},
    {Arg::x, "x"},
    {Arg::y, "y"},
    {Arg::image_stride, "image_stride", Absent::when_omitted_or_none},
    {Arg::frame_size, "frame_size", Absent::when_omitted_or_none},
    {Arg::strides, "strides", Absent::when_omitted_or_none},
    {Arg::matrix, "matrix", Absent::when_omitted_or_none},
    {Arg::color_range, "color_range", Absent::when_omitted_or_none},
}};

// A (width, height) tuple of two 32-bit integers.
Result<FrameSize> to_image_size(PyObject* object) {
    const char* name = "image_size";
    const std::string expected = "a (width, height) tuple";
    // A non-tuple gets the generic must_be message. A tuple of the wrong length gets, for example,
    // "image_size must be a (width, height) tuple, not a tuple of 3".
    if (!PyTuple_Check(object)) return fail(must_be(name, expected, object));
    if (const Py_ssize_t size = PyTuple_GET_SIZE(object); size != 2) {
        return fail(Error::value(std::string(name) + " must be " + expected + ", not a tuple of " +
                                 std::to_string(size)));
    }
    // Points at the tuple's item array; the length check above makes items[0] and items[1] valid.
    PyObject* const* items = &PyTuple_GET_ITEM(object, 0);
    return FrameSize{QV_TRY(argument(name, to_i32(items[0]))), QV_TRY(argument(name, to_i32(items[1])))};
}

// The picture's bytes, exported (read-only is enough) until the call ends.
class ImageBuffer {
public:
    // ImageBuffer is neither copyable nor assignable, so a single object owns the export and
    // releases it once.
    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    // Releases the export only if acquire succeeded, so a failed acquire leaves nothing to
    // release.
    ~ImageBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    Status acquire(PyObject* object) {
        if (!PyObject_CheckBuffer(object)) return fail(must_be("rgba", "a bytes-like object", object));
        // PyBUF_SIMPLE asks for a contiguous run of bytes and accepts read-only exporters, which
        // suits an image that is only read.
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) return fail(noted("rgba", Error::fetch()));
        held_ = true;
        return {};
    }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::int64_t length() const { return view_.len; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Rows of `stride` bytes, the last one unpadded, must lie in the buffer.
Status check_image(const ImageBuffer& rgba, FrameSize size, std::int64_t stride) {
    // Computed in 64 bits, so width * 4 cannot overflow even at the largest int32 width.
    const std::int64_t row = std::int64_t{size.width} * 4;
    // An empty image returns before the stride check, so any image_stride is accepted with it;
    // negative sizes never reach this point.
    if (size.width == 0 || size.height == 0) return {};  // draws nothing, reads nothing
    if (stride < row) {
        return fail(Error::value("image_stride must be at least width * 4 (" + std::to_string(row) + "), not " +
                                 std::to_string(stride)));
    }
    // The last row is not padded. For example, a 10 x 3 image with stride 48 needs 2 * 48 + 40 =
    // 136 bytes.
    const std::int64_t needed = (std::int64_t{size.height} - 1) * stride + row;
    if (rgba.length() < needed) {
        return fail(Error::value("rgba holds " + std::to_string(rgba.length()) + " bytes, too few for a " +
                                 std::to_string(size.width) + " x " + std::to_string(size.height) +
                                 " image of stride " + std::to_string(stride) + " (" + std::to_string(needed) + ")"));
    }
    return {};
}

PyObject* blend_image_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        Arguments a(parameters);
        QV_CHECK(a.bind(args, nargs, kwnames));

        const blend::PixelFormat format = QV_TRY(to_pixel_format(a[Arg::pixel_format]));
        ImageBuffer rgba;
        QV_CHECK(rgba.acquire(a[Arg::rgba]));
        const FrameSize size = QV_TRY(to_image_size(a[Arg::image_size]));
        PlaneBuffers planes;
        QV_CHECK(planes.acquire(a[Arg::planes], format));
        // x and y default to 0 and may be any int32, negative included.
        const std::int32_t x = a.given(Arg::x) ? QV_TRY(a.convert(Arg::x, to_i32)) : 0;
        const std::int32_t y = a.given(Arg::y) ? QV_TRY(a.convert(Arg::y, to_i32)) : 0;
        std::optional<std::int64_t> image_stride;
        if (a.given(Arg::image_stride)) image_stride = QV_TRY(a.convert(Arg::image_stride, to_i64));
        std::optional<FrameSize> frame_size;
        if (a.given(Arg::frame_size)) frame_size = QV_TRY(to_frame_size(a[Arg::frame_size]));
        std::optional<RowStrides> strides;
        if (a.given(Arg::strides)) strides = QV_TRY(to_row_strides(a[Arg::strides]));
        std::optional<blend::YuvMatrix> matrix;
        if (a.given(Arg::matrix)) matrix = QV_TRY(to_matrix(a[Arg::matrix]));
        std::optional<blend::YuvRange> range;
        if (a.given(Arg::color_range)) range = QV_TRY(to_color_range(a[Arg::color_range]));

        // Negative sizes are refused here, before check_image, which treats zero as an image that
        // draws nothing.
        if (size.width < 0 || size.height < 0) {
            return fail(Error::value("image_size must not be negative, not (" + std::to_string(size.width) + ", " +
                                     std::to_string(size.height) + ")"));
        }
        // The default stride is width * 4, rows packed tightly; the same value is used to build
        // the image below.
        QV_CHECK(check_image(rgba, size, image_stride.value_or(std::int64_t{size.width} * 4)));
        if (frame_size) QV_CHECK(require_positive("frame_size", frame_size->width, frame_size->height));
        // Refused rather than ignored: a caller passing them expects an effect.
        const std::string name(blend::pixel_format_name(format));
        // The same refusal as in `blend`; there is no process_alpha option here.
        if (!blend::is_yuv(format) && matrix) {
            return fail(Error::value("matrix applies to YUV formats only, not " + name));
        }
        if (!blend::is_yuv(format) && range) {
            return fail(Error::value("color_range applies to YUV formats only, not " + name));
        }
        blend::Frame frame = QV_TRY(frame_geometry(format, planes, frame_size, strides));
        frame.matrix = matrix.value_or(blend::YuvMatrix::bt601);
        frame.range = range.value_or(blend::default_range(format));

        // The stride must match the one checked at check_image, or the kernel could read past what
        // was verified.
        const blend::Image image{rgba.data(), size.width, size.height,
                                 static_cast<std::ptrdiff_t>(image_stride.value_or(std::int64_t{size.width} * 4)),
                                 x, y};
        // Both buffers stay exported until the pixels are written.
        detached([&] { blend::blend_image(frame, image); });
        return Ref::borrow(Py_None);
    });
}

constexpr char blend_image_doc[] =
    "blend_image(rgba, image_size, planes, pixel_format, *, x=0, y=0, image_stride=None, frame_size=None, "
    "strides=None, matrix=None, color_range=None)\n--\n\n"
    "Composite a straight-alpha RGBA image into the caller's frame, in place.";
// A compile-time check of the parameter table against the signature line of the docstring.
static_assert(parameters.documented_by(blend_image_doc));

}  // namespace

// The cast through void (*)() stores the fast-call function; METH_FASTCALL | METH_KEYWORDS makes
// CPython call it with (module, args, nargs, kwnames).
PyMethodDef blend_image_method = {
    "blend_image",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blend_image_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    blend_image_doc,
};

}  // namespace quorvane
