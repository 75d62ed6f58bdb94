// The libass entry points the module calls, in resolution order: the one list
// from which the module's table and the test fake's exports are both made.
// The signatures come from the libass header.
#pragma once

#define QUORVANE_LIBASS_ENTRY_POINTS(X)          \
    X(ass_library_version)                       \
    X(ass_library_init)                          \
    X(ass_library_done)                          \
    X(ass_renderer_init)                         \
    X(ass_renderer_done)                         \
    X(ass_read_memory)                           \
    X(ass_free_track)                            \
    X(ass_add_font)                              \
    X(ass_set_fonts)                             \
    X(ass_set_frame_size)                        \
    X(ass_set_storage_size)                      \
    X(ass_set_margins)                           \
    X(ass_set_use_margins)                       \
    X(ass_set_pixel_aspect)                      \
    X(ass_render_frame)                          \
    X(ass_set_fonts_dir)                         \
    X(ass_set_extract_fonts)                     \
    X(ass_track_set_feature)                     \
    X(ass_set_font_scale)                        \
    X(ass_set_line_spacing)                      \
    X(ass_set_line_position)                     \
    X(ass_set_hinting)                           \
    X(ass_set_shaper)                            \
    X(ass_set_selective_style_override_enabled)  \
    X(ass_set_selective_style_override)
