"""quorvane-burn's pipeline: burned frames against ffmpeg's `ass` filter, and the finished file."""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Iterator
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pytest

import quorvane
from documents import FONT_DIR, document, event

from burnlib import run_tool
from quorvane_burn.pipeline import Drawing, FrameClock, Timeline, burn_frames, default_threads
from quorvane_burn.subtitles import Subtitles

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import make_clip  # noqa: E402

SIZE = (320, 240)
FPS = 30
FRAMES = 60
# 1.85 s in NUT's time base: in double precision a hair under 1850 ms, so
# ffmpeg's filter asks libass for 1849 ms and a line starting at 1.85 s is not
# on that frame yet. The frame sits there instead of at 1.8333 s.
NUT_TIME_BASE = Fraction(1, 61440)
TRAP_FRAME, TRAP_PTS = 55, 113664
TRICKY = document(
    # Two lines that collide, appearing on consecutive frames; the later one
    # comes first in the file, so a renderer that skipped the first frame
    # would stack them the other way round.
    event("0:00:00.52", "0:00:01.60", "Second to appear, listed first"),
    event("0:00:00.50", "0:00:01.20", "First to appear"),
    event("0:00:01.85", "0:00:02.00", r"{\an8}Starts at 1.85 s"),
    event("0:00:00.00", "0:00:00.30", r"{\an8}Only on the first frames"),
    # Partly outside the frame, at odd positions, soft and translucent.
    event("0:00:00.00", "0:00:02.00", r"{\an7\pos(-7,33)\fs70\blur2}Clipped", style="Sign"),
    event("0:00:00.30", "0:00:02.00", r"{\an3\pos(643,363)\fad(300,0)\1a&H60&\bord3}Odd corner"),
)
SAMPLE = (EXAMPLES / "sample.ass").read_bytes()


def write_clip(path: Path, codec: str, pix_fmt: str, time_base: Fraction, first_pts: int = 0,
               moved: dict[int, int] | None = None) -> Path:
    """FRAMES frames of make_clip's picture at FPS, with chosen timestamps."""
    step = round(1 / (FPS * time_base))
    with av.open(str(path), "w") as out:
        stream = out.add_stream(codec, rate=FPS)
        stream.width, stream.height, stream.pix_fmt = *SIZE, pix_fmt
        stream.codec_context.time_base = stream.time_base = time_base
        for index in range(FRAMES):
            frame = make_clip.video_frame(*SIZE, index / FPS).reformat(format=pix_fmt)
            frame.pts = first_pts + (moved or {}).get(index, index * step)
            frame.time_base = time_base
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return path


@pytest.fixture(scope="module")
def clips(tmp_path_factory) -> dict[str, tuple[Path, str]]:
    """Inputs that every decoder turns into the same pixels: raw frames, and JPEG frames."""
    folder = tmp_path_factory.mktemp("clips")
    return {
        # Raw frames keep any time base and timestamp, so the 1.85 s frame stays where it is put.
        "yuv420p": (write_clip(folder / "raw.nut", "rawvideo", "yuv420p", NUT_TIME_BASE,
                               moved={TRAP_FRAME: TRAP_PTS}), "yuv420p"),
        # Full range; the first frame at 0.4 s, which the command line counts as 0.
        "yuvj420p-late-start": (write_clip(folder / "jpeg.mkv", "mjpeg", "yuvj420p", Fraction(1, 1000),
                                           first_pts=400), "yuvj420p"),
    }


def planes_bytes(frame: av.VideoFrame) -> bytes:
    """The frame's planes without row padding, as rawvideo lays them out."""
    rows = []
    for plane in frame.planes:
        data = np.asarray(memoryview(plane)).reshape(plane.height, plane.line_size)
        rows.append(data[:, : plane.width].tobytes())
    return b"".join(rows)


def drawing(document: bytes) -> Drawing:
    """The document drawn as ffmpeg's filter draws it."""
    return Drawing(Subtitles(document=document, fonts=(), fonts_dir=str(FONT_DIR), stream_index=None,
                             description="test document"), colors="ffmpeg")


def filter_output(clip: Path, ass: Path, pix_fmt: str) -> list[bytes]:
    """ffmpeg's `ass` filter on every decoded frame, unconverted, one frame per item."""
    proc = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(clip),
         "-vf", f"ass=filename='{ass}':fontsdir='{FONT_DIR}'", "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
        capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    size = SIZE[0] * SIZE[1] * 3 // 2
    assert len(proc.stdout) % size == 0
    return [proc.stdout[i : i + size] for i in range(0, len(proc.stdout), size)]


