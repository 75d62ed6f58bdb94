#include "style/ass_style.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "module/validators.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane {

namespace {

struct AssStyleObject {
    PyObject_HEAD
    AssStyleFields fields;
};

// One field: its property, and its default when the argument is omitted.
struct FieldSpec {
    Property property;
    double real_default = 0.0;
    long integer_default = 0;
    const char* text_default = nullptr;
};

#define QV_AT(member) offsetof(AssStyleObject, fields) + offsetof(AssStyleFields, member)

constexpr std::array<FieldSpec, 25> field_specs{{
    {{"name", FieldKind::text, QV_AT(name)}, 0, 0, "Default"},
    {{"font_name", FieldKind::text, QV_AT(font_name)}, 0, 0, "sans-serif"},
    {{"font_size", FieldKind::real, QV_AT(font_size)}},
    {{"primary_color", FieldKind::u32, QV_AT(primary_color)}},
    {{"secondary_color", FieldKind::u32, QV_AT(secondary_color)}},
    {{"outline_color", FieldKind::u32, QV_AT(outline_color)}},
    {{"back_color", FieldKind::u32, QV_AT(back_color)}},
    {{"bold", FieldKind::i32, QV_AT(bold)}},
    {{"italic", FieldKind::i32, QV_AT(italic)}},
    {{"underline", FieldKind::i32, QV_AT(underline)}},
    {{"strike_out", FieldKind::i32, QV_AT(strike_out)}},
    {{"scale_x", FieldKind::real, QV_AT(scale_x)}, 1.0},
    {{"scale_y", FieldKind::real, QV_AT(scale_y)}, 1.0},
    {{"spacing", FieldKind::real, QV_AT(spacing)}},
    {{"angle", FieldKind::real, QV_AT(angle)}},
    {{"border_style", FieldKind::i32, QV_AT(border_style)}, 0, 1},
    {{"outline", FieldKind::real, QV_AT(outline)}},
    {{"shadow", FieldKind::real, QV_AT(shadow)}},
    {{"alignment", FieldKind::i32, QV_AT(alignment)}, 0, 2},
    {{"margin_l", FieldKind::i32, QV_AT(margin_l)}},
    {{"margin_r", FieldKind::i32, QV_AT(margin_r)}},
    {{"margin_v", FieldKind::i32, QV_AT(margin_v)}},
    {{"encoding", FieldKind::i32, QV_AT(encoding)}, 0, 1},
    {{"blur", FieldKind::real, QV_AT(blur)}},
    {{"justify", FieldKind::i32, QV_AT(justify)}},
}};

#undef QV_AT

constexpr auto keyword_names = [] {
    std::array<const char*, field_specs.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = field_specs[i].property.name;
    return names;
}();

constexpr Signature signature{"__new__", "AssStyle", {}, 0, keyword_names};

// A converted argument, before it is stored in the instance.
struct Value {
    std::string text;
    double real = 0.0;
    long integer = 0;
};

Result<Value> convert(const FieldSpec& spec, PyObject* object) {
    Value value;
    if (!object) {
        value.text = spec.text_default ? spec.text_default : "";
        value.real = spec.real_default;
        value.integer = spec.integer_default;
        return value;
    }
    switch (spec.property.kind) {
    case FieldKind::text: value.text = QV_TRY(to_text(object)); break;
    case FieldKind::real: value.real = QV_TRY(to_double(object)); break;
    case FieldKind::u32: value.integer = QV_TRY(to_u32(object)); break;
    case FieldKind::i32: value.integer = QV_TRY(to_i32(object)); break;
    case FieldKind::object:
    case FieldKind::list: break;  // no field of a style
    }
    return value;
}

constexpr std::size_t field_index(std::string_view name) {
    for (std::size_t i = 0; i < field_specs.size(); ++i) {
        if (std::string_view(field_specs[i].property.name) == name) return i;
    }
    throw "no such field";
}

Status validate(const std::array<Value, field_specs.size()>& values) {
    constexpr std::size_t name = field_index("name"), font_name = field_index("font_name");
    constexpr std::size_t scale_x = field_index("scale_x"), scale_y = field_index("scale_y");
    if (!is_finite_positive(values[scale_x].real)) return fail(Error::value("scale_x must be finite and positive"));
    if (!is_finite_positive(values[scale_y].real)) return fail(Error::value("scale_y must be finite and positive"));
    QV_CHECK(to_c_text("name", values[name].text));
    QV_CHECK(to_c_text("font_name", values[font_name].text));
    return {};
}

Status store(PyObject* self, const FieldSpec& spec, const Value& value) {
    char* at = reinterpret_cast<char*>(self) + spec.property.offset;
    switch (spec.property.kind) {
    case FieldKind::text:
        if (!assign_text(*reinterpret_cast<OwnedText*>(at), value.text.data(), value.text.size())) {
            return fail(Error::memory());
        }
        break;
    case FieldKind::real: *reinterpret_cast<double*>(at) = value.real; break;
    case FieldKind::u32: *reinterpret_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(value.integer); break;
    case FieldKind::i32: *reinterpret_cast<std::int32_t*>(at) = static_cast<std::int32_t>(value.integer); break;
    case FieldKind::object:
    case FieldKind::list: break;  // no field of a style
    }
    return {};
}

PyObject* ass_style_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Result<Ref> {
        std::array<Ref, field_specs.size()> slots{};
        QV_CHECK(bind_tuple(signature, args, kwargs, slots));
        std::array<Value, field_specs.size()> values;
        for (std::size_t i = 0; i < field_specs.size(); ++i) {
            values[i] = QV_TRY(argument(field_specs[i].property.name, convert(field_specs[i], slots[i].get())));
        }
        QV_CHECK(validate(values));

        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return fail(Error::fetch());
        for (std::size_t i = 0; i < field_specs.size(); ++i) QV_CHECK(store(self.get(), field_specs[i], values[i]));
        return self;
    });
}

