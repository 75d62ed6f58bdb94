// The module definition of `quorvane_blend` and its exec step.
#include "blend_module/blend_function.hpp"
#include "blend_module/format_descriptions.hpp"
#include "blend_module/module_state.hpp"
#include "blend_module/overlay_function.hpp"
#include "module/entry_guard.hpp"
#include "render/image_layer.hpp"
#include "render/render_result.hpp"

#include <cstddef>

namespace quorvane {

namespace {

BlendState& mutable_state(PyObject* module) { return *static_cast<BlendState*>(PyModule_GetState(module)); }

Result<PyTypeObject*> quorvane_class(PyObject* quorvane, const char* name) {
    Ref type = Ref::steal(PyObject_GetAttrString(quorvane, name));
    if (!type) return fail(Error::fetch());
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_ImportError, "quorvane.%s is not a class", name);
        return fail(Error::fetch());
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Layers are read through quorvane's own record layout, which this module
// was compiled against; a quorvane from another build is refused here
// rather than misread later.
Status check_layout(PyTypeObject* image_layer, PyTypeObject* render_result) {
    bool same = image_layer->tp_basicsize == sizeof(ImageLayerObject) &&
                render_result->tp_basicsize == sizeof(RenderResultObject);
    if (same) {
        Ref bitmap = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(image_layer), "bitmap"));
        if (!bitmap) return fail(Error::fetch());
        same = Py_IS_TYPE(bitmap.get(), &PyMemberDescr_Type) &&
               reinterpret_cast<PyMemberDescrObject*>(bitmap.get())->d_member->offset ==
                   static_cast<Py_ssize_t>(offsetof(ImageLayerObject, bitmap));
    }
    if (same) return {};
    PyErr_SetString(PyExc_ImportError, "quorvane_blend does not match the layout of quorvane's layers");
    return fail(Error::fetch());
}

Status add_function(PyObject* module, PyObject* module_name, PyMethodDef* definition) {
    Ref function = Ref::steal(PyCMethod_New(definition, module, module_name, nullptr));
    if (!function || PyModule_AddObjectRef(module, definition->ml_name, function.get()) < 0) {
        return fail(Error::fetch());
    }
    return {};
}

int exec_module(PyObject* module) {
    return guarded([&]() -> Status {
        BlendState& state = mutable_state(module);
        Ref quorvane = Ref::steal(PyImport_ImportModule("quorvane"));
        if (!quorvane) return fail(Error::fetch());
        state.image_layer = QV_TRY(quorvane_class(quorvane.get(), "AssImageLayer"));
        state.render_result = QV_TRY(quorvane_class(quorvane.get(), "AssRenderResult"));
        QV_CHECK(check_layout(state.image_layer, state.render_result));
        state.overlay = PyStructSequence_NewType(&overlay_description);
        if (!state.overlay) return fail(Error::fetch());

        Ref module_name = Ref::steal(PyModule_GetNameObject(module));
        if (!module_name) return fail(Error::fetch());
        QV_CHECK(add_function(module, module_name.get(), &blend_method));
        QV_CHECK(add_function(module, module_name.get(), &overlay_method));
        if (PyModule_AddObjectRef(module, "Overlay", reinterpret_cast<PyObject*>(state.overlay)) < 0) {
            return fail(Error::fetch());
        }
        Ref formats = QV_TRY(pixel_format_descriptions());
        if (PyModule_AddObjectRef(module, "pixel_formats", formats.get()) < 0) return fail(Error::fetch());
        Ref all = Ref::steal(Py_BuildValue("[ssss]", "Overlay", "blend", "overlay", "pixel_formats"));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return fail(Error::fetch());
        return {};
    });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    BlendState& state = mutable_state(module);
    Py_VISIT(state.image_layer);
    Py_VISIT(state.render_result);
    Py_VISIT(state.overlay);
    return 0;
}

int clear_module(PyObject* module) {
    BlendState& state = mutable_state(module);
    Py_CLEAR(state.image_layer);
    Py_CLEAR(state.render_result);
    Py_CLEAR(state.overlay);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorvane_blend",
    .m_doc = "Composite quorvane's image layers into video frames, or into one RGBA image.",
    .m_size = sizeof(BlendState),
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = traverse_module,
    .m_clear = clear_module,
    .m_free = free_module,
};

}  // namespace

}  // namespace quorvane

PyMODINIT_FUNC PyInit_quorvane_blend() { return PyModuleDef_Init(&quorvane::module_definition); }
