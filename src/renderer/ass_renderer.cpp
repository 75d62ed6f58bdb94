/*
 * Implements the Python AssRenderer type, which owns a heap-allocated RendererState. The
 * constructor converts its arguments, builds the whole libass pipeline and only then allocates the
 * Python object. set_document and render convert their arguments first, then do the libass work
 * inside detached() under the renderer lock, and turn any Fault into an Error only once the lock
 * is released. The accessors copy a number or a shared pointer out under the lock and build the
 * Python object afterwards. close takes the handles out under the lock, so every later
 * acquire_open refuses; dealloc deletes the state without locking.
 */
#include "renderer/ass_renderer.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/detached.hpp"
#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "render/render_call.hpp"
#include "render/render_result.hpp"
#include "renderer/construction.hpp"
#include "renderer/document.hpp"
#include "renderer/fault_error.hpp"

#include <array>

namespace quorvane {

namespace {

// Null for an instance whose constructor never stored a state, so every caller must check before
// dereferencing.
RendererState* state_of(PyObject* self) { return reinterpret_cast<AssRendererObject*>(self)->state; }

// acquire_open() for an instance that may never have been built.
Outcome<RendererLock> acquire_open(PyObject* self) {
    RendererState* state = state_of(self);
    // A missing state is reported exactly like a closed renderer, so methods need no separate case
    // for it.
    if (!state) return fault(FaultCode::renderer_closed);
    return state->acquire_open();
}

// Each item must be a 2-tuple (name, data). QV_TRY returns the first failing conversion out of the
// lambda as that item's error.
Result<std::vector<FontArgument>> to_fonts(PyObject* object) {
    return to_sequence<FontArgument>(object, [](PyObject* item) -> Result<FontArgument> {
        PyObject* const* pair = QV_TRY(tuple_items(item, 2));
        std::string name = QV_TRY(to_text(pair[0]));
        return FontArgument{std::move(name), QV_TRY(to_bytes(pair[1]))};
    });
}

// Each item must be a 2-tuple (feature id as a 32-bit int, enabled as a bool), converted in the
// same way as the fonts.
Result<std::vector<FeatureRequest>> to_features(PyObject* object) {
    return to_sequence<FeatureRequest>(object, [](PyObject* item) -> Result<FeatureRequest> {
        PyObject* const* pair = QV_TRY(tuple_items(item, 2));
        std::int32_t feature = QV_TRY(to_i32(pair[0]));
        return FeatureRequest{feature, QV_TRY(to_bool(pair[1]))};
    });
}

enum class NewArg {
    ass, fonts, library_path, fonts_dir, extract_fonts, default_font, default_family, font_provider,
    fontconfig_config, features,
};

constexpr auto new_parameters = parameters_of<NewArg>("__new__", "AssRenderer", 2, 1, {
    {NewArg::ass, "ass"},
    {NewArg::fonts, "fonts"},
    {NewArg::library_path, "library_path", Absent::when_omitted_or_none},
    {NewArg::fonts_dir, "fonts_dir", Absent::when_omitted_or_none},
    {NewArg::extract_fonts, "extract_fonts"},
    {NewArg::default_font, "default_font", Absent::when_omitted_or_none},
    {NewArg::default_family, "default_family", Absent::when_omitted_or_none},
    {NewArg::font_provider, "font_provider"},
    {NewArg::fontconfig_config, "fontconfig_config", Absent::when_omitted_or_none},
    {NewArg::features, "features"},
});

// Only parameters that were given are converted; the rest keep RendererArguments' defaults
// (font_provider 1, extract_fonts false, no fonts or features). Rows marked
// Absent::when_omitted_or_none read None as not given, so library_path=None leaves the optional
// empty.
Result<RendererArguments> convert_constructor_arguments(PyObject* args, PyObject* kwargs) {
    Arguments a(new_parameters);
    QV_CHECK(a.bind(args, kwargs));
    RendererArguments r;
    r.ass = QV_TRY(a.convert(NewArg::ass, to_bytes));
    if (a.given(NewArg::fonts)) r.fonts = QV_TRY(a.convert(NewArg::fonts, to_fonts));
    if (a.given(NewArg::library_path)) r.library_path = QV_TRY(a.convert(NewArg::library_path, to_path));
    if (a.given(NewArg::fonts_dir)) r.fonts_dir = QV_TRY(a.convert(NewArg::fonts_dir, to_text));
    if (a.given(NewArg::extract_fonts)) r.extract_fonts = QV_TRY(a.convert(NewArg::extract_fonts, to_bool));
    if (a.given(NewArg::default_font)) r.default_font = QV_TRY(a.convert(NewArg::default_font, to_text));
    if (a.given(NewArg::default_family)) r.default_family = QV_TRY(a.convert(NewArg::default_family, to_text));
    if (a.given(NewArg::font_provider)) r.font_provider = QV_TRY(a.convert(NewArg::font_provider, to_i32));
    if (a.given(NewArg::fontconfig_config)) {
        r.fontconfig_config = QV_TRY(a.convert(NewArg::fontconfig_config, to_text));
    }
    if (a.given(NewArg::features)) r.features = QV_TRY(a.convert(NewArg::features, to_features));
    return r;
}

// The pipeline is built before tp_alloc. Until release() hands the state to the object, the
// unique_ptr owns it, so a failed allocation still tears the pipeline down.
PyObject* renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Result<Ref> {
        RendererArguments arguments = QV_TRY(convert_constructor_arguments(args, kwargs));
        auto state = std::make_unique<RendererState>(QV_TRY(build_renderer(std::move(arguments))));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        // tp_alloc has set a Python error, which is fetched into the returned failure.
        if (!self) return fail(Error::fetch());
        reinterpret_cast<AssRendererObject*>(self.get())->state = state.release();
        return self;
    });
}

