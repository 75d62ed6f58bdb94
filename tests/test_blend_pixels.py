"""What quorvane_blend writes: layers clipped to the frame wherever they lie, into
every kind of buffer, with the colour options passed through; and overlay()."""

from __future__ import annotations

import av
import numpy as np
import pytest
from PIL import Image as PilImage

import quorvane_blend
from blendlib import (FORMATS, as_argument, as_bytes, coverage, layers_of, numpy_planes,  # noqa: F401 (fixture)
                      plane_shapes, plane_shifts, reference_rgb24)
from fakelib import Image

W, H = 13, 9  # odd: the last chroma row and column of 4:2:0 cover one luma row and column
PAD = 4       # even, so that a padded frame keeps the chroma grid


def patch(width, height, x, y, color=0x30C05000, seed=1):
    return Image(width, height, color=color, dst_x=x, dst_y=y, bitmap=coverage(width, height, seed))


CLIPPING = [
    pytest.param([patch(5, 4, 2, 3)], id="inside"),
    pytest.param([patch(6, 4, -3, 2)], id="over-left-edge"),
    pytest.param([patch(4, 5, 4, -2)], id="over-top-edge"),
    pytest.param([patch(6, 3, W - 2, 1)], id="over-right-edge"),
    pytest.param([patch(3, 6, 1, H - 1)], id="over-bottom-edge"),
    pytest.param([patch(W + 6, H + 4, -3, -2)], id="over-every-edge"),
    pytest.param([patch(5, 4, -5, 0), patch(5, 4, W, 0), patch(4, 3, 0, -3), patch(4, 3, 0, H)], id="just-outside"),
    pytest.param([patch(5, 4, -1000, -1000), patch(5, 4, 10**6, 10**6)], id="far-outside"),
    pytest.param([patch(1000, 3, 2**31 - 500, 2), patch(3, 1000, 2, 2**31 - 500), patch(600, 2, -2**31, 1)],
                 id="near-the-int32-limits"),
    pytest.param([patch(3, 3, 1, 1), patch(1, 1, W - 1, H - 1), patch(2, 2, -1, -1), patch(3, 1, 4, 0)],
                 id="odd-positions-and-sizes"),
    pytest.param([Image(0, 0), Image(5, 0, dst_x=1, dst_y=1), Image(0, 3, dst_x=1), patch(2, 2, 3, 3)],
                 id="empty-layers"),
    pytest.param([patch(W, H, 0, 0, color=0xFFFFFFFF), patch(4, 4, 1, 1, color=0x123456FF)],
                 id="transparent-colours"),
    pytest.param([patch(8, 6, 0, 0, seed=2), patch(8, 6, 5, 3, color=0xF0F0F080, seed=3),
                  patch(6, 6, -2, 4, color=0x00FF0040, seed=4)], id="overlapping-in-order"),
]


def cropped_into_padded_frame(image: Image) -> Image | None:
    """The part of `image` inside the W x H frame, placed as it would be in the frame padded by PAD."""
    x0, y0 = max(image.dst_x, 0), max(image.dst_y, 0)
    x1, y1 = min(image.dst_x + image.w, W), min(image.dst_y + image.h, H)
    if x0 >= x1 or y0 >= y1:
        return None
    mask = np.frombuffer(image.bitmap, np.uint8).reshape(image.h, image.w)
    part = mask[y0 - image.dst_y:y1 - image.dst_y, x0 - image.dst_x:x1 - image.dst_x]
    return Image(x1 - x0, y1 - y0, color=image.color, dst_x=x0 + PAD, dst_y=y0 + PAD, bitmap=part.tobytes())


def middle(pixel_format: str, big: list[np.ndarray]) -> list[np.ndarray]:
    """The W x H frame inside a frame PAD pixels larger on every side."""
    return [plane[PAD >> sy:(PAD >> sy) + rows, PAD >> sx:(PAD >> sx) + pixels]
            for plane, (sx, sy), (rows, pixels, _) in zip(big, plane_shifts(pixel_format),
                                                          plane_shapes(pixel_format, W, H))]


