#include "render/render_call.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/detached.hpp"
#include "module/entry_guard.hpp"
#include "module/type_registry.hpp"
#include "module/validators.hpp"
#include "render/image_copy.hpp"
#include "render/render_result.hpp"
#include "renderer/ass_renderer.hpp"
#include "style/render_style.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace quorvane {

namespace {

struct RenderRequest {
    std::int64_t timestamp_ms;
    std::int32_t frame_width, frame_height;
    std::int32_t storage_width, storage_height;
    std::optional<double> pixel_aspect;
    std::int32_t margin_top = 0, margin_bottom = 0, margin_left = 0, margin_right = 0;
    bool use_margins = false;
    std::optional<std::uint64_t> max_bitmap_bytes;
    Ref style;  // RenderStyle, held for the whole call
};

constexpr const char* positional[] = {"timestamp_ms", "frame_size", "storage_size"};
constexpr const char* keyword_only[] = {"pixel_aspect", "margins", "use_margins", "max_bitmap_bytes", "style"};
constexpr Signature signature{"render", "AssRenderer", positional, 3, keyword_only};

Result<std::array<std::int32_t, 2>> to_size(PyObject* object) {
    PyObject* const* items = QV_TRY(tuple_items(object, 2));
    return std::array{QV_TRY(to_i32(items[0])), QV_TRY(to_i32(items[1]))};
}

Result<std::array<std::int32_t, 4>> to_margins(PyObject* object) {
    PyObject* const* items = QV_TRY(tuple_items(object, 4));
    std::array<std::int32_t, 4> margins;
    for (int i = 0; i < 4; ++i) margins[i] = QV_TRY(to_i32(items[i]));
    return margins;
}

Result<RenderRequest> convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<Ref, signature.size()> slot{};
    QV_CHECK(bind_vectorcall(signature, args, nargs, kwnames, slot));
    RenderRequest r;
    r.timestamp_ms = QV_TRY(argument("timestamp_ms", to_i64(slot[0].get())));
    auto frame = QV_TRY(argument("frame_size", to_size(slot[1].get())));
    r.frame_width = frame[0];
    r.frame_height = frame[1];
    auto storage = QV_TRY(argument("storage_size", to_size(slot[2].get())));
    r.storage_width = storage[0];
    r.storage_height = storage[1];
    if (slot[3].get() && slot[3].get() != Py_None) r.pixel_aspect = QV_TRY(argument("pixel_aspect", to_double(slot[3].get())));
    if (slot[4].get()) {
        auto margins = QV_TRY(argument("margins", to_margins(slot[4].get())));
        r.margin_top = margins[0];
        r.margin_bottom = margins[1];
        r.margin_left = margins[2];
        r.margin_right = margins[3];
    }
    if (slot[5].get()) r.use_margins = QV_TRY(argument("use_margins", to_bool(slot[5].get())));
    if (slot[6].get() && slot[6].get() != Py_None) r.max_bitmap_bytes = QV_TRY(argument("max_bitmap_bytes", to_u64(slot[6].get())));
    if (slot[7].get() && slot[7].get() != Py_None) {
        r.style = QV_TRY(argument("style", to_instance(slot[7].get(), type_object(TypeId::render_style))));
    }
    return r;
}

Status validate(const RenderRequest& r) {
    QV_CHECK(require_positive("frame_size", r.frame_width, r.frame_height));
    QV_CHECK(require_positive("storage_size", r.storage_width, r.storage_height));
    if (r.pixel_aspect && !is_finite_positive(*r.pixel_aspect)) {
        return fail(Error::value("pixel_aspect must be finite and positive"));
    }
    if (r.margin_top < 0 || r.margin_bottom < 0 || r.margin_left < 0 || r.margin_right < 0) {
        return fail(Error::value("margins must be non-negative"));
    }
    if (std::int64_t{r.margin_top} + r.margin_bottom >= r.frame_height ||
        std::int64_t{r.margin_left} + r.margin_right >= r.frame_width) {
        return fail(Error::value("margins must leave a positive video rectangle"));
    }
    if (r.max_bitmap_bytes && *r.max_bitmap_bytes == 0) return fail(Error::value("max_bitmap_bytes must be positive"));
    return {};
}

#ifdef QUORVANE_FAULT_INJECTION
// Test builds only: lets a test break an invariant while the lock is held.
void maybe_inject_fault() {
    if (std::getenv("QUORVANE_INJECT_FAULT")) throw InternalFailure("injected fault");
}
#else
void maybe_inject_fault() {}
#endif

// Everything between taking and releasing the renderer lock. Returns the
// change state.
Outcome<int> render_locked(RendererHandles& h, const RenderRequest& r, FrameBuffer& frame) {
    const LibassApi& api = h.api;
    if (!h.pairs_brackets) h.shaped_without_brackets = true;
    api.ass_set_frame_size(h.renderer, r.frame_width, r.frame_height);
    api.ass_set_storage_size(h.renderer, r.storage_width, r.storage_height);
    api.ass_set_margins(h.renderer, r.margin_top, r.margin_bottom, r.margin_left, r.margin_right);
    api.ass_set_use_margins(h.renderer, r.use_margins ? 1 : 0);
    api.ass_set_pixel_aspect(h.renderer, r.pixel_aspect.value_or(0.0));
    auto style = reinterpret_cast<const RenderStyleObject*>(r.style.get());
    QV_CHECK(apply_render_style(api, h.renderer, style));

    int change = 0;
    ASS_Image* images = api.ass_render_frame(h.renderer, h.track, r.timestamp_ms, &change);
    if (static_cast<unsigned>(change) > 2) return fault(FaultCode::invalid_change_state);
    maybe_inject_fault();
    QV_CHECK(copy_images(images, r.max_bitmap_bytes, frame));
    return change;
}

}  // namespace

PyObject* render_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        RenderRequest request = QV_TRY(convert(args, nargs, kwnames));
        QV_CHECK(validate(request));

        FrameBuffer frame = take_thread_frame_buffer();
        Outcome<int> change = detached([&]() -> Outcome<int> {
            RendererLock lock = QV_TRY(acquire_open_renderer(self));
            return render_locked(lock.open_handles(), request, frame);
        });
        Result<Ref> result = change ? make_render_result(frame, *change) : fail(to_error(change.error()));
        return_thread_frame_buffer(std::move(frame));
        return result;
    });
}

}  // namespace quorvane
