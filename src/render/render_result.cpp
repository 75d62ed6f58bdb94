/*
 * Defines AssRenderResult, a class Python cannot call, and make_render_result, which turns a
 * filled FrameBuffer into one: each LayerData becomes an AssImageLayer in a tuple, and libass's
 * change state is kept as detect_change.
 */
#include "render/render_result.hpp"

#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "module/fields.hpp"
#include "render/image_layer.hpp"

namespace quorvane {

namespace {

void render_result_dealloc(PyObject* self) {
    deallocate(self, [&] { Py_CLEAR(reinterpret_cast<RenderResultObject*>(self)->layers); });
}

// A new list each time, so that callers cannot change the result.
constexpr Property properties[] = {
    {"layers", FieldKind::list, offsetof(RenderResultObject, layers)},
    {"detect_change", FieldKind::i32, offsetof(RenderResultObject, detect_change)},
};
constexpr auto getters = property_table<properties>();

PyType_Slot slots[] = {
    {Py_tp_getset, getset_slot(getters)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(render_result_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.AssRenderResult", sizeof(RenderResultObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

constinit SharedType render_result_type{"AssRenderResult", &spec};

Result<Ref> make_render_result(const FrameBuffer& frame, int detect_change) {
    auto count = static_cast<Py_ssize_t>(frame.layer_count());
    // If a layer fails, dropping this Ref frees the tuple and the layers already placed; unfilled
    // slots are null, which tuple deallocation skips.
    Ref layers = Ref::steal(PyTuple_New(count));
    if (!layers) return fail(Error::fetch());
    for (Py_ssize_t i = 0; i < count; ++i) {
        const LayerData& layer = frame.layers()[i];
        // An empty layer's offset was never set from the frame's bytes, and bytes() may be null
        // when no bitmap was copied, so no pointer is formed.
        const bool empty = layer.width == 0 || layer.height == 0;
        Ref object = QV_TRY(make_image_layer(layer, empty ? nullptr : frame.bytes() + layer.offset));
        // PyTuple_SET_ITEM steals the reference, hence release().
        PyTuple_SET_ITEM(layers.get(), i, object.release());
    }
    PyTypeObject* type = render_result_type.get();
    // Allocated only after every layer exists, so a failure never leaves a result holding a
    // partial tuple.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return fail(Error::fetch());
    auto* object = reinterpret_cast<RenderResultObject*>(self.get());
    object->layers = layers.release();
    object->detect_change = detect_change;
    return self;
}

}  // namespace quorvane
