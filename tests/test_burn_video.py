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


# --- encoders and containers ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def anamorphic(tmp_path_factory) -> Path:
    """A few 64x48 frames of 32:27 pixels, as DVDs have them."""
    path = tmp_path_factory.mktemp("anamorphic") / "anamorphic.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", 5, "-vf", "setsar=32/27",
           "-c:v", "libx264", "-preset", "ultrafast", path)
    return path


def burn(tmp_path: Path, source: Path, name: str, *args: object):
    (tmp_path / "subs.ass").write_bytes(SUBS)
    return run_tool(tmp_path, source, name, "--subs", "subs.ass", "--fonts-dir", FONT_DIR, "--quiet", *args)


@pytest.mark.parametrize(
    ("name", "args", "message"),
    [
        ("out.webm", ["--codec", "libx264"],
         "cannot write output 'out.webm': webm cannot hold encoder libx264 ('webm' format does not support 'libx264' "
         "codec); libx264 goes into mkv, mp4, mov, avi, nut files; webm takes --codec libaom-av1, libsvtav1, "
         "libvpx, libvpx-vp9"),
        ("out.mp4", ["--codec", "rawvideo"],
         "mp4 cannot hold encoder rawvideo ('mp4' format does not support 'rawvideo' codec); rawvideo goes into "
         "mkv, mov, avi, nut files; mp4 takes --codec "),
        ("out.mkv", ["--codec", "h263"], "matroska cannot hold encoder h263 ("),
        ("out.mkv", ["--codec", "tiff"], "matroska cannot hold encoder tiff ("),
        ("out.mkv", ["--codec", "wmv2"], "wmv2 goes into avi, nut files; matroska takes --codec ffv1, "),
        # Ogg does not say what it holds: its muxer is tried, and its own reason kept.
        ("out.ogv", [], "ogv cannot hold the default encoder libx264 (Unsupported codec id in stream 0); "
                        "libx264 goes into mkv, mp4, mov, avi, nut files; ogv takes --codec libvpx"),
    ],
    ids=["h264-in-webm", "rawvideo-in-mp4", "h263-in-mkv", "tiff-in-mkv", "wmv2-in-mkv", "default-in-ogg"],
)
def test_an_encoder_the_container_cannot_hold_is_refused_in_one_line(tmp_path, anamorphic, name, args, message):
    before = digests([anamorphic])
    proc = burn(tmp_path, anamorphic, name, *args)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quorvane-burn: error: ") and message in lines[0], proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["subs.ass"]
    assert digests([anamorphic]) == before


def test_webm_gets_vp9_at_constant_quality(tmp_path, anamorphic):
    proc = burn(tmp_path, anamorphic, "out.webm")
    assert proc.returncode == 0, proc.stderr
    video = probe(tmp_path / "out.webm")["streams"][0]
    assert (video["codec_name"], video["width"], video["height"]) == ("vp9", 64, 48)
    assert len(yuv_frames(tmp_path / "out.webm")) == 5


@pytest.mark.parametrize(
    ("codec", "name", "sar"),
    [
        ("libx264", "out.mkv", "32:27"),
        ("libx264", "out.mp4", "32:27"),
        ("libvpx-vp9", "out.mkv", "32:27"),
        ("libvpx-vp9", "out.mp4", "32:27"),
        # WebM keeps a display size in whole pixels: 64 * 32/27 is 76, as ffmpeg writes it too.
        ("libvpx-vp9", "out.webm", "19:16"),
        ("libsvtav1", "out.mkv", "32:27"),
        ("libsvtav1", "out.mp4", "32:27"),
        ("libsvtav1", "out.webm", "19:16"),
    ],
    ids=lambda value: value.removeprefix("out.") if isinstance(value, str) else value,
)
def test_sample_aspect_ratio_is_kept_with_every_encoder(tmp_path, anamorphic, codec, name, sar):
    fast = {"libx264": ["--preset", "ultrafast"], "libvpx-vp9": ["--encoder-option", "cpu-used=8"],
            "libsvtav1": ["--preset", "12"]}[codec]
    proc = burn(tmp_path, anamorphic, name, "--codec", codec, *fast)
    assert proc.returncode == 0, proc.stderr
    video = probe(tmp_path / name)["streams"][0]
    assert (video["width"], video["height"], video["sample_aspect_ratio"]) == (64, 48, sar)