def decoded(clip: Path, decoder_threads: int = 0) -> Iterator[tuple[int, av.VideoFrame]]:
    with av.open(str(clip)) as container:
        stream = container.streams.video[0]
        stream.codec_context.thread_count = decoder_threads
        clock = FrameClock(stream, container.start_time)
        for frame in container.decode(stream):
            pts = clock.pts(frame)
            frame.pts = pts
            yield clock.ms(pts), frame


@pytest.mark.parametrize(
    ("clip", "subs", "threads"),
    [("yuv420p", TRICKY, 1), ("yuv420p", TRICKY, 3), ("yuvj420p-late-start", TRICKY, 2),
     ("yuv420p", SAMPLE, 2)],
    ids=["one-thread", "three-threads", "full-range-late-start", "sample"],
)
def test_burned_frames_equal_the_ffmpeg_filter(tmp_path, clips, clip, subs, threads):
    path, pix_fmt = clips[clip]
    ass = tmp_path / "subs.ass"
    ass.write_bytes(subs)
    expected = filter_output(path, ass, pix_fmt)
    burned = list(burn_frames(decoded(path), drawing(subs), threads))

    assert [frame.format.name for frame in burned] == [pix_fmt] * FRAMES
    # Frames come back in the order they went in.
    assert [frame.pts for frame in burned] == sorted(frame.pts for frame in burned)
    assert len(expected) == FRAMES
    different = [index for index, (frame, theirs) in enumerate(zip(burned, expected))
                 if planes_bytes(frame) != theirs]
    assert different == []
    # The clip and the document really put something on the frames.
    plain = [planes_bytes(frame) for _, frame in decoded(path)]
    assert all(ours != original for ours, original in zip(map(planes_bytes, burned), plain))


@pytest.fixture(scope="module")
def movie(tmp_path_factory) -> Path:
    """One second of make_clip's clip, H.264 with AAC sound, as users have them."""
    path = tmp_path_factory.mktemp("movie") / "movie.mp4"
    make_clip.write_clip(path, SIZE, 1.0, 25, audio=True)
    return path


def test_drawing_leaves_the_decoders_reference_frames_alone(movie):
    # H.264 predicts each frame from the one before. A decoder on one thread
    # still holds the frame it hands out, so drawing into that frame in place
    # would show up again in the frames decoded after it.
    flash = drawing(document(event("0:00:00.00", "0:00:00.20", r"{\an5\fs80}FLASH")))
    burned = [planes_bytes(frame) for frame in burn_frames(decoded(movie, decoder_threads=1), flash)]
    plain = [planes_bytes(frame) for _, frame in decoded(movie, decoder_threads=1)]
    assert [index for index, (ours, original) in enumerate(zip(burned, plain)) if ours != original] == [0, 1, 2, 3, 4]


def packets(path: Path, kind: str) -> list[tuple[int | None, bytes]]:
    with av.open(str(path)) as container:
        stream = getattr(container.streams, kind)[0]
        return [(packet.pts, bytes(packet)) for packet in container.demux(stream) if packet.size]


