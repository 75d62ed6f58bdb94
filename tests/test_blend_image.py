"""quorvane_blend.blend_image: a straight-alpha RGBA picture composited into a frame, against ffmpeg 5.1's
`overlay` filter, with its refusals.

ffmpeg is given the picture as the subtitle path gives it: painted on a clear canvas the size of the
frame, which the filter converts to its own YUVA (or RGBA) format with libswscale before blending. Where
the two differ it is in that conversion, not in the blend:

- packed RGB: equal, byte for byte;
- gbrp, and luma: within 1 (libswscale's 15-bit RGB to YUV rounds a few values the other way), within 3
  of 1023 for 10 bits;
- 4:4:4 and 4:2:2 chroma: within 1 (3 of 1023 for 10 bits);
- 4:2:0 chroma (yuv420p, nv12): within 10, and within 41 where the picture crosses the frame's edge.
  libswscale filters the canvas's chroma across rows with a bicubic kernel that spreads a one-row yellow
  line over the rows around it, and treats the frame's edge its own way; blend_image takes the mean of
  each 2x2 block. On white and black text (neutral chroma, so only the alpha's spread shows) within 5.
- 10-bit 4:2:0 chroma is not compared: ffmpeg 5.1's filter reads the second row of each block's alphas
  from two rows down (it steps a 16-bit pointer by a stride in bytes), blend_image from the next row.
"""

from __future__ import annotations

import re
import subprocess

import numpy as np
import pytest

import quorvane_blend
from blendlib import contents, numpy_planes

W, H = 64, 48
# A subtitle's colours: clear, white fill, black outline, grey box, and two translucent ones.
PALETTE = np.array([[0, 0, 0, 0], [255, 255, 255, 255], [16, 16, 16, 255], [230, 200, 20, 255],
                    [40, 60, 230, 128], [220, 30, 40, 60]], np.uint8)


