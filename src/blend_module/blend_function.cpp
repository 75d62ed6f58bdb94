/*
 * Implements the module function `blend`. It binds the fast-call arguments and converts each one,
 * with the pixel format first because PlaneBuffers needs it. It then validates the values, builds
 * the frame from the plane buffers through frame_geometry, and fills in the colour settings.
 * blend::blend draws the collected layers into the frame. The LayerSource and PlaneBuffers are
 * locals of the guarded lambda, so the layer holds and buffer exports last until blend::blend has
 * returned. The function returns None.
 */
#include "blend_module/blend_function.hpp"

#include "blend_module/arguments.hpp"
#include "blend_module/frame_geometry.hpp"
#include "blend_module/layer_source.hpp"
#include "blend_module/module_state.hpp"
#include "blend_module/plane_buffers.hpp"
#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/detached.hpp"
#include "module/entry_guard.hpp"
#include "module/validators.hpp"

#include <optional>
#include <string>

namespace quorvane {

namespace {

// The enumerators name the entries of the parameter table below, and `a[...]` and `a.given(...)`
// are indexed by them.
enum class Arg { layers, planes, pixel_format, frame_size, strides, matrix, color_range, process_alpha };

constexpr auto parameters = parameters_of<Arg>("blend", nullptr, 3, 3, {
    {Arg::layers, "layers"},
    {Arg::planes, "planes"},
    {Arg::pixel_format, "pixel_format"},
    {Arg::frame_size, "frame_size", Absent::when_omitted_or_none},
    {Arg::strides, "strides", Absent::when_omitted_or_none},
    {Arg::matrix, "matrix", Absent::when_omitted_or_none},
    {Arg::color_range, "color_range", Absent::when_omitted_or_none},
    {Arg::process_alpha, "process_alpha"},
});

// An empty optional means the caller did not pass the option, so the default is chosen later from
// the format rather than stored here.
struct ColourOptions {
    std::optional<blend::YuvMatrix> matrix;
    std::optional<blend::YuvRange> range;
    bool process_alpha = false;
};

// Options that cannot apply to the format are refused rather than ignored:
// a caller passing them expects an effect they would not get.
Status check_options(blend::PixelFormat format, const ColourOptions& options) {
    // The name is used only to build the error messages.
    const std::string name(blend::pixel_format_name(format));
    const bool yuv = blend::is_yuv(format);
    if (!yuv && options.matrix) return fail(Error::value("matrix applies to YUV formats only, not " + name));
    if (!yuv && options.range) return fail(Error::value("color_range applies to YUV formats only, not " + name));
    // A false process_alpha passes for every format; only an explicit request is refused on a
    // format without alpha.
    if (!blend::has_alpha(format) && options.process_alpha) {
        return fail(Error::value("process_alpha applies to formats with an alpha channel only, not " + name));
    }
    return {};
}

PyObject* blend_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        Arguments a(parameters);
        QV_CHECK(a.bind(args, nargs, kwnames));
        // The module state holds the AssImageLayer and AssRenderResult classes that LayerSource
        // compares each object against.
        const BlendState& state = blend_state(module);

        // The format first: it says how many buffers `planes` holds.
        const blend::PixelFormat format = QV_TRY(to_pixel_format(a[Arg::pixel_format]));
        LayerSource layers;
        QV_CHECK(layers.collect(state, a[Arg::layers]));
        PlaneBuffers planes;
        QV_CHECK(planes.acquire(a[Arg::planes], format));
        std::optional<FrameSize> frame_size;
        // Without frame_size, frame_geometry takes the size from the first plane's shape, or fails
        // when that plane is flat.
        if (a.given(Arg::frame_size)) frame_size = QV_TRY(to_frame_size(a[Arg::frame_size]));
        std::optional<RowStrides> strides;
        if (a.given(Arg::strides)) strides = QV_TRY(to_row_strides(a[Arg::strides]));
        ColourOptions options;
        if (a.given(Arg::matrix)) options.matrix = QV_TRY(to_matrix(a[Arg::matrix]));
        if (a.given(Arg::color_range)) options.range = QV_TRY(to_color_range(a[Arg::color_range]));
        if (a.given(Arg::process_alpha))
            options.process_alpha = QV_TRY(to_flag("process_alpha", a[Arg::process_alpha]));

        // Only a caller-given size is checked here; a size read from a buffer is checked in
        // frame_geometry instead.
        if (frame_size) QV_CHECK(require_positive("frame_size", frame_size->width, frame_size->height));
        // Options are refused before any geometry is worked out, so a misapplied option is
        // reported even when the buffers are also wrong.
        QV_CHECK(check_options(format, options));
        blend::Frame frame = QV_TRY(frame_geometry(format, planes, frame_size, strides));
        // ffmpeg's defaults for the format: BT.601, and full range only for
        // the JPEG variant.
        frame.matrix = options.matrix.value_or(blend::YuvMatrix::bt601);
        // default_range depends on the format, so the same call without color_range can get a
        // different range for a different format.
        frame.range = options.range.value_or(blend::default_range(format));
        frame.process_alpha = options.process_alpha;

        // The buffers stay exported and the layers held until the pixels
        // are written, so no other thread can free or resize them.
        detached([&] { blend::blend(frame, layers.layers()); });
        // The result is None with a new reference taken through Ref::borrow; the frame's buffers
        // are modified in place.
        return Ref::borrow(Py_None);
    });
}

constexpr char blend_doc[] =
    "blend(layers, planes, pixel_format, *, frame_size=None, strides=None, matrix=None, color_range=None, "
    "process_alpha=False)\n--\n\n"
    "Composite the layers into the caller's frame, in place, in layer order.";
// Ties the parameter table to the signature line of blend_doc.
QUORVANE_ASSERT_DOCUMENTED(parameters, blend_doc);

}  // namespace

// The cast through void (*)() stores a four-argument fast-call function in the PyCFunction slot;
// METH_FASTCALL | METH_KEYWORDS tells CPython to call it with (module, args, nargs, kwnames).
PyMethodDef blend_method = {
    "blend",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blend_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    blend_doc,
};

}  // namespace quorvane
