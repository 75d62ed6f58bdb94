/*
 * Builds the `pixel_formats` mapping from the format table. describe reads one format's row and
 * returns a read-only dict holding a tuple of per-plane dicts, the colour model, whether it has
 * alpha, and the default range. The outer dict, keyed by format name, is wrapped in a read-only
 * proxy as well. checked turns a null result from the C API into the pending Python error.
 */
#include "blend_module/format_descriptions.hpp"

#include "blend/blend.hpp"

namespace quorvane {

namespace {

// A null pointer means the C API call failed and left an exception set; otherwise the new
// reference is taken over.
Result<Ref> checked(PyObject* object) {
    if (!object) return fail(Error::fetch());
    return Ref::steal(object);
}

// A dict of `Py_BuildValue` pairs, behind a read-only proxy.
template <typename... Values>
Result<Ref> frozen(const char* format, Values... values) {
    Ref dict = QV_TRY(checked(Py_BuildValue(format, values...)));
    return checked(PyDictProxy_New(dict.get()));
}

const char* model_name(blend::ColorModel model) {
    switch (model) {
    case blend::ColorModel::rgb: return "rgb";
    case blend::ColorModel::yuv: return "yuv";
    case blend::ColorModel::gray: return "gray";
    }
    // Reached only for a model value that is not among the cases above.
    return "";
}

Result<Ref> describe(blend::PixelFormat format) {
    const blend::FormatRow& row = blend::row_of(format);
    // The tuple starts empty; each slot is filled by PyTuple_SET_ITEM, which takes over the
    // reference that release hands it.
    Ref planes = QV_TRY(checked(PyTuple_New(row.plane_count)));
    for (int p = 0; p < row.plane_count; ++p) {
        const blend::PlaneLayout& l = row.planes[p];
        Ref plane = QV_TRY(frozen("{sisisisisisi}", "sample_bytes", int{l.sample_bytes}, "step", int{l.step},
                                  "depth", int{row.depth}, "bit_offset", int{row.bit_offset}, "x_shift",
                                  int{l.x_shift}, "y_shift", int{l.y_shift}));
        PyTuple_SET_ITEM(planes.get(), p, plane.release());
    }
    const bool yuv = blend::is_yuv(format);
    // Non-YUV formats pass nullptr, which the `z` code of Py_BuildValue turns into None.
    const char* range = !yuv ? nullptr : blend::default_range(format) == blend::YuvRange::full ? "full" : "limited";
    // `O` adds its own reference to planes, which the Ref still owns, while `N` takes over the
    // reference PyBool_FromLong returned.
    return frozen("{sOsssNsz}", "planes", planes.get(), "color_model", model_name(row.model), "has_alpha",
                  PyBool_FromLong(blend::has_alpha(format)), "default_range", range);
}

}  // namespace

Result<Ref> pixel_format_descriptions() {
    Ref all = QV_TRY(checked(PyDict_New()));
    for (int i = 0; i < blend::format_count; ++i) {
        Ref description = QV_TRY(describe(blend::format_at(i)));
        // The description comes from format_at(i) and the key from format_rows[i], so both indices
        // must refer to the same format.
        if (PyDict_SetItemString(all.get(), blend::format_rows[i].name.data(), description.get()) < 0) {
            return fail(Error::fetch());
        }
    }
    return checked(PyDictProxy_New(all.get()));
}

}  // namespace quorvane
