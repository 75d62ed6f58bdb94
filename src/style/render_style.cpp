#include "style/render_style.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "module/fields.hpp"
#include "module/validators.hpp"

namespace quorvane {

namespace {

struct RenderStyleObject {
    PyObject_HEAD
    RenderStyleSettings settings;
    PyObject* override_style;  // the AssStyle behind settings.override_style, or null
};

enum class Arg { font_scale, line_spacing, line_position, hinting, shaper, override_bits, override_style };

constexpr Parameters<Arg, 7> parameters{"__new__", "RenderStyle", 0, 0, {
    {Arg::font_scale, "font_scale"},
    {Arg::line_spacing, "line_spacing"},
    {Arg::line_position, "line_position"},
    {Arg::hinting, "hinting"},
    {Arg::shaper, "shaper"},
    {Arg::override_bits, "override_bits"},
    {Arg::override_style, "override_style", Absent::when_omitted_or_none},
}};

Status validate(const RenderStyleSettings& s) {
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
        Arguments a(parameters);
        QV_CHECK(a.bind(args, kwargs));
        RenderStyleSettings s;
        if (a.given(Arg::font_scale)) s.font_scale = QV_TRY(a.convert(Arg::font_scale, to_double));
        if (a.given(Arg::line_spacing)) s.line_spacing = QV_TRY(a.convert(Arg::line_spacing, to_double));
        if (a.given(Arg::line_position)) s.line_position = QV_TRY(a.convert(Arg::line_position, to_double));
        if (a.given(Arg::hinting)) s.hinting = QV_TRY(a.convert(Arg::hinting, to_i32));
        if (a.given(Arg::shaper)) s.shaper = QV_TRY(a.convert(Arg::shaper, to_i32));
        if (a.given(Arg::override_bits)) s.override_bits = QV_TRY(a.convert(Arg::override_bits, to_i32));
        Ref override_style;
        if (a.given(Arg::override_style)) {
            override_style = QV_TRY(a.convert(Arg::override_style, [](PyObject* object) {
                return to_instance(object, ass_style_type.get());
            }));
            s.override_style = &ass_style_fields(override_style.get());
        }
        QV_CHECK(validate(s));

        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return fail(Error::fetch());
        auto* object = reinterpret_cast<RenderStyleObject*>(self.get());
        object->settings = s;
        object->override_style = override_style.release();
        return self;
    });
}

void render_style_dealloc(PyObject* self) {
    deallocate(self, [&] { Py_CLEAR(reinterpret_cast<RenderStyleObject*>(self)->override_style); });
}

#define QV_SETTING(member) offsetof(RenderStyleObject, settings) + offsetof(RenderStyleSettings, member)

constexpr Property properties[] = {
    {"font_scale", FieldKind::real, QV_SETTING(font_scale)},
    {"line_spacing", FieldKind::real, QV_SETTING(line_spacing)},
    {"line_position", FieldKind::real, QV_SETTING(line_position)},
    {"hinting", FieldKind::i32, QV_SETTING(hinting)},
    {"shaper", FieldKind::i32, QV_SETTING(shaper)},
    {"override_bits", FieldKind::i32, QV_SETTING(override_bits)},
    {"override_style", FieldKind::object, offsetof(RenderStyleObject, override_style)},
};
constexpr auto getters = property_table<properties>();

#undef QV_SETTING

constexpr char render_style_doc[] =
    "RenderStyle(*, font_scale=1.0, line_spacing=0.0, line_position=0.0, hinting=0, shaper=1, "
    "override_bits=0, override_style=None)\n"
    "--\n"
    "\n"
    "Renderer state libass keeps between frames, gathered so a caller sets it as one consistent set.\n"
    "It travels with `render` rather than the constructor because every member of it is a function of\n"
    "the display geometry, which changes under a live track.";
static_assert(parameters.documented_by(render_style_doc));

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(render_style_doc)},
    {Py_tp_new, reinterpret_cast<void*>(render_style_new)},
    {Py_tp_getset, getset_slot(getters)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(render_style_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.RenderStyle", sizeof(RenderStyleObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

constinit SharedType render_style_type{"RenderStyle", &spec};

const RenderStyleSettings& render_style_settings(PyObject* style) noexcept {
    return reinterpret_cast<const RenderStyleObject*>(style)->settings;
}

Outcome<void> apply_render_style(const LibassApi& api, ASS_Renderer* renderer,
                                 const RenderStyleSettings& s) noexcept {
    api.ass_set_font_scale(renderer, s.font_scale);
    api.ass_set_line_spacing(renderer, s.line_spacing);
    api.ass_set_line_position(renderer, s.line_position);
    api.ass_set_hinting(renderer, static_cast<ASS_Hinting>(s.hinting));
    api.ass_set_shaper(renderer, static_cast<ASS_ShapingLevel>(s.shaper));
    api.ass_set_selective_style_override_enabled(renderer, s.override_bits);
    if (!s.override_style) return {};
    return set_override_style(api, renderer, *s.override_style);
}

}  // namespace quorvane