@pytest.mark.parametrize("images", CLIPPING)
@pytest.mark.parametrize("pixel_format", FORMATS)
def test_clipping_matches_the_cropped_layers_in_a_larger_frame(layers_of, pixel_format, images):
    # Clipping must act as if the parts outside the frame had no coverage:
    # the same as the layers cut to the frame, drawn where nothing clips them.
    planes = numpy_planes(pixel_format, W, H)
    big = numpy_planes(pixel_format, W + 2 * PAD, H + 2 * PAD, seed=5)
    for inner, plane in zip(middle(pixel_format, big), planes):
        inner[...] = plane
    quorvane_blend.blend(layers_of(*images), as_argument(pixel_format, planes), pixel_format)
    inside = [c for c in map(cropped_into_padded_frame, [i for i in images if i.w and i.h]) if c]
    quorvane_blend.blend(layers_of(*inside), as_argument(pixel_format, big), pixel_format)
    for index, (got, expected) in enumerate(zip(planes, middle(pixel_format, big))):
        assert np.array_equal(got, expected), f"plane {index}"


@pytest.mark.parametrize("images", CLIPPING)
def test_clipping_matches_a_numpy_reference_in_rgb24(layers_of, images):
    frame = numpy_planes("rgb24", W, H)[0]
    layers = layers_of(*images)
    expected = reference_rgb24(frame, layers.layers)
    quorvane_blend.blend(layers, frame, "rgb24")
    assert np.array_equal(frame, expected)


# ---------------------------------------------------------------- kinds of buffers

class Target:
    """A frame held in some kind of buffer: the `planes` argument and keywords for
    blend, its pixels as arrays, and whether the padding around them is intact."""

    def __init__(self, planes, keywords, views, padding=()):
        self.planes, self.keywords, self.views, self.padding = planes, keywords, views, padding

    def padding_intact(self) -> bool:
        return all(np.all(p == 0xAB) for p in self.padding)


def numpy_padded(pixel_format, planes):
    # Rows padded by slicing a wider array; blend reads size and stride from the shape.
    wide = [np.full((p.shape[0], p.shape[1] + 5, *p.shape[2:]), 0xAB, p.dtype) for p in planes]
    views = [w[:, :p.shape[1]] for w, p in zip(wide, planes)]
    for view, plane in zip(views, planes):
        view[...] = plane
    return Target(as_argument(pixel_format, views), {}, views, [w[:, p.shape[1]:] for w, p in zip(wide, planes)])


def numpy_rows_of_samples(pixel_format, planes):
    # (rows, samples per row) arrays: a pixel's channels are not an axis.
    flat = [p.reshape(p.shape[0], -1).copy() for p in planes]
    return Target(as_argument(pixel_format, flat), {}, [f.reshape(p.shape) for f, p in zip(flat, planes)])


def numpy_rows_of_bytes(pixel_format, planes):
    # (rows, bytes per row) uint8 arrays, whatever the size of a sample.
    flat = [as_bytes(p).copy() for p in planes]
    return Target(as_argument(pixel_format, flat), {}, [f.view(p.dtype).reshape(p.shape)
                                                       for f, p in zip(flat, planes)])


def flat_buffers(make):
    def build(pixel_format, planes):
        rows = [as_bytes(p) for p in planes]
        strides = [r.shape[1] + 3 for r in rows]
        buffers = [bytearray(b"\xab" * (s * r.shape[0])) for s, r in zip(strides, rows)]
        grids = [np.frombuffer(b, np.uint8).reshape(r.shape[0], s) for b, r, s in zip(buffers, rows, strides)]
        for grid, row in zip(grids, rows):
            grid[:, :row.shape[1]] = row
        return Target([make(b) for b in buffers], {"frame_size": (W, H), "strides": strides},
                      [g[:, :r.shape[1]].view(p.dtype).reshape(p.shape) for g, r, p in zip(grids, rows, planes)],
                      [g[:, r.shape[1]:] for g, r in zip(grids, rows)])
    return build


