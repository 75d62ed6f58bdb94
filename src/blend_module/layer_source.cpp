/*
 * Reads the `layers` argument into an array of blend::Layer. The argument may be an
 * AssRenderResult, whose layers field is read; an exact tuple, which is used as is; or any other
 * iterable, which is copied into a tuple first. held_ keeps that object alive for the call. add
 * type-checks each item and stores it in the inline array or, past its size, in the heap vector,
 * and layers() later picks whichever is in use.
 */
#include "blend_module/layer_source.hpp"

#include "module/conversions.hpp"
#include "render/image_layer.hpp"
#include "render/render_result.hpp"

#include <string>

namespace quorvane {

namespace {

Error not_layers(PyObject* layers) {
    return must_be("layers", "an AssRenderResult or an iterable of AssImageLayer", layers);
}

}  // namespace

Status LayerSource::collect(const BlendState& state, PyObject* layers) {
    // tuple stays null if a render result's layers field is null, and that is read as zero layers.
    PyObject* tuple = nullptr;
    if (Py_IS_TYPE(layers, state.render_result)) {
        held_ = Ref::borrow(layers);
        tuple = reinterpret_cast<const RenderResultObject*>(layers)->layers;
    } else if (PyTuple_CheckExact(layers)) {
        held_ = Ref::borrow(layers);
        tuple = layers;
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(layers));
        if (!iterator) {
            // Errors other than TypeError from PyObject_GetIter propagate with a note; a TypeError
            // is replaced by the message naming both accepted kinds.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return fail(noted("layers", Error::fetch()));
            PyErr_Clear();
            return fail(not_layers(layers));
        }
        // A snapshot: another thread may change a list while it is read.
        held_ = Ref::steal(PySequence_Tuple(iterator.get()));
        if (!held_) return fail(noted("layers", Error::fetch()));
        tuple = held_.get();
    }
    const std::size_t count = tuple ? static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)) : 0;
    // With more than 64 layers heap_ takes them all; once heap_ is non-empty, both add and
    // layers() use it instead of inline_.
    if (count > inline_.size()) heap_.resize(count);
    for (std::size_t i = 0; i < count; ++i) QV_CHECK(add(state, PyTuple_GET_ITEM(tuple, i), i));
    // count_ is set only after every layer has converted, so a failure part-way leaves it
    // unchanged.
    count_ = count;
    return {};
}

Status LayerSource::add(const BlendState& state, PyObject* item, std::size_t index) {
    // The type check is exact, so subclasses of AssImageLayer are refused.
    if (!Py_IS_TYPE(item, state.image_layer)) {
        return fail(must_be("layers[" + std::to_string(index) + "]", "an AssImageLayer", item));
    }
    // Layers are immutable once a render made them, so their fields are read
    // directly; the layout was checked against quorvane's at import.
    const auto& layer = *reinterpret_cast<const ImageLayerObject*>(item);
    // A bitmap that is missing or not bytes counts as 0 bytes, which only a layer of zero area can
    // match.
    const bool has_bitmap = layer.bitmap && PyBytes_Check(layer.bitmap);
    const auto size = has_bitmap ? PyBytes_GET_SIZE(layer.bitmap) : 0;
    // The product is taken in 64 bits; for example a 3 x 4 layer needs a bitmap of exactly 12
    // bytes.
    if (layer.width < 0 || layer.height < 0 || static_cast<std::int64_t>(layer.width) * layer.height != size) {
        return fail(Error::value("layers[" + std::to_string(index) + "] has a bitmap that does not match its size"));
    }
    (heap_.empty() ? inline_.data() : heap_.data())[index] = blend::Layer{
        .bitmap = has_bitmap ? reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(layer.bitmap)) : nullptr,
        .width = layer.width,
        .height = layer.height,
        .stride = layer.width,
        .color = layer.color,
        .x = layer.dst_x,
        .y = layer.dst_y,
    };
    return {};
}

}  // namespace quorvane
