#include "libass/loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

namespace quorvane {

namespace {

constexpr const char* default_candidates[] = {"libass.so.9", "libass.so"};

// The C file name for one candidate, or the reason it cannot become one.
std::expected<std::string, std::string> c_file_name(const std::string& candidate) {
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

std::string utf8_replacing_invalid(const std::string& bytes) {
    static constexpr const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char lead = s[i];
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // Replace the longest valid prefix of a broken sequence by one U+FFFD.
        std::size_t j = i + 1;
        for (; j < i + length; ++j) {
            unsigned char lo = j == i + 1 ? low : 0x80;
            unsigned char hi = j == i + 1 ? high : 0xBF;
            if (j >= n || s[j] < lo || s[j] > hi) break;
        }
        if (j == i + length) {
            out.append(bytes, i, length);
        } else {
            out += replacement;
        }
        i = j;
    }
    return out;
}

std::expected<OpenedLibrary, std::string> open_libass(const std::optional<std::string>& path) {
    std::vector<std::string> candidates;
    if (path) {
        candidates.push_back(*path);
    } else if (const char* configured = std::getenv(library_env_variable)) {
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
                return OpenedLibrary{LibraryHandle(handle), utf8_replacing_invalid(*name)};
            }
            error = loader_error();
        } else {
            error = std::move(name).error();
        }
        if (!records.empty()) records += "; ";
        records += utf8_replacing_invalid(candidate) + ": " + error;
    }
    return std::unexpected("could not load libass; set QUORVANE_LIBRARY or pass library_path (" + records + ")");
}

}  // namespace quorvane
