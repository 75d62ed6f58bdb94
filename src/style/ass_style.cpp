#include "style/ass_style.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quorvane {

namespace {

struct AssStyleObject {
    PyObject_HEAD
    AssStyleFields fields;
};

using FieldObject = AssStyleObject;
QUORVANE_FIELD_TABLES(QUORVANE_ASS_STYLE_FIELDS);

constexpr char class_name[] = "AssStyle";
constexpr char body[] =
    "The `ASS_Style` a caller hands to selective style override. Named after the ASS format's own\n"
    "fields so a port of a host's style table reads as a transcription.";
using Class = ValueClass<rows, properties, class_name, body>;

PyType_Spec spec = {"builtins.AssStyle", sizeof(AssStyleObject), 0, Py_TPFLAGS_DEFAULT, Class::slots};

constexpr std::size_t text_count = static_cast<std::size_t>(
    std::count_if(rows.begin(), rows.end(), [](const FieldRow& row) { return row.kind == FieldKind::text; }));

// The texts handed to libass for one call: copies of the style's own,
// released as soon as the call returns.
struct CallTexts {
    std::array<OwnedText, text_count> copies{};
    std::size_t used = 0;
    bool failed = false;

    ~CallTexts() {
        for (OwnedText& copy : copies) release_text(copy);
    }

    char* copy(const OwnedText& text) noexcept {
        OwnedText& copy = copies[used++];
        if (!assign_text(copy, text.data, text.size)) failed = true;
        return copy.data;
    }
};

void to_libass(char*& member, const OwnedText& text, CallTexts& texts) noexcept { member = texts.copy(text); }

template <typename Member, typename Value>
void to_libass(Member& member, Value value, CallTexts&) noexcept {
    member = value;
}

}  // namespace

constinit SharedType ass_style_type{"AssStyle", &spec};

const AssStyleFields& ass_style_fields(PyObject* style) noexcept {
    return reinterpret_cast<const AssStyleObject*>(style)->fields;
}

Outcome<void> set_override_style(const LibassApi& api, ASS_Renderer* renderer, const AssStyleFields& s) noexcept {
    CallTexts texts;
    ASS_Style style{};
#define QV_TO_LIBASS(name, kind, value, member, ...) to_libass(style.member, s.name, texts);
    QUORVANE_ASS_STYLE_FIELDS(QV_TO_LIBASS)
#undef QV_TO_LIBASS
    if (texts.failed) return fault(FaultCode::out_of_memory);
    style.treat_fontname_as_pattern = 0;
    // libass copies the record and FontName before returning; it keeps the
    // Name pointer but never reads it, so both copies can go right after.
    api.ass_set_selective_style_override(renderer, &style);
    return {};
}

}  // namespace quorvane
