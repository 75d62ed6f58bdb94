/*
 * Defines AssImageLayer, a class Python cannot call, which holds one copied libass image. Its
 * numbers are read through getters at fixed offsets and its bitmap as a read-only bytes member.
 * make_image_layer builds an instance from a LayerData and its packed bitmap.
 */
#include "render/image_layer.hpp"

#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "module/fields.hpp"

namespace quorvane {

namespace {

void image_layer_dealloc(PyObject* self) {
    deallocate(self, [&] { Py_CLEAR(reinterpret_cast<ImageLayerObject*>(self)->bitmap); });
}

// The rows are packed, so the stride is the width.
constexpr Property properties[] = {
    {"width", FieldKind::i32, offsetof(ImageLayerObject, width)},
    {"height", FieldKind::i32, offsetof(ImageLayerObject, height)},
    {"stride", FieldKind::i32, offsetof(ImageLayerObject, width)},
    {"color", FieldKind::u32, offsetof(ImageLayerObject, color)},
    {"dst_x", FieldKind::i32, offsetof(ImageLayerObject, dst_x)},
    {"dst_y", FieldKind::i32, offsetof(ImageLayerObject, dst_y)},
    {"image_type", FieldKind::i32, offsetof(ImageLayerObject, image_type)},
};
constexpr auto getters = property_table<properties>();

// Py_T_OBJECT_EX raises AttributeError when bitmap is null, as in an all-zero instance, instead of
// returning None.
PyMemberDef members[] = {
    {"bitmap", Py_T_OBJECT_EX, offsetof(ImageLayerObject, bitmap), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_getset, getset_slot(getters)},
    {Py_tp_members, members},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(image_layer_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.AssImageLayer", sizeof(ImageLayerObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

// Only the name and spec are stored here; create() on this object builds the type during the
// module's exec step.
constinit SharedType image_layer_type{"AssImageLayer", &spec};

Result<Ref> make_image_layer(const LayerData& layer, const unsigned char* bitmap) {
    // Widened before multiplying so that two int32 sides cannot overflow: 1920 by 1080 gives
    // 2073600 bytes.
    auto size = static_cast<Py_ssize_t>(layer.width) * layer.height;
    // With size 0 no pointer is read, so an empty layer needs no bitmap.
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(size ? reinterpret_cast<const char*>(bitmap) : nullptr, size));
    if (!bytes) return fail(Error::fetch());
    PyTypeObject* type = image_layer_type.get();
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return fail(Error::fetch());
    auto* object = reinterpret_cast<ImageLayerObject*>(self.get());
    object->width = layer.width;
    object->height = layer.height;
    object->color = layer.color;
    object->dst_x = layer.dst_x;
    object->dst_y = layer.dst_y;
    object->image_type = layer.image_type;
    // The bytes object is made before the instance, so a failed tp_alloc only drops the bytes.
    object->bitmap = bytes.release();
    return self;
}

}  // namespace quorvane
