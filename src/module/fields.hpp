// Read-only properties of the module's classes: one table per class, each
// entry a field of the instance record, read by kind at its offset.
#pragma once

#include "module/field_rows.hpp"

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quorvane {

// A UTF-8 text owned by an instance; all-zero is the empty text.
struct OwnedText {
    char* data = nullptr;  // NUL-terminated, from malloc
    std::size_t size = 0;
};

// Replaces `text` with a copy of `size` bytes; false when out of memory.
bool assign_text(OwnedText& text, const char* bytes, std::size_t size) noexcept;
void release_text(OwnedText& text) noexcept;

constexpr std::size_t field_size(FieldKind kind) noexcept {
    switch (kind) {
    case FieldKind::text: return sizeof(OwnedText);
    case FieldKind::real: return sizeof(double);
    case FieldKind::u32: return sizeof(std::uint32_t);
    case FieldKind::i32: return sizeof(std::int32_t);
    case FieldKind::object:
    case FieldKind::list: return sizeof(PyObject*);
    }
    return 0;
}

struct Property {
    constexpr Property() = default;
    constexpr Property(const char* name, FieldKind kind, std::size_t offset) noexcept
        : name(name), kind(kind), offset(offset), size(field_size(kind)) {}

    const char* name = nullptr;
    FieldKind kind = FieldKind::object;
    std::size_t offset = 0;  // from the start of the instance
    // As this build lays the field out: another extension that reads the
    // record compares it with its own (property_behind).
    std::size_t size = 0;
};

PyObject* get_field(PyObject* self, void* property);

// The Property behind a class attribute that property_table made, or null for
// any other attribute. Its getset entry carries the Property's own name
// pointer, which tells it from any other closure.
const Property* property_behind(PyObject* attribute) noexcept;

// The getset table of `properties`, terminated. Each entry's closure points
// back into `properties`, which must therefore be a constant with static
// storage: `constexpr auto getters = property_table<properties>();`.
template <const auto& properties>
consteval auto property_table() {
    constexpr std::size_t count = std::size(properties);
    std::array<PyGetSetDef, count + 1> table{};
    for (std::size_t i = 0; i < count; ++i) {
        const Property& p = properties[i];
        table[i] = {p.name, get_field, nullptr, nullptr, const_cast<Property*>(&p)};
    }
    return table;
}

// For the Py_tp_getset slot, which takes a mutable pointer it never writes through.
template <std::size_t N>
constexpr void* getset_slot(const std::array<PyGetSetDef, N>& table) noexcept {
    return const_cast<PyGetSetDef*>(table.data());
}

}  // namespace quorvane
