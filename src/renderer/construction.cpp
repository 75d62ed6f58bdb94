/*
 * Turns converted constructor arguments into a live RendererHandles. Every string and font
 * argument is validated before libass is opened, so bad input fails without loading anything.
 * After that the library is loaded, its entry points resolved and its ABI checked. Then the
 * library object is configured with fonts, the document is read and the renderer is started. Once
 * the handles exist, they own everything built so far, so any later failure tears down through the
 * RendererHandles destructor.
 */
#include "renderer/construction.hpp"

#include "libass/loader.hpp"
#include "module/validators.hpp"
#include "renderer/fault_error.hpp"

#include <climits>

namespace quorvane {

namespace {

// `size` is computed once as an int, because ass_add_font takes an int length.
struct PreparedFont {
    std::string name;  // NUL-terminated through c_str()
    ByteBuffer data;
    int size;
};

// An absent text stays absent; a present one must pass to_c_text under `label`.
Result<std::optional<std::string>> optional_c_text(const char* label, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return QV_TRY(to_c_text(label, *text));
}

Result<std::vector<PreparedFont>> prepare_fonts(std::vector<FontArgument>& fonts) {
    std::vector<PreparedFont> prepared;
    prepared.reserve(fonts.size());
    for (FontArgument& font : fonts) {
        std::string name = QV_TRY(to_c_text("font name", font.name));
        // A font of, say, 3 GiB is rejected here rather than truncated by the cast below.
        if (font.data.size() > INT_MAX) return fail(Error::value("font is too large"));
        int size = static_cast<int>(font.data.size());
        prepared.push_back({std::move(name), std::move(font.data), size});
    }
    return prepared;
}

}  // namespace

Result<std::unique_ptr<RendererHandles>> build_renderer(RendererArguments args) {
    QV_CHECK(require_range("font_provider", args.font_provider, 4));
    auto fonts_dir = QV_TRY(optional_c_text("fonts_dir", args.fonts_dir));
    auto default_font = QV_TRY(optional_c_text("default_font", args.default_font));
    auto default_family = QV_TRY(optional_c_text("default_family", args.default_family));
    auto fontconfig_config = QV_TRY(optional_c_text("fontconfig_config", args.fontconfig_config));
    auto fonts = QV_TRY(prepare_fonts(args.fonts));

    auto opened = open_libass(args.library_path);
    if (!opened) return fail(Error::runtime(std::move(opened).error()));
    // The location is made shared now so that accessors can later copy it out under the lock.
    auto location = std::make_shared<const std::string>(std::move(opened->location));
    auto resolved = resolve_entry_points(std::move(opened->handle));
    if (!resolved) return fail(Error::runtime(std::move(resolved).error()));

    // From here on every early return tears down whatever was built so far.
    auto handles = std::make_unique<RendererHandles>();
    handles->api = std::move(*resolved);
    const LibassApi& api = handles->api;
    // The version is checked before any other libass call uses the resolved entry points.
    if (auto gate = check_libass_abi(api.ass_library_version()); !gate) {
        return fail(Error::runtime(std::move(gate).error()));
    }

    handles->library = api.ass_library_init();
    if (!handles->library) return fail(Error::runtime("ass_library_init failed"));
    if (fonts_dir) api.ass_set_fonts_dir(handles->library, fonts_dir->c_str());
    api.ass_set_extract_fonts(handles->library, args.extract_fonts ? 1 : 0);
    for (PreparedFont& font : fonts) {
        api.ass_add_font(handles->library, font.name.c_str(), reinterpret_cast<char*>(font.data.data()), font.size);
        // libass keeps its own copy.
        font = {};
    }

    // Reserved for every requested feature, since read_document may push one id per request.
    auto refused = std::make_shared<FeatureList>();
    refused->reserve(args.features.size());
    auto document = read_document(api, handles->library, args.ass, args.features, *refused);
    if (!document) return fail(to_error(document.error()));
    handles->track = document->track;
    handles->pairs_brackets = document->pairs_brackets;
    handles->unsupported_features = std::move(refused);

    // The font settings are stored in the handles so a renewed renderer can be configured the same
    // way.
    handles->fonts = {std::move(default_font), std::move(default_family), args.font_provider,
                      std::move(fontconfig_config)};
    handles->renderer = start_renderer(api, handles->library, handles->fonts);
    if (!handles->renderer) return fail(to_error(Fault{FaultCode::renderer_init_failed}));
    handles->library_path = std::move(location);
    return handles;
}

}  // namespace quorvane
