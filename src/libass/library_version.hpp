// The ABI version of a libass opened only for the question.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quorvane {

std::expected<std::uint32_t, std::string> query_library_version(const std::optional<std::string>& path);

}  // namespace quorvane
