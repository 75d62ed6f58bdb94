#include "renderer/ass_renderer.hpp"

#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/detached.hpp"
#include "module/deallocate.hpp"
#include "module/entry_guard.hpp"
#include "render/render_call.hpp"
#include "renderer/construction.hpp"
#include "renderer/document.hpp"

#include <array>

namespace quorvane {

namespace {

RendererState* state_of(PyObject* self) { return reinterpret_cast<AssRendererObject*>(self)->state; }

// acquire_open() for an instance that may never have been built.
Outcome<RendererLock> acquire_open(PyObject* self) {
    RendererState* state = state_of(self);
    if (!state) return fault(FaultCode::renderer_closed);
    return state->acquire_open();
}

Result<std::vector<FontArgument>> to_fonts(PyObject* object) {
    return to_sequence<FontArgument>(object, [](PyObject* item) -> Result<FontArgument> {
        PyObject* const* pair = QV_TRY(tuple_items(item, 2));
        std::string name = QV_TRY(to_text(pair[0]));
        return FontArgument{std::move(name), QV_TRY(to_bytes(pair[1]))};
    });
}

Result<std::vector<FeatureRequest>> to_features(PyObject* object) {
    return to_sequence<FeatureRequest>(object, [](PyObject* item) -> Result<FeatureRequest> {
        PyObject* const* pair = QV_TRY(tuple_items(item, 2));
        std::int32_t feature = QV_TRY(to_i32(pair[0]));
        return FeatureRequest{feature, QV_TRY(to_bool(pair[1]))};
    });
}

Result<std::optional<std::string>> optional_text(const char* name, PyObject* object) {
    if (!object || object == Py_None) return std::nullopt;
    return QV_TRY(argument(name, to_text(object)));
}

constexpr const char* new_positional[] = {"ass", "fonts"};

constexpr const char* constructor_keywords[] = {
    "library_path",   "fonts_dir",     "extract_fonts",     "default_font",
    "default_family", "font_provider", "fontconfig_config", "features",
};
constexpr Signature new_signature{"__new__", "AssRenderer", new_positional, 1, constructor_keywords};

Result<RendererArguments> convert_constructor_arguments(PyObject* args, PyObject* kwargs) {
    std::array<Ref, new_signature.size()> slot{};
    QV_CHECK(bind_tuple(new_signature, args, kwargs, slot));
    RendererArguments a;
    a.ass = QV_TRY(argument("ass", to_bytes(slot[0].get())));
    if (slot[1].get()) a.fonts = QV_TRY(argument("fonts", to_fonts(slot[1].get())));
    if (slot[2].get() && slot[2].get() != Py_None) a.library_path = QV_TRY(argument("library_path", to_path(slot[2].get())));
    a.fonts_dir = QV_TRY(optional_text("fonts_dir", slot[3].get()));
    if (slot[4].get()) a.extract_fonts = QV_TRY(argument("extract_fonts", to_bool(slot[4].get())));
    a.default_font = QV_TRY(optional_text("default_font", slot[5].get()));
    a.default_family = QV_TRY(optional_text("default_family", slot[6].get()));
    if (slot[7].get()) a.font_provider = QV_TRY(argument("font_provider", to_i32(slot[7].get())));
    a.fontconfig_config = QV_TRY(optional_text("fontconfig_config", slot[8].get()));
    if (slot[9].get()) a.features = QV_TRY(argument("features", to_features(slot[9].get())));
    return a;
}

PyObject* renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Result<Ref> {
        RendererArguments arguments = QV_TRY(convert_constructor_arguments(args, kwargs));
        auto state = std::make_unique<RendererState>(QV_TRY(build_renderer(std::move(arguments))));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return fail(Error::fetch());
        reinterpret_cast<AssRendererObject*>(self.get())->state = state.release();
        return self;
    });
}

void renderer_dealloc(PyObject* self) {
    // No lock: the last reference is gone, so no method can be running.
    deallocate(self, [&] { delete std::exchange(reinterpret_cast<AssRendererObject*>(self)->state, nullptr); });
}

constexpr const char* set_document_positional[] = {"ass", "features"};
constexpr Signature set_document_signature{"set_document", "AssRenderer", set_document_positional, 1, {}};

PyObject* set_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        std::array<Ref, 2> slot{};
        QV_CHECK(bind_vectorcall(set_document_signature, args, nargs, kwnames, slot));
        ByteBuffer ass = QV_TRY(argument("ass", to_bytes(slot[0].get())));
        std::vector<FeatureRequest> features;
        if (slot[1].get()) features = QV_TRY(argument("features", to_features(slot[1].get())));
        // Sized here so that nothing allocates under the lock.
        auto refused = std::make_shared<FeatureList>();
        refused->reserve(features.size());

        Outcome<void> swapped = detached([&]() -> Outcome<void> {
            RendererLock lock = QV_TRY(acquire_open(self));
            return swap_document_locked(lock.open_handles(), ass, features, std::move(refused));
        });
        if (!swapped) return fail(to_error(swapped.error()));
        return Ref::borrow(Py_None);
    });
}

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

PyObject* library_path(PyObject* self, PyObject*) {
    return guarded([&]() -> Result<Ref> {
        std::shared_ptr<const std::string> path;
        {
            auto lock = acquire_open(self);
            if (!lock) return fail(to_error(lock.error()));
            path = lock->open_handles().library_path;
        }
        Ref result = Ref::steal(PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace"));
        if (!result) return fail(Error::fetch());
        return result;
    });
}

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
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list;
    });
}

template <typename F>
PyCFunction as_cfunction(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"set_document", as_cfunction(set_document), METH_FASTCALL | METH_KEYWORDS,
     "set_document($self, ass, features=...)\n--\n\n"
     "Render a different document from here on, keeping the library and the glyph cache.\n"
     "\n"
     "The document is the only per-cue handle libass has; rebuilding a whole renderer to change\n"
     "it discards the font cache built for the very same fonts. `features` are re-applied because\n"
     "libass stores them on the track, so they do not survive the swap."},
    {"render", as_cfunction(render_call), METH_FASTCALL | METH_KEYWORDS,
     "render($self, timestamp_ms, frame_size, storage_size, *, pixel_aspect=None, margins=..., "
     "use_margins=False, max_bitmap_bytes=None, style=None)\n--\n\n"},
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

const char renderer_doc[] =
    "AssRenderer(ass, fonts=..., *, library_path=None, fonts_dir=None, extract_fonts=False, default_font=None, "
    "default_family=None, font_provider=1, fontconfig_config=None, features=...)\n--\n\n";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(renderer_doc)},
    {Py_tp_new, reinterpret_cast<void*>(renderer_new)},
    {Py_tp_methods, methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(renderer_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.AssRenderer", sizeof(AssRendererObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyType_Spec* ass_renderer_spec() { return &spec; }

Outcome<RendererLock> acquire_open_renderer(PyObject* self) { return acquire_open(self); }

}  // namespace quorvane
