#include "style/render_style.hpp"

#include <array>
#include <cstddef>

namespace quorvane {

namespace {

struct RenderStyleObject {
    PyObject_HEAD
    RenderStyleSettings fields;
};

using FieldObject = RenderStyleObject;
QUORVANE_FIELD_TABLES(QUORVANE_RENDER_STYLE_FIELDS);

constexpr char class_name[] = "RenderStyle";
constexpr char body[] =
    "Renderer state libass keeps between frames, gathered so a caller sets it as one consistent set.\n"
    "It travels with `render` rather than the constructor because every member of it is a function of\n"
    "the display geometry, which changes under a live track.";
using Class = ValueClass<rows, properties, class_name, body>;

PyType_Spec spec = {"builtins.RenderStyle", sizeof(RenderStyleObject), 0, Py_TPFLAGS_DEFAULT, Class::slots};

// Values outside libass's enums are passed through unchanged, as a C caller
// would. A setter's later parameters get zero, which libass reads as its
// default (ass_set_cache_limits).
template <typename Param, typename... Rest, typename Value>
Outcome<void> apply(const LibassApi&, void (*setter)(ASS_Renderer*, Param, Rest...), ASS_Renderer* renderer,
                    Value value) noexcept {
    setter(renderer, static_cast<Param>(value), Rest{}...);
    return {};
}

// The override style goes to libass only when there is one.
Outcome<void> apply(const LibassApi& api, void (*)(ASS_Renderer*, ASS_Style*), ASS_Renderer* renderer,
                    PyObject* style) noexcept {
    if (!style) return {};
    return set_override_style(api, renderer, ass_style_fields(style));
}

}  // namespace

constinit SharedType render_style_type{"RenderStyle", &spec};

const RenderStyleSettings& render_style_settings(PyObject* style) noexcept {
    return reinterpret_cast<const RenderStyleObject*>(style)->fields;
}

Outcome<void> apply_render_style(const LibassApi& api, ASS_Renderer* renderer,
                                 const RenderStyleSettings& s) noexcept {
#define QV_APPLY(name, kind, value, setter, ...) \
    if (auto applied = apply(api, api.setter, renderer, s.name); !applied) return applied;
    QUORVANE_RENDER_STYLE_FIELDS(QV_APPLY)
#undef QV_APPLY
    return {};
}

}  // namespace quorvane
