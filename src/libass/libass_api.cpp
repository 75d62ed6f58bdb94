/*
 * Resolves each libass entry point from an open library into a LibassApi, and checks a reported
 * ABI version against a fixed range.
 */
#include "libass/libass_api.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace quorvane {

std::expected<void*, std::string> resolve_symbol(const LibraryHandle& library, const char* name) {
    // Clearing first means that an error read below belongs to this dlsym and not to an earlier
    // loader call.
    dlerror();
    void* address = dlsym(library.get(), name);
    if (address) return address;
    const char* text = dlerror();
    // A symbol that exists with a null address cannot be called either.
    if (!text) return std::unexpected(std::string(name) + ": symbol has a null address");
    return std::unexpected(std::string(text));
}

std::expected<LibassApi, std::string> resolve_entry_points(LibraryHandle library) {
    LibassApi api;
#define QUORVANE_RESOLVE_ENTRY(name)                                     \
    {                                                                    \
        auto address = resolve_symbol(library, #name);                  \
        if (!address) return std::unexpected(std::move(address).error()); \
        api.name = reinterpret_cast<decltype(api.name)>(*address);       \
    }
    // Expands once per listed entry point, in list order; the first failure returns, and the
    // handle, still owned here, is destroyed on the way out.
    QUORVANE_LIBASS_ENTRY_POINTS(QUORVANE_RESOLVE_ENTRY)
#undef QUORVANE_RESOLVE_ENTRY
    api.library = std::move(library);
    return api;
}

std::expected<void, std::string> check_libass_abi(int version) {
    constexpr std::uint32_t oldest = 0x01701000;  // 0.17.1
    constexpr std::uint32_t span = 0x4000;        // up to 0.17.5
    auto bits = static_cast<std::uint32_t>(version);
    // Unsigned subtraction turns any version below oldest into a huge value, so one comparison
    // refuses both sides; oldest gives 0 and oldest + span gives span, and both are accepted.
    if (bits - oldest <= span) return {};
    char text[80];
    std::snprintf(text, sizeof text, "unsupported libass ABI 0x%08x; expected 0.17.1 through 0.17.5", bits);
    return std::unexpected(std::string(text));
}

}  // namespace quorvane
