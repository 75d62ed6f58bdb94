"""Blended frames against ffmpeg's `ass` filter, byte for byte.

Each case renders one document at a few timestamps, on one renderer in order
as the filter does, with the filter's renderer settings (the fonts folder,
embedded fonts extracted, the default font provider, storage size = frame
size). The same random frames go through ffmpeg in every pixel format the
module takes, in one ffmpeg run per case, and through `quorvane_blend.blend`;
every byte must agree. The filter's `alpha=1` is `process_alpha=True`.
"""

from __future__ import annotations

import dataclasses
import subprocess
from pathlib import Path

import numpy as np
import pytest
import quorvane_blend

from documents import (BLUR, COLLIDING, DRAWING, FONT_DIR, KARAOKE, MISSING_FONT, MOTION, NON_ASCII, PLAIN,
                       ROTATED, STYLED)

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = (ROOT / "examples" / "sample.ass").read_bytes()

@dataclasses.dataclass(frozen=True)
class Setting:
    pixel_format: str
    process_alpha: bool = False

    @property
    def name(self) -> str:
        return self.pixel_format + ("-alpha" if self.process_alpha else "")


PACKED = {"rgb24": 3, "bgr24": 3, "rgba": 4, "bgra": 4, "argb": 4, "abgr": 4}
SETTINGS = [
    *(Setting(f) for f in PACKED),
    *(Setting(f, process_alpha=True) for f, size in PACKED.items() if size == 4),
    *(Setting(f) for f in ("yuv420p", "yuvj420p", "nv12", "yuv444p")),
]

# Timestamps go to the filter as frame times in tenths of a second.
TICKS_PER_SECOND = 10


def filter_time_ms(ticks: int) -> int:
    """The time the filter hands libass for a frame at `ticks`: pts * time base * 1000, truncated."""
    return int(ticks * (1 / TICKS_PER_SECOND) * 1000)