// std::exchange nulls the field before the delete. A null state, from an instance never built,
// makes the delete a no-op. An open renderer's handles are destroyed with the state, which runs
// their teardown.
void renderer_dealloc(PyObject* self) {
    // No lock: the last reference is gone, so no method can be running.
    deallocate(self, [&] { delete std::exchange(reinterpret_cast<AssRendererObject*>(self)->state, nullptr); });
}

enum class SwapArg { ass, features };

constexpr auto set_document_parameters = parameters_of<SwapArg>("set_document", "AssRenderer", 2, 1, {
    {SwapArg::ass, "ass"},
    {SwapArg::features, "features"},
});

// On failure the previous document stays in place. On success `refused` becomes the list that
// unsupported_features returns.
PyObject* set_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        Arguments a(set_document_parameters);
        QV_CHECK(a.bind(args, nargs, kwnames));
        ByteBuffer ass = QV_TRY(a.convert(SwapArg::ass, to_bytes));
        std::vector<FeatureRequest> features;
        if (a.given(SwapArg::features)) features = QV_TRY(a.convert(SwapArg::features, to_features));
        // Sized here so that nothing allocates under the lock.
        auto refused = std::make_shared<FeatureList>();
        // read_document pushes at most one id per request, so reserving features.size() is always
        // enough.
        refused->reserve(features.size());

        // Faults stay Outcome values inside the lambda and become an Error only after it has
        // returned, with the lock already released.
        Outcome<void> swapped = detached([&]() -> Outcome<void> {
            RendererLock lock = QV_TRY(acquire_open(self));
            return swap_document_locked(lock.open_handles(), ass, features, std::move(refused));
        });
        if (!swapped) return fail(to_error(swapped.error()));
        return Ref::borrow(Py_None);
    });
}

// The frame buffer comes from a per-thread pool and goes back to it after the result is built,
// whether rendering succeeded or failed.
PyObject* render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        RenderRequest request = QV_TRY(render_request(args, nargs, kwnames));
        FrameBuffer frame = take_thread_frame_buffer();
        Outcome<int> change = detached([&]() -> Outcome<int> {
            RendererLock lock = QV_TRY(acquire_open(self));
            RendererHandles& h = lock.open_handles();
            // This is recorded before rendering because this render shapes the current track. A
            // later swap to a bracket-pairing track reads the flag to decide whether to start a
            // new renderer.
            if (!h.pairs_brackets) h.shaped_without_brackets = true;
            return render_frame_locked(h.api, h.renderer, h.track, request, frame);
        });
        // The Python objects are built from the frame's copies after the lock is released.
        Result<Ref> result = change ? make_render_result(frame, *change) : fail(to_error(change.error()));
        return_thread_frame_buffer(std::move(frame));
        return result;
    });
}

// Uses acquire() rather than acquire_open(). Closing an already closed renderer therefore resets a
// null pointer and returns None. A poisoned renderer raises instead. An instance with no state
// returns None.
PyObject* close(PyObject* self, PyObject*) {
    return guarded([&]() -> Result<Ref> {
        if (RendererState* state = state_of(self)) {
            auto lock = state->acquire();
            if (!lock) return fail(to_error(lock.error()));
            // Teardown runs under the lock so that a render in progress finishes first.
            lock->take_handles().reset();
        }
        return Ref::borrow(Py_None);
    });
}

