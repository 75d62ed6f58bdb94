// The module's five classes, created once per process and shared by every
// import of the module.
#pragma once

#include "module/error.hpp"

namespace quorvane {

enum class TypeId { image_layer, render_result, renderer, ass_style, render_style };
inline constexpr int type_count = 5;

// The class's type object, creating it on first use; the error is the one of
// the failed creation.
Result<PyTypeObject*> create_type(TypeId id);

// For use after the module was imported: the type object, or an internal
// failure when it could never be created.
PyTypeObject* type_object(TypeId id);

const char* class_name(TypeId id) noexcept;

}  // namespace quorvane
