/*
 * Implements the module function overlay: it binds the arguments, collects the layers and picks
 * the output rectangle. The rectangle is the whole frame, or with crop only the area the layers
 * cover. It then checks the image's byte size against max_bytes, allocates a bytes object, draws
 * the layers into it and wraps rectangle and pixels in an Overlay struct sequence. The Overlay
 * type comes from the module state, and overlay_method and overlay_description are exported for
 * the module to register the function and build that type. Each failure leaves a Python exception
 * through fail and Error::fetch.
 */
#include "blend_module/overlay_function.hpp"

#include "blend_module/arguments.hpp"
#include "blend_module/layer_source.hpp"
#include "blend_module/module_state.hpp"
#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/detached.hpp"
#include "module/entry_guard.hpp"
#include "module/validators.hpp"

#include <cstdint>
#include <optional>

namespace quorvane {

namespace {

enum class Arg { layers, frame_size, crop, max_bytes };

// Per the docstring, layers and frame_size are required, crop may also come by position, and
// max_bytes only by keyword.
constexpr auto parameters = parameters_of<Arg>("overlay", nullptr, 3, 2, {
    {Arg::layers, "layers"},
    {Arg::frame_size, "frame_size"},
    {Arg::crop, "crop"},
    {Arg::max_bytes, "max_bytes"},
});

// 256 MiB: a whole 8K frame (132 MB), but not the image of a frame size typed wrong.
constexpr std::uint64_t default_max_bytes = std::uint64_t{1} << 28;

// The image's size is known before anything is allocated or drawn; an image
// over the bound fails at once, not after filling gigabytes with the
// interpreter released.
Status check_size(blend::Rect area, std::optional<std::uint64_t> max_bytes) {
    // Worked in 64 bits so that two int32 sides cannot overflow: 7680 x 4320 x 4 = 132,710,400
    // bytes, under the default 268,435,456.
    const std::uint64_t bytes = std::uint64_t(area.width) * std::uint64_t(area.height) * 4;
    if (max_bytes && bytes > *max_bytes) {
        PyErr_Format(PyExc_MemoryError, "overlay: a %d x %d image takes %llu bytes, more than max_bytes (%llu)",
                     area.width, area.height, static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(*max_bytes));
        return fail(Error::fetch());
    }
    // Checked even when max_bytes is None, because the length later given to
    // PyBytes_FromStringAndSize is a Py_ssize_t.
    if (bytes > std::uint64_t{PY_SSIZE_T_MAX}) {
        PyErr_NoMemory();
        return fail(Error::fetch());
    }
    return {};
}

Result<Ref> make_overlay(const BlendState& state, blend::Rect area, Ref rgba) {
    Ref result = Ref::steal(PyStructSequence_New(state.overlay));
    if (!result) return fail(Error::fetch());
    // Same order as overlay_fields, so index i here is field i there, with rgba last at index 4.
    const std::int32_t numbers[] = {area.x, area.y, area.width, area.height};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* number = PyLong_FromLong(numbers[i]);
        if (!number) return fail(Error::fetch());
        PyStructSequence_SetItem(result.get(), i, number);
    }
    // PyStructSequence_SetItem steals the reference, so rgba gives up its ownership here instead
    // of dropping it later.
    PyStructSequence_SetItem(result.get(), 4, rgba.release());
    return result;
}

PyObject* overlay_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        Arguments a(parameters);
        QV_CHECK(a.bind(args, nargs, kwnames));
        const BlendState& state = blend_state(module);

        LayerSource layers;
        QV_CHECK(layers.collect(state, a[Arg::layers]));
        const FrameSize frame = QV_TRY(to_frame_size(a[Arg::frame_size]));
        const bool crop = a.given(Arg::crop) ? QV_TRY(to_flag("crop", a[Arg::crop])) : true;
        // Three cases: None lifts the bound entirely, an omitted argument keeps the default, and
        // any other value must convert to an unsigned 64-bit count.
        std::optional<std::uint64_t> max_bytes = default_max_bytes;
        if (a[Arg::max_bytes] == Py_None) {
            max_bytes.reset();
        } else if (a.given(Arg::max_bytes)) {
            max_bytes = QV_TRY(a.convert(Arg::max_bytes, to_u64));
        }
        // Positive sides are required before they define the uncropped area or reach covered_area.
        QV_CHECK(require_positive("frame_size", frame.width, frame.height));

        blend::Rect area{0, 0, frame.width, frame.height};
        // With crop the rectangle may be smaller than the frame, or 0 wide when the layers cover
        // nothing.
        if (crop) area = blend::covered_area(layers.layers(), frame.width, frame.height);
        QV_CHECK(check_size(area, max_bytes));
        const std::int64_t row = std::int64_t{area.width} * 4;
        Ref rgba = Ref::steal(PyBytes_FromStringAndSize(nullptr, row * area.height));
        if (!rgba) return fail(Error::fetch());
        // A 0-wide area gives an empty bytes object and skips drawing, and the Overlay is still
        // returned.
        if (area.width > 0) {
            // No other thread can see the new bytes object yet.
            auto* pixels = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(rgba.get()));
            bool drawn = false;
            detached([&] { drawn = blend::overlay(layers.layers(), area, pixels, row); });
            // A false result from blend::overlay is raised as MemoryError.
            if (!drawn) {
                PyErr_NoMemory();
                return fail(Error::fetch());
            }
        }
        return make_overlay(state, area, std::move(rgba));
    });
}

PyStructSequence_Field overlay_fields[] = {
    {"x", "column of the image's left edge in the frame"},
    {"y", "row of the image's top edge in the frame"},
    {"width", "width of the image in pixels"},
    {"height", "height of the image in pixels"},
    {"rgba", "height rows of width * 4 bytes: red, green, blue and straight (not premultiplied) alpha"},
    {nullptr, nullptr},
};

constexpr char overlay_doc[] =
    "overlay(layers, frame_size, crop=True, *, max_bytes=268435456)\n--\n\n"
    "The layers as one straight-alpha RGBA image, with its place in the frame.";
QUORVANE_ASSERT_DOCUMENTED(parameters, overlay_doc);

}  // namespace

// The entry has the fast-call signature, which the flags declare; the double cast only fits it
// into the PyCFunction slot.
PyMethodDef overlay_method = {
    "overlay",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(overlay_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    overlay_doc,
};

// 5 is the number of visible fields: every entry of overlay_fields before the null terminator.
PyStructSequence_Desc overlay_description = {
    "quorvane_blend.Overlay",
    "An RGBA image and where it goes in the frame: (x, y, width, height, rgba).",
    overlay_fields,
    5,
};

}  // namespace quorvane