// The version is read under the lock; the int object is created after the lock is released.
PyObject* library_version(PyObject* self, PyObject*) {
    return guarded([&]() -> Result<Ref> {
        std::uint32_t version;
        {
            auto lock = acquire_open(self);
            if (!lock) return fail(to_error(lock.error()));
            version = static_cast<std::uint32_t>(lock->open_handles().api.ass_library_version());
        }
        Ref result = Ref::steal(PyLong_FromUnsignedLong(version));
        if (!result) return fail(Error::fetch());
        return result;
    });
}

// The shared_ptr copy keeps the string alive even if close() runs before the decode.
PyObject* library_path(PyObject* self, PyObject*) {
    return guarded([&]() -> Result<Ref> {
        std::shared_ptr<const std::string> path;
        {
            auto lock = acquire_open(self);
            if (!lock) return fail(to_error(lock.error()));
            path = lock->open_handles().library_path;
        }
        // The loader's bytes; a path that is not UTF-8 reads with replacement characters.
        Ref result = Ref::steal(PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace"));
        if (!result) return fail(Error::fetch());
        return result;
    });
}

// The shared list is copied out under the lock, so the Python list is built unlocked. A failing
// item returns early, and the partly filled list is released through its Ref.
PyObject* unsupported_features(PyObject* self, PyObject*) {
    return guarded([&]() -> Result<Ref> {
        std::shared_ptr<const FeatureList> features;
        {
            auto lock = acquire_open(self);
            if (!lock) return fail(to_error(lock.error()));
            features = lock->open_handles().unsupported_features;
        }
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features->size())));
        if (!list) return fail(Error::fetch());
        for (std::size_t i = 0; i < features->size(); ++i) {
            PyObject* item = PyLong_FromLong((*features)[i]);
            if (!item) return fail(Error::fetch());
            // PyList_SET_ITEM steals the reference to `item`, so no decref follows.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list;
    });
}

// Converts through the generic void(*)() type. The METH_ flags in each table row tell CPython
// which signature it will actually call.
template <typename F>
PyCFunction as_cfunction(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The text before "\n--\n\n" is the signature CPython exposes as __text_signature__.
constexpr char set_document_doc[] =
    "set_document($self, ass, features=...)\n--\n\n"
    "Render a different document from here on, keeping the library and the glyph cache.\n"
    "\n"
    "The document is the only per-cue handle libass has; rebuilding a whole renderer to change\n"
    "it discards the font cache built for the very same fonts. `features` are re-applied because\n"
    "libass stores them on the track, so they do not survive the swap.";
// Ties the documented signature to set_document_parameters so the two cannot drift apart.
QUORVANE_ASSERT_DOCUMENTED(set_document_parameters, set_document_doc);

// In the order Python lists them.
PyMethodDef methods[] = {
    {"set_document", as_cfunction(set_document), METH_FASTCALL | METH_KEYWORDS, set_document_doc},
    {"render", as_cfunction(render), METH_FASTCALL | METH_KEYWORDS, render_doc},
    {"close", as_cfunction(close), METH_NOARGS, "close($self)\n--\n\n"},
    {"library_version", as_cfunction(library_version), METH_NOARGS, "library_version($self)\n--\n\n"},
    {"library_path", as_cfunction(library_path), METH_NOARGS, "library_path($self)\n--\n\n"},
    {"unsupported_features", as_cfunction(unsupported_features), METH_NOARGS,
     "unsupported_features($self)\n--\n\n"
     "Requested track features this libass build could not apply \xe2\x80\x94 `ASS_FEATURE_WRAP_UNICODE`\n"
     "without libunibreak, for instance. Reported rather than raised: the host's libass is the\n"
     "same build, so the same feature is missing on its side too, and the layouts still agree."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char renderer_doc[] =
    "AssRenderer(ass, fonts=..., *, library_path=None, fonts_dir=None, extract_fonts=False, default_font=None, "
    "default_family=None, font_provider=1, fontconfig_config=None, features=...)\n--\n\n";
// Ties the documented signature to new_parameters.
QUORVANE_ASSERT_DOCUMENTED(new_parameters, renderer_doc);

// Py_tp_new and Py_tp_dealloc are the only places a RendererState is created and deleted.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(renderer_doc)},
    {Py_tp_new, reinterpret_cast<void*>(renderer_new)},
    {Py_tp_methods, methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(renderer_dealloc)},
    {0, nullptr},
};

// The basic size covers only the state pointer. No GC flag is set, since the object holds no
// Python references.
PyType_Spec spec = {"builtins.AssRenderer", sizeof(AssRendererObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

constinit SharedType ass_renderer_type{"AssRenderer", &spec};

}  // namespace quorvane