def memoryview_with_shape(pixel_format, planes):
    buffers = [bytearray(p.tobytes()) for p in planes]
    views = [memoryview(b).cast(p.dtype.char, p.shape) for b, p in zip(buffers, planes)]
    return Target(as_argument(pixel_format, views), {}, [np.frombuffer(b, p.dtype).reshape(p.shape)
                                                       for b, p in zip(buffers, planes)])


def pyav_frame(pixel_format, planes):
    frame = av.VideoFrame(W, H, pixel_format)
    views, padding = [], []
    for plane, pixels in zip(frame.planes, planes):
        grid = np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)
        row = as_bytes(pixels)
        grid[...] = 0xAB
        grid[:, :row.shape[1]] = row
        views.append(grid[:, :row.shape[1]].view(pixels.dtype).reshape(pixels.shape))
        padding.append(grid[:, row.shape[1]:])
    target = Target(frame.planes, {"frame_size": (frame.width, frame.height),
                                   "strides": [p.line_size for p in frame.planes]}, views, padding)
    target.frame = frame  # keeps the pixels alive
    return target


KINDS = {
    "numpy-padded-rows": numpy_padded,
    "numpy-rows-of-samples": numpy_rows_of_samples,
    "numpy-rows-of-bytes": numpy_rows_of_bytes,
    "bytearray": flat_buffers(lambda b: b),
    "memoryview": flat_buffers(memoryview),
    "memoryview-with-shape": memoryview_with_shape,
    "pyav-planes": pyav_frame,
}


@pytest.fixture
def busy(layers_of):
    return layers_of(patch(W + 6, H + 4, -3, -2, seed=6), patch(5, 4, W - 3, H - 2, color=0x2080F060, seed=7),
                     patch(3, 3, 1, 1, color=0xFFFFFF00, seed=8))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("pixel_format", ["rgb24", "bgra", "yuv420p", "nv12", "yuv420p10le", "p010le"])
def test_every_kind_of_buffer_gets_the_same_pixels(busy, pixel_format, kind):
    planes = numpy_planes(pixel_format, W, H)
    target = KINDS[kind](pixel_format, planes)
    quorvane_blend.blend(busy, as_argument(pixel_format, planes), pixel_format)
    assert not all(np.array_equal(a, b) for a, b in zip(planes, numpy_planes(pixel_format, W, H))), \
        "the layers must change the frame"
    quorvane_blend.blend(busy, target.planes, pixel_format, **target.keywords)
    for index, (got, expected) in enumerate(zip(target.views, planes)):
        assert np.array_equal(got, expected), f"plane {index}"
    assert target.padding_intact()


def test_a_sequence_of_one_buffer_serves_a_packed_format(busy):
    frame, alone = numpy_planes("rgba", W, H)[0], numpy_planes("rgba", W, H)[0]
    quorvane_blend.blend(busy, alone, "rgba")
    quorvane_blend.blend(busy.layers, (frame,), "rgba", strides=[W * 4], frame_size=(W, H))
    assert np.array_equal(frame, alone)


def one_column(planes):
    # A dimension of size one: numpy gives it a stride of 0, which means nothing.
    column = planes[0].reshape(-1, 3)[:, None, :]
    return column, {}, [column]


def one_row_with_a_wider_stride(planes):
    return planes[0], {"strides": planes[0].shape[1] * 3 + 100}, planes


def zero_dimensional(planes):
    scalars = [p.reshape(()) for p in planes]
    return scalars, {"frame_size": (1, 1)}, [s.reshape(1, 1) for s in scalars]


def options_given_as_none(planes):
    return planes[0], dict.fromkeys(("frame_size", "strides", "matrix", "color_range")), planes


