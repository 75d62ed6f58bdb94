"""quorvane-burn --start, --end and --duration against ffmpeg's -ss, -to and -t before -i: frames, subtitles,
sound, chapters and refusals."""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pytest

from burnlib import burn_command, digests, ffmpeg, probe, run_tool, tool_env
from documents import DEFAULT_STYLE, document, event
from quorvane_burn.cut import PacketRange, Segment, VideoRange, parse_time

# Drawings only, so that no font is looked up for the pixels: each square says which event is on.
SUBS = document(
    event("0:00:01.50", "0:00:02.00", r"{\an7\pos(4,4)\p1}m 0 0 l 20 0 20 20 0 20"),
    event("0:00:02.00", "0:00:03.00", r"{\an7\pos(36,20)\p1}m 0 0 l 16 0 16 16 0 16"),
    styles=(DEFAULT_STYLE,), play_res=(64, 48))
SECONDS = 4


@dataclass(frozen=True)
class Media:
    mkv: Path  # 10 fps, a keyframe every second, B-frames; FLAC sound in packets of 72 ms
    mp4: Path  # the same picture and AAC sound
    ts: Path  # the same picture and MP2 sound, its clock starting late
    early_end: Path  # MKV whose picture ends at 2 s and sound at 4 s
    subs: Path


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Media:
    folder = tmp_path_factory.mktemp("cut-media")
    (folder / "subs.ass").write_bytes(SUBS)
    for name, audio in (("in.mkv", "flac"), ("in.mp4", "aac"), ("in.ts", "mp2")):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=f=440:r=8000",
               "-t", SECONDS, "-c:v", "libx264", "-preset", "ultrafast", "-g", 10, "-bf", 2, "-c:a", audio,
               folder / name)
    ffmpeg("-f", "lavfi", "-t", 2, "-i", "testsrc2=size=64x48:rate=10", "-f", "lavfi", "-t", SECONDS,
           "-i", "sine=f=440:r=8000", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac",
           folder / "early-end.mkv")
    return Media(folder / "in.mkv", folder / "in.mp4", folder / "in.ts", folder / "early-end.mkv",
                 folder / "subs.ass")


def frames(path: Path) -> list[tuple[Fraction, bytes]]:
    """Each decoded frame's time and pixels."""
    with av.open(str(path)) as container:
        return [(frame.pts * frame.time_base, frame.to_ndarray(format="yuv420p").tobytes())
                for frame in container.decode(video=0)]


def audio_packets(path: Path) -> list[tuple[Fraction, bytes]]:
    with av.open(str(path)) as container:
        stream = container.streams.audio[0]
        return [(packet.pts * packet.time_base, bytes(packet)) for packet in container.demux(stream) if packet.size]


def reference(clip: Path, subs: Path, cut: tuple[str, ...], output: Path) -> Path:
    """ffmpeg's cut with the subtitles of the input's time, losslessly encoded.

    Seeking the input starts its frames' clock at the cut, so the subtitles filter alone would show the
    subtitles of the output's time: setpts moves the frames back to the input's time for the filter and
    forward again after it. -enc_time_base -1 keeps the input's time base, which ffmpeg otherwise rounds to
    the frame rate; -copypriorss 0 leaves out the sound packets between the keyframe and the start, which
    ffmpeg 5.1 copies with negative times by default and the muxer then shifts every stream by."""
    start = cut[cut.index("-ss") + 1]
    ffmpeg(*cut, "-i", clip, "-vf", f"setpts=PTS+{start}/TB,subtitles=filename='{subs}',setpts=PTS-{start}/TB",
           "-c:v", "ffv1", "-enc_time_base", "-1", "-c:a", "copy", "-copypriorss", "0", output)
    return output


