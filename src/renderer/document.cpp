#include "renderer/document.hpp"

#include <utility>

namespace quorvane {

namespace {

// Feature 0 turns on every extension this libass has, bracket pairing
// among them where it is built in. Where it is not, counting it costs at
// most a needless renewal of the renderer.
bool sets_brackets(std::int32_t feature) noexcept {
    return feature == ASS_FEATURE_INCOMPATIBLE_EXTENSIONS || feature == ASS_FEATURE_BIDI_BRACKETS;
}

}  // namespace

Outcome<Document> read_document(const LibassApi& api, ASS_Library* library, ByteBuffer& ass,
                                std::span<const FeatureRequest> features, FeatureList& refused) noexcept {
    ASS_Track* track = api.ass_read_memory(library, reinterpret_cast<char*>(ass.data()), ass.size(), nullptr);
    if (!track) return fault(FaultCode::document_rejected);
    bool pairs_brackets = false;
    for (const FeatureRequest& request : features) {
        if (api.ass_track_set_feature(track, static_cast<ASS_Feature>(request.feature), request.enabled) != 0) {
            refused.push_back(request.feature);
        } else if (sets_brackets(request.feature)) {
            pairs_brackets = request.enabled;
        }
    }
    return Document{track, pairs_brackets};
}

Outcome<void> swap_document_locked(RendererHandles& h, ByteBuffer& ass, std::span<const FeatureRequest> features,
                                   std::shared_ptr<FeatureList> refused) noexcept {
    Document document = QV_TRY(read_document(h.api, h.library, ass, features, *refused));
    // libass sizes the shaper's bracket buffer only while bracket pairing is
    // on, so a renderer that shaped text without it would overrun that buffer
    // once a track turns it on. A new renderer starts with no buffers; only
    // this renderer's caches are lost.
    if (document.pairs_brackets && h.shaped_without_brackets) {
        ASS_Renderer* renewed = start_renderer(h.api, h.library, h.fonts);
        if (!renewed) {
            h.api.ass_free_track(document.track);
            return fault(FaultCode::renderer_init_failed);
        }
        h.api.ass_renderer_done(std::exchange(h.renderer, renewed));
        h.shaped_without_brackets = false;
    }
    h.api.ass_free_track(std::exchange(h.track, document.track));
    h.pairs_brackets = document.pairs_brackets;
    h.unsupported_features = std::move(refused);
    return {};
}

}  // namespace quorvane