# (pixel format, frame size, planes -> (planes argument, keywords, views of the pixels written))
UNSAID_GEOMETRY = [
    pytest.param("rgb24", (1, H), one_column, id="size-one-dimension"),
    pytest.param("rgb24", (W, 1), one_row_with_a_wider_stride, id="one-row-any-stride"),
    pytest.param("yuv444p", (1, 1), zero_dimensional, id="zero-dimensional-buffers"),
    pytest.param("rgb24", (W, H), options_given_as_none, id="options-none"),
]


@pytest.mark.parametrize("pixel_format,size,build", UNSAID_GEOMETRY)
def test_what_a_buffer_leaves_unsaid_does_not_change_the_pixels(busy, pixel_format, size, build):
    planes = numpy_planes(pixel_format, *size)
    argument, keywords, views = build([p.copy() for p in planes])
    quorvane_blend.blend(busy, as_argument(pixel_format, planes), pixel_format)
    quorvane_blend.blend(busy, argument, pixel_format, **keywords)
    assert all(np.array_equal(got, expected) for got, expected in zip(views, planes))


def test_layers_in_any_container_and_in_any_number(layers_of):
    # More layers than the call keeps without allocating, overlapping in order.
    many = layers_of(*(patch(4, 3, i % W - 2, i % H - 1, color=0x10305000 + i * 0x01030520, seed=i)
                       for i in range(70)))
    reference = numpy_planes("rgb24", W, H)
    quorvane_blend.blend(many, reference[0], "rgb24")
    layers = many.layers
    for container in (tuple(layers), layers, iter(layers)):
        frame = numpy_planes("rgb24", W, H)[0]
        quorvane_blend.blend(container, frame, "rgb24")
        assert np.array_equal(frame, reference[0])
    in_two_calls = numpy_planes("rgb24", W, H)[0]
    quorvane_blend.blend(layers[:35], in_two_calls, "rgb24")
    quorvane_blend.blend(tuple(layers[35:]), in_two_calls, "rgb24")
    assert np.array_equal(in_two_calls, reference[0])


# ---------------------------------------------------------------- colour options

def blended(layers, pixel_format, **options):
    planes = numpy_planes(pixel_format, W, H)
    quorvane_blend.blend(layers, as_argument(pixel_format, planes), pixel_format, **options)
    return [p.tobytes() for p in planes]


@pytest.mark.parametrize("pixel_format", ["yuv420p", "nv12", "yuv444p"])
def test_yuv_defaults_are_bt601_limited_range(busy, pixel_format):
    default = blended(busy, pixel_format)
    assert default == blended(busy, pixel_format, matrix="bt601", color_range="limited")
    assert default != blended(busy, pixel_format, matrix="bt709")
    assert default != blended(busy, pixel_format, color_range="full")


def test_yuvj420p_defaults_to_full_range(busy):
    assert blended(busy, "yuvj420p") == blended(busy, "yuv420p", color_range="full")
    assert blended(busy, "yuvj420p", color_range="limited") == blended(busy, "yuv420p")


@pytest.mark.parametrize("pixel_format,alpha", [("rgba", 3), ("bgra", 3), ("argb", 0), ("abgr", 0)])
def test_alpha_channel_is_left_alone_unless_asked(busy, pixel_format, alpha):
    start = numpy_planes(pixel_format, W, H)[0]
    kept, processed = start.copy(), start.copy()
    quorvane_blend.blend(busy, kept, pixel_format)
    quorvane_blend.blend(busy, processed, pixel_format, process_alpha=True)
    assert np.array_equal(kept[:, :, alpha], start[:, :, alpha])
    assert not np.array_equal(processed[:, :, alpha], start[:, :, alpha])
    colour = [c for c in range(4) if c != alpha]
    assert np.array_equal(kept[:, :, colour], processed[:, :, colour])


# ---------------------------------------------------------------- overlay

