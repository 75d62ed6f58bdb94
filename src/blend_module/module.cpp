// The module definition of `quorvane_blend` and its exec step.
#include "blend_module/blend_function.hpp"
#include "blend_module/format_descriptions.hpp"
#include "blend_module/image_function.hpp"
#include "blend_module/module_state.hpp"
#include "blend_module/overlay_function.hpp"
#include "module/entry_guard.hpp"
#include "module/fields.hpp"
#include "module/registration.hpp"
#include "render/image_layer.hpp"
#include "render/render_result.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace quorvane {

// Defined with external linkage so that other translation units can refer to the module's name.
extern const char extension_name[] = "quorvane_blend";

namespace {

// Points into the m_size bytes that CPython allocates for each module object.
BlendState& mutable_state(PyObject* module) { return *static_cast<BlendState*>(PyModule_GetState(module)); }

// Returns a new reference to the class. An attribute that is not a class raises ImportError, so
// the module fails to import.
Result<PyTypeObject*> quorvane_class(PyObject* quorvane, const char* name) {
    Ref type = Ref::steal(PyObject_GetAttrString(quorvane, name));
    if (!type) return fail(Error::fetch());
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_ImportError, "quorvane.%s is not a class", name);
        return fail(Error::fetch());
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Layers are read through quorvane's own records, as this module was compiled
// against them. A quorvane from another build is refused here, naming the
// first size or field that differs, rather than misread later. Every field
// this module reads is listed, with its offset and size as compiled here.
struct FieldRead {
    // name is the attribute looked up on the class; kind, offset and size are what this module
    // reads, as compiled here.
    const char* name;
    FieldKind kind;
    std::size_t offset;
    std::size_t size;
};

// Stringifies the field for the lookup name and takes its offset and size from this build's record
// definition.
#define QV_READ(record, field, kind) {#field, kind, offsetof(record, field), sizeof(record::field)}
constexpr FieldRead layer_fields[] = {
    QV_READ(ImageLayerObject, width, FieldKind::i32),
    QV_READ(ImageLayerObject, height, FieldKind::i32),
    QV_READ(ImageLayerObject, color, FieldKind::u32),
    QV_READ(ImageLayerObject, dst_x, FieldKind::i32),
    QV_READ(ImageLayerObject, dst_y, FieldKind::i32),
};
constexpr FieldRead result_fields[] = {
    QV_READ(RenderResultObject, layers, FieldKind::list),
};
#undef QV_READ

// Checked at compile time, so a record field whose size does not match its kind stops the build.
consteval bool sizes_follow_kinds() {
    for (const FieldRead& f : layer_fields) if (field_size(f.kind) != f.size) return false;
    for (const FieldRead& f : result_fields) if (field_size(f.kind) != f.size) return false;
    return true;
}
static_assert(sizes_follow_kinds(),
              "a field read from quorvane's records must have the size its kind reads, or the offsets lie");

// Raises ImportError naming what differs, for example "the size of AssImageLayer" or
// "AssImageLayer.width".
Status refuse_layout(const std::string& what) {
    PyErr_Format(PyExc_ImportError, "quorvane_blend does not match the layout of quorvane's layers: %s", what.c_str());
    return fail(Error::fetch());
}

// A missing attribute gives an empty Ref rather than an error; any other failure propagates.
Result<Ref> class_attribute(PyTypeObject* type, const char* name) {
    Ref attribute = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    if (attribute) return attribute;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(Error::fetch());
    PyErr_Clear();
    return Ref();
}

Status check_size(PyTypeObject* type, const char* class_name, std::size_t size) {
    // The instance size must match exactly; a larger record would also move nothing this module
    // checks.
    if (type->tp_basicsize == static_cast<Py_ssize_t>(size)) return {};
    return refuse_layout(std::string("the size of ") + class_name);
}

Status check_fields(PyTypeObject* type, const char* class_name, std::span<const FieldRead> fields) {
    for (const FieldRead& field : fields) {
        Ref attribute = QV_TRY(class_attribute(type, field.name));
        // An attribute that is missing or is not a property gives null and is refused like a
        // mismatch.
        const Property* property = attribute ? property_behind(attribute.get()) : nullptr;
        if (!property || property->kind != field.kind || property->offset != field.offset ||
            property->size != field.size) {
            return refuse_layout(std::string(class_name) + "." + field.name);
        }
    }
    return {};
}

// The bitmap is a member, not a property: its descriptor carries its offset and type.
Status check_bitmap(PyTypeObject* image_layer) {
    Ref bitmap = QV_TRY(class_attribute(image_layer, "bitmap"));
    // Accepts only a member descriptor of type Py_T_OBJECT_EX at the bitmap's compiled offset.
    const bool same = bitmap && Py_IS_TYPE(bitmap.get(), &PyMemberDescr_Type) &&
                      reinterpret_cast<PyMemberDescrObject*>(bitmap.get())->d_member->type == Py_T_OBJECT_EX &&
                      reinterpret_cast<PyMemberDescrObject*>(bitmap.get())->d_member->offset ==
                          static_cast<Py_ssize_t>(offsetof(ImageLayerObject, bitmap));
    if (same) return {};
    return refuse_layout("AssImageLayer.bitmap");
}

// The sizes are checked before the fields of each class, and AssImageLayer is checked before
// AssRenderResult; the first mismatch stops the import.
Status check_layout(PyTypeObject* image_layer, PyTypeObject* render_result) {
    QV_CHECK(check_size(image_layer, "AssImageLayer", sizeof(ImageLayerObject)));
    QV_CHECK(check_bitmap(image_layer));
    QV_CHECK(check_fields(image_layer, "AssImageLayer", layer_fields));
    QV_CHECK(check_size(render_result, "AssRenderResult", sizeof(RenderResultObject)));
    return check_fields(render_result, "AssRenderResult", result_fields);
}

int exec_module(PyObject* module) {
    return guarded([&]() -> Status {
        BlendState& state = mutable_state(module);
        // quorvane is imported while this module executes, so its classes can be compared and
        // stored in the state.
        Ref quorvane = Ref::steal(PyImport_ImportModule("quorvane"));
        if (!quorvane) return fail(Error::fetch());
        // The state keeps strong references to both classes until clear_module drops them.
        state.image_layer = QV_TRY(quorvane_class(quorvane.get(), "AssImageLayer"));
        state.render_result = QV_TRY(quorvane_class(quorvane.get(), "AssRenderResult"));
        QV_CHECK(check_layout(state.image_layer, state.render_result));
        // The Overlay type is created per module from overlay_description and kept in the state.
        state.overlay = PyStructSequence_NewType(&overlay_description);
        if (!state.overlay) return fail(Error::fetch());

        QV_CHECK(register_entry(module, "Overlay", reinterpret_cast<PyObject*>(state.overlay)));
        // m_methods is nullptr, so each function is added here, after the layout has been
        // accepted.
        QV_CHECK(register_function(module, &blend_method));
        QV_CHECK(register_function(module, &blend_image_method));
        QV_CHECK(register_function(module, &overlay_method));
        // The format table is built once per module, as a read-only mapping.
        Ref formats = QV_TRY(pixel_format_descriptions());
        return register_entry(module, "pixel_formats", formats.get());
    });
}

// Reports the three type references held in the state to the garbage collector.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    BlendState& state = mutable_state(module);
    Py_VISIT(state.image_layer);
    Py_VISIT(state.render_result);
    Py_VISIT(state.overlay);
    return 0;
}

// Py_CLEAR sets each pointer to null, so a later clear or free finds nothing more to drop.
int clear_module(PyObject* module) {
    BlendState& state = mutable_state(module);
    Py_CLEAR(state.image_layer);
    Py_CLEAR(state.render_result);
    Py_CLEAR(state.overlay);
    return 0;
}

// CPython passes the module object, and it is handled like a clear.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Multi-phase initialisation: m_size reserves the BlendState, and exec_module fills it in.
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

// PyModuleDef_Init only returns the definition; CPython then creates the module and runs
// exec_module.
PyMODINIT_FUNC PyInit_quorvane_blend() { return PyModuleDef_Init(&quorvane::module_definition); }