def text_like(width: int, height: int) -> np.ndarray:
    """An RGBA picture shaped like outlined text, with soft colours on some edges."""
    y, x = np.mgrid[0:height, 0:width]
    stroke = ((x // 3) % 4 != 0) & (y >= 1) & (y < height - 1) & (x >= 1) & (x < width - 1)
    inner = stroke & (y >= 2) & (y < height - 2) & ((x // 3) % 4 != 2)
    index = np.where(inner, 1, np.where(stroke, 2, np.where((x + y) % 7 == 0, 4 + x % 2, 0)))
    index[height // 2, width // 3:width // 2] = 3
    return PALETTE[index]


def flat_planes(pixel_format: str, frame: bytes) -> list[memoryview]:
    """A raw frame of unpadded planes, as writable views of one buffer."""
    buffer = memoryview(bytearray(frame))
    planes, at = [], 0
    for p in quorvane_blend.pixel_formats[pixel_format]["planes"]:
        size = -(-W >> p["x_shift"]) * p["step"] * -(-H >> p["y_shift"])
        planes.append(buffer[at:at + size])
        at += size
    return planes


def ffmpeg_raw(*args: str) -> bytes:
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *args, "-f", "rawvideo", "-"], capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


# (format, overlay's format option, bound on the first plane (all of a packed one), on the other planes;
# None: not compared)
PARITY = [
    ("rgb24", "rgb", 0, 0),
    ("bgra", "rgb", 0, 0),
    ("gbrp", "gbrp", 1, 1),
    ("yuv420p", "yuv420", 1, 10),
    ("nv12", "yuv420", 1, 10),
    ("yuv422p", "yuv422", 1, 1),
    ("yuv444p", "yuv444", 1, 1),
    ("yuv420p10le", "yuv420p10", 3, None),
    ("yuv422p10le", "yuv422p10", 3, 3),
]
# Bounds on the other planes where the picture crosses the frame's edge, when larger.
EDGE_BOUNDS = {"yuv420p": 41, "nv12": 41}


@pytest.mark.parametrize("place", [(10, 30), (11, 31), (-5, 40)], ids=["even", "odd", "across-edges"])
@pytest.mark.parametrize("pixel_format, overlay_format, first_bound, other_bound", PARITY,
                         ids=[row[0] for row in PARITY])
def test_pictures_match_the_overlay_filter(tmp_path, pixel_format, overlay_format, first_bound, other_bound,
                                           place):
    picture = text_like(40, 12)
    x, y = place
    canvas = np.zeros((H, W, 4), np.uint8)
    left, top = max(x, 0), max(y, 0)
    right, bottom = min(x + 40, W), min(y + 12, H)
    canvas[top:bottom, left:right] = picture[top - y:bottom - y, left - x:right - x]
    (tmp_path / "canvas.rgba").write_bytes(canvas.tobytes())
    main = ffmpeg_raw("-f", "lavfi", "-i", f"testsrc2=s={W}x{H}:d=0.04,format={pixel_format}")
    (tmp_path / "main.raw").write_bytes(main)
    expected = ffmpeg_raw("-f", "rawvideo", "-pix_fmt", pixel_format, "-s", f"{W}x{H}",
                          "-i", str(tmp_path / "main.raw"),
                          "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{W}x{H}",
                          "-i", str(tmp_path / "canvas.rgba"),
                          "-filter_complex", f"[0:v][1:v]overlay=format={overlay_format}", "-pix_fmt", pixel_format)

    planes = flat_planes(pixel_format, main)
    quorvane_blend.blend_image(picture.tobytes(), (40, 12), planes if len(planes) > 1 else planes[0], pixel_format,
                               x=x, y=y, frame_size=(W, H))

    sample = np.uint16 if quorvane_blend.pixel_formats[pixel_format]["planes"][0]["sample_bytes"] == 2 else np.uint8
    at = 0
    for index, plane in enumerate(planes):
        got = np.frombuffer(plane, sample).astype(int)
        want = np.frombuffer(expected[at:at + len(plane)], sample).astype(int)
        at += len(plane)
        bound = first_bound if index == 0 else other_bound
        if index and place[0] < 0 and pixel_format in EDGE_BOUNDS:
            bound = EDGE_BOUNDS[pixel_format]
        if bound is None:
            continue
        worst = int(np.abs(got - want).max())
        assert worst <= bound, f"plane {index}: off by {worst}"
    assert bytes(b for p in planes for b in p) != main  # the picture was drawn at all


def black_frame(pixel_format: str, width: int, height: int):
    """A frame of zero samples, as planes of bytes."""
    planes = []
    for p in quorvane_blend.pixel_formats[pixel_format]["planes"]:
        rows, row_bytes = -(-height >> p["y_shift"]), -(-width >> p["x_shift"]) * p["step"]
        planes.append(np.zeros((rows, row_bytes), np.uint8))
    return planes


# One opaque pixel of pure red (Y 81, U 90, V 240 in BT.601 limited range) on a black yuv frame (Y 0, U 0,
# V 0 here, so that each weight shows): the chroma sample of its block takes the block's mean alpha, the
# pixels beyond the picture counting as clear black (U and V of 128), whatever the picture's place or size.
# (format, picture size, place, plane, (row, byte), expected)
SUBSAMPLED = [
    ("yuv420p", (1, 1), (0, 0), 0, (0, 0), 81),
    ("yuv420p", (1, 1), (1, 1), 0, (1, 1), 81),
    # 255 / 4 = 63 of the way to the block's mean V, (240 + 3 * 128) / 4 = 156: 156 * 63 / 255 = 38.5
    ("yuv420p", (1, 1), (1, 1), 2, (0, 0), 39),
    ("yuv420p", (1, 1), (3, 2), 2, (1, 1), 39),
    # a picture at an odd place: both its blocks are half clear black, 127 of the way to V 184
    ("yuv420p", (2, 2), (1, 0), 2, (0, 0), 92),
    ("yuv420p", (2, 2), (1, 0), 2, (0, 1), 92),
    ("nv12", (1, 1), (1, 1), 1, (0, 1), 39),
    # 4:2:2 weighs the left pixel three times the right: red on the right gets (0 + 127) / 2 = 63 of the
    # way to V (240 + 128) / 2 = 184
    ("yuv422p", (1, 1), (1, 0), 2, (0, 0), 45),
    # and red on the left (255 + 127) / 2 = 191 of the way to V 184: 184 * 191 / 255 = 137.8
    ("yuv422p", (1, 1), (0, 0), 2, (0, 0), 138),
    # 4x4 blocks: one pixel in sixteen, 15 of the way to (240 + 15 * 128) / 16 = 135
    ("yuv410p", (1, 1), (2, 3), 2, (0, 0), 8),
]


@pytest.mark.parametrize("pixel_format, size, place, plane, at, expected", SUBSAMPLED,
                         ids=[f"{r[0]}-{r[1][0]}x{r[1][1]}-at-{r[2][0]},{r[2][1]}-plane{r[3]}" for r in SUBSAMPLED])
def test_subsampled_chroma_takes_the_blocks_mean(pixel_format, size, place, plane, at, expected):
    planes = black_frame(pixel_format, 8, 8)
    picture = np.zeros((size[1], size[0], 4), np.uint8)
    picture[:, :] = (255, 0, 0, 255)
    quorvane_blend.blend_image(picture.tobytes(), size, planes if len(planes) > 1 else planes[0], pixel_format,
                               x=place[0], y=place[1])
    assert planes[plane][at] == expected


@pytest.mark.parametrize("place", [(-3, -2), (62, 46), (-100, 0), (0, 100)],
                         ids=["top-left", "bottom-right", "left-of", "below"])
def test_pictures_are_clipped_to_the_frame(place):
    planes = numpy_planes("yuv420p", W, H)
    picture = text_like(6, 5)
    before = contents(planes)
    # The same picture drawn into a larger frame, then cut back: what blend_image writes into the small one.
    big = [np.zeros((H + 16, W + 16), np.uint8), np.zeros(((H + 16) // 2, (W + 16) // 2), np.uint8),
           np.zeros(((H + 16) // 2, (W + 16) // 2), np.uint8)]
    for p, b in zip(planes, big):
        step = 8 if p.shape[0] == H else 4
        b[step:step + p.shape[0], step:step + p.shape[1]] = p
    visible = picture.copy()
    for row in range(5):
        for column in range(6):
            if not (0 <= place[0] + column < W and 0 <= place[1] + row < H):
                visible[row, column] = 0
    quorvane_blend.blend_image(picture.tobytes(), (6, 5), planes, "yuv420p", x=place[0], y=place[1])
    quorvane_blend.blend_image(visible.tobytes(), (6, 5), big, "yuv420p", x=place[0] + 8, y=place[1] + 8)
    for p, b in zip(planes, big):
        step = 8 if p.shape[0] == H else 4
        np.testing.assert_array_equal(p, b[step:step + p.shape[0], step:step + p.shape[1]])
    if place in ((-100, 0), (0, 100)):
        assert contents(planes) == before


def test_a_padded_picture_reads_only_its_rows():
    picture = text_like(5, 3)
    padded = np.full((3, 7, 4), 255, np.uint8)  # the padding is opaque white: reading it would show
    padded[:, :5] = picture
    plain = np.zeros((H, W, 3), np.uint8)
    from_padded = plain.copy()
    quorvane_blend.blend_image(picture.tobytes(), (5, 3), plain, "rgb24", x=2, y=2)
    quorvane_blend.blend_image(padded.tobytes()[:-8], (5, 3), from_padded, "rgb24", x=2, y=2, image_stride=28)
    np.testing.assert_array_equal(plain, from_padded)


def rgb_frame():
    return np.zeros((H, W, 3), np.uint8)


PICTURE = bytes(4 * 4 * 3)
# (arguments, keywords, exception, message)
REFUSALS = [
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"x": 1.5}, TypeError, "integer"),
    (("rgba", (4, 3), rgb_frame(), "rgb24"), {}, TypeError, "rgba must be a bytes-like object, not 'str'"),
    ((PICTURE, [4, 3], rgb_frame(), "rgb24"), {}, TypeError, "image_size must be a (width, height) tuple"),
    ((PICTURE, (4, 3, 1), rgb_frame(), "rgb24"), {}, ValueError, "not a tuple of 3"),
    ((PICTURE, (-1, 3), rgb_frame(), "rgb24"), {}, ValueError, "image_size must not be negative, not (-1, 3)"),
    ((PICTURE, (4, 4), rgb_frame(), "rgb24"), {}, ValueError, "rgba holds 48 bytes, too few for a 4 x 4 image"),
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"image_stride": 12}, ValueError,
     "image_stride must be at least width * 4 (16), not 12"),
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"image_stride": 20}, ValueError, "too few"),
    ((PICTURE, (4, 3), rgb_frame(), "yuv9"), {}, ValueError, "pixel_format must be one of"),
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"matrix": "bt709"}, ValueError,
     "matrix applies to YUV formats only, not rgb24"),
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"color_range": "full"}, ValueError,
     "color_range applies to YUV formats only"),
    ((PICTURE, (4, 3), numpy_planes("yuv420p", W, H), "yuv420p"), {"matrix": "bt2020"}, ValueError,
     "matrix must be 'bt601' or 'bt709'"),
    ((PICTURE, (4, 3), bytes(W * H * 3), "rgb24"), {"frame_size": (W, H)}, TypeError, "planes must be writable"),
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"frame_size": (W + 1, H)}, ValueError, "frame_size"),
    ((PICTURE, (4, 3), rgb_frame(), "rgb24"), {"process_alpha": True}, TypeError, "process_alpha"),
]