def test_burns_a_movie_and_copies_its_sound(tmp_path, movie):
    (tmp_path / "subs.ass").write_bytes(TRICKY)
    proc = run_tool(tmp_path, movie, "burned.mp4", "--subs", "subs.ass", "--fonts-dir", FONT_DIR,
                    "--threads", "2", "--libass-log", "libass.log", "--quiet")
    assert proc.returncode == 0, proc.stderr
    # libass's messages went to the log, not the console.
    assert proc.stdout == proc.stderr == ""
    assert "[ass]" in (tmp_path / "libass.log").read_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["burned.mp4", "libass.log", "subs.ass"]

    assert packets(tmp_path / "burned.mp4", "audio") == packets(movie, "audio")
    with av.open(str(movie)) as before, av.open(str(tmp_path / "burned.mp4")) as after:
        frames = list(zip(before.decode(video=0), after.decode(video=0)))
        assert len(frames) == 25 == after.streams.video[0].frames
        for original, burned in frames:
            assert burned.pts * burned.time_base == original.pts * original.time_base
            # Yellow sign over the top left corner; the rest is the picture, encoded twice.
            corner = np.s_[: SIZE[1] // 4, : SIZE[0] // 4]
            difference = np.abs(burned.to_ndarray(format="rgb24").astype(int)
                                - original.to_ndarray(format="rgb24").astype(int))
            assert difference[corner].mean() > 20
            assert np.median(difference) < 8


@pytest.fixture(scope="module")
def silent(tmp_path_factory) -> Path:
    """A file with sound and no picture."""
    path = tmp_path_factory.mktemp("silent") / "sound.m4a"
    with av.open(str(path), "w") as out:
        stream = out.add_stream("aac", rate=make_clip.SAMPLE_RATE, layout="mono")
        frame = av.AudioFrame.from_ndarray(make_clip.chime(0, 1024).reshape(1, -1), format="flt", layout="mono")
        frame.sample_rate, frame.pts = make_clip.SAMPLE_RATE, 0
        out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return path


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.mp4", "out.mp4", "--subs", "{subs}"], "cannot read input 'missing.mp4': no such file"),
        (["{garbage}", "out.mp4", "--subs", "{subs}"], "cannot read input"),
        (["{silent}", "out.mp4", "--subs", "{subs}"], "has no video stream"),
        (["{movie}", "out.mp4", "--subs", "missing.ass"], "'missing.ass'"),
        (["{movie}", "out.mp4", "--subs", "{empty}"], "empty.ass"),
        (["{movie}", "out.mp4", "--subs", "{subs}", "--fonts-dir", "missing"], "'missing'"),
        (["{movie}", "out.mp4", "--subs", "{subs}", "--threads", "0"], "--threads 0: use 1 to "),
    ],
    ids=["missing-input", "not-a-video", "no-video-stream", "missing-subtitles", "rejected-subtitles",
         "missing-fonts-dir", "no-threads"],
)
def test_errors_exit_1_with_one_line(tmp_path, movie, silent, args, message):
    (tmp_path / "subs.ass").write_bytes(TRICKY)
    (tmp_path / "empty.ass").write_bytes(b"")
    (tmp_path / "garbage.mp4").write_bytes(bytes(range(256)) * 64)
    files = {"subs": tmp_path / "subs.ass", "empty": tmp_path / "empty.ass", "garbage": tmp_path / "garbage.mp4",
             "movie": movie, "silent": silent}
    proc = run_tool(tmp_path, *(arg.format(**files) for arg in args))
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quorvane-burn: error: ") and message in lines[0], proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.ass", "garbage.mp4", "subs.ass"]


def events_document(format_line: str | None, *lines: str) -> bytes:
    base = document().decode().split("[Events]")[0]
    return "\n".join([base + "[Events]", *([format_line] if format_line else []), *lines, ""]).encode()


V4_FORMAT = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"


@pytest.mark.parametrize(
    ("subs", "start"),
    [
        (events_document(V4_FORMAT, "Dialogue: 0,0:00:01.25,0:00:09.00,Default,,0,0,0,,x"), 1250),
        # The part after the point counts hundredths whatever its length.
        (events_document(V4_FORMAT, "Dialogue: 0,0:00:01.5,0:00:09.00,Default,,0,0,0,,x"), 1050),
        (events_document("Format: Start, End, Style, Layer, Name, MarginL, MarginR, MarginV, Effect, Text",
                         "Dialogue: 0:00:02.00,0:00:09.00,Default,0,,0,0,0,,x"), 2000),
        (events_document(None, "Dialogue: 0,0:01:00.00,0:02:00.00,Default,,0,0,0,,x"), 60000),
        (events_document(V4_FORMAT, "Comment: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,hidden",
                         "Dialogue: 0,1:00:00.10,2:00:00.00,Default,,0,0,0,,x"), 3600100),
    ],
    ids=["centiseconds", "one-digit-fraction", "start-not-second", "no-format-line", "comment-skipped"],
)
def test_timeline_starts_lines_where_libass_does(fonts, subs, start):
    assert Timeline.of(subs).starts == (start,)
    renderer = quorvane.AssRenderer(subs, fonts, font_provider=0)
    try:
        shown = [len(renderer.render(ms, SIZE, SIZE).layers) > 0 for ms in (start - 1, start)]
    finally:
        renderer.close()
    assert shown == [False, True]


@pytest.mark.parametrize(
    ("cores", "script_bytes", "threads"),
    [(8, 200_000, 8), (2, 0, 2), (8, 20 << 20, 4), (8, 100 << 20, 1), (1, 100 << 20, 1)],
    ids=["small-script", "empty-script", "big-script", "huge-script", "one-cpu"],
)
def test_default_threads_keep_the_scripts_copies_within_budget(cores, script_bytes, threads):
    assert default_threads(cores, script_bytes) == threads
