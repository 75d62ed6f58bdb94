/*
 * Implements handle teardown, renderer startup with stored font settings, and the lock protocol.
 * RendererLock takes the PyMutex when constructed and releases it when destroyed, first marking
 * the state broken if an exception is unwinding. acquire() returns the lock or a poisoned fault;
 * acquire_open() also refuses when the handles are gone.
 */
#include "renderer/renderer_state.hpp"

namespace quorvane {

RendererHandles::~RendererHandles() {
    // The order matters: libass objects must go before the library object
    // they were made from, and all of them before the code is unmapped.
    if (track) api.ass_free_track(track);
    if (renderer) api.ass_renderer_done(renderer);
    if (library) api.ass_library_done(library);
    library_path.reset();
    unsupported_features.reset();
    // Reset last, after every call into the loaded code.
    api.library.reset();
}

namespace {

const char* c_or_null(const std::optional<std::string>& text) noexcept { return text ? text->c_str() : nullptr; }

}  // namespace

ASS_Renderer* start_renderer(const LibassApi& api, ASS_Library* library, const FontSettings& fonts) noexcept {
    ASS_Renderer* renderer = api.ass_renderer_init(library);
    if (!renderer) return nullptr;
    api.ass_set_fonts(renderer, c_or_null(fonts.default_font), c_or_null(fonts.default_family), fonts.provider,
                      c_or_null(fonts.fontconfig_config), 1);
    return renderer;
}

RendererLock::RendererLock(RendererState& state)
    : state_(&state), exceptions_(std::uncaught_exceptions()) {
    PyMutex_Lock(&state.lock_);
}

RendererLock::~RendererLock() {
    // A moved-from lock has a null state_ and releases nothing.
    if (!state_) return;
    if (std::uncaught_exceptions() > exceptions_) state_->broken_ = true;
    PyMutex_Unlock(&state_->lock_);
}

Outcome<RendererLock> RendererState::acquire() {
    RendererLock lock(*this);
    // Returning the fault destroys `lock`, which releases the mutex.
    if (broken_) return fault(FaultCode::renderer_poisoned);
    return lock;
}

Outcome<RendererLock> RendererState::acquire_open() {
    auto lock = acquire();
    // handles_ is checked while the lock is held, so close() cannot race the check.
    if (lock && !handles_) return fault(FaultCode::renderer_closed);
    return lock;
}

}  // namespace quorvane
