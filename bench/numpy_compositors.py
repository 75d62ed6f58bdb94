"""Compositing in numpy, as users wrote it before quorvane_blend: the yardsticks of
the compositing benchmarks.

`composite` is the compositor of examples/render_frames.py as it stood before the
module existed, unchanged: layers onto a float32 RGB canvas. `composite_yuv420p`
is the same idea for a yuv420p frame: float32 planes, BT.601 limited range, each
chroma pixel covered by the mean coverage of its 2x2 block.
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np


def composite(canvas: np.ndarray, layers: Iterable) -> None:
    """Blend the layers onto canvas (rows x columns x RGB, 0-255 floats) in place.

    A layer's colour word is 0xRRGGBBAA with AA as transparency, so its opacity
    is 255 - AA; each pixel then covers bitmap/255 of that.
    """
    frame_h, frame_w = canvas.shape[:2]
    for layer in layers:
        opacity = 255 - (layer.color & 0xFF)
        if opacity == 0 or layer.width == 0 or layer.height == 0:
            continue
        coverage = np.frombuffer(layer.bitmap, np.uint8).reshape(layer.height, layer.width)
        # libass keeps images inside the frame; clipping costs nothing and guards the slices.
        x0, y0 = max(layer.dst_x, 0), max(layer.dst_y, 0)
        x1, y1 = min(layer.dst_x + layer.width, frame_w), min(layer.dst_y + layer.height, frame_h)
        if x0 >= x1 or y0 >= y1:
            continue
        coverage = coverage[y0 - layer.dst_y : y1 - layer.dst_y, x0 - layer.dst_x : x1 - layer.dst_x]
        rgb = np.array([layer.color >> 24, (layer.color >> 16) & 0xFF, (layer.color >> 8) & 0xFF], np.float32)
        weight = coverage[..., None] * np.float32(opacity / (255.0 * 255.0))
        region = canvas[y0:y1, x0:x1]
        region += (rgb - region) * weight


def composite_yuv420p(planes: tuple[np.ndarray, np.ndarray, np.ndarray], layers: Iterable) -> None:
    """Blend the layers onto float32 Y, U and V planes (limited-range BT.601) in place."""
    luma, cb, cr = planes
    frame_h, frame_w = luma.shape
    for layer in layers:
        opacity = 255 - (layer.color & 0xFF)
        if opacity == 0 or layer.width == 0 or layer.height == 0:
            continue
        x0, y0 = max(layer.dst_x, 0), max(layer.dst_y, 0)
        x1, y1 = min(layer.dst_x + layer.width, frame_w), min(layer.dst_y + layer.height, frame_h)
        if x0 >= x1 or y0 >= y1:
            continue
        r, g, b = (layer.color >> 24) / 255, ((layer.color >> 16) & 0xFF) / 255, ((layer.color >> 8) & 0xFF) / 255
        y = 0.299 * r + 0.587 * g + 0.114 * b
        values = (16 + 219 * y, 128 + 224 * (b - y) / 1.772, 128 + 224 * (r - y) / 1.402)
        coverage = np.frombuffer(layer.bitmap, np.uint8).reshape(layer.height, layer.width)
        coverage = coverage[y0 - layer.dst_y : y1 - layer.dst_y, x0 - layer.dst_x : x1 - layer.dst_x]
        weight = coverage * np.float32(opacity / (255.0 * 255.0))
        region = luma[y0:y1, x0:x1]
        region += (np.float32(values[0]) - region) * weight
        # Pad to whole 2x2 blocks on the frame's chroma grid, then average.
        cx0, cy0, cx1, cy1 = x0 // 2, y0 // 2, (x1 + 1) // 2, (y1 + 1) // 2
        padded = np.zeros(((cy1 - cy0) * 2, (cx1 - cx0) * 2), np.float32)
        padded[y0 - 2 * cy0 : y1 - 2 * cy0, x0 - 2 * cx0 : x1 - 2 * cx0] = weight
        chroma_weight = padded.reshape(cy1 - cy0, 2, cx1 - cx0, 2).mean(axis=(1, 3))
        for plane, value in ((cb, values[1]), (cr, values[2])):
            region = plane[cy0:cy1, cx0:cx1]
            region += (np.float32(value) - region) * chroma_weight
