"""Frames, layers and a reference compositor for the quorvane_blend tests."""

from __future__ import annotations

import array

import numpy as np
import pytest

import quorvane
import quorvane_blend
from documents import HELLO
from fakelib import Image

# Every format the module takes, from its own table.
FORMATS = list(quorvane_blend.pixel_formats)


def planes_of(pixel_format: str):
    return quorvane_blend.pixel_formats[pixel_format]["planes"]


def plane_shapes(pixel_format: str, width: int, height: int) -> list[tuple[int, int, int]]:
    """(rows, pixels per row, samples per pixel) of each plane of a frame."""
    return [(-(-height >> p["y_shift"]), -(-width >> p["x_shift"]), p["step"] // p["sample_bytes"])
            for p in planes_of(pixel_format)]


def plane_shifts(pixel_format: str) -> list[tuple[int, int]]:
    """Horizontal and vertical subsampling shift of each plane."""
    return [(p["x_shift"], p["y_shift"]) for p in planes_of(pixel_format)]


def sample_type(pixel_format: str) -> type:
    return np.uint16 if planes_of(pixel_format)[0]["sample_bytes"] == 2 else np.uint8


def random_samples(rng: np.random.Generator, pixel_format: str, shape) -> np.ndarray:
    """Samples whose bits in use are random and whose other bits are clear."""
    plane = planes_of(pixel_format)[0]
    values = rng.integers(0, 1 << plane["depth"], shape, dtype=np.uint32) << plane["bit_offset"]
    return values.astype(sample_type(pixel_format))


def numpy_planes(pixel_format: str, width: int, height: int, seed: int = 0) -> list[np.ndarray]:
    """Planes of random pixels: (rows, pixels, samples) arrays of the format's sample
    type, the last axis dropped when there is one sample."""
    rng = np.random.default_rng(seed)
    planes = []
    for rows, pixels, samples in plane_shapes(pixel_format, width, height):
        plane = random_samples(rng, pixel_format, (rows, pixels, samples))
        planes.append(plane[:, :, 0].copy() if samples == 1 else plane)
    return planes


def as_argument(pixel_format: str, planes: list):
    """`planes` as blend takes it: the buffer alone for formats of one plane."""
    return planes[0] if len(planes_of(pixel_format)) == 1 else planes


def as_bytes(plane: np.ndarray) -> np.ndarray:
    """A plane as (rows, bytes per row) of uint8, sharing its memory."""
    return plane.view(np.uint8).reshape(plane.shape[0], -1)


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
