// A renderer's document: reading it into a track with its features, and
// swapping it for another under the renderer lock.
#pragma once

#include "module/conversions.hpp"
#include "libass/fault.hpp"
#include "renderer/renderer_state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace quorvane {

struct FeatureRequest {
    std::int32_t feature;
    bool enabled;
};

struct Document {
    ASS_Track* track;
    bool pairs_brackets;  // the track asks the shaper to pair brackets
};

// Parses `ass` into a new track and applies `features` in order; the ids
// libass refused go to `refused`, which must have room for all of them so
// that nothing allocates here. Attached or not, locked or not.
Outcome<Document> read_document(const LibassApi& api, ASS_Library* library, ByteBuffer& ass,
                                std::span<const FeatureRequest> features, FeatureList& refused) noexcept;

// Replaces the track; a rejected document leaves the renderer as it was.
Outcome<void> swap_document_locked(RendererHandles& handles, ByteBuffer& ass,
                                   std::span<const FeatureRequest> features,
                                   std::shared_ptr<FeatureList> refused) noexcept;

}  // namespace quorvane
