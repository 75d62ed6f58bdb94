"""quorvane_burn.colors: the matrix and range the subtitles' colours are blended with."""

from __future__ import annotations

import sys
from pathlib import Path

import av
import numpy as np
import pytest

import quorvane
import quorvane_blend
from documents import STYLE_FORMAT, FONT_NAME

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
from quorvane_burn.colors import blend_colorimetry, ycbcr_matrix_header  # noqa: E402

BT709, BT470BG, UNSPECIFIED = 1, 5, 2  # AVColorSpace
LIMITED, FULL, UNKNOWN_RANGE = 1, 2, 0  # AVColorRange
HD, SD = (1280, 720), (640, 480)


def script(header: str | None, *, section: str = "Script Info", events: tuple[str, ...] = (),
           play_res: tuple[int, int] = HD) -> bytes:
    info = [f"[{section}]", "ScriptType: v4.00+", f"PlayResX: {play_res[0]}", f"PlayResY: {play_res[1]}"]
    if header is not None:
        info.append(f"YCbCr Matrix: {header}")
    if section != "Script Info":
        info = ["[Script Info]", "ScriptType: v4.00+", *info]
    return "\n".join([
        *info, "", "[V4+ Styles]", STYLE_FORMAT,
        f"Style: Box,{FONT_NAME},20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1",
        "", "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
        *events, "",
    ]).encode()


def frame(size=HD, pix_fmt="yuv420p", colorspace=BT709, color_range=LIMITED) -> av.VideoFrame:
    made = av.VideoFrame(*size, pix_fmt)
    made.colorspace, made.color_range = colorspace, color_range
    return made


@pytest.mark.parametrize(
    ("document", "mode", "video", "expected"),
    [
        (script(None), "auto", frame(), ("bt601", "limited")),
        (script("TV.709"), "auto", frame(), ("bt709", "limited")),
        (script("TV.601"), "auto", frame(pix_fmt="yuvj420p", color_range=FULL), ("bt601", "limited")),
        (script("PC.709"), "auto", frame(), ("bt709", "full")),
        (script("PC.601"), "auto", frame(), ("bt601", "full")),
        (script("tv.709 "), "auto", frame(), ("bt709", "limited")),
        (script("None"), "auto", frame(), ("bt709", "limited")),
        (script("None"), "auto", frame(color_range=FULL), ("bt709", "full")),
        (script("None"), "auto", frame(colorspace=BT470BG), ("bt601", "limited")),
        # An untagged video is taken as players take it: by its size.
        (script("None"), "auto", frame(colorspace=UNSPECIFIED, color_range=UNKNOWN_RANGE), ("bt709", None)),
        (script("None"), "auto", frame(SD, "yuvj420p", UNSPECIFIED, UNKNOWN_RANGE), ("bt601", None)),
        (script("TV.2020"), "auto", frame(), ("bt601", "limited")),
        (script(None), "auto", frame(color_range=FULL), ("bt601", "full")),
        # libass reads the header only in [Script Info].
        (script("TV.709", section="V4+ Styles"), "auto", frame(), ("bt601", "limited")),
        # The blend's defaults are the filter's: BT.601, full range for yuvj only.
        (script("TV.709"), "ffmpeg", frame(), (None, None)),
        (script("PC.709"), "ffmpeg", frame(color_range=FULL), (None, None)),
        (script("None"), "ffmpeg", frame(pix_fmt="yuvj420p"), (None, None)),
        (script("TV.709"), "auto", frame(pix_fmt="rgb24"), (None, None)),
        (script("TV.709"), "ffmpeg", frame(pix_fmt="bgra"), (None, None)),
    ],
    ids=["no-header", "tv709", "tv601-on-full-range", "pc709", "pc601", "lower-case-and-spaces", "none",
         "none-full-range", "none-bt470bg", "none-untagged-hd", "none-untagged-sd-yuvj", "unknown-value",
         "no-header-full-range", "header-outside-script-info", "ffmpeg-ignores-header",
         "ffmpeg-ignores-tags", "ffmpeg-yuvj", "rgb-auto", "rgb-ffmpeg"],
)
def test_matrix_and_range(document, mode, video, expected):
    assert blend_colorimetry(document, mode, video) == dict(zip(("matrix", "color_range"), expected))


