#include "render/image_copy.hpp"

#include <cstring>

namespace quorvane {

Outcome<void> copy_images(const ASS_Image* image, std::optional<std::uint64_t> budget, FrameBuffer& frame) noexcept {
    std::uint64_t total = 0;
    for (; image; image = image->next) {
        const int w = image->w, h = image->h, stride = image->stride;
        if (w < 0 || h < 0 || stride < w) return fault(FaultCode::invalid_image_dimensions);
        // Read as a plain int: libass declares the field as an enum, and a
        // value outside it must not be loaded as one.
        int type;
        std::memcpy(&type, &image->type, sizeof type);
        if (static_cast<unsigned>(type) > 2) return fault(FaultCode::unknown_image_type);
        const std::uint64_t area = std::uint64_t(w) * std::uint64_t(h);
        if (area > UINT64_MAX - total) return fault(FaultCode::bitmap_size_overflow);
        total += area;
        if (budget && total > *budget) {
            return std::unexpected(Fault{FaultCode::bitmap_budget_exceeded, total, *budget});
        }

        LayerData layer{0, w, h, image->color, image->dst_x, image->dst_y, type};
        if (area != 0) {
            if (!image->bitmap) return fault(FaultCode::null_bitmap);
            if (area > SIZE_MAX) return fault(FaultCode::out_of_memory);
            unsigned char* out = frame.append_bytes(static_cast<std::size_t>(area));
            if (!out) return fault(FaultCode::out_of_memory);
            layer.offset = static_cast<std::size_t>(out - frame.bytes());
            // The last source row need not be padded to the stride.
            const unsigned char* row = image->bitmap;
            for (int r = 0; r < h; ++r, row += stride, out += w) std::memcpy(out, row, static_cast<std::size_t>(w));
        }
        if (!frame.append_layer(layer)) return fault(FaultCode::out_of_memory);
    }
    return {};
}

}  // namespace quorvane
