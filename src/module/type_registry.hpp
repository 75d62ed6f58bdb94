// The module's five classes, created once per process and shared by every
// import of the module.
#pragma once

#include "module/error.hpp"

namespace quorvane {

enum class TypeId { image_layer, render_result, renderer, ass_style, render_style };
inline constexpr int type_count = 5;

// In registration order.
inline constexpr TypeId all_types[] = {TypeId::image_layer, TypeId::render_result, TypeId::renderer,
                                      TypeId::ass_style, TypeId::render_style};

// Creates the class's type object unless this process already has it; the
// error is the one of the failed creation. Only the exec step creates types.
Result<PyTypeObject*> create_type(TypeId id);

// The type object of a class. The exec step creates all five before it
// registers any, so once any class can be reached from Python, all exist.
PyTypeObject* type_object(TypeId id);

const char* class_name(TypeId id) noexcept;

}  // namespace quorvane
