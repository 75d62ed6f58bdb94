#include "blend_module/arguments.hpp"

#include "module/conversions.hpp"

#include <string>

namespace quorvane {

namespace {

Result<std::string> to_name(const char* argument_name, PyObject* object) {
    if (!PyUnicode_Check(object)) return fail(must_be(argument_name, "a str", object));
    return argument(argument_name, to_text(object));
}

Error not_one_of(const char* argument_name, const char* choices, const std::string& name) {
    return Error::value(std::string(argument_name) + " must be " + choices + ", not '" + name + "'");
}

}  // namespace

Result<FrameSize> to_frame_size(PyObject* object) {
    if (!PyTuple_Check(object)) return fail(must_be("frame_size", "a (width, height) tuple", object));
    if (const Py_ssize_t size = PyTuple_GET_SIZE(object); size != 2) {
        return fail(Error::value("frame_size must be a (width, height) tuple, not a tuple of " + std::to_string(size)));
    }
    PyObject* const* items = &PyTuple_GET_ITEM(object, 0);
    return FrameSize{QV_TRY(argument("frame_size", to_i32(items[0]))),
                     QV_TRY(argument("frame_size", to_i32(items[1])))};
}

Result<blend::PixelFormat> to_pixel_format(PyObject* object) {
    const std::string name = QV_TRY(to_name("pixel_format", object));
    if (auto format = blend::parse_pixel_format(name)) return *format;
    // ffmpeg draws on it, but an sRGB colour blended into CIE XYZ samples
    // is not that colour.
    if (name == "xyz12le") {
        return fail(Error::value("pixel_format 'xyz12le' is not supported: its samples are CIE XYZ, not RGB or YUV"));
    }
    std::string names;
    for (const blend::FormatRow& row : blend::format_rows) {
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return fail(Error::value("pixel_format must be one of " + names + ", not '" + name + "'"));
}

Result<RowStrides> to_row_strides(PyObject* object) {
    RowStrides strides;
    if (PyIndex_Check(object)) {
        strides.values[0] = QV_TRY(argument("strides", to_i64(object)));
        strides.count = 1;
        return strides;
    }
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        return fail(must_be("strides", "an int or a sequence of ints", object));
    }
    QV_CHECK(argument("strides", for_each_item(
        object, [](void*, std::size_t) {}, &strides,
        [](void* context, PyObject* item) -> Status {
            auto& s = *static_cast<RowStrides*>(context);
            const std::int64_t value = QV_TRY(to_i64(item));
            // Only counted past three: the count alone makes the message.
            if (s.count < s.values.size()) s.values[s.count] = value;
            ++s.count;
            return {};
        })));
    return strides;
}

Result<bool> to_flag(const char* name, PyObject* object) {
    Result<bool> flag = to_bool(object);
    // The shared conversion words its refusal as quorvane does; this module names the argument.
    if (!flag && flag.error().kind() == Error::Kind::type) return fail(must_be(name, "a bool", object));
    return argument(name, std::move(flag));
}

Result<blend::YuvMatrix> to_matrix(PyObject* object) {
    const std::string name = QV_TRY(to_name("matrix", object));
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