@pytest.fixture(scope="module")
def short_gops(tmp_path_factory) -> Path:
    """A keyframe every 5 frames, as streams cut for quick seeking have them."""
    path = tmp_path_factory.mktemp("gops") / "short-gops.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", 30,
           "-c:v", "libx264", "-preset", "ultrafast", "-g", 5, path)
    return path


def keyframes(path: Path) -> list[int]:
    """The numbers of the keyframes, in decoding order."""
    with av.open(str(path)) as container:
        packets = [packet for packet in container.demux(video=0) if packet.size]
    return [number for number, packet in enumerate(packets) if packet.is_keyframe]


def test_a_full_burn_lets_the_encoder_choose_its_keyframes_as_ffmpeg_does(tmp_path, short_gops):
    proc = burn(tmp_path, short_gops, "ours.mkv")
    assert proc.returncode == 0, proc.stderr
    ffmpeg("-i", short_gops, "-vf", f"ass={tmp_path / 'subs.ass'}:fontsdir={FONT_DIR}", "-c:v", "libx264",
           tmp_path / "theirs.mkv")
    assert keyframes(short_gops) == list(range(0, 30, 5))
    assert keyframes(tmp_path / "ours.mkv") == keyframes(tmp_path / "theirs.mkv")

# --- what went wrong -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def jump(tmp_path_factory) -> Path:
    """Frames at 10 per second with a gap of almost three hours, as a paused recording leaves."""
    path = tmp_path_factory.mktemp("jump") / "jump.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", 30,
           "-vf", "setpts='PTS+if(gte(N,25),10000/TB,0)'", "-fps_mode", "passthrough",
           "-c:v", "libx264", "-preset", "ultrafast", path)
    return path


def test_a_muxer_failure_mid_run_names_libavs_reason(tmp_path, jump):
    # AVI numbers frames at the frame rate and refuses to pad a gap of 100000 of them.
    before = digests([jump])
    proc = burn(tmp_path, jump, "out.avi")
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [f"quorvane-burn: error: cannot burn '{jump}' into 'out.avi': "
                                        "Too large number of skipped frames 100000 > 60000"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["subs.ass"]
    assert digests([jump]) == before


@pytest.fixture(scope="module")
def transport(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("damage") / "clean.ts"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", 60, "-c:v", "libx264",
           "-preset", "ultrafast", "-g", 30, path)
    return path


def damaged_copy(source: Path, target: Path, first: int, count: int) -> Path:
    """source with the payload of count transport packets from the first one overwritten, headers kept."""
    data = bytearray(source.read_bytes())
    for index in range(first, first + count):
        start = index * 188 + 4
        data[start:start + 184] = bytes((value * 37 + index) % 256 for value in range(184))
    target.write_bytes(data)
    return target


@pytest.mark.parametrize(
    ("first", "count", "notice"),
    [
        (0, 0, None),
        (82, 10, "quorvane-burn: the input is damaged: 2 of its 60 video frames could not be decoded and are "
                 "missing from the output"),
    ],
    ids=["clean", "damaged-mid-stream"],
)
def test_damage_reports_the_frames_lost(tmp_path, transport, first, count, notice):
    source = damaged_copy(transport, tmp_path / "in.ts", first, count)
    proc = burn(tmp_path, source, "out.mkv")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == ([notice] if notice else [])
    with av.open(str(tmp_path / "out.mkv")) as container:
        burned = sum(1 for _ in container.decode(video=0))
    assert burned == 60 - (2 if notice else 0)
