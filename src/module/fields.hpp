// Read-only properties of the module's classes: one table per class, each
// entry either a plain field of the instance record, read by kind at its
// offset, or a getter of its own.
#pragma once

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

enum class FieldKind {
    text,    // OwnedText, as str
    real,    // double, as float
    u32,     // std::uint32_t, as int
    i32,     // std::int32_t, as int
    object,  // an owned reference, or null for None
    custom,  // read by the property's own getter
};

struct Property {
    const char* name;
    FieldKind kind;
    std::size_t offset = 0;  // from the start of the instance
    getter custom = nullptr;
};

PyObject* get_field(PyObject* self, void* property);

// The getset table of `properties`, terminated. Each entry's closure points
// back into `properties`, which must therefore be a constant with static
// storage: `constexpr auto getters = property_table<properties>();`.
template <const auto& properties>
consteval auto property_table() {
    constexpr std::size_t count = std::size(properties);
    std::array<PyGetSetDef, count + 1> table{};
    for (std::size_t i = 0; i < count; ++i) {
        const Property& p = properties[i];
        table[i] = {p.name, p.kind == FieldKind::custom ? p.custom : get_field, nullptr, nullptr,
                    const_cast<Property*>(&p)};
    }
    return table;
}

// For the Py_tp_getset slot, which takes a mutable pointer it never writes through.
template <std::size_t N>
constexpr void* getset_slot(const std::array<PyGetSetDef, N>& table) noexcept {
    return const_cast<PyGetSetDef*>(table.data());
}

}  // namespace quorvane
