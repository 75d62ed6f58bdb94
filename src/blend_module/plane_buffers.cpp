/*
 * Exports the caller's plane buffers with PyObject_GetBuffer into views_, one per plane, and
 * checks that each is writable and has items of a size and type the format accepts. count_ counts
 * the successful exports, so the destructor releases exactly those, even after a failure part way
 * through acquire. alone_ records that a single buffer was passed, which changes how messages name
 * it.
 */
#include "blend_module/plane_buffers.hpp"

#include "module/conversions.hpp"

namespace quorvane {

namespace {

Error type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return Error::fetch();
}

// Gives "one buffer" for 1 and "3 buffers" for 3, as in "3 buffers for " followed by the format's
// name.
std::string buffers(std::int32_t count) {
    return count == 1 ? "one buffer" : std::to_string(count) + " buffers";
}

}  // namespace

PlaneBuffers::~PlaneBuffers() {
    for (int i = 0; i < count_; ++i) PyBuffer_Release(&views_[i]);
}

std::string PlaneBuffers::label(int index) const {
    return alone_ ? std::string("planes") : "planes[" + std::to_string(index) + "]";
}

Status PlaneBuffers::acquire(PyObject* planes, blend::PixelFormat format) {
    const int count = blend::plane_count(format);
    const std::string expected = buffers(count) + " for " + std::string(blend::pixel_format_name(format));
    // The buffer test comes first, so a bytearray, which is also a sequence, is taken as one plane
    // rather than as a sequence of planes.
    if (PyObject_CheckBuffer(planes)) {
        if (count != 1) return fail(Error::value("planes must be a sequence of " + expected));
        alone_ = true;
        return export_buffer(planes, 0, blend::plane_shape(format, 0).sample_bytes);
    }
    // A str passes the sequence check, so it is refused here by name.
    if (PyUnicode_Check(planes) || !PySequence_Check(planes)) {
        PyErr_Format(PyExc_TypeError, "planes must be %s, not '%T'",
                     count == 1 ? "a writable buffer" : "a sequence of writable buffers", planes);
        return fail(Error::fetch());
    }
    const Py_ssize_t length = PySequence_Size(planes);
    if (length < 0) return fail(noted("planes", Error::fetch()));
    if (length != count) {
        return fail(Error::value("planes must hold " + expected + ", not " + std::to_string(length)));
    }
    for (int i = 0; i < count; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(planes, i));
        if (!item) return fail(noted("planes", Error::fetch()));
        QV_CHECK(export_buffer(item.get(), i, blend::plane_shape(format, i).sample_bytes));
    }
    return {};
}

Status PlaneBuffers::export_buffer(PyObject* object, int index, int sample_bytes) {
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a writable buffer, not '%T'", label(index).c_str(), object);
        return fail(Error::fetch());
    }
    // Read-only exports are asked for too, so that the refusal below names
    // the argument instead of quoting the exporter's own BufferError.
    Py_buffer& view = views_[index];
    if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) < 0) return fail(noted("planes", Error::fetch()));
    // Counted before any check below, so a view rejected as read-only or as the wrong type is
    // still released by the destructor.
    ++count_;
    if (view.readonly) return fail(type_error(label(index) + " must be writable"));
    // Byte items are always accepted, whatever the format's sample size.
    if (view.itemsize == 1) return {};
    const std::string sizes = sample_bytes == 1 ? "1-byte items" : "1-byte or 2-byte items";
    if (view.itemsize != sample_bytes) {
        return fail(type_error(label(index) + " must have " + sizes + ", not " + std::to_string(view.itemsize) +
                               "-byte"));
    }
    // Samples are little-endian; 2-byte items are taken as they are only
    // when they are unsigned and in this machine's order (which is little).
    const std::string_view item_format = view.format ? view.format : "B";
    // Accepts 'H' with no prefix or with '=', '<' or '@'; signed 'h' and big-endian '>H' are
    // refused.
    if (item_format != "H" && item_format != "=H" && item_format != "<H" && item_format != "@H") {
        return fail(type_error(label(index) + " must have unsigned 16-bit items in native order, not '" +
                               std::string(item_format) + "'"));
    }
    return {};
}

}  // namespace quorvane