def touched_box(layers) -> tuple[int, int, int, int]:
    """Bounding box of the parts of the frame under a layer whose colour is not transparent."""
    touched = np.zeros((H, W), bool)
    for layer in layers:
        if layer.color & 0xFF != 0xFF:
            touched[max(layer.dst_y, 0):max(layer.dst_y + layer.height, 0),
                    max(layer.dst_x, 0):max(layer.dst_x + layer.width, 0)] = True
    rows, columns = np.nonzero(touched)
    if not rows.size:
        return (0, 0, 0, 0)
    return (columns.min(), rows.min(), columns.max() - columns.min() + 1, rows.max() - rows.min() + 1)


@pytest.mark.parametrize("images", [p for p in CLIPPING if p.id in
                                    ("inside", "over-every-edge", "odd-positions-and-sizes", "overlapping-in-order")])
def test_overlay_drawn_over_a_frame_gives_the_blended_frame(layers_of, images):
    layers = layers_of(*images)
    frame = numpy_planes("rgb24", W, H)[0]
    expected = frame.copy()
    quorvane_blend.blend(layers, expected, "rgb24")

    x, y, width, height, rgba = quorvane_blend.overlay(layers, (W, H))
    assert (x, y, width, height) == touched_box(layers.layers)
    image = np.frombuffer(rgba, np.uint8).reshape(height, width, 4).astype(np.int64)
    alpha = image[:, :, 3:]
    drawn = frame.astype(np.int64)
    region = drawn[y:y + height, x:x + width]
    drawn[y:y + height, x:x + width] = (image[:, :, :3] * alpha + region * (255 - alpha) + 127) // 255
    assert np.abs(drawn - expected).max() <= 1

    whole = quorvane_blend.overlay(layers, (W, H), crop=False)
    assert tuple(whole)[:4] == (0, 0, W, H)
    pixels = np.frombuffer(whole.rgba, np.uint8).reshape(H, W, 4)
    assert np.array_equal(pixels[y:y + height, x:x + width], image)
    outside = np.ones((H, W), bool)
    outside[y:y + height, x:x + width] = False
    assert not pixels[outside].any()


@pytest.mark.parametrize("images", [p for p in CLIPPING if p.id in
                                    ("just-outside", "far-outside", "near-the-int32-limits", "transparent-colours")])
def test_overlay_of_layers_that_touch_nothing_is_empty(layers_of, images):
    layers = layers_of(*images)
    assert tuple(quorvane_blend.overlay(layers, (W, H))) == (0, 0, 0, 0, b"")
    assert quorvane_blend.overlay([], (W, H), crop=False).rgba == bytes(W * H * 4)


def test_overlay_reads_into_numpy_and_pillow_without_a_copy(busy):
    o = quorvane_blend.overlay(busy, (W, H))
    pixels = np.frombuffer(o.rgba, np.uint8).reshape(o.height, o.width, 4)
    image = PilImage.frombuffer("RGBA", (o.width, o.height), o.rgba, "raw", "RGBA", 0, 1)
    assert image.size == (o.width, o.height)
    assert np.array_equal(np.asarray(image), pixels)


OVERLAY_BAD_INPUT = [
    pytest.param(lambda L: quorvane_blend.overlay(L, (0, H)), ValueError, "frame_size must be positive", id="zero"),
    pytest.param(lambda L: quorvane_blend.overlay(L, (W,)), ValueError, "expected tuple of length 2", id="one-number"),
    pytest.param(lambda L: quorvane_blend.overlay(L, (W, H), 1), TypeError, "'int' object is not an instance of 'bool'",
                 id="crop-int"),
    pytest.param(lambda L: quorvane_blend.overlay([L], (W, H)), TypeError, "layers[0] must be an AssImageLayer",
                 id="not-layers"),
    pytest.param(lambda L: quorvane_blend.overlay(L, (2**31 - 1, 2**31 - 1), crop=False), MemoryError, "",
                 id="too-large"),
]


@pytest.mark.parametrize("call,exception,message", OVERLAY_BAD_INPUT)
def test_overlay_refuses_bad_input(busy, call, exception, message):
    with pytest.raises(exception) as caught:
        call(busy)
    assert str(caught.value).startswith(message)
