/*
 * Opens libass only to call ass_library_version, checks the result against the supported ABI range
 * and returns it; the handle closes when this function returns.
 */
#include "libass/library_version.hpp"

#include "libass/libass_api.hpp"
#include "libass/loader.hpp"

namespace quorvane {

std::expected<std::uint32_t, std::string> query_library_version(const std::optional<std::string>& path) {
    auto opened = open_libass(path);
    if (!opened) return std::unexpected(std::move(opened).error());
    // Only this one entry point: a library missing others still answers here.
    auto address = resolve_symbol(opened->handle, "ass_library_version");
    if (!address) return std::unexpected(std::move(address).error());
    // Cast to the signature from the libass header before the call.
    int version = reinterpret_cast<decltype(&::ass_library_version)>(*address)();
    if (auto gate = check_libass_abi(version); !gate) return std::unexpected(std::move(gate).error());
    return static_cast<std::uint32_t>(version);
}

}  // namespace quorvane