@pytest.mark.parametrize("args, keywords, exception, message", REFUSALS,
                         ids=["float-x", "str-rgba", "list-size", "three-sizes", "negative-size", "short-rgba",
                              "narrow-stride", "short-for-stride", "unknown-format", "matrix-for-rgb",
                              "range-for-rgb", "unknown-matrix", "read-only-frame", "frame-size-disagrees",
                              "unknown-keyword"])
def test_bad_arguments_are_refused_before_any_pixel_is_written(args, keywords, exception, message):
    frame = args[2]
    before = contents(frame)
    with pytest.raises(exception, match=re.escape(message)):
        quorvane_blend.blend_image(*args, **keywords)
    assert contents(frame) == before


def test_a_read_only_picture_is_taken_and_left_as_it_was():
    picture = text_like(8, 4)
    frozen = picture.copy()
    frozen.flags.writeable = False
    frame = rgb_frame()
    quorvane_blend.blend_image(frozen, (8, 4), frame, "rgb24", x=3, y=3)
    np.testing.assert_array_equal(frozen, picture)
    assert frame.any()


@pytest.mark.parametrize("size", [(0, 0), (0, 5), (5, 0)], ids=["nothing", "no-columns", "no-rows"])
def test_an_empty_picture_draws_nothing(size):
    """As overlay() returns when the layers touch nothing: its (0, 0, b"") can be passed on as it is."""
    frame = rgb_frame()
    quorvane_blend.blend_image(b"", size, frame, "rgb24", x=3, y=3)
    assert not frame.any()
