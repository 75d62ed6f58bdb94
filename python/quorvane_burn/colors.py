"""Which YCbCr matrix and range the subtitles' RGB colours are turned into.

A typesetter picks colours by looking at the video through a renderer that converts them with the
matrix the script's `YCbCr Matrix` header names, so `auto` converts with that matrix too:

    header          matrix                     range
    TV.601          BT.601                     limited
    TV.709          BT.709                     limited
    PC.601          BT.601                     full
    PC.709          BT.709                     full
    None            the video's own            the video's own
    missing         BT.601                     the video's own

A missing or unrecognised value means BT.601, which ffmpeg and VSFilter-compatible renderers assume.
The blend knows BT.601 and BT.709 only: FCC is BT.601's near twin and SMPTE 240M BT.709's, and a BT.2020
video gets BT.709, the nearest of the two.

`ffmpeg` is Debian ffmpeg 5.1's `subtitles` filter: BT.601 always, limited range except for the
`yuvj` formats, whatever the header and the video's tags say. Those are the blend's own defaults,
so the result leaves them to it; so does `auto` for the range of an untagged video.
"""

from __future__ import annotations

from .script import ycbcr_matrix_header

MODES = ("auto", "ffmpeg")

# libass's names for the header's values, compared without regard to case.
HEADER_MATRICES: dict[bytes, tuple[str, str | None] | None] = {
    b"tv.601": ("bt601", "limited"),
    b"tv.709": ("bt709", "limited"),
    b"tv.fcc": ("bt601", "limited"),
    b"tv.240m": ("bt709", "limited"),
    b"pc.601": ("bt601", "full"),
    b"pc.709": ("bt709", "full"),
    b"pc.fcc": ("bt601", "full"),
    b"pc.240m": ("bt709", "full"),
    b"none": None,  # the video's own colours
}
# AVColorSpace values of a frame's `colorspace` tag.
BT709_SPACES = frozenset({1, 7, 9, 10})  # BT.709, SMPTE 240M, BT.2020 (both)
BT601_SPACES = frozenset({4, 5, 6})  # FCC, BT.470BG, SMPTE 170M
FULL_RANGE = 2  # AVCOL_RANGE_JPEG
LIMITED_RANGE = 1  # AVCOL_RANGE_MPEG
HD_WIDTH, SD_HEIGHT = 1280, 576

def blend_colorimetry(document: bytes, mode: str, frame) -> dict[str, str | None]:
    """The `matrix` and `color_range` keyword arguments of quorvane_blend.blend for frame."""
    return header_colorimetry(ycbcr_matrix_header(document), mode, frame)


def header_colorimetry(header: bytes | None, mode: str, frame) -> dict[str, str | None]:
    """blend_colorimetry for a document whose `YCbCr Matrix` value is header (see ycbcr_matrix_header)."""
    if mode not in MODES:
        raise ValueError(f"unknown colour mode {mode!r}: use one of {', '.join(MODES)}")
    if frame.format.is_rgb:
        return {"matrix": None, "color_range": None}
    if mode == "ffmpeg":
        # The blend's defaults are that filter's, for every format it takes.
        return {"matrix": None, "color_range": None}
    if header is not None and header in HEADER_MATRICES:
        named = HEADER_MATRICES[header]
        if named is not None:
            matrix, color_range = named
            return {"matrix": matrix, "color_range": color_range}
        return {"matrix": _video_matrix(frame), "color_range": _video_range(frame)}
    return {"matrix": "bt601", "color_range": _video_range(frame)}


def _video_matrix(frame) -> str:
    if frame.colorspace in BT709_SPACES:
        return "bt709"
    if frame.colorspace in BT601_SPACES:
        return "bt601"
    # An untagged video looks, on players, the way its size suggests.
    return "bt709" if frame.width >= HD_WIDTH or frame.height > SD_HEIGHT else "bt601"


def _video_range(frame) -> str | None:
    if frame.color_range == FULL_RANGE:
        return "full"
    if frame.color_range == LIMITED_RANGE:
        return "limited"
    return None  # untagged: the format's own range, full for yuvj and limited otherwise