def test_the_last_header_line_counts_and_an_unknown_mode_is_refused():
    doc = script("TV.601").replace(b"YCbCr Matrix: TV.601", b"YCbCr Matrix: TV.601\nYCbCr Matrix: PC.709")
    assert ycbcr_matrix_header(doc) == b"pc.709"
    with pytest.raises(ValueError, match="unknown colour mode 'vsfilter'"):
        blend_colorimetry(doc, "vsfilter", frame())


# Saturated and pale colours, as &HBBGGRR and as RGB.
BOX_COLORS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255),
              (235, 40, 120), (30, 200, 90), (250, 230, 200), (128, 128, 128), (16, 16, 16), (240, 240, 240)]
BOX = 80  # pixels, on even coordinates so that 4:2:0 chroma covers each box alone


def boxes(header: str | None) -> bytes:
    events = []
    for index, (r, g, b) in enumerate(BOX_COLORS):
        x, y = 40 + (index % 6) * 200, 100 + (index // 6) * 300
        events.append(f"Dialogue: 0,0:00:00.00,0:00:01.00,Box,,0,0,0,,{{\\pos({x},{y})\\c&H{b:02X}{g:02X}{r:02X}&"
                      f"\\bord0\\shad0\\p1}}m 0 0 l {BOX} 0 {BOX} {BOX} 0 {BOX}{{\\p0}}")
    return script(header, events=tuple(events))


def to_rgb(planes: list[np.ndarray], matrix: str, color_range: str) -> np.ndarray:
    """8-bit RGB from YCbCr, computed exactly with the matrix the video's tags name, then rounded."""
    kr, kb = {"bt601": (0.299, 0.114), "bt709": (0.2126, 0.0722)}[matrix]
    y, u, v = (plane.astype(float) for plane in planes)
    u, v = (np.repeat(np.repeat(c, 2, 0), 2, 1)[: y.shape[0], : y.shape[1]] for c in (u, v))
    if color_range == "limited":
        y, u, v = (y - 16) * 255 / 219, (u - 128) * 255 / 224, (v - 128) * 255 / 224
    else:
        u, v = u - 128, v - 128
    r = y + 2 * (1 - kr) * v
    b = y + 2 * (1 - kb) * u
    g = (y - kr * r - kb * b) / (1 - kr - kb)
    return np.clip(np.rint(np.stack([r, g, b], axis=-1)), 0, 255)


def box_errors(rgb: np.ndarray) -> list[int]:
    """The largest difference of each box's middle from its colour in the script."""
    errors = []
    for index, color in enumerate(BOX_COLORS):
        x, y = 40 + (index % 6) * 200, 100 + (index // 6) * 300
        middle = rgb[y + 8 : y + BOX - 8, x + 8 : x + BOX - 8]
        errors.append(int(np.abs(middle - np.array(color)).max()))
    return errors


def blended_planes(document: bytes, mode: str, video: av.VideoFrame, fonts) -> list[np.ndarray]:
    renderer = quorvane.AssRenderer(document, fonts, font_provider=0)
    try:
        result = renderer.render(500, HD, HD)
    finally:
        renderer.close()
    planes = [np.full((HD[1], HD[0]), 60, np.uint8), np.full((HD[1] // 2, HD[0] // 2), 140, np.uint8),
              np.full((HD[1] // 2, HD[0] // 2), 110, np.uint8)]
    quorvane_blend.blend(result, planes, video.format.name, **blend_colorimetry(document, mode, video))
    return planes


@pytest.mark.parametrize("header", ["TV.709", "None"], ids=["tv709", "none"])
def test_auto_boxes_decode_to_the_scripts_colours_on_bt709_video(fonts, header):
    video = frame()
    planes = blended_planes(boxes(header), "auto", video, fonts)
    errors = box_errors(to_rgb(planes, "bt709", "limited"))
    assert max(errors) <= 1, errors
    # What the filter's BT.601 gives the same boxes, seen through the video's BT.709.
    assert max(box_errors(to_rgb(blended_planes(boxes(header), "ffmpeg", video, fonts), "bt709", "limited"))) > 10
