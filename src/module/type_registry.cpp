/*
 * Applies the same double-checked creation to the five module classes indexed by TypeId: `classes`
 * maps each id to a name and spec factory, `registry` holds the created type objects, and one
 * mutex serialises creation across all of them. type_object throws InternalFailure for a class not
 * yet created.
 */
#include "module/type_registry.hpp"

#include "render/image_layer.hpp"
#include "render/render_call.hpp"
#include "render/render_result.hpp"
#include "renderer/ass_renderer.hpp"
#include "style/ass_style.hpp"
#include "style/render_style.hpp"

#include <array>
#include <atomic>
#include <string>

namespace quorvane {

namespace {

struct ClassEntry {
    const char* name;
    PyType_Spec* (*spec)();
};

// Entries must follow TypeId's order, since class_name and create_type index this array by the
// enum's value.
constexpr std::array<ClassEntry, type_count> classes{{
    {"AssImageLayer", image_layer_spec},
    {"AssRenderResult", render_result_spec},
    {"AssRenderer", [] { return ass_renderer_spec(render_method); }},
    {"AssStyle", ass_style_spec},
    {"RenderStyle", render_style_spec},
}};

// Zero-initialised at namespace scope; a null entry means the class is not yet created.
std::array<std::atomic<PyTypeObject*>, type_count> registry{};
PyMutex creating{};

}  // namespace

const char* class_name(TypeId id) noexcept { return classes[static_cast<int>(id)].name; }

Result<PyTypeObject*> create_type(TypeId id) {
    auto index = static_cast<int>(id);
    if (PyTypeObject* type = registry[index].load(std::memory_order_acquire)) return type;
    PyMutex_Lock(&creating);
    // Read again under the lock: another thread may have created the type between the first load
    // and the lock.
    PyTypeObject* type = registry[index].load(std::memory_order_relaxed);
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(classes[index].spec()));
        // The registry keeps its reference for the life of the process.
        if (type) registry[index].store(type, std::memory_order_release);
    }
    PyMutex_Unlock(&creating);
    // A failed creation leaves the entry null, so a later call tries again.
    if (!type) return fail(Error::fetch());
    return type;
}

PyTypeObject* type_object(TypeId id) {
    PyTypeObject* type = registry[static_cast<int>(id)].load(std::memory_order_acquire);
    if (!type) throw InternalFailure(std::string("failed to create type object for `") + class_name(id) + "`");
    return type;
}

}  // namespace quorvane
