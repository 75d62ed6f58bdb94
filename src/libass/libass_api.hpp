// The libass entry points the module calls, resolved from an open library.
#pragma once

#include "libass/library_handle.hpp"

#include <ass/ass.h>

#include <cstdint>
#include <expected>
#include <string>

namespace quorvane {

// Resolution order; the signatures come from the libass header.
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

// The open library and its entry points. Whoever owns it frees every libass
// object made through it before letting it go: destruction closes the library.
struct LibassApi {
    LibraryHandle library;
#define QUORVANE_DECLARE_ENTRY(name) decltype(&::name) name = nullptr;
    QUORVANE_LIBASS_ENTRY_POINTS(QUORVANE_DECLARE_ENTRY)
#undef QUORVANE_DECLARE_ENTRY
};

// Takes the handle; on failure it is already closed and the error is the
// loader's text for the first entry point that did not resolve.
std::expected<LibassApi, std::string> resolve_entry_points(LibraryHandle library);

// Looks up one symbol, clearing the thread's loader error first.
std::expected<void*, std::string> resolve_symbol(const LibraryHandle& library, const char* name);

// Refuses ABI versions outside 0.17.1 through 0.17.5.
std::expected<void, std::string> check_libass_abi(int version);

}  // namespace quorvane
