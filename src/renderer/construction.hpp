// Building a renderer's libass pipeline from converted constructor arguments.
#pragma once

#include "module/conversions.hpp"
#include "renderer/document.hpp"
#include "renderer/renderer_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvane {

struct FontArgument {
    std::string name;
    ByteBuffer data;
};

struct RendererArguments {
    ByteBuffer ass;
    std::vector<FontArgument> fonts;
    std::optional<std::string> library_path;
    std::optional<std::string> fonts_dir;
    bool extract_fonts = false;
    std::optional<std::string> default_font;
    std::optional<std::string> default_family;
    std::int32_t font_provider = 1;
    std::optional<std::string> fontconfig_config;
    std::vector<FeatureRequest> features;
};

// Runs attached to the interpreter and without a lock: nobody else can see
// the renderer yet. Consumes the buffers of `args`.
Result<std::unique_ptr<RendererHandles>> build_renderer(RendererArguments args);

}  // namespace quorvane
