/*
 * Backs the read-only properties of the module's classes: get_field reads one field of an instance
 * record at the offset its Property gives and returns it as a new Python object, while assign_text
 * and release_text manage the malloc'd text buffers those records own. property_behind recovers
 * the Property from a class attribute so that another extension can compare field layouts.
 */
#include "module/fields.hpp"

#include "module/entry_guard.hpp"

#include <cstdlib>
#include <cstring>

namespace quorvane {

bool assign_text(OwnedText& text, const char* bytes, std::size_t size) noexcept {
    // One extra byte holds the terminating NUL, so a size of 0 still yields a valid empty string.
    auto* copy = static_cast<char*>(std::malloc(size + 1));
    if (!copy) return false;
    if (size) std::memcpy(copy, bytes, size);
    copy[size] = '\0';
    // The old text is freed only once the copy exists, so on failure `text` keeps its previous
    // value.
    release_text(text);
    text = {copy, size};
    return true;
}

void release_text(OwnedText& text) noexcept {
    std::free(text.data);
    // Back to all-zero, the empty text; a second release frees a null pointer, which does nothing.
    text = {};
}

PyObject* get_field(PyObject* self, void* closure) {
    return guarded([&]() -> Result<Ref> {
        const auto& property = *static_cast<const Property*>(closure);
        const char* at = reinterpret_cast<const char*>(self) + property.offset;
        PyObject* value = nullptr;
        switch (property.kind) {
        case FieldKind::text: {
            const auto& text = *reinterpret_cast<const OwnedText*>(at);
            // An all-zero text has a null data pointer; decoding "" with size 0 gives the empty
            // str.
            value = PyUnicode_DecodeUTF8(text.data ? text.data : "", static_cast<Py_ssize_t>(text.size), nullptr);
            break;
        }
        case FieldKind::real:
            value = PyFloat_FromDouble(*reinterpret_cast<const double*>(at));
            break;
        case FieldKind::u32:
            value = PyLong_FromUnsignedLong(*reinterpret_cast<const std::uint32_t*>(at));
            break;
        case FieldKind::i32:
            value = PyLong_FromLong(*reinterpret_cast<const std::int32_t*>(at));
            break;
        case FieldKind::object: {
            PyObject* object = *reinterpret_cast<PyObject* const*>(at);
            // A null field stands for None; borrowing gives the caller its own reference.
            return Ref::borrow(object ? object : Py_None);
        }
        case FieldKind::list: {
            PyObject* tuple = *reinterpret_cast<PyObject* const*>(at);
            // A null tuple reads as an empty list; either way a new list is returned, so changing
            // it never reaches the record.
            value = tuple ? PySequence_List(tuple) : PyList_New(0);
            break;
        }
        }
        if (!value) return fail(Error::fetch());
        return Ref::steal(value);
    });
}

const Property* property_behind(PyObject* attribute) noexcept {
    if (!Py_IS_TYPE(attribute, &PyGetSetDescr_Type)) return nullptr;
    const PyGetSetDef* entry = reinterpret_cast<PyGetSetDescrObject*>(attribute)->d_getset;
    const auto* property = static_cast<const Property*>(entry->closure);
    // Compares pointers, not strings: only an entry built by property_table carries the Property's
    // own name pointer.
    if (!property || property->name != entry->name) return nullptr;
    return property;
}

}  // namespace quorvane
