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

#include <array>
#include <optional>
#include <string>

namespace quorvane {

namespace {

enum Slot : std::size_t {
    layers_slot,
    planes_slot,
    pixel_format_slot,
    frame_size_slot,
    strides_slot,
    matrix_slot,
    color_range_slot,
    process_alpha_slot,
    slot_count,
};

constexpr const char* positional[] = {"layers", "planes", "pixel_format"};
constexpr const char* keyword_only[] = {"frame_size", "strides", "matrix", "color_range", "process_alpha"};
constexpr Signature signature{"blend", nullptr, positional, 3, keyword_only};
static_assert(signature.size() == slot_count);

bool given(PyObject* slot) { return slot && slot != Py_None; }

struct ColourOptions {
    std::optional<blend::YuvMatrix> matrix;
    std::optional<blend::YuvRange> range;
    bool process_alpha = false;
};

// Options that cannot apply to the format are refused rather than ignored:
// a caller passing them expects an effect they would not get.
Status check_options(blend::PixelFormat format, const ColourOptions& options) {
    const std::string name(blend::pixel_format_name(format));
    const bool yuv = blend::is_yuv(format);
    if (!yuv && options.matrix) return fail(Error::value("matrix applies to YUV formats only, not " + name));
    if (!yuv && options.range) return fail(Error::value("color_range applies to YUV formats only, not " + name));
    if (!blend::has_alpha(format) && options.process_alpha) {
        return fail(Error::value("process_alpha applies to formats with an alpha channel only, not " + name));
    }
    return {};
}

PyObject* blend_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        std::array<PyObject*, slot_count> slot{};
        QV_CHECK(bind_vectorcall(signature, args, nargs, kwnames, slot));
        const BlendState& state = blend_state(module);

        // The format first: it says how many buffers `planes` holds.
        const blend::PixelFormat format = QV_TRY(to_pixel_format(slot[pixel_format_slot]));
        LayerSource layers;
        QV_CHECK(layers.collect(state, slot[layers_slot]));
        PlaneBuffers planes;
        QV_CHECK(planes.acquire(slot[planes_slot], format));
        std::optional<FrameSize> frame_size;
        if (given(slot[frame_size_slot])) frame_size = QV_TRY(to_frame_size(slot[frame_size_slot]));
        std::optional<RowStrides> strides;
        if (given(slot[strides_slot])) strides = QV_TRY(to_row_strides(slot[strides_slot]));
        ColourOptions options;
        if (given(slot[matrix_slot])) options.matrix = QV_TRY(to_matrix(slot[matrix_slot]));
        if (given(slot[color_range_slot])) options.range = QV_TRY(to_color_range(slot[color_range_slot]));
        if (slot[process_alpha_slot]) {
            options.process_alpha = QV_TRY(argument("process_alpha", to_bool(slot[process_alpha_slot])));
        }

        if (frame_size) QV_CHECK(require_positive("frame_size", frame_size->width, frame_size->height));
        QV_CHECK(check_options(format, options));
        blend::Frame frame = QV_TRY(frame_geometry(format, planes, frame_size, strides));
        // ffmpeg's defaults for the format: BT.601, and full range only for
        // the JPEG variant.
        frame.matrix = options.matrix.value_or(blend::YuvMatrix::bt601);
        frame.range = options.range.value_or(blend::default_range(format));
        frame.process_alpha = options.process_alpha;

        // The buffers stay exported and the layers held until the pixels
        // are written, so no other thread can free or resize them.
        detached([&] { blend::blend(frame, layers.layers()); });
        return Ref::borrow(Py_None);
    });
}

}  // namespace

PyMethodDef blend_method = {
    "blend",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(blend_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "blend(layers, planes, pixel_format, *, frame_size=None, strides=None, matrix=None, color_range=None, "
    "process_alpha=False)\n--\n\n"
    "Composite the layers into the caller's frame, in place, in layer order.",
};

}  // namespace quorvane
