// Coverage-guided fuzzing of the copy phase: the input is decoded into an
// ASS_Image list and an optional budget, and copy_images() must agree with a
// plain model of its checks and copy every bitmap packed into its own range.
// Bitmaps are allocated with exactly the bytes libass guarantees, so an
// over-read shows up under AddressSanitizer.

#include "render/frame_buffer.hpp"
#include "render/image_copy.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

using quorvane::FaultCode;

constexpr std::size_t max_images = 32;
// Larger source bitmaps are left null: the copy must then refuse the image
// (or stop before it) rather than read it.
constexpr std::uint64_t max_bitmap_bytes = std::uint64_t{1} << 20;

[[noreturn]] void broken(const char* what, std::size_t image) {
    std::fprintf(stderr, "copy_images: %s (image %zu)\n", what, image);
    std::abort();
}

int dimension(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange(0, 48);
    case 1: return -in.ConsumeIntegralInRange(1, 4);
    case 2: return INT_MAX - in.ConsumeIntegralInRange(0, 4);
    default: return in.ConsumeIntegral<int>();
    }
}

int stride_for(FuzzedDataProvider& in, int w) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return w;
    case 1: return w > INT_MAX - 16 ? INT_MAX : w + in.ConsumeIntegralInRange(1, 16);
    case 2: return w == INT_MIN ? w : w - 1;
    default: return in.ConsumeIntegral<int>();
    }
}

struct Source {
    ASS_Image image{};
    std::unique_ptr<unsigned char[]> bitmap;
};

// The source image list, linked in order.
std::vector<Source> decode_images(FuzzedDataProvider& in) {
    std::vector<Source> sources(in.ConsumeIntegralInRange<std::size_t>(0, max_images));
    for (std::size_t i = 0; i < sources.size(); ++i) {
        ASS_Image& im = sources[i].image;
        im.w = dimension(in);
        im.h = dimension(in);
        im.stride = stride_for(in, im.w);
        int type = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 2) : in.ConsumeIntegral<int>();
        std::memcpy(&im.type, &type, sizeof type);
        im.color = in.ConsumeIntegral<std::uint32_t>();
        im.dst_x = in.ConsumeIntegral<int>();
        im.dst_y = in.ConsumeIntegral<int>();
        const bool want_null = in.ConsumeBool();
        const unsigned char seed = in.ConsumeIntegral<unsigned char>();
        if (!want_null && im.w > 0 && im.h > 0 && im.stride >= im.w) {
            // What libass guarantees: h - 1 full rows and one of w bytes.
            const std::uint64_t needed = std::uint64_t(im.h - 1) * std::uint64_t(im.stride) + std::uint64_t(im.w);
            if (needed <= max_bitmap_bytes) {
                sources[i].bitmap.reset(new unsigned char[needed]);
                for (std::uint64_t b = 0; b < needed; ++b) sources[i].bitmap[b] = static_cast<unsigned char>(b * 131 + seed);
                im.bitmap = sources[i].bitmap.get();
            }
        }
        if (!want_null && !im.bitmap && in.ConsumeBool()) {
            // A bitmap pointer that must never be read: the image is empty.
            static unsigned char poison[1];
            if (std::uint64_t(im.w) * std::uint64_t(im.h) == 0) im.bitmap = poison;
        }
    }
    for (std::size_t i = 0; i + 1 < sources.size(); ++i) sources[i].image.next = &sources[i + 1].image;
    return sources;
}

struct Expected {
    std::optional<FaultCode> fault;
    std::uint64_t total = 0;
    std::size_t failing_image = 0;
};

// The checks of the copy phase, one image after another, without copying.
Expected model(const std::vector<Source>& sources, std::optional<std::uint64_t> budget) {
    Expected e;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const ASS_Image& im = sources[i].image;
        e.failing_image = i;
        int type;
        std::memcpy(&type, &im.type, sizeof type);
        if (im.w < 0 || im.h < 0 || im.stride < im.w) return e.fault = FaultCode::invalid_image_dimensions, e;
        if (type < 0 || type > 2) return e.fault = FaultCode::unknown_image_type, e;
        const std::uint64_t area = std::uint64_t(im.w) * std::uint64_t(im.h);
        if (e.total > UINT64_MAX - area) return e.fault = FaultCode::bitmap_size_overflow, e;
        e.total += area;
        if (budget && e.total > *budget) return e.fault = FaultCode::bitmap_budget_exceeded, e;
        if (area != 0 && !im.bitmap) return e.fault = FaultCode::null_bitmap, e;
    }
    return e;
}

void check_copies(const std::vector<Source>& sources, const quorvane::FrameBuffer& frame,
                  std::optional<std::uint64_t> budget) {
    if (frame.layer_count() != sources.size()) broken("wrong number of layers", frame.layer_count());
    std::uint64_t total = 0;
    std::size_t next_free = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const ASS_Image& im = sources[i].image;
        const quorvane::LayerData& layer = frame.layers()[i];
        int type;
        std::memcpy(&type, &im.type, sizeof type);
        if (layer.width != im.w || layer.height != im.h || layer.color != im.color || layer.dst_x != im.dst_x ||
            layer.dst_y != im.dst_y || layer.image_type != type) {
            broken("layer fields differ from the image", i);
        }
        const std::size_t area = std::size_t(im.w) * std::size_t(im.h);
        total += area;
        if (area == 0) continue;
        // Packed, in list order, each bitmap in its own part of the block.
        if (layer.offset < next_free || layer.offset > frame.capacity() || area > frame.capacity() - layer.offset) {
            broken("bitmap outside its own range of the buffer", i);
        }
        next_free = layer.offset + area;
        const unsigned char* copy = frame.bytes() + layer.offset;
        for (int r = 0; r < im.h; ++r) {
            if (std::memcmp(copy + std::size_t(r) * std::size_t(im.w), im.bitmap + std::size_t(r) * std::size_t(im.stride),
                            std::size_t(im.w)) != 0) {
                broken("a row differs from its source", i);
            }
        }
    }
    if (budget && total > *budget) broken("budget exceeded by a successful copy", sources.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::optional<std::uint64_t> budget;
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: break;
    case 1: budget = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096); break;
    default: budget = in.ConsumeIntegralInRange<std::uint64_t>(1, UINT64_MAX); break;
    }
    const std::vector<Source> sources = decode_images(in);
    const ASS_Image* head = sources.empty() ? nullptr : &sources.front().image;

    // The same per-thread buffer the render call uses, so stale bytes and
    // capacity from earlier inputs are part of what is tested.
    quorvane::FrameBuffer frame = quorvane::take_thread_frame_buffer();
    const auto outcome = quorvane::copy_images(head, budget, frame);
    const Expected expected = model(sources, budget);
    if (expected.fault) {
        if (outcome) broken("accepted an image the checks refuse", expected.failing_image);
        if (outcome.error().code != *expected.fault) broken("wrong failure", expected.failing_image);
        if (*expected.fault == FaultCode::bitmap_budget_exceeded &&
            (outcome.error().total != expected.total || outcome.error().budget != *budget)) {
            broken("budget failure reports the wrong numbers", expected.failing_image);
        }
    } else {
        if (!outcome) broken("refused a valid image list", sources.size());
        check_copies(sources, frame, budget);
    }
    quorvane::return_thread_frame_buffer(std::move(frame));
    return 0;
}
