/*
 * Converts the Python arguments shared by `blend` and `blend_image` into typed values. Each
 * converter returns a Result and reports failures under the argument's own name. Frame sizes come
 * from a two-item tuple of 32-bit integers. Strides come from one int or a sequence of ints. Pixel
 * format, matrix and colour range come from text that is matched against fixed spellings, and a
 * mismatch produces a message listing the accepted choices.
 */
#include "blend_module/arguments.hpp"

#include "module/conversions.hpp"

#include <string>

namespace quorvane {

namespace {

// Reads the object as text through to_text, passing it through `argument` with argument_name so
// that a failure is reported under that argument.
Result<std::string> to_name(const char* argument_name, PyObject* object) {
    return argument(argument_name, to_text(object));
}

// For example, matrix given as 'bt2020' gives "matrix must be 'bt601' or 'bt709', not 'bt2020'".
Error not_one_of(const char* argument_name, const char* choices, const std::string& name) {
    return Error::value(std::string(argument_name) + " must be " + choices + ", not '" + name + "'");
}

}  // namespace

Result<FrameSize> to_frame_size(PyObject* object) {
    // tuple_items asks for exactly two items; both then go through to_i32 under the same argument
    // name.
    PyObject* const* items = QV_TRY(argument("frame_size", tuple_items(object, 2)));
    return FrameSize{QV_TRY(argument("frame_size", to_i32(items[0]))),
                     QV_TRY(argument("frame_size", to_i32(items[1])))};
}

Result<blend::PixelFormat> to_pixel_format(PyObject* object) {
    const std::string name = QV_TRY(to_name("pixel_format", object));
    // Any name that parse_pixel_format knows returns here, so the xyz12le refusal below is reached
    // only for names it rejects.
    if (auto format = blend::parse_pixel_format(name)) return *format;
    // ffmpeg draws on it, but an sRGB colour blended into CIE XYZ samples
    // is not that colour.
    if (name == "xyz12le") {
        return fail(Error::value("pixel_format 'xyz12le' is not supported: its samples are CIE XYZ, not RGB or YUV"));
    }
    // Joins every row name of format_rows with ", " in table order, so the message lists all
    // accepted formats.
    std::string names;
    for (const blend::FormatRow& row : blend::format_rows) {
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return fail(Error::value("pixel_format must be one of " + names + ", not '" + name + "'"));
}

Result<RowStrides> to_row_strides(PyObject* object) {
    RowStrides strides;
    // An int is checked first and gives a single stride with count 1.
    if (PyIndex_Check(object)) {
        strides.values[0] = QV_TRY(argument("strides", to_i64(object)));
        strides.count = 1;
        return strides;
    }
    // A str is a sequence but is refused here, together with every object that is not a sequence.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "strides must be an int or a sequence of ints, not '%T'", object);
        return fail(Error::fetch());
    }
    // The first callback does nothing; the second receives &strides as context, converts each
    // item, and fails the whole call on the first item that is not an int.
    QV_CHECK(argument("strides", for_each_item(
        object, [](void*, std::size_t) {}, &strides,
        [](void* context, PyObject* item) -> Status {
            auto& s = *static_cast<RowStrides*>(context);
            const std::int64_t value = QV_TRY(to_i64(item));
            // Only counted past three: the count alone makes the message.
            if (s.count < s.values.size()) s.values[s.count] = value;
            // The count keeps growing past values.size(), so frame_geometry can report the real
            // number of values passed.
            ++s.count;
            return {};
        })));
    return strides;
}

Result<blend::YuvMatrix> to_matrix(PyObject* object) {
    const std::string name = QV_TRY(to_name("matrix", object));
    // Only these exact lowercase spellings are accepted; anything else falls through to the error.
    if (name == "bt601") return blend::YuvMatrix::bt601;
    if (name == "bt709") return blend::YuvMatrix::bt709;
    return fail(not_one_of("matrix", "'bt601' or 'bt709'", name));
}

Result<blend::YuvRange> to_color_range(PyObject* object) {
    const std::string name = QV_TRY(to_name("color_range", object));
    if (name == "limited") return blend::YuvRange::limited;
    if (name == "full") return blend::YuvRange::full;
    return fail(not_one_of("color_range", "'limited' or 'full'", name));
}

}  // namespace quorvane
