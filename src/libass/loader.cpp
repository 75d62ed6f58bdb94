/*
 * Builds a list of candidate library names and dlopens them in order, returning the first that
 * loads. The list holds the explicit path, else QUORVANE_LIBRARY, else the two default names. Each
 * failure is recorded as "name: reason", and the records are joined with "; " into the final
 * message.
 */
#include "libass/loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

namespace quorvane {

namespace {

constexpr const char* default_candidates[] = {"libass.so.9", "libass.so"};

// The C file name for one candidate, or the reason it cannot become one.
std::expected<std::string, std::string> c_file_name(const std::string& candidate) {
    // One trailing NUL is dropped, so "libass.so" followed by NUL becomes "libass.so"; a NUL
    // anywhere else cannot pass through a C string.
    if (!candidate.empty() && candidate.back() == '\0') {
        if (candidate.find('\0') != candidate.size() - 1) {
            return std::unexpected("could not create a C string from bytes with trailing null");
        }
        return candidate.substr(0, candidate.size() - 1);
    }
    if (candidate.find('\0') != std::string::npos) return std::unexpected("could not create a C string from bytes");
    return candidate;
}

std::string loader_error() {
    // dlerror() reports this thread's last loader failure; nothing may run
    // between the failed dlopen and this read.
    const char* text = dlerror();
    return text ? text : "dlopen failed, but system did not report the error";
}

}  // namespace

std::expected<OpenedLibrary, std::string> open_libass(const std::optional<std::string>& path) {
    std::vector<std::string> candidates;
    if (path) {
        candidates.push_back(*path);
    } else if (const char* configured = std::getenv(library_env_variable)) {
        // A variable that is set but empty is an error, not a fallback to the default names.
        if (*configured == '\0') return std::unexpected("QUORVANE_LIBRARY is empty");
        candidates.emplace_back(configured);
    } else {
        candidates.assign(std::begin(default_candidates), std::end(default_candidates));
    }

    std::string records;
    for (const std::string& candidate : candidates) {
        std::string error;
        if (auto name = c_file_name(candidate)) {
            if (void* handle = dlopen(name->c_str(), RTLD_LAZY)) {
                return OpenedLibrary{LibraryHandle(handle), std::move(*name)};
            }
            error = loader_error();
        } else {
            error = std::move(name).error();
        }
        if (!records.empty()) records += "; ";
        // The candidate is quoted as given, not as the stripped name.
        records += candidate + ": " + error;
    }
    return std::unexpected("could not load libass; set QUORVANE_LIBRARY or pass library_path (" + records + ")");
}

}  // namespace quorvane
