// The members of RenderStyle, in signature order: the one list its settings
// record, constructor, properties, text signature and libass calls come from,
// which the reference host (tests/host/) and the tests (tests/value_fields.py)
// read too. The calls are made in this order on every render.
//
//   X(name, kind, default, libass setter, check...)
//
// The setter is a LibassApi entry point taking (renderer, value, ...), its
// later parameters given zero; an object field's setter takes the record its
// object describes. See
// module/field_rows.hpp for the kinds and checks.
#pragma once

#define QUORVANE_RENDER_STYLE_FIELDS(X)                                                          \
    X(font_scale, real, 1.0, ass_set_font_scale, finite_positive)                               \
    X(line_spacing, real, 0.0, ass_set_line_spacing)                                            \
    X(line_position, real, 0.0, ass_set_line_position, between, 0, 100)                         \
    X(hinting, i32, 0, ass_set_hinting, between, 0, 3)                                          \
    X(shaper, i32, 1, ass_set_shaper, between, 0, 1)                                            \
    X(override_bits, i32, 0, ass_set_selective_style_override_enabled, needs, "override_style") \
    X(override_style, object, nullptr, ass_set_selective_style_override, instance_of, &ass_style_type)
