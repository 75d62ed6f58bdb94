#include "style/render_style.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "module/type_registry.hpp"
#include "module/validators.hpp"
#include "style/ass_style.hpp"
#include "module/fields.hpp"

#include <array>
#include <cmath>

namespace quorvane {

namespace {

constexpr const char* keyword_names[] = {"font_scale", "line_spacing", "line_position", "hinting",
                                         "shaper",     "override_bits", "override_style"};
constexpr Signature signature{"__new__", "RenderStyle", {}, 0, keyword_names};

Status validate(const RenderStyleObject& s) {
    if (!is_finite_positive(s.font_scale)) return fail(Error::value("font_scale must be finite and positive"));
    QV_CHECK(require_range("hinting", s.hinting, 3));
    QV_CHECK(require_range("shaper", s.shaper, 1));
    // Written so that NaN fails both comparisons.
    if (!(s.line_position >= 0.0 && s.line_position <= 100.0)) {
        return fail(Error::value("line_position must be between 0 and 100"));
    }
    if (s.override_bits != 0 && !s.override_style) {
        return fail(Error::value("override_bits requires an override_style"));
    }
    return {};
}

PyObject* render_style_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Result<Ref> {
        std::array<Ref, std::size(keyword_names)> slots{};
        QV_CHECK(bind_tuple(signature, args, kwargs, slots));
        RenderStyleObject v{};
        v.font_scale = slots[0].get() ? QV_TRY(argument("font_scale", to_double(slots[0].get()))) : 1.0;
        v.line_spacing = slots[1].get() ? QV_TRY(argument("line_spacing", to_double(slots[1].get()))) : 0.0;
        v.line_position = slots[2].get() ? QV_TRY(argument("line_position", to_double(slots[2].get()))) : 0.0;
        v.hinting = slots[3].get() ? QV_TRY(argument("hinting", to_i32(slots[3].get()))) : 0;
        v.shaper = slots[4].get() ? QV_TRY(argument("shaper", to_i32(slots[4].get()))) : 1;
        v.override_bits = slots[5].get() ? QV_TRY(argument("override_bits", to_i32(slots[5].get()))) : 0;
        Ref override_style;
        if (slots[6].get() && slots[6].get() != Py_None) {
            override_style =
                QV_TRY(argument("override_style", to_instance(slots[6].get(), type_object(TypeId::ass_style))));
        }
        v.override_style = override_style.get();
        QV_CHECK(validate(v));

        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return fail(Error::fetch());
        auto* object = reinterpret_cast<RenderStyleObject*>(self.get());
        object->font_scale = v.font_scale;
        object->line_spacing = v.line_spacing;
        object->line_position = v.line_position;
        object->hinting = v.hinting;
        object->shaper = v.shaper;
        object->override_bits = v.override_bits;
        object->override_style = override_style.release();
        return self;
    });
}

void render_style_dealloc(PyObject* self) {
    deallocate(self, [&] { Py_CLEAR(reinterpret_cast<RenderStyleObject*>(self)->override_style); });
}

PyObject* get_override_style(PyObject* self, void*) {
    return guarded([&]() -> Result<Ref> {
        PyObject* style = reinterpret_cast<RenderStyleObject*>(self)->override_style;
        return Ref::borrow(style ? style : Py_None);
    });
}

constexpr FieldGetter field_getters[] = {
    {FieldKind::real, offsetof(RenderStyleObject, font_scale)},
    {FieldKind::real, offsetof(RenderStyleObject, line_spacing)},
    {FieldKind::real, offsetof(RenderStyleObject, line_position)},
    {FieldKind::i32, offsetof(RenderStyleObject, hinting)},
    {FieldKind::i32, offsetof(RenderStyleObject, shaper)},
    {FieldKind::i32, offsetof(RenderStyleObject, override_bits)},
};

PyGetSetDef getters[] = {
    {"font_scale", get_field, nullptr, nullptr, const_cast<FieldGetter*>(&field_getters[0])},
    {"line_spacing", get_field, nullptr, nullptr, const_cast<FieldGetter*>(&field_getters[1])},
    {"line_position", get_field, nullptr, nullptr, const_cast<FieldGetter*>(&field_getters[2])},
    {"hinting", get_field, nullptr, nullptr, const_cast<FieldGetter*>(&field_getters[3])},
    {"shaper", get_field, nullptr, nullptr, const_cast<FieldGetter*>(&field_getters[4])},
    {"override_bits", get_field, nullptr, nullptr, const_cast<FieldGetter*>(&field_getters[5])},
    {"override_style", get_override_style, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char render_style_doc[] =
    "RenderStyle(*, font_scale=1.0, line_spacing=0.0, line_position=0.0, hinting=0, shaper=1, "
    "override_bits=0, override_style=None)\n"
    "--\n"
    "\n"
    "Renderer state libass keeps between frames, gathered so a caller sets it as one consistent set.\n"
    "It travels with `render` rather than the constructor because every member of it is a function of\n"
    "the display geometry, which changes under a live track.";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(render_style_doc)},
    {Py_tp_new, reinterpret_cast<void*>(render_style_new)},
    {Py_tp_getset, getters},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(render_style_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.RenderStyle", sizeof(RenderStyleObject), 0, Py_TPFLAGS_DEFAULT, slots};

constexpr RenderStyleObject defaults = [] {
    RenderStyleObject s{};
    s.font_scale = 1.0;
    s.shaper = 1;
    return s;
}();

}  // namespace

PyType_Spec* render_style_spec() { return &spec; }

Outcome<void> apply_render_style(const LibassApi& api, ASS_Renderer* renderer, const RenderStyleObject* style) {
    const RenderStyleObject& s = style ? *style : defaults;
    api.ass_set_font_scale(renderer, s.font_scale);
    api.ass_set_line_spacing(renderer, s.line_spacing);
    api.ass_set_line_position(renderer, s.line_position);
    api.ass_set_hinting(renderer, static_cast<ASS_Hinting>(s.hinting));
    api.ass_set_shaper(renderer, static_cast<ASS_ShapingLevel>(s.shaper));
    api.ass_set_selective_style_override_enabled(renderer, s.override_bits);
    if (!s.override_style) return {};
    return set_override_style(api, renderer, reinterpret_cast<const AssStyleObject*>(s.override_style)->fields);
}

}  // namespace quorvane
