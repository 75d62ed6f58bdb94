// The libass entry points the module calls, resolved from an open library.
#pragma once

#include "libass/entry_points.hpp"
#include "libass/library_handle.hpp"

#include <ass/ass.h>

#include <cstdint>
#include <expected>
#include <string>

namespace quorvane {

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
