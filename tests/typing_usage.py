"""Typed use of the whole quorvane and quorvane_blend API.

tests/test_stubs.py type-checks this file with mypy --strict against the stub
and also runs it, so the stub cannot accept a call that the module refuses.
"""

from __future__ import annotations

from pathlib import Path
from typing import assert_type

import quorvane
import quorvane_blend


def use_everything(document: bytes, font_name: str, font: bytes) -> list[bytes]:
    assert_type(quorvane.library_version(), int)
    assert_type(quorvane.library_version(library_path=None), int)

    renderer = quorvane.AssRenderer(
        document,
        [(font_name, font), (font_name, bytearray(font))],
        library_path=None,
        fonts_dir=None,
        extract_fonts=False,
        default_font=None,
        default_family=font_name,
        font_provider=0,
        fontconfig_config=None,
        features=[(0, True)],
    )
    assert_type(renderer.library_version(), int)
    assert_type(renderer.library_path(), str)
    assert_type(renderer.unsupported_features(), list[int])

    # test_stubs.py also checks a call of each style class with every keyword it takes.
    override = quorvane.AssStyle(name="Default", font_name=font_name, font_size=40, primary_color=0x00FFFFFF,
                                 back_color=0x80000000, bold=0, scale_x=1.0, outline=2.0, margin_l=10, blur=0.5)
    assert_type(override.name, str)
    assert_type(override.font_size, float)
    assert_type(override.primary_color, int)
    style = quorvane.RenderStyle(font_scale=1.0, hinting=0, override_bits=0, override_style=override)
    assert_type(style.override_style, quorvane.AssStyle | None)
    assert_type(style.font_scale, float)
    assert_type(style.hinting, int)

    result = renderer.render(1000, (640, 360), (640, 360), pixel_aspect=None, margins=(0, 0, 0, 0),
                             use_margins=False, max_bitmap_bytes=1 << 24, style=style)
    assert_type(result, quorvane.AssRenderResult)
    assert_type(result.detect_change, int)
    bitmaps: list[bytes] = []
    for layer in result.layers:
        assert_type(layer, quorvane.AssImageLayer)
        size: tuple[int, int, int] = (layer.width, layer.height, layer.stride)
        place: tuple[int, int, int, int] = (layer.color, layer.dst_x, layer.dst_y, layer.image_type)
        assert size and place
        bitmaps.append(assert_type(layer.bitmap, bytes))

    renderer.set_document(bytearray(document), [(0, False)])
    renderer.set_document(document)
    assert_type(renderer.render(0, (64, 36), (64, 36)), quorvane.AssRenderResult)
    renderer.close()
    return bitmaps


def library_by_path(path: Path) -> int:
    return quorvane.library_version(library_path=path)


def use_blend(result: quorvane.AssRenderResult) -> list[bytes]:
    """Blends `result` into frames of several kinds; returns what they hold."""
    import av
    import numpy as np

    rgb = np.zeros((360, 640, 3), np.uint8)
    assert_type(quorvane_blend.blend(result, rgb, "rgb24"), None)
    quorvane_blend.blend(result.layers, rgb[:, :320], "rgb24", frame_size=(320, 360))
    packed = bytearray(400 * 360)
    quorvane_blend.blend(iter(result.layers), packed, "bgra", frame_size=(100, 360), strides=400,
                         process_alpha=True)
    quorvane_blend.blend(result, [memoryview(packed)], "argb", frame_size=(100, 360), strides=[400])
    frame = av.VideoFrame(640, 360, "yuv420p")
    quorvane_blend.blend(result, frame.planes, frame.format.name, frame_size=(frame.width, frame.height),
                         strides=[plane.line_size for plane in frame.planes], matrix="bt709", color_range="full")

    image = quorvane_blend.overlay(result, (640, 360))
    assert_type(image, quorvane_blend.Overlay)
    x, y, width, height, rgba = image
    assert_type(rgba, bytes)
    pixels = np.frombuffer(image.rgba, np.uint8).reshape(image.height, image.width, 4)
    whole = quorvane_blend.overlay(result, (640, 360), crop=False)
    assert (x, y, width, height) == (image.x, image.y, image.width, image.height)
    assert_type(quorvane_blend.blend_image(rgba, (width, height), rgb, "rgb24", x=x, y=y), None)
    quorvane_blend.blend_image(pixels, (image.width, image.height), frame.planes, frame.format.name,
                               x=-3, y=image.y, image_stride=image.width * 4, frame_size=(frame.width, frame.height),
                               strides=[plane.line_size for plane in frame.planes], matrix="bt709")
    return [rgb.tobytes(), bytes(packed), bytes(frame.planes[0]), pixels.tobytes(), whole.rgba]
