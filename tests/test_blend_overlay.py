"""overlay() drawn "over" opaque frames against blend(), on the test documents
and on random stacks of layers, and its bound on the image's size.

blend() rounds down at every layer, and a stack's roundings need not follow
any one straight-alpha colour and opacity; each layer may add about half a
unit either way. The contract: where k layers reach a pixel (with a weight
blend() sees), the drawn overlay is within max(1, k) of blend().
"""

from __future__ import annotations

import numpy as np
import pytest
import quorvane_blend
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from blendlib import layers_of  # noqa: F401 (fixture)
from fakelib import Image
from test_blend_ffmpeg import CASES, filter_time_ms, render_like_the_filter

W, H = 64, 36  # the frame of layers_of

BACKGROUNDS = {
    "black": lambda rng, shape: np.zeros(shape, np.uint8),
    "white": lambda rng, shape: np.full(shape, 255, np.uint8),
    "grey": lambda rng, shape: np.full(shape, 128, np.uint8),
    "noise": lambda rng, shape: rng.integers(0, 256, shape, np.uint8),
}


def depth(layers, size: tuple[int, int]) -> np.ndarray:
    """How many layers blend() sees at each pixel: coverage times the colour's weight
    above 65793 / 2^24, below which blend() leaves every value as it is."""
    width, height = size
    counts = np.zeros((height, width), np.int32)
    for layer in layers:
        opacity = 255 - (layer.color & 0xFF)
        x0, y0 = max(layer.dst_x, 0), max(layer.dst_y, 0)
        x1, y1 = min(layer.dst_x + layer.width, width), min(layer.dst_y + layer.height, height)
        if not opacity or x0 >= x1 or y0 >= y1:
            continue
        mask = np.frombuffer(layer.bitmap, np.uint8).reshape(layer.height, layer.width).astype(np.int64)
        part = mask[y0 - layer.dst_y:y1 - layer.dst_y, x0 - layer.dst_x:x1 - layer.dst_x]
        counts[y0:y1, x0:x1] += part * ((0x10307 * opacity + 3) >> 8) > 65793
    return counts


def drawn_over(layers, size: tuple[int, int], picture: np.ndarray) -> np.ndarray:
    """The whole-frame overlay drawn with "over" onto an opaque rgb24 picture, rounded."""
    width, height = size
    whole = quorvane_blend.overlay(layers, size, crop=False)
    rgba = np.frombuffer(whole.rgba, np.uint8).reshape(height, width, 4).astype(np.int32)
    colour, alpha = rgba[..., :3], rgba[..., 3:]
    return (colour * alpha + picture.astype(np.int32) * (255 - alpha) + 127) // 255


def deviation(layers, size: tuple[int, int], picture: np.ndarray) -> np.ndarray:
    blended = picture.copy()
    quorvane_blend.blend(layers, blended, "rgb24")
    return np.abs(drawn_over(layers, size, picture) - blended).max(axis=2)


@pytest.mark.parametrize(("document", "size", "ticks"), CASES)
def test_overlay_of_documents_is_within_the_depth_of_blend(document, size, ticks):
    """On the documents, where blurred outlines and shadows stack two and three
    deep, no value lands more than two away."""
    rng = np.random.default_rng(7)
    width, height = size
    for time, result in zip(ticks, render_like_the_filter(document, size, ticks)):
        allowed = np.maximum(depth(result.layers, size), 1)
        for name, make in BACKGROUNDS.items():
            off = deviation(result, size, make(rng, (height, width, 3)))
            where = f"{filter_time_ms(time)} ms over {name}"
            assert (off <= allowed).all(), f"{where}: {int((off > allowed).sum())} pixels beyond their depth"
            assert off.max() <= 2, f"{where}: largest {off.max()}"


# Weights that matter most: faint ones just above what blend() sees (coverage
# times opacity near 255), where its rounding is least like any straight line,
# and full ones.
coverage_bytes = st.one_of(st.sampled_from([0, 1, 2, 3, 5, 8, 128, 254, 255]), st.integers(0, 255))
colours = st.builds(lambda rgb, transparency: rgb << 8 | transparency, st.integers(0, 0xFFFFFF),
                    st.one_of(st.sampled_from([0, 1, 0x80, 0xF0, 0xFE, 0xFF]), st.integers(0, 255)))


@st.composite
def stacks(draw):
    images = []
    for _ in range(draw(st.integers(1, 6))):
        w, h = draw(st.integers(1, 12)), draw(st.integers(1, 6))
        x, y = draw(st.integers(-4, 62)), draw(st.integers(-4, 34))
        bitmap = bytes(draw(st.lists(coverage_bytes, min_size=w * h, max_size=w * h)))
        images.append(Image(w, h, color=draw(colours), dst_x=x, dst_y=y, bitmap=bitmap))
    return images


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(images=stacks(), background=st.sampled_from(sorted(BACKGROUNDS)), seed=st.integers(0, 2**32 - 1))
def test_overlay_of_random_stacks_is_within_the_depth_of_blend(layers_of, images, background, seed):
    size = (W, H)
    result = layers_of(*images)
    picture = BACKGROUNDS[background](np.random.default_rng(seed), (size[1], size[0], 3))
    off = deviation(result, size, picture)
    allowed = np.maximum(depth(result.layers, size), 1)
    assert (off <= allowed).all(), f"{int((off > allowed).sum())} pixels beyond their depth, largest {off.max()}"


