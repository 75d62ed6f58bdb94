"""Frames, layers and a reference compositor for the quorvane_blend tests."""

from __future__ import annotations

import array

import numpy as np
import pytest

import quorvane
from documents import HELLO
from fakelib import Image

PACKED = {"rgb24": 3, "bgr24": 3, "rgba": 4, "bgra": 4, "argb": 4, "abgr": 4}
# (bytes per pixel, horizontal and vertical subsampling shift) of each plane
PLANAR = {
    "yuv420p": [(1, 0, 0), (1, 1, 1), (1, 1, 1)],
    "yuvj420p": [(1, 0, 0), (1, 1, 1), (1, 1, 1)],
    "nv12": [(1, 0, 0), (2, 1, 1)],
    "yuv444p": [(1, 0, 0), (1, 0, 0), (1, 0, 0)],
}
FORMATS = [*PACKED, *PLANAR]


def plane_shapes(pixel_format: str, width: int, height: int) -> list[tuple[int, int, int]]:
    """(rows, pixels per row, bytes per pixel) of each plane of a frame."""
    if pixel_format in PACKED:
        return [(height, width, PACKED[pixel_format])]
    return [(-(-height >> sy), -(-width >> sx), size) for size, sx, sy in PLANAR[pixel_format]]


def plane_shifts(pixel_format: str) -> list[tuple[int, int]]:
    """Horizontal and vertical subsampling shift of each plane."""
    return [(0, 0)] if pixel_format in PACKED else [(sx, sy) for _, sx, sy in PLANAR[pixel_format]]


def numpy_planes(pixel_format: str, width: int, height: int, seed: int = 0) -> list[np.ndarray]:
    """Planes of random pixels: (rows, pixels, channels) arrays, channels dropped when there is one."""
    rng = np.random.default_rng(seed)
    planes = []
    for rows, pixels, size in plane_shapes(pixel_format, width, height):
        plane = rng.integers(0, 256, (rows, pixels, size), dtype=np.uint8)
        planes.append(plane[:, :, 0].copy() if size == 1 else plane)
    return planes


def as_argument(pixel_format: str, planes: list):
    """`planes` as blend takes it: the buffer alone for packed formats."""
    return planes[0] if pixel_format in PACKED else planes


def contents(planes) -> list[bytes | None]:
    """A copy of what the buffers hold, to show that a call wrote nothing."""
    items = planes if isinstance(planes, (list, tuple)) else [planes]
    return [np.array(p, copy=True).tobytes() if isinstance(p, np.ndarray)
            else bytes(p) if isinstance(p, (bytes, bytearray, memoryview, array.array)) else None for p in items]


@pytest.fixture
def layers_of(fake):
    """Makes an AssRenderResult holding exactly the given fake images."""
    renderer = quorvane.AssRenderer(HELLO, library_path=fake.path)

    def make(*images: Image) -> quorvane.AssRenderResult:
        fake.script(images=images)
        return renderer.render(0, (64, 36), (64, 36))

    yield make
    renderer.close()


def coverage(width: int, height: int, seed: int = 1) -> bytes:
    """A bitmap with every coverage value from transparent to opaque."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 256, width * height, dtype=np.uint8)
    values[: min(2, values.size)] = (0, 255)[: min(2, values.size)]
    return values.tobytes()


def reference_rgb24(frame: np.ndarray, layers) -> np.ndarray:
    """ffmpeg's 8-bit blend of coverage layers into an (H, W, 3) rgb24 frame, clipped to it."""
    out = frame.astype(np.int64)
    height, width = frame.shape[:2]
    for layer in layers:
        opacity = 255 - (layer.color & 0xFF)
        if not opacity or not layer.width or not layer.height:
            continue
        x0, y0 = max(layer.dst_x, 0), max(layer.dst_y, 0)
        x1, y1 = min(layer.dst_x + layer.width, width), min(layer.dst_y + layer.height, height)
        if x0 >= x1 or y0 >= y1:
            continue
        mask = np.frombuffer(layer.bitmap, np.uint8).reshape(layer.height, layer.width).astype(np.int64)
        mask = mask[y0 - layer.dst_y:y1 - layer.dst_y, x0 - layer.dst_x:x1 - layer.dst_x]
        alpha = (mask * ((0x10307 * opacity + 3) >> 8))[:, :, None]
        colour = np.array([layer.color >> 24, (layer.color >> 16) & 0xFF, (layer.color >> 8) & 0xFF])
        region = out[y0:y1, x0:x1]
        out[y0:y1, x0:x1] = ((0x1010101 - alpha) * region + alpha * colour) >> 24
    return out.astype(np.uint8)
