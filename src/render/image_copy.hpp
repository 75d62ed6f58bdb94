// The copy phase: libass's image list into owned, packed buffers.
#pragma once

#include "libass/fault.hpp"
#include "render/frame_buffer.hpp"

#include <ass/ass.h>

#include <optional>

namespace quorvane {

// Runs under the renderer lock: libass owns the list only until its next call
// on that renderer. Checks every image and the budget before copying it.
Outcome<void> copy_images(const ASS_Image* head, std::optional<std::uint64_t> budget, FrameBuffer& frame) noexcept;

}  // namespace quorvane