void ass_style_dealloc(PyObject* self) {
    deallocate(self, [&] {
        auto& fields = reinterpret_cast<AssStyleObject*>(self)->fields;
        release_text(fields.name);
        release_text(fields.font_name);
    });
}

constexpr auto properties = [] {
    std::array<Property, field_specs.size()> table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = field_specs[i].property;
    return table;
}();
constexpr auto getters = property_table<properties>();

constexpr char ass_style_doc[] =
    "AssStyle(*, name=..., font_name=..., font_size=0.0, primary_color=0, secondary_color=0, "
    "outline_color=0, back_color=0, bold=0, italic=0, underline=0, strike_out=0, scale_x=1.0, "
    "scale_y=1.0, spacing=0.0, angle=0.0, border_style=1, outline=0.0, shadow=0.0, alignment=2, "
    "margin_l=0, margin_r=0, margin_v=0, encoding=1, blur=0.0, justify=0)\n"
    "--\n"
    "\n"
    "The `ASS_Style` a caller hands to selective style override. Named after the ASS format's own\n"
    "fields so a port of a host's style table reads as a transcription.";
static_assert(documents(signature, nullptr, ass_style_doc));

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(ass_style_doc)},
    {Py_tp_new, reinterpret_cast<void*>(ass_style_new)},
    {Py_tp_getset, getset_slot(getters)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(ass_style_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.AssStyle", sizeof(AssStyleObject), 0, Py_TPFLAGS_DEFAULT, slots};

// The texts handed to libass for one call: copies of the style's own,
// released as soon as the call returns.
struct CallTexts {
    OwnedText name, font_name;
    ~CallTexts() {
        release_text(name);
        release_text(font_name);
    }
};

}  // namespace

constinit SharedType ass_style_type{"AssStyle", &spec};

const AssStyleFields& ass_style_fields(PyObject* style) noexcept {
    return reinterpret_cast<const AssStyleObject*>(style)->fields;
}

Outcome<void> set_override_style(const LibassApi& api, ASS_Renderer* renderer, const AssStyleFields& s) noexcept {
    CallTexts texts;
    if (!assign_text(texts.name, s.name.data, s.name.size) ||
        !assign_text(texts.font_name, s.font_name.data, s.font_name.size)) {
        return fault(FaultCode::out_of_memory);
    }

    ASS_Style style{};
    style.Name = texts.name.data;
    style.FontName = texts.font_name.data;
    style.FontSize = s.font_size;
    style.PrimaryColour = s.primary_color;
    style.SecondaryColour = s.secondary_color;
    style.OutlineColour = s.outline_color;
    style.BackColour = s.back_color;
    style.Bold = s.bold;
    style.Italic = s.italic;
    style.Underline = s.underline;
    style.StrikeOut = s.strike_out;
    style.ScaleX = s.scale_x;
    style.ScaleY = s.scale_y;
    style.Spacing = s.spacing;
    style.Angle = s.angle;
    style.BorderStyle = s.border_style;
    style.Outline = s.outline;
    style.Shadow = s.shadow;
    style.Alignment = s.alignment;
    style.MarginL = s.margin_l;
    style.MarginR = s.margin_r;
    style.MarginV = s.margin_v;
    style.Encoding = s.encoding;
    style.treat_fontname_as_pattern = 0;
    style.Blur = s.blur;
    style.Justify = s.justify;
    // libass copies the record and FontName before returning; it keeps the
    // Name pointer but never reads it, so both copies can go right after.
    api.ass_set_selective_style_override(renderer, &style);
    return {};
}

}  // namespace quorvane
