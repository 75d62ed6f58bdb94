/*
 * Turns the arguments of AssRenderer.render into a RenderRequest and runs one frame through
 * libass. render_request binds the call, converts each argument in turn, then validates the
 * request as a whole. render_frame_locked applies the request's settings to the renderer, renders
 * the frame at the timestamp and copies the images into the caller's FrameBuffer, returning
 * libass's change state. The request holds the RenderStyle reference, and the settings read from
 * it, for the whole call.
 */
#include "render/render_call.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/validators.hpp"
#include "render/image_copy.hpp"

#include <array>
#include <cstdlib>

namespace quorvane {

namespace {

enum class Arg { timestamp_ms, frame_size, storage_size, pixel_aspect, margins, use_margins, max_bitmap_bytes, style };

// pixel_aspect, max_bitmap_bytes and style treat None as omitted; margins and use_margins do not,
// so a None given there has to pass their converters.
constexpr auto parameters = parameters_of<Arg>("render", "AssRenderer", 3, 3, {
    {Arg::timestamp_ms, "timestamp_ms"},
    {Arg::frame_size, "frame_size"},
    {Arg::storage_size, "storage_size"},
    {Arg::pixel_aspect, "pixel_aspect", Absent::when_omitted_or_none},
    {Arg::margins, "margins"},
    {Arg::use_margins, "use_margins"},
    {Arg::max_bitmap_bytes, "max_bitmap_bytes", Absent::when_omitted_or_none},
    {Arg::style, "style", Absent::when_omitted_or_none},
});

// Takes exactly two int32 items, width then height, e.g. (1920, 1080).
Result<std::array<std::int32_t, 2>> to_size(PyObject* object) {
    PyObject* const* items = QV_TRY(tuple_items(object, 2));
    return std::array{QV_TRY(to_i32(items[0])), QV_TRY(to_i32(items[1]))};
}

// Four items, in the order top, bottom, left, right, as convert assigns them.
Result<std::array<std::int32_t, 4>> to_margins(PyObject* object) {
    PyObject* const* items = QV_TRY(tuple_items(object, 4));
    std::array<std::int32_t, 4> margins;
    for (int i = 0; i < 4; ++i) margins[i] = QV_TRY(to_i32(items[i]));
    return margins;
}

Result<Ref> to_render_style(PyObject* object) { return to_instance(object, render_style_type.get()); }

// Converts in parameter order, so the first bad argument decides the error; omitted optional
// arguments keep RenderRequest's defaults.
Result<RenderRequest> convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a(parameters);
    QV_CHECK(a.bind(args, nargs, kwnames));
    RenderRequest r;
    r.timestamp_ms = QV_TRY(a.convert(Arg::timestamp_ms, to_i64));
    auto frame = QV_TRY(a.convert(Arg::frame_size, to_size));
    r.frame_width = frame[0];
    r.frame_height = frame[1];
    auto storage = QV_TRY(a.convert(Arg::storage_size, to_size));
    r.storage_width = storage[0];
    r.storage_height = storage[1];
    if (a.given(Arg::pixel_aspect)) r.pixel_aspect = QV_TRY(a.convert(Arg::pixel_aspect, to_double));
    if (a.given(Arg::margins)) {
        auto margins = QV_TRY(a.convert(Arg::margins, to_margins));
        r.margin_top = margins[0];
        r.margin_bottom = margins[1];
        r.margin_left = margins[2];
        r.margin_right = margins[3];
    }
    if (a.given(Arg::use_margins)) r.use_margins = QV_TRY(a.convert(Arg::use_margins, to_bool));
    if (a.given(Arg::max_bitmap_bytes)) r.max_bitmap_bytes = QV_TRY(a.convert(Arg::max_bitmap_bytes, to_u64));
    if (a.given(Arg::style)) {
        r.style = QV_TRY(a.convert(Arg::style, to_render_style));
        // render_frame_locked works from these settings alone and never reads the Python object.
        r.style_settings = render_style_settings(r.style.get());
    }
    return r;
}

// Runs after every conversion, so a check can relate fields: the margins are compared with the
// frame size.
Status validate(const RenderRequest& r) {
    QV_CHECK(require_positive("frame_size", r.frame_width, r.frame_height));
    QV_CHECK(require_positive("storage_size", r.storage_width, r.storage_height));
    if (r.pixel_aspect && !is_finite_positive(*r.pixel_aspect)) {
        return fail(Error::value("pixel_aspect must be finite and positive"));
    }
    if (r.margin_top < 0 || r.margin_bottom < 0 || r.margin_left < 0 || r.margin_right < 0) {
        return fail(Error::value("margins must be non-negative"));
    }
    // Summed in 64 bits since two int32 margins can overflow. A frame 1080 high with top 600 and
    // bottom 480 sums to 1080, which is not below 1080, so it is rejected.
    if (std::int64_t{r.margin_top} + r.margin_bottom >= r.frame_height ||
        std::int64_t{r.margin_left} + r.margin_right >= r.frame_width) {
        return fail(Error::value("margins must leave a positive video rectangle"));
    }
    // Zero is refused; a caller who wants no budget passes None.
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

}  // namespace

extern constexpr char render_doc[] =
    "render($self, timestamp_ms, frame_size, storage_size, *, pixel_aspect=None, margins=..., "
    "use_margins=False, max_bitmap_bytes=None, style=None)\n--\n\n";
QUORVANE_ASSERT_DOCUMENTED(parameters, render_doc);

Result<RenderRequest> render_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    RenderRequest request = QV_TRY(convert(args, nargs, kwnames));
    QV_CHECK(validate(request));
    return request;
}

Outcome<int> render_frame_locked(const LibassApi& api, ASS_Renderer* renderer, ASS_Track* track,
                                 const RenderRequest& r, FrameBuffer& frame) {
    // Every per-frame setting is set again on each call, so nothing from an earlier call carries
    // over; an omitted pixel_aspect passes 0.0.
    api.ass_set_frame_size(renderer, r.frame_width, r.frame_height);
    api.ass_set_storage_size(renderer, r.storage_width, r.storage_height);
    api.ass_set_margins(renderer, r.margin_top, r.margin_bottom, r.margin_left, r.margin_right);
    api.ass_set_use_margins(renderer, r.use_margins ? 1 : 0);
    api.ass_set_pixel_aspect(renderer, r.pixel_aspect.value_or(0.0));
    QV_CHECK(apply_render_style(api, renderer, r.style_settings));

    int change = 0;
    ASS_Image* images = api.ass_render_frame(renderer, track, r.timestamp_ms, &change);
    // Only 0, 1 and 2 are accepted; a negative value turns large through the cast (-1 becomes
    // 4294967295) and is refused before any image is read.
    if (static_cast<unsigned>(change) > 2) return fault(FaultCode::invalid_change_state);
    maybe_inject_fault();
    QV_CHECK(copy_images(images, r.max_bitmap_bytes, frame));
    return change;
}

}  // namespace quorvane
