// The fields of AssStyle, in signature order: the one list its record,
// constructor, properties, text signature and ASS_Style come from, which the
// reference host (tests/host/) and the tests (tests/value_fields.py) read too.
//
//   X(name, kind, default, ASS_Style member, check...)
//
// See module/field_rows.hpp for the kinds and checks.
#pragma once

#define QUORVANE_ASS_STYLE_FIELDS(X)                              \
    X(name, text, "Default", Name)                                \
    X(font_name, text, "sans-serif", FontName)                    \
    X(font_size, real, 0.0, FontSize)                             \
    X(primary_color, u32, 0, PrimaryColour)                       \
    X(secondary_color, u32, 0, SecondaryColour)                   \
    X(outline_color, u32, 0, OutlineColour)                       \
    X(back_color, u32, 0, BackColour)                             \
    X(bold, i32, 0, Bold)                                         \
    X(italic, i32, 0, Italic)                                     \
    X(underline, i32, 0, Underline)                               \
    X(strike_out, i32, 0, StrikeOut)                              \
    X(scale_x, real, 1.0, ScaleX, finite_positive)                \
    X(scale_y, real, 1.0, ScaleY, finite_positive)                \
    X(spacing, real, 0.0, Spacing)                                \
    X(angle, real, 0.0, Angle)                                    \
    X(border_style, i32, 1, BorderStyle)                          \
    X(outline, real, 0.0, Outline)                                \
    X(shadow, real, 0.0, Shadow)                                  \
    X(alignment, i32, 2, Alignment)                               \
    X(margin_l, i32, 0, MarginL)                                  \
    X(margin_r, i32, 0, MarginR)                                  \
    X(margin_v, i32, 0, MarginV)                                  \
    X(encoding, i32, 1, Encoding)                                 \
    X(blur, real, 0.0, Blur)                                      \
    X(justify, i32, 0, Justify)
