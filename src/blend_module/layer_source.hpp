// The `layers` argument: an AssRenderResult or an iterable of AssImageLayer,
// read into kernel descriptions and held for the call.
#pragma once

#include "blend/blend.hpp"
#include "blend_module/module_state.hpp"
#include "module/error.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace quorvane {

class LayerSource {
public:
    LayerSource() = default;
    LayerSource(const LayerSource&) = delete;
    LayerSource& operator=(const LayerSource&) = delete;

    // Reads every layer; a TypeError names the first object that is not one.
    Status collect(const BlendState& state, PyObject* layers);

    std::span<const blend::Layer> layers() const noexcept {
        return {heap_.empty() ? inline_.data() : heap_.data(), count_};
    }

private:
    Status add(const BlendState& state, PyObject* item, std::size_t index);

    // The result or the tuple of layers: both immutable, so holding it holds
    // every layer and its bitmap for the call.
    Ref held_;
    // A busy frame has a few dozen layers: no allocation for those.
    std::array<blend::Layer, 64> inline_;
    std::vector<blend::Layer> heap_;
    std::size_t count_ = 0;
};

}  // namespace quorvane
