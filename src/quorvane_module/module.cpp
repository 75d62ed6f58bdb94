// The module definition and its exec step.
#include "module/entry_guard.hpp"
#include "module/registration.hpp"
#include "module/shared_type.hpp"
#include "quorvane_module/library_version_function.hpp"
#include "render/image_layer.hpp"
#include "render/render_result.hpp"
#include "renderer/ass_renderer.hpp"
#include "style/ass_style.hpp"
#include "style/render_style.hpp"

namespace quorvane {

extern const char extension_name[] = "quorvane";

namespace {

// The classes in registration order, which is also the order of __all__.
SharedType* const classes[] = {&image_layer_type, &render_result_type, &ass_renderer_type, &ass_style_type,
                               &render_style_type};

Status create_class(SharedType& shared) {
    auto type = shared.create();
    if (type) return {};
    std::move(type).error().raise();
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", shared.name());
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);
    PyErr_SetRaisedException(error);
    return fail(Error::fetch());
}

// The classes are created once per process, in the interpreter that first
// imports the module, but each interpreter keeps its own type caches, keyed by
// version tags that each hands out from its own counter: a class shared by two
// interpreters can then be looked up as another class entirely. So only the
// main interpreter may have the classes.
Status refuse_subinterpreters() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return {};
    PyErr_SetString(PyExc_ImportError,
                    "quorvane can only be imported in the main interpreter: its classes are shared by the whole "
                    "process");
    return fail(Error::fetch());
}

int exec_module(PyObject* module) {
    return guarded([&]() -> Status {
        QV_CHECK(refuse_subinterpreters());
        // Every class exists before any is registered: methods of one can then
        // count on the type objects of the others.
        for (SharedType* shared : classes) QV_CHECK(create_class(*shared));
        for (const SharedType* shared : classes) {
            QV_CHECK(register_entry(module, shared->name(), reinterpret_cast<PyObject*>(shared->get())));
        }
        return register_function(module, &library_version_method);
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorvane",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace quorvane

PyMODINIT_FUNC PyInit_quorvane() { return PyModuleDef_Init(&quorvane::module_definition); }
