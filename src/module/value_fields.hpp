// A value class made from its field list (src/style/*_fields.hpp): the
// instance record, the constructor's binding, conversions and checks, the
// properties and the text signature all come from the same rows.
#pragma once

#include "module/binding.hpp"
#include "module/deallocate.hpp"
#include "module/field_rows.hpp"
#include "module/fields.hpp"

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane {

template <FieldKind kind>
struct FieldStorage;
template <> struct FieldStorage<FieldKind::text> { using type = OwnedText; };
template <> struct FieldStorage<FieldKind::real> { using type = double; };
template <> struct FieldStorage<FieldKind::u32> { using type = std::uint32_t; };
template <> struct FieldStorage<FieldKind::i32> { using type = std::int32_t; };
template <> struct FieldStorage<FieldKind::object> { using type = PyObject*; };

template <FieldKind kind>
using field_type = typename FieldStorage<kind>::type;

// Numbers start at their defaults; a text stays empty and an object null until
// a constructor fills them, so all-zero (an instance tp_alloc made) is valid too.
template <FieldKind kind>
constexpr field_type<kind> initial_value(FieldDefault value) noexcept {
    if constexpr (kind == FieldKind::real) return value.real;
    else if constexpr (kind == FieldKind::i32 || kind == FieldKind::u32) return static_cast<field_type<kind>>(value.integer);
    else return {};
}

// X(...) -> one member of the record.
#define QUORVANE_FIELD_MEMBER(name, kind, value, ...)                 \
    ::quorvane::field_type<::quorvane::FieldKind::kind> name =         \
        ::quorvane::initial_value<::quorvane::FieldKind::kind>(value);

// X(...) -> the field's Property. The including file names its instance type
// `FieldObject`, which keeps the record in its member `fields`.
#define QUORVANE_FIELD_PROPERTY(name, kind, ...) \
    ::quorvane::Property{#name, ::quorvane::FieldKind::kind, offsetof(FieldObject, fields.name)},

// The constructor's parameters: every field, keyword-only, in row order; an
// object field reads None as omitted.
template <std::size_t N>
struct FieldParameters {
    consteval FieldParameters(const char* class_name, const std::array<FieldRow, N>& rows) : class_name(class_name) {
        for (std::size_t i = 0; i < N; ++i) {
            names[i] = rows[i].name;
            absent[i] = rows[i].kind == FieldKind::object ? Absent::when_omitted_or_none : Absent::when_omitted;
        }
    }

    const char* class_name;
    std::array<const char*, N> names{};
    std::array<Absent, N> absent{};

    constexpr Signature signature() const noexcept { return {"__new__", class_name, {}, 0, names}; }
    consteval bool documented_by(std::string_view doc) const { return documents(signature(), absent, doc); }
};

// Writes "Class(*, name=default, ...)\n--\n\n" and `body` to `out`, or only
// counts the characters when `out` is null.
consteval std::size_t write_class_doc(std::string_view class_name, std::span<const FieldRow> rows,
                                      std::string_view body, char* out) {
    std::size_t size = 0;
    auto put = [&](std::string_view piece) {
        for (char c : piece) {
            if (out) out[size] = c;
            ++size;
        }
    };
    put(class_name);
    put("(*");
    for (const FieldRow& row : rows) {
        put(", ");
        put(row.name);
        put("=");
        put(row.shown());
    }
    put(")\n--\n\n");
    put(body);
    return size;
}

// The class docstring, NUL-terminated, for Py_tp_doc.
template <const auto& class_name, const auto& rows, const auto& body>
consteval auto field_class_doc() {
    constexpr std::size_t size = write_class_doc(class_name, rows, body, nullptr);
    std::array<char, size + 1> doc{};
    write_class_doc(class_name, rows, body, doc.data());
    return doc;
}

// The body of a value class's tp_new: binds the arguments, converts each in
// row order, checks them all, then allocates the instance and stores every
// field at its property's offset.
PyObject* construct_fields(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& signature,
                           std::span<const Absent> absent, std::span<const FieldRow> rows,
                           std::span<const Property> properties);

// Gives back what the instance's fields own (texts and objects).
void release_fields(PyObject* self, std::span<const Property> properties) noexcept;

// The rows of the list FIELDS, checked, and a property per row.
#define QUORVANE_FIELD_TABLES(FIELDS)                             \
    constexpr std::array rows{FIELDS(QUORVANE_FIELD_ROW)};        \
    QUORVANE_ASSERT_FIELD_ROWS(rows);                             \
    constexpr ::quorvane::Property properties[] = {FIELDS(QUORVANE_FIELD_PROPERTY)}

// The slots of a value class: its docstring with the text signature made from
// `rows`, a constructor, a property per field and a deallocator.
template <const auto& rows, const auto& properties, const auto& class_name, const auto& body>
struct ValueClass {
    static constexpr auto getters = property_table<properties>();
    static constexpr FieldParameters parameters{class_name, rows};
    static constexpr auto doc = field_class_doc<class_name, rows, body>();
    QUORVANE_ASSERT_DOCUMENTED(parameters, doc.data());

    static PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return construct_fields(type, args, kwargs, parameters.signature(), parameters.absent, rows, properties);
    }
    static void dealloc(PyObject* self) {
        deallocate(self, [&] { release_fields(self, properties); });
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc.data())},
        {Py_tp_new, reinterpret_cast<void*>(create)},
        {Py_tp_getset, getset_slot(getters)},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {0, nullptr},
    };
};

}  // namespace quorvane
