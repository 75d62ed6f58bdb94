// Finding and opening the libass shared object.
#pragma once

#include "libass/library_handle.hpp"

#include <expected>
#include <optional>
#include <string>

namespace quorvane {

inline constexpr const char* library_env_variable = "QUORVANE_LIBRARY";

struct OpenedLibrary {
    LibraryHandle handle;
    std::string location;  // the name handed to the loader, bytes as they were
};

// Opens `path` when given, else the file named by QUORVANE_LIBRARY, else the
// default names. The error is the message to raise.
std::expected<OpenedLibrary, std::string> open_libass(const std::optional<std::string>& path);

}  // namespace quorvane