@pytest.mark.parametrize(("container", "ours", "theirs"), [
    # 1.25 s lies between frames; --duration counts from the first frame kept, so 0.92 s keeps 10 frames.
    pytest.param("mkv", ("--start", "1.25", "--duration", "0.92"), ("-ss", "1.25", "-t", "0.92"),
                 id="start-inside-a-gop"),
    pytest.param("mkv", ("-ss", "2", "-to", "2.55"), ("-ss", "2", "-to", "2.55"), id="end-inside-a-gop"),
    pytest.param("mkv", ("-ss", "0:00.45", "-t", "1.5"), ("-ss", "0.45", "-t", "1.5"),
                 id="start-before-the-first-event"),
    # Reordered frames: the keyframe of 1.0 s is decoded at 0.8 s, before the start, yet shown after it.
    pytest.param("mp4", ("--start", "0.85", "--end", "2.3"), ("-ss", "0.85", "-to", "2.3"),
                 id="mp4-keyframe-shown-after-the-start"),
    # MPEG-TS starts its clock at 1.4 s or so: the cut is counted from there, as every time is.
    pytest.param("ts", ("--start", "1.25", "--end", "2.5"), ("-ss", "1.25", "-to", "2.5"),
                 id="mpegts-late-start-time"),
])
def test_cut_equals_ffmpeg_input_seeking(tmp_path, media, container, ours, theirs):
    clip = getattr(media, container)
    before = digests([clip, media.subs])
    proc = run_tool(tmp_path, clip, "ours.mkv", "--subs", media.subs, *ours, "--codec", "ffv1", "--quiet")
    assert proc.returncode == 0, proc.stderr
    expected = reference(clip, media.subs, theirs, tmp_path / "theirs.mkv")
    burned, wanted = frames(tmp_path / "ours.mkv"), frames(expected)
    assert [time for time, _ in burned] == [time for time, _ in wanted]
    assert [index for index, ((_, mine), (_, theirs)) in enumerate(zip(burned, wanted)) if mine != theirs] == []
    assert audio_packets(tmp_path / "ours.mkv") == audio_packets(expected)
    assert digests(before) == before


def test_subtitles_keep_the_input_time(tmp_path, media):
    """The frame of the input's 1.5 s shows the square of 1.5 s, though it is the output's first."""
    proc = run_tool(tmp_path, media.mkv, "ours.mkv", "--subs", media.subs, "--start", "1.5", "--duration", "0.2",
                    "--codec", "ffv1", "--quiet")
    assert proc.returncode == 0, proc.stderr
    with av.open(str(tmp_path / "ours.mkv")) as container:
        first = next(container.decode(video=0))
    assert first.pts == 0
    luma = first.to_ndarray(format="gray")
    # The square is opaque yellow over the test pattern.
    assert np.all(luma[6:22, 6:22] == luma[10, 10]) and luma[10, 10] > 150


def test_a_pipe_is_read_from_its_start(tmp_path, media):
    expected = reference(media.mkv, media.subs, ("-ss", "1.25", "-t", "0.92"), tmp_path / "theirs.mkv")
    with open(media.mkv, "rb") as source:
        proc = subprocess.run(burn_command("-", tmp_path / "ours.mkv", "--subs", media.subs, "--start", "1.25",
                                           "--duration", "0.92", "--codec", "ffv1", "--quiet"),
                              stdin=source, capture_output=True, text=True, timeout=120, env=tool_env())
    assert proc.returncode == 0, proc.stderr
    assert frames(tmp_path / "ours.mkv") == frames(expected)
    assert audio_packets(tmp_path / "ours.mkv") == audio_packets(expected)


def test_an_end_past_the_input_ends_with_it(tmp_path, media):
    proc = run_tool(tmp_path, media.mkv, "ours.mkv", "--subs", media.subs, "--start", "3.5", "--end", "100",
                    "--codec", "ffv1")
    assert proc.returncode == 0, proc.stderr
    assert [time for time, _ in frames(tmp_path / "ours.mkv")] == [Fraction(n, 10) for n in range(5)]
    # Progress counted the frames of the segment, not of the input.
    assert proc.stderr.splitlines()[-1].startswith("burning 100% 5/5 frames"), proc.stderr


CHAPTERS = ";FFMETADATA1\n" + "".join(
    f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={start}\nEND={end}\ntitle={title}\n"
    for start, end, title in ((0, 1500, "One"), (1500, 3000, "Two"), (3000, 4000, "Three")))


