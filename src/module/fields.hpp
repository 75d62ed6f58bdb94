// Read-only properties backed by plain fields of an instance record: one
// getter per kind of value, the field's offset travelling in the closure.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace quorvane {

// A UTF-8 text owned by an instance; all-zero is the empty text.
struct OwnedText {
    char* data = nullptr;  // NUL-terminated, from malloc
    std::size_t size = 0;
};

// Replaces `text` with a copy of `size` bytes; false when out of memory.
bool assign_text(OwnedText& text, const char* bytes, std::size_t size) noexcept;
void release_text(OwnedText& text) noexcept;

enum class FieldKind { text, real, u32, i32 };

struct FieldGetter {
    FieldKind kind;
    std::size_t offset;  // from the start of the instance
};

PyObject* get_field(PyObject* self, void* closure);

}  // namespace quorvane
