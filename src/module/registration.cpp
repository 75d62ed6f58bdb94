/*
 * Adds entries to a module: each name is appended to __all__ first and only then set as an
 * attribute, and register_function builds a function bound to the module and registers it under
 * its own __name__.
 */
#include "module/registration.hpp"

#include "module/conversions.hpp"

namespace quorvane {

namespace {

Status append_to_all(PyObject* module, PyObject* name) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute starts a fresh __all__; any other lookup error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(Error::fetch());
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail(Error::fetch());
    }
    if (!PyList_Check(all.get())) return fail(not_an_instance(all.get(), "list"));
    if (PyList_Append(all.get(), name) < 0) return fail(Error::fetch());
    return {};
}

}  // namespace

Status register_entry(PyObject* module, PyObject* name, PyObject* value) {
    // __all__ is updated first, so when that fails the attribute is never set; when the setattr
    // fails afterwards, the name stays listed.
    QV_CHECK(append_to_all(module, name));
    if (PyObject_SetAttr(module, name, value) < 0) return fail(Error::fetch());
    return {};
}

Status register_entry(PyObject* module, const char* name, PyObject* value) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) return fail(Error::fetch());
    return register_entry(module, text.get(), value);
}

Status register_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return fail(Error::fetch());
    // The module's name becomes the function's module; __name__ is then read back so the
    // registered name is the one the definition gives.
    Ref function = Ref::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
    if (!function) return fail(Error::fetch());
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return fail(Error::fetch());
    return register_entry(module, name.get(), function.get());
}

}  // namespace quorvane
