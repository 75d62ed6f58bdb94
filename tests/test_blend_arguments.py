"""quorvane_blend.blend refuses bad input before it writes anything: each refusal
names its argument, and the buffers are left exactly as they were."""

from __future__ import annotations

import array
import re

import numpy as np
import pytest

import quorvane_blend
from blendlib import contents, layers_of, numpy_planes  # noqa: F401 (fixture)
from fakelib import Image
from support import Index

W, H = 8, 6
RGB_ROW = W * 3


@pytest.fixture
def full(layers_of):
    """One opaque layer covering the whole frame: any write would show."""
    return layers_of(Image(W, H, color=0x20406000, bitmap=255))


def rgb():
    return np.full((H, W, 3), 7, np.uint8)


def yuv(pixel_format="yuv420p"):
    return numpy_planes(pixel_format, W, H)


def read_only(plane):
    plane.flags.writeable = False
    return plane


def with_plane(planes, index, plane):
    planes[index] = plane
    return planes


def flat_yuv(row_bytes=(W, W // 2, W // 2), lengths=None):
    """Flat yuv420p planes, rows `row_bytes` apart, optionally of other lengths."""
    lengths = lengths or [s * (H if i == 0 else H // 2) for i, s in enumerate(row_bytes)]
    return [bytearray(b"\x07" * n) for n in lengths]


def generator_failing():
    raise LookupError("no more layers")
    yield  # pragma: no cover


class NoIterator:
    def __iter__(self):
        raise LookupError("no iterator")


class UnmeasurablePlanes(list):
    def __len__(self):
        raise LookupError("no length")


class UnreadablePlanes(list):
    def __getitem__(self, index):
        raise LookupError("no plane")


class Unexportable:
    def __buffer__(self, flags):
        raise BufferError("no export")


# (layers -> (layers, planes, pixel_format, keywords)), exception, the argument it names
BAD_INPUT = [
    # read-only buffers
    pytest.param(lambda L: (L, bytes(W * H * 3), "rgb24", {"frame_size": (W, H)}), TypeError, "planes",
                 id="read-only-bytes"),
    pytest.param(lambda L: (L, read_only(rgb()), "rgb24", {}), TypeError, "planes", id="read-only-array"),
    pytest.param(lambda L: (L, with_plane(yuv(), 1, memoryview(bytes(12)).cast("B", (3, 4))), "yuv420p", {}),
                 TypeError, "planes[1]", id="read-only-chroma"),
    # items of more than one byte
    pytest.param(lambda L: (L, np.zeros((H, W, 3), np.uint16), "rgb24", {}), TypeError, "planes",
                 id="item-size-uint16"),
    pytest.param(lambda L: (L, array.array("I", bytes(W * H * 4)), "rgba", {"frame_size": (W, H)}), TypeError,
                 "planes", id="item-size-array"),
    pytest.param(lambda L: (L, with_plane(yuv("yuv420p10le"), 0, np.zeros((H, W), np.uint32)), "yuv420p10le", {}),
                 TypeError, "planes[0]", id="item-size-fits-no-sample"),
    pytest.param(lambda L: (L, with_plane(yuv(), 1, np.zeros((H // 2, W // 2), np.uint16)), "yuv420p", {}),
                 TypeError, "planes[1]", id="item-size-2-for-8-bit-samples"),
    pytest.param(lambda L: (L, np.zeros((H, W), ">u2"), "gray16le", {}), TypeError, "planes",
                 id="item-big-endian"),
    pytest.param(lambda L: (L, np.zeros((H, W), np.int16), "gray16le", {}), TypeError, "planes",
                 id="item-signed"),
    # not buffers at all
    pytest.param(lambda L: (L, 42, "rgb24", {}), TypeError, "planes", id="planes-int"),
    pytest.param(lambda L: (L, 42, "yuv420p", {}), TypeError, "planes", id="planes-int-for-planar"),
    pytest.param(lambda L: (L, UnmeasurablePlanes(yuv()), "yuv420p", {}), LookupError, "planes",
                 id="planes-length-raises"),
    pytest.param(lambda L: (L, UnreadablePlanes(yuv()), "yuv420p", {}), LookupError, "planes",
                 id="planes-item-raises"),
    pytest.param(lambda L: (L, Unexportable(), "rgb24", {}), BufferError, "planes", id="planes-export-raises"),
    pytest.param(lambda L: (L, "pixels", "rgb24", {}), TypeError, "planes", id="planes-str"),
    pytest.param(lambda L: (L, ["pixels"], "rgb24", {}), TypeError, "planes[0]", id="plane-str"),
    pytest.param(lambda L: (L, with_plane(yuv(), 2, None), "yuv420p", {}), TypeError, "planes[2]",
                 id="plane-none"),
    # buffers too small for their size and stride
    pytest.param(lambda L: (L, bytearray(W * H * 3 - 1), "rgb24", {"frame_size": (W, H)}), ValueError, "planes",
                 id="too-small"),
    pytest.param(lambda L: (L, bytearray(32 * (H - 1) + RGB_ROW - 1), "rgb24", {"frame_size": (W, H), "strides": 32}),
                 ValueError, "planes", id="too-small-padded"),
    pytest.param(lambda L: (L, flat_yuv(lengths=[W * H, W * H // 4, W * H // 4 - 1]), "yuv420p",
                            {"frame_size": (W, H)}), ValueError, "planes[2]", id="too-small-chroma"),
    # strides narrower than a row
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, H), "strides": 2**62}),
                 ValueError, "planes", id="stride-times-rows-overflows"),
    pytest.param(lambda L: (L, bytearray(2 * RGB_ROW), "rgb24", {"frame_size": (W, 2), "strides": 2**63 - 1}),
                 ValueError, "planes", id="stride-plus-row-overflows"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, H), "strides": RGB_ROW - 1}),
                 ValueError, "strides[0]", id="stride-narrower"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, H), "strides": -RGB_ROW}),
                 ValueError, "strides[0]", id="stride-negative"),
    pytest.param(lambda L: (L, flat_yuv(), "yuv420p", {"frame_size": (W, H), "strides": [W, W // 2 - 1, W // 2]}),
                 ValueError, "strides[1]", id="stride-narrower-chroma"),
    pytest.param(lambda L: (L, np.lib.stride_tricks.as_strided(rgb(), (H, W, 3), (RGB_ROW - 3, 3, 1)), "rgb24", {}),
                 ValueError, "planes", id="rows-overlap"),
    pytest.param(lambda L: (L, rgb()[::-1], "rgb24", {}), ValueError, "planes", id="rows-backwards"),
    # the wrong number of planes
    pytest.param(lambda L: (L, yuv()[:2], "yuv420p", {}), ValueError, "planes", id="yuv420p-two-planes"),
    pytest.param(lambda L: (L, yuv("yuv444p") + [rgb()], "yuv444p", {}), ValueError, "planes",
                 id="yuv444p-four-planes"),
    pytest.param(lambda L: (L, yuv("yuv420p"), "nv12", {}), ValueError, "planes", id="nv12-three-planes"),
    pytest.param(lambda L: (L, [rgb(), rgb()], "rgb24", {}), ValueError, "planes", id="rgb24-two-planes"),
    pytest.param(lambda L: (L, [], "rgb24", {}), ValueError, "planes", id="rgb24-no-plane"),
    pytest.param(lambda L: (L, yuv()[0], "yuv420p", {}), ValueError, "planes", id="yuv420p-one-buffer"),
    # chroma planes of the wrong size
    pytest.param(lambda L: (L, with_plane(yuv(), 1, np.zeros((H, W), np.uint8)), "yuv420p", {}), ValueError,
                 "planes[1]", id="yuv420p-full-chroma"),
    pytest.param(lambda L: (L, with_plane(yuv(), 2, np.zeros((H // 2, W // 2 - 1), np.uint8)), "yuv420p", {}),
                 ValueError, "planes[2]", id="yuv420p-narrow-chroma"),
    pytest.param(lambda L: (L, with_plane(yuv("nv12"), 1, np.zeros((H // 2, W // 2), np.uint8)), "nv12", {}),
                 ValueError, "planes[1]", id="nv12-chroma-one-byte"),
    pytest.param(lambda L: (L, with_plane(yuv("yuv444p"), 2, np.zeros((H // 2, W // 2), np.uint8)), "yuv444p", {}),
                 ValueError, "planes[2]", id="yuv444p-half-chroma"),
    # shapes that are not frames of the format
    pytest.param(lambda L: (L, np.zeros((H, W, 4), np.uint8), "rgb24", {}), ValueError, "planes",
                 id="four-channels-for-rgb24"),
    pytest.param(lambda L: (L, np.zeros((H, RGB_ROW + 1), np.uint8), "rgb24", {}), ValueError, "planes",
                 id="row-not-whole-pixels"),
    pytest.param(lambda L: (L, np.zeros((1, H, W, 3), np.uint8), "rgb24", {}), ValueError, "planes",
                 id="four-dimensions"),
    pytest.param(lambda L: (L, np.zeros((0, W, 3), np.uint8), "rgb24", {}), ValueError, "planes", id="no-rows"),
    pytest.param(lambda L: (L, np.zeros((H, 0, 3), np.uint8), "rgb24", {}), ValueError, "planes", id="no-columns"),
    pytest.param(lambda L: (L, np.zeros((H, 2 * RGB_ROW), np.uint8)[:, ::2], "rgb24", {}), ValueError, "planes",
                 id="rows-of-bytes-with-gaps"),
    pytest.param(lambda L: (L, rgb()[:, :, ::-1], "rgb24", {}), ValueError, "planes", id="channels-backwards"),
    pytest.param(lambda L: (L, with_plane(yuv(), 1, np.zeros((H // 2 + 1, W // 2), np.uint8)), "yuv420p", {}),
                 ValueError, "planes[1]", id="chroma-rows-too-many"),
    # rows that are not contiguous themselves
    pytest.param(lambda L: (L, np.zeros((H, 2 * W, 3), np.uint8)[:, ::2], "rgb24", {}), ValueError, "planes",
                 id="every-other-pixel"),
    pytest.param(lambda L: (L, np.zeros((H, W, 4), np.uint8)[:, :, :3], "rgb24", {}), ValueError, "planes",
                 id="channels-of-rgba"),
    pytest.param(lambda L: (L, np.zeros(2 * W * H * 3, np.uint8)[::2], "rgb24", {"frame_size": (W, H)}), ValueError,
                 "planes", id="flat-every-other-byte"),
    # the format
    pytest.param(lambda L: (L, rgb(), "yuv420p10be", {}), ValueError, "pixel_format", id="format-unknown"),
    pytest.param(lambda L: (L, rgb(), "xyz12le", {}), ValueError, "pixel_format", id="format-xyz"),
    pytest.param(lambda L: (L, rgb(), "RGB24", {}), ValueError, "pixel_format", id="format-upper-case"),
    pytest.param(lambda L: (L, rgb(), b"rgb24", {}), TypeError, "pixel_format", id="format-bytes"),
    # objects that are not layers
    pytest.param(lambda L: (5, rgb(), "rgb24", {}), TypeError, "layers", id="layers-int"),
    pytest.param(lambda L: (None, rgb(), "rgb24", {}), TypeError, "layers", id="layers-none"),
    pytest.param(lambda L: (L.layers[0], rgb(), "rgb24", {}), TypeError, "layers", id="layers-one-layer"),
    pytest.param(lambda L: ([*L.layers, 1], rgb(), "rgb24", {}), TypeError, "layers[1]", id="layers-int-item"),
    pytest.param(lambda L: ([L], rgb(), "rgb24", {}), TypeError, "layers[0]", id="layers-result-item"),
    pytest.param(lambda L: ("layer", rgb(), "rgb24", {}), TypeError, "layers[0]", id="layers-str"),
    pytest.param(lambda L: (generator_failing(), rgb(), "rgb24", {}), LookupError, "layers", id="layers-raise"),
    pytest.param(lambda L: (NoIterator(), rgb(), "rgb24", {}), LookupError, "layers", id="layers-iter-raises"),
    # sizes and strides that contradict the buffers
    pytest.param(lambda L: (L, rgb(), "rgb24", {"frame_size": (W + 1, H)}), ValueError, "frame_size",
                 id="frame-size-not-shape"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {}), ValueError, "frame_size",
                 id="frame-size-missing"),
    pytest.param(lambda L: (L, rgb(), "rgb24", {"frame_size": (W, H + 1)}), ValueError, "frame_size",
                 id="frame-size-rows-differ"),
    pytest.param(lambda L: (L, rgb(), "rgb24", {"frame_size": (W, "6")}), TypeError, "frame_size",
                 id="frame-size-item-str"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, 0)}), ValueError, "frame_size",
                 id="frame-size-zero"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": [W, H]}), TypeError, "frame_size",
                 id="frame-size-list"),
    pytest.param(lambda L: (L, np.zeros((H, 16, 3), np.uint8)[:, :W], "rgb24", {"strides": RGB_ROW}), ValueError,
                 "strides[0]", id="strides-not-shape"),
    pytest.param(lambda L: (L, flat_yuv(), "yuv420p", {"frame_size": (W, H), "strides": [W, W // 2]}), ValueError,
                 "strides", id="strides-two-for-three"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, H), "strides": [24, 24]}),
                 ValueError, "strides", id="strides-two-for-one"),
    pytest.param(lambda L: (L, flat_yuv(), "yuv420p", {"frame_size": (W, H), "strides": [W, W // 2, W // 2, W]}),
                 ValueError, "strides", id="strides-more-than-planes"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, H), "strides": "24"}), TypeError,
                 "strides", id="strides-str"),
    pytest.param(lambda L: (L, bytearray(W * H * 3), "rgb24", {"frame_size": (W, H), "strides": 24.0}), TypeError,
                 "strides", id="strides-float"),
    pytest.param(lambda L: (L, flat_yuv(), "yuv420p", {"frame_size": (W, H), "strides": [W, "4", 4]}), TypeError,
                 "strides", id="strides-str-item"),
    # colour options that do not apply, or are unknown
    pytest.param(lambda L: (L, rgb(), "rgb24", {"matrix": "bt709"}), ValueError, "matrix", id="matrix-for-rgb"),
    pytest.param(lambda L: (L, rgb(), "rgb24", {"color_range": "full"}), ValueError, "color_range",
                 id="range-for-rgb"),
    pytest.param(lambda L: (L, yuv(), "yuv420p", {"matrix": "bt2020"}), ValueError, "matrix", id="matrix-unknown"),
    pytest.param(lambda L: (L, yuv(), "yuv420p", {"color_range": "tv"}), ValueError, "color_range",
                 id="range-unknown"),
    pytest.param(lambda L: (L, yuv(), "yuv420p", {"matrix": 601}), TypeError, "matrix", id="matrix-int"),
    pytest.param(lambda L: (L, yuv(), "yuv420p", {"color_range": 0}), TypeError, "color_range",
                 id="color-range-int"),
    pytest.param(lambda L: (L, rgb(), "rgb24", {"process_alpha": True}), ValueError, "process_alpha",
                 id="alpha-for-rgb24"),
    pytest.param(lambda L: (L, yuv(), "yuv420p", {"process_alpha": True}), ValueError, "process_alpha",
                 id="alpha-for-yuv"),
    pytest.param(lambda L: (L, np.zeros((H, W, 4), np.uint8), "rgba", {"process_alpha": 1}), TypeError,
                 "process_alpha", id="alpha-int"),
]


def message_and_notes(error: BaseException) -> str:
    return "\n".join([str(error), *getattr(error, "__notes__", [])])


@pytest.mark.parametrize("build,exception,argument", BAD_INPUT)
def test_bad_input_is_refused_before_anything_is_written(full, build, exception, argument):
    layers, planes, pixel_format, keywords = build(full)
    before = contents(planes)
    with pytest.raises(exception) as caught:
        quorvane_blend.blend(layers, planes, pixel_format, **keywords)
    text = message_and_notes(caught.value)
    assert re.search(rf"(^|\W){re.escape(argument)}(\W|$)", text), text
    if type(caught.value) in (TypeError, ValueError) and not getattr(caught.value, "__notes__", None):
        # The module's own messages: lower case, no closing full stop.
        assert text[0].islower() and not text.endswith("."), text
    assert contents(planes) == before


def test_a_plane_taller_than_a_frame_can_be_is_refused(full):
    # Rows that all share one row of memory: what blend reads before it refuses is the shape.
    tall = np.lib.stride_tricks.as_strided(np.zeros(3, np.uint8), (2**31, 1, 3), (0, 3, 1))
    with pytest.raises(ValueError, match="^planes is too large$"):
        quorvane_blend.blend(full, tall, "rgb24")


# ---------------------------------------------------------------- binding

BINDING = [
    pytest.param(lambda: quorvane_blend.blend(),
                 "blend() missing 3 required positional arguments: 'layers', 'planes', and 'pixel_format'",
                 id="blend-missing"),
    pytest.param(lambda: quorvane_blend.blend([], rgb(), "rgb24", (W, H)),
                 "blend() takes 3 positional arguments but 4 were given", id="blend-size-by-position"),
    pytest.param(lambda: quorvane_blend.blend([], rgb(), "rgb24", size=(W, H)),
                 "blend() got an unexpected keyword argument 'size'", id="blend-unknown-keyword"),
    pytest.param(lambda: quorvane_blend.blend([], rgb(), "rgb24", layers=[]),
                 "blend() got multiple values for argument 'layers'", id="blend-twice"),
    pytest.param(lambda: quorvane_blend.overlay([]), "overlay() missing 1 required positional argument: 'frame_size'",
                 id="overlay-missing"),
    pytest.param(lambda: quorvane_blend.overlay([], (W, H), True, 1),
                 "overlay() takes from 2 to 3 positional arguments but 4 were given", id="overlay-too-many"),
]


@pytest.mark.parametrize("call,message", BINDING)
def test_binding_uses_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# ---------------------------------------------------------------- what the call holds

class Meddling(Index):
    """A stride that runs `meddle` when the module reads it, after the buffers were taken."""

    def __init__(self, value, meddle):
        super().__init__(value)
        self.meddle = meddle

    def __index__(self):
        self.meddle()
        return self.value


def test_a_bytearray_cannot_be_resized_during_the_call(full):
    frame = bytearray(b"\x07" * (W * H * 3))
    with pytest.raises(BufferError) as caught:
        quorvane_blend.blend(full, frame, "rgb24", frame_size=(W, H),
                             strides=Meddling(RGB_ROW, lambda: frame.extend(b"\0" * 4096)))
    assert "while processing 'strides'" in caught.value.__notes__
    assert frame == b"\x07" * (W * H * 3)


def test_buffers_and_layers_outlive_the_callers_references(full):
    # The caller's list of layers and list of planes are emptied while the call
    # runs; the call keeps what it was given.
    layers = list(full.layers)
    planes = [bytearray(W * H), bytearray(W * H // 4), bytearray(W * H // 4)]
    kept = planes[0]

    def drop():
        layers.clear()
        planes.clear()

    quorvane_blend.blend(layers, planes, "yuv420p", frame_size=(W, H), strides=[W, W // 2, Meddling(W // 2, drop)])
    assert planes == [] and layers == []
    assert len(kept) == W * H

