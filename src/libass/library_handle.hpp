// Ownership of one dlopen handle.
#pragma once

#include <utility>

namespace quorvane {

class LibraryHandle {
public:
    LibraryHandle() noexcept = default;
    explicit LibraryHandle(void* handle) noexcept : handle_(handle) {}
    LibraryHandle(LibraryHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LibraryHandle& operator=(LibraryHandle&& other) noexcept {
        LibraryHandle(std::move(other)).swap(*this);
        return *this;
    }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;
    ~LibraryHandle() { reset(); }

    void* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    void swap(LibraryHandle& other) noexcept { std::swap(handle_, other.handle_); }
    // Closes the library; a dlclose failure has nothing useful to report.
    void reset() noexcept;

private:
    void* handle_ = nullptr;
};

}  // namespace quorvane
