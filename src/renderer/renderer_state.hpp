// The per-renderer record: its lock, its broken mark and the libass handles.
#pragma once

#include "libass/libass_api.hpp"
#include "libass/fault.hpp"

#include <Python.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

using FeatureList = std::vector<std::int32_t>;

// What ass_set_fonts is given, kept so that a renderer can be replaced by
// one configured the same way.
struct FontSettings {
    std::optional<std::string> default_font;
    std::optional<std::string> default_family;
    std::int32_t provider = 1;
    std::optional<std::string> fontconfig_config;
};

// Everything libass-related one renderer owns. Destruction is the teardown:
// track, renderer, library object, then the shared object, whatever subset
// exists (a half-built set is torn down the same way).
struct RendererHandles {
    LibassApi api;
    // Shared so that accessors can take them under the lock without allocating.
    std::shared_ptr<const std::string> library_path;
    ASS_Library* library = nullptr;
    ASS_Renderer* renderer = nullptr;
    ASS_Track* track = nullptr;
    std::shared_ptr<const FeatureList> unsupported_features;
    FontSettings fonts;
    bool pairs_brackets = false;           // the track asks for bracket pairing
    bool shaped_without_brackets = false;  // `renderer` rendered a track that did not

    RendererHandles() = default;
    RendererHandles(const RendererHandles&) = delete;
    RendererHandles& operator=(const RendererHandles&) = delete;
    ~RendererHandles();
};

// A libass renderer made from `library` and configured with `fonts`; null
// when libass cannot make one.
ASS_Renderer* start_renderer(const LibassApi& api, ASS_Library* library, const FontSettings& fonts) noexcept;

class RendererLock;

// What guards what:
//   lock_     - taken through acquire()/acquire_open() only;
//   broken_   - read and written only with lock_ held; never cleared;
//   handles_  - read and changed only with lock_ held, except by the
//               destructor (deallocation: no other thread can reach us).
// Absent handles mean the renderer is closed.
class RendererState {
public:
    explicit RendererState(std::unique_ptr<RendererHandles> handles) noexcept : handles_(std::move(handles)) {}

    // Waits for the lock; refuses when the renderer is broken. Not noexcept:
    // an attached caller that has to wait detaches meanwhile, and re-attaching
    // to a finalizing interpreter ends the thread by unwinding it.
    Outcome<RendererLock> acquire();
    // As acquire(), and refuses when the renderer is closed.
    Outcome<RendererLock> acquire_open();

private:
    friend class RendererLock;
    PyMutex lock_{};
    bool broken_ = false;
    std::unique_ptr<RendererHandles> handles_;
};

// Holds a renderer's lock. A C++ exception unwinding through it means an
// internal invariant broke while libass state was being changed, so the
// renderer is marked broken for good before the lock is released.
class RendererLock {
public:
    RendererLock(RendererLock&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), exceptions_(other.exceptions_) {}
    RendererLock& operator=(RendererLock&&) = delete;
    ~RendererLock();

    RendererHandles& open_handles() const noexcept { return *state_->handles_; }
    // Takes the handles out: from here on the renderer is closed.
    std::unique_ptr<RendererHandles> take_handles() noexcept { return std::move(state_->handles_); }

private:
    friend class RendererState;
    explicit RendererLock(RendererState& state);
    RendererState* state_;
    int exceptions_;
};

}  // namespace quorvane