@pytest.mark.parametrize(("ours", "theirs"), [
    pytest.param(("--start", "1.25", "--duration", "1"), ("-t", "1"), id="start-and-duration"),
    pytest.param(("--start", "1.5", "--end", "3"), ("-t", "1.5"), id="chapters-meeting-the-ends"),
    pytest.param(("--start", "2"), (), id="to-the-input-end"),
])
def test_chapters_cut_as_ffmpeg_cuts_them(tmp_path, media, ours, theirs):
    (tmp_path / "chapters.txt").write_text(CHAPTERS)
    clip = tmp_path / "chapters.mkv"
    ffmpeg("-i", media.mkv, "-i", tmp_path / "chapters.txt", "-map", "0", "-map_chapters", "1", "-c", "copy", clip)
    proc = run_tool(tmp_path, clip, "ours.mkv", "--subs", media.subs, *ours, "--codec", "ffv1", "--quiet")
    assert proc.returncode == 0, proc.stderr
    # -t after -i: ffmpeg clips chapters to an output's duration only.
    ffmpeg("-ss", ours[1], "-i", clip, *theirs, "-c", "copy", tmp_path / "theirs.mkv")
    assert probe(tmp_path / "ours.mkv")["chapters"] == probe(tmp_path / "theirs.mkv")["chapters"] != []


@pytest.mark.parametrize(("clip", "arguments", "status", "message"), [
    pytest.param("mkv", ("--start", "4"), 1, "--start 4 s is at or past the end of input 'in.mkv', which lasts 4 s: "
                 "nothing to burn", id="start-at-the-end"),
    pytest.param("mkv", ("--start", "1:00"), 1, "--start 60 s is at or past the end of input",
                 id="start-past-the-end"),
    pytest.param("mkv", ("--start", "2", "--end", "1.5"), 1, "--end 1.5 s is not after --start 2 s",
                 id="end-before-start"),
    pytest.param("mkv", ("--duration", "0"), 1, "--duration 0 s leaves nothing to burn", id="no-duration"),
    pytest.param("mkv", ("--end", "3", "--duration", "1"), 2, "argument -t/--duration: not allowed with argument "
                 "-to/--end", id="end-and-duration"),
    pytest.param("mkv", ("--start", "1:75"), 2, "minutes and seconds go up to 59", id="seconds-over-59"),
    pytest.param("mkv", ("-ss", "1h"), 2, "'1h' is not a time", id="unknown-unit"),
    # Known only once the frames are read: the sound goes on to 4 s.
    pytest.param("early_end", ("--start", "3"), 1, "--start 3 s is at or past the last video frame of input "
                 "'in.mkv': nothing to burn", id="start-past-the-last-frame"),
])
def test_segment_refused_before_anything_is_written(tmp_path, media, clip, arguments, status, message):
    source = tmp_path / "in.mkv"
    source.write_bytes(getattr(media, clip).read_bytes())
    before = digests([source, media.subs])
    proc = run_tool(tmp_path, "in.mkv", "out.mkv", "--subs", media.subs, *arguments)
    assert proc.returncode == status, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 or status == 2, proc.stderr  # argparse's usage line comes first
    assert message in lines[-1]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.mkv"]
    assert digests(before) == before


@pytest.mark.parametrize(("text", "microseconds"), [
    pytest.param("63", 63_000_000, id="seconds"),
    pytest.param("63.25", 63_250_000, id="seconds-with-a-fraction"),
    pytest.param("1:03.25", 63_250_000, id="minutes-seconds"),
    pytest.param("01:01:03", 3_663_000_000, id="hours-minutes-seconds"),
    pytest.param("100:00:00", 360_000_000_000, id="hours-beyond-two-digits"),
    pytest.param("0.1234569", 123_456, id="finer-than-a-microsecond-dropped"),
    pytest.param("1500ms", 1_500_000, id="milliseconds"),
    pytest.param("2.5s", 2_500_000, id="seconds-unit"),
])
def test_times_read_as_ffmpeg_reads_them(text, microseconds):
    assert parse_time(text) == microseconds


@pytest.mark.parametrize("text", ["", "-1", "1:2:3:4", "90:00", "1.2.3", "one", "1 s"])
def test_times_ffmpeg_refuses_are_refused(text):
    with pytest.raises(ValueError):
        parse_time(text)


def test_video_ends_the_duration_after_its_first_frame_and_streams_after_the_start():
    """ffmpeg's trim counts --duration from the first frame kept; a copied stream's end, from the start."""
    segment = Segment(start=1_250_000, duration=920_000)
    video = VideoRange(segment, Fraction(1, 1000), offset=1250)
    kept = [pts for pts in range(1000, 2400, 100) if video.keep(pts)]
    assert kept == list(range(1300, 2300, 100)) and video.ended
    audio = PacketRange(segment, Fraction(1, 1000), offset=1250)
    times = [1224 + 72 * n for n in range(16)]
    assert [pts for pts in times if audio.keep(pts, pts)] == [pts for pts in times if 1250 <= pts < 2170]