def plane_shapes(pixel_format: str, width: int, height: int) -> list[tuple[int, ...]]:
    """numpy shapes of the planes, as the module takes them."""
    half = ((height + 1) // 2, (width + 1) // 2)
    if pixel_format in PACKED:
        return [(height, width, PACKED[pixel_format])]
    if pixel_format == "nv12":
        return [(height, width), (*half, 2)]
    if pixel_format == "yuv444p":
        return [(height, width)] * 3
    return [(height, width), half, half]


def frame_bytes(pixel_format: str, width: int, height: int) -> int:
    return sum(int(np.prod(shape)) for shape in plane_shapes(pixel_format, width, height))


def run_ffmpeg(tmp: Path, document: bytes, size: tuple[int, int], ticks: list[int],
               inputs: dict[str, bytes]) -> dict[str, bytes]:
    """Every setting's frames through the filter, in one ffmpeg run; raw output per setting name."""
    doc = tmp / "document.ass"
    doc.write_bytes(document)
    width, height = size
    # Frame n gets its time; afterwards the frames are renumbered, since the
    # times need not increase.
    times = "0"
    for index, tick in reversed(list(enumerate(ticks))):
        times = f"if(eq(N\\,{index})\\,{tick}\\,{times})"
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    chains, outputs = [], []
    for number, setting in enumerate(SETTINGS):
        raw = tmp / f"in-{setting.name}.raw"
        raw.write_bytes(inputs[setting.name])
        args += ["-f", "rawvideo", "-pix_fmt", setting.pixel_format, "-s", f"{width}x{height}",
                 "-framerate", str(TICKS_PER_SECOND), "-i", str(raw)]
        chains.append(f"[{number}:v]settb=1/{TICKS_PER_SECOND},setpts={times},"
                      f"ass=filename={doc}:fontsdir={FONT_DIR}:alpha={int(setting.process_alpha)},"
                      f"setpts=N[out{number}]")
        outputs += ["-map", f"[out{number}]", "-fps_mode", "passthrough", "-f", "rawvideo",
                    "-pix_fmt", setting.pixel_format, str(tmp / f"out-{setting.name}.raw")]
    subprocess.run([*args, "-filter_complex", ";".join(chains), *outputs], check=True, timeout=300,
                   capture_output=True)
    return {s.name: (tmp / f"out-{s.name}.raw").read_bytes() for s in SETTINGS}


def render_like_the_filter(document: bytes, size: tuple[int, int], ticks: list[int]):
    import quorvane

    renderer = quorvane.AssRenderer(document, [], fonts_dir=str(FONT_DIR), extract_fonts=True, font_provider=1)
    try:
        return [renderer.render(filter_time_ms(t), size, size) for t in ticks]
    finally:
        renderer.close()


def blend_frames(setting: Setting, size: tuple[int, int], raw: bytes, results) -> bytes:
    width, height = size
    per_frame = frame_bytes(setting.pixel_format, width, height)
    out = bytearray(raw)
    for index, result in enumerate(results):
        frame = np.frombuffer(out, np.uint8, per_frame, index * per_frame)
        planes, offset = [], 0
        for shape in plane_shapes(setting.pixel_format, width, height):
            count = int(np.prod(shape))
            planes.append(frame[offset:offset + count].reshape(shape))
            offset += count
        quorvane_blend.blend(result, planes, setting.pixel_format, process_alpha=setting.process_alpha)
    return bytes(out)


def first_difference(setting: Setting, size: tuple[int, int], ticks: list[int], mine: bytes, theirs: bytes) -> str:
    width, height = size
    per_frame = frame_bytes(setting.pixel_format, width, height)
    a, b = np.frombuffer(mine, np.uint8), np.frombuffer(theirs, np.uint8)
    where = np.flatnonzero(a != b)
    frame, offset = divmod(int(where[0]), per_frame)
    return (f"{setting.name}: {where.size} bytes differ; first in the frame at {filter_time_ms(ticks[frame])} ms, "
            f"byte {offset} of the frame: {a[where[0]]} vs ffmpeg's {b[where[0]]}")


CASES = [
    pytest.param(SAMPLE, (1280, 720), [10, 25, 41, 60, 85, 100], id="sample-720p"),
    pytest.param(SAMPLE, (853, 479), [30, 85], id="sample-odd-size"),
    pytest.param(PLAIN, (640, 360), [10], id="plain"),
    pytest.param(STYLED, (640, 360), [20], id="styled"),
    pytest.param(STYLED, (321, 181), [20], id="styled-odd-size"),
    pytest.param(MOTION, (640, 360), [2, 20, 38], id="motion"),
    pytest.param(MOTION, (333, 187), [20, 33], id="motion-odd-size"),
    pytest.param(KARAOKE, (640, 360), [3, 11, 25], id="karaoke"),
    pytest.param(BLUR, (640, 360), [10], id="blur"),
    pytest.param(BLUR, (1281, 719), [10], id="blur-odd-size"),
    pytest.param(DRAWING, (640, 360), [10], id="drawing-clip"),
    pytest.param(ROTATED, (640, 360), [7, 29], id="rotation"),
    pytest.param(NON_ASCII, (640, 360), [10], id="non-ascii"),
    pytest.param(COLLIDING, (640, 360), [27, 32, 27, 15], id="collisions"),
    pytest.param(MISSING_FONT, (640, 360), [10], id="missing-font"),
]


@pytest.mark.parametrize(("document", "size", "ticks"), CASES)
def test_blend_matches_ffmpeg(document, size, ticks, tmp_path):
    rng = np.random.default_rng(list(size) + ticks)
    width, height = size
    inputs = {s.name: rng.integers(0, 256, frame_bytes(s.pixel_format, width, height) * len(ticks),
                                   np.uint8).tobytes()
              for s in SETTINGS}
    theirs = run_ffmpeg(tmp_path, document, size, ticks, inputs)
    results = render_like_the_filter(document, size, ticks)
    assert any(r.layers for r in results), "the case shows nothing"

    problems = []
    for setting in SETTINGS:
        # A filter that changed nothing would make the comparison empty.
        assert theirs[setting.name] != inputs[setting.name], setting.name
        mine = blend_frames(setting, size, inputs[setting.name], results)
        if mine != theirs[setting.name]:
            problems.append(first_difference(setting, size, ticks, mine, theirs[setting.name]))
    assert not problems, "\n".join(problems)
