"""quorvane_blend from several threads at once: in parallel on the free-threaded
interpreter, and on the default one with the interpreter released while they work."""

from __future__ import annotations

import sys

import numpy as np
import pytest

import quorvane_blend
from blendlib import as_argument, coverage, layers_of, numpy_planes  # noqa: F401 (fixture)
from fakelib import Image
from support import FREE_THREADED, run_threads

W, H = 640, 360


def on_threads(count, work):
    """work(index) on `count` threads released together; the GIL is off on the free-threaded build."""
    assert sys._is_gil_enabled() is not FREE_THREADED
    return run_threads([lambda i=i: work(i) for i in range(count)])


@pytest.fixture
def busy(layers_of):
    """Large overlapping layers, partly outside the frame, so that each call takes a while."""
    return layers_of(
        Image(W, H, color=0x10E0F040, bitmap=coverage(W, H, seed=2)),
        Image(400, 300, color=0xF0100000, dst_x=-31, dst_y=77, bitmap=coverage(400, 300, seed=3)),
        Image(500, 200, color=0x3060A080, dst_x=301, dst_y=-13, bitmap=coverage(500, 200, seed=4)),
    )


@pytest.mark.parametrize("pixel_format", ["rgb24", "yuv420p"])
def test_threads_blending_into_their_own_frames_get_the_single_threaded_pictures(busy, pixel_format):
    rounds = 5

    def picture(seed):
        planes = numpy_planes(pixel_format, W, H, seed=seed)
        for _ in range(rounds):
            quorvane_blend.blend(busy, as_argument(pixel_format, planes), pixel_format)
        return [p.tobytes() for p in planes]

    threads = 4
    expected = [picture(seed) for seed in range(threads)]
    assert on_threads(threads, picture) == expected
    overlays = on_threads(threads, lambda _: quorvane_blend.overlay(busy, (W, H)))
    assert all(o == overlays[0] for o in overlays)


def test_threads_blending_into_the_same_frame_leave_each_byte_blended_once_or_twice(layers_of):
    # Which thread reads a pixel first is up to them, but with one layer every
    # byte ends with one blend or both, and nothing outside it is touched.
    busy = layers_of(Image(W, H, color=0x10E0F040, bitmap=coverage(W, H, seed=2)))
    start = numpy_planes("rgba", W + 64, H, seed=9)[0]
    frame = start.copy()
    target = frame[:, 32:-32]
    once, twice = start[:, 32:-32].copy(), start[:, 32:-32].copy()
    quorvane_blend.blend(busy, once, "rgba")
    for _ in range(2):
        quorvane_blend.blend(busy, twice, "rgba")

    on_threads(2, lambda _: quorvane_blend.blend(busy, target, "rgba"))
    assert np.array_equal(frame[:, :32], start[:, :32]) and np.array_equal(frame[:, -32:], start[:, -32:])
    assert np.all((target == once) | (target == twice))


def test_many_threads_hammering_one_frame_do_not_crash(busy):
    # A smaller frame than the layers, so that every call clips too.
    width, height = 160, 90
    frame = bytearray(width * height * 3 // 2)
    luma, chroma = width * height, width * height // 4
    planes = [memoryview(frame)[:luma], memoryview(frame)[luma:luma + chroma], memoryview(frame)[luma + chroma:]]

    def hammer(index):
        for _ in range(10):
            quorvane_blend.blend(busy, planes, "yuv420p", frame_size=(width, height),
                                 strides=[width, width // 2, width // 2])
            quorvane_blend.overlay(busy, (width, height), crop=bool(index % 2))
        return True

    assert on_threads(6, hammer) == [True] * 6
