"""quorvane-burn and the video itself: frames that change on the way, encoders, containers and what libav says."""

from __future__ import annotations

from pathlib import Path

import av
import numpy as np
import pytest

from burnlib import digests, ffmpeg, probe, run_tool
from documents import FONT_DIR, document, event

SUBS = document(event("0:00:00.00", "0:00:05.00", r"{\an7\pos(2,2)\fs12}Hi"), play_res=(64, 48))
# Size, pixel format: a stream that grows, shrinks and turns 10-bit, as joined recordings do.
SEGMENTS = [("64x48", "yuv420p"), ("96x64", "yuv420p"), ("32x24", "yuv420p"), ("64x48", "yuv420p10le")]
SEGMENT_FRAMES = 5


@pytest.fixture(scope="module")
def changing(tmp_path_factory) -> dict[int, Path]:
    """The same frames of changing size and depth, stored upright and turned by each quarter."""
    folder = tmp_path_factory.mktemp("changing")
    parts = []
    for index, (size, pix_fmt) in enumerate(SEGMENTS):
        part = folder / f"part{index}.ts"
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=10", "-frames:v", SEGMENT_FRAMES,
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", pix_fmt,
               "-output_ts_offset", index * SEGMENT_FRAMES / 10, part)
        parts.append(part.read_bytes())
    # A transport stream joins by concatenation, each segment with its own parameter sets.
    (folder / "joined.ts").write_bytes(b"".join(parts))
    media = {}
    for angle in (0, 90, 270):
        media[angle] = folder / f"turned{angle}.mp4"
        ffmpeg("-i", folder / "joined.ts", "-c", "copy", "-metadata:s:v:0", f"rotate={angle}", media[angle])
    return media


def yuv_frames(path: Path) -> list[np.ndarray]:
    with av.open(str(path)) as container:
        return [np.concatenate([np.frombuffer(bytes(p), np.uint8) for p in frame.planes])
                for frame in container.decode(video=0)]


@pytest.mark.parametrize("angle", [0, 90, 270], ids=["upright", "quarter", "three-quarters"])
def test_frames_changing_size_and_depth_are_turned_drawn_and_scaled_as_ffmpeg_does(tmp_path, changing, angle):
    (tmp_path / "subs.ass").write_bytes(SUBS)
    source = changing[angle]
    before = digests([source])
    proc = run_tool(tmp_path, source, "ours.mkv", "--subs", "subs.ass", "--fonts-dir", FONT_DIR,
                    "--colors", "ffmpeg", "--crf", "0", "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert digests([source]) == before
    ffmpeg("-i", source, "-vf", f"ass={tmp_path / 'subs.ass'}:fontsdir={FONT_DIR}", "-c:v", "libx264",
           "-crf", "0", tmp_path / "theirs.mkv")
    ours, theirs = probe(tmp_path / "ours.mkv")["streams"][0], probe(tmp_path / "theirs.mkv")["streams"][0]
    assert [ours[key] for key in ("width", "height", "pix_fmt")] == \
        [theirs[key] for key in ("width", "height", "pix_fmt")]
    ours, theirs = yuv_frames(tmp_path / "ours.mkv"), yuv_frames(tmp_path / "theirs.mkv")
    assert len(ours) == len(theirs) == len(SEGMENTS) * SEGMENT_FRAMES
    # Scaled by another build of the same scaler, which may round a sample differently.
    differences = [int(np.abs(a.astype(int) - b.astype(int)).max()) for a, b in zip(ours, theirs)]
    assert max(differences) <= 2, differences