def test_three_faint_layers_can_need_three(layers_of):
    """Why the contract grows with the depth: under these three faint layers no
    colour and opacity at all draw every picture value within two of blend(),
    and the overlay's are within three."""
    faint = [Image(1, 1, color=0x00FF00F9, bitmap=bytes([249])), Image(1, 1, color=0x000000FB, bitmap=bytes([203])),
             Image(1, 1, color=0x000000F9, bitmap=bytes([236]))]
    result = layers_of(*faint)
    assert depth(result.layers, (W, H))[0, 0] == 3
    values = np.arange(256)
    blended = np.empty((256, 3), np.int64)
    for d in values:
        picture = np.full((H, W, 3), d, np.uint8)
        quorvane_blend.blend(result, picture, "rgb24")
        blended[d] = picture[0, 0]
    o = quorvane_blend.overlay(result, (W, H))
    colour, opacity = np.frombuffer(o.rgba[:3], np.uint8).astype(np.int64), o.rgba[3]
    drawn = (colour[None, :] * opacity + values[:, None] * (255 - opacity) + 127) // 255
    assert np.abs(drawn - blended).max() == 3

    colours = values[:, None, None]
    best = np.full(256, 255)
    for opacity in range(256):
        over = (colours * opacity + values[None, :, None] * (255 - opacity) + 127) // 255
        off = np.abs(over - blended[None]).max(axis=1)  # every picture value, per colour and channel
        best[opacity] = off.min(axis=0).max()  # the best colour of each channel
    assert best.min() == 3


WHOLE_FRAME_BYTES = W * H * 4

BOUNDS = [
    pytest.param(dict(crop=False, max_bytes=WHOLE_FRAME_BYTES), True, id="whole-frame-at-the-bound"),
    pytest.param(dict(crop=False, max_bytes=WHOLE_FRAME_BYTES - 1), False, id="whole-frame-over-the-bound"),
    pytest.param(dict(crop=False, max_bytes=None), True, id="none-lifts-the-bound"),
    pytest.param(dict(max_bytes=0), False, id="crop-over-a-zero-bound"),
]


@pytest.mark.parametrize(("options", "fits"), BOUNDS)
def test_the_bound_counts_the_bytes_of_the_image_returned(layers_of, options, fits):
    result = layers_of(Image(5, 3, color=0x30C05000, dst_x=10, dst_y=4, bitmap=255))
    if fits:
        assert quorvane_blend.overlay(result, (W, H), **options) == quorvane_blend.overlay(
            result, (W, H), crop=options.get("crop", True))
        return
    with pytest.raises(MemoryError, match="more than max_bytes"):
        quorvane_blend.overlay(result, (W, H), **options)


def test_an_empty_crop_fits_any_bound():
    assert tuple(quorvane_blend.overlay([], (W, H), max_bytes=0)) == (0, 0, 0, 0, b"")


NOTE = ["while processing 'max_bytes'"]
REFUSALS = [
    pytest.param(lambda: quorvane_blend.overlay([], (100_000, 100_000), crop=False), MemoryError,
                 "overlay: a 100000 x 100000 image takes 40000000000 bytes, more than max_bytes (268435456)", None,
                 id="huge-frame-by-default"),
    pytest.param(lambda: quorvane_blend.overlay([], (2**31 - 1, 2**31 - 1), crop=False, max_bytes=2**64 - 1),
                 MemoryError, "", None, id="beyond-what-bytes-hold"),
    pytest.param(lambda: quorvane_blend.overlay([], (W, H), max_bytes=-1), OverflowError,
                 "can't convert negative int to unsigned", NOTE, id="negative-bound"),
    pytest.param(lambda: quorvane_blend.overlay([], (W, H), max_bytes="1"), TypeError,
                 "'str' object cannot be interpreted as an integer", NOTE, id="bound-not-an-int"),
    pytest.param(lambda: quorvane_blend.overlay([], (W, H), True, 10), TypeError,
                 "overlay() takes from 2 to 3 positional arguments but 4 were given", None,
                 id="bound-given-by-position"),
]


@pytest.mark.parametrize(("call", "exception", "message", "notes"), REFUSALS)
def test_overlay_refuses_before_any_work(call, exception, message, notes):
    with pytest.raises(exception) as caught:
        call()
    assert str(caught.value).startswith(message)
    assert getattr(caught.value, "__notes__", None) == notes
