"""quorvane_burn.subtitles: documents from files and tracks, against ffmpeg's `subtitles` filter."""

from __future__ import annotations

import dataclasses
import subprocess
import sys
from pathlib import Path

import av
import numpy as np
import pytest

import quorvane
import quorvane_blend
from documents import FONT_DIR, document, event

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "examples"))
import make_clip  # noqa: E402
from quorvane_burn.colors import blend_colorimetry  # noqa: E402
from quorvane_burn.subtitles import Event, SubtitleError, Subtitles, build_document, load_subtitles  # noqa: E402

SIZE = (320, 180)
FPS = 10
FRAMES = 20
# A family no installed font has: DejaVu Serif renamed. Were it not found, libass would fall back to
# a sans font, and the pictures would show it.
FAMILY = "Quorvane Zqx"
FONT_FILE = "zqx.ttf"

STYLED = document(
    event("0:00:00.00", "0:00:01.50", r"{\fn" + FAMILY + r"}Attached serif font"),
    # Two lines that collide, the later one listed first.
    event("0:00:00.40", "0:00:01.60", "Second to appear"),
    event("0:00:00.30", "0:00:01.20", r"{\fn" + FAMILY + r"}First to appear"),
    event("0:00:00.50", "0:00:02.00", r"{\kf40}Ka{\kf40}ra{\kf40}o{\kf40}ke", style="Sign"),
    event("0:00:00.00", "0:00:02.00", r"{\an7\pos(-7,33)\fs70\blur2\fn" + FAMILY + "}Sign", style="Sign",
          layer=1),
)
# Millisecond times: 0.951 s and 1.249 s round to centiseconds that select the same frames at 10 fps.
SRT = """1
00:00:00,100 --> 00:00:00,951
Plain <i>italic</i> and <b>bold</b>
second line

2
00:00:00,951 --> 00:00:01,249
<font color="#ff8000">Orange</font>

3
00:00:01,500 --> 00:00:02,000
{\\an8}Top
"""
VTT = """WEBVTT

00:00:00.100 --> 00:00:00.900
Caption <i>one</i>

00:00:01.000 --> 00:00:01.800
Caption two
"""


def ffmpeg(*args: str) -> None:
    proc = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], capture_output=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Path:
    """An MKV with an ASS track, an SRT track, a font attachment and a text attachment; the same
    subtitles as files; a video without subtitles."""
    folder = tmp_path_factory.mktemp("media")
    serif = (FONT_DIR / "DejaVuSerif.ttf").read_bytes()
    font = make_clip.renamed_font(make_clip.renamed_font(serif, "DejaVu Serif", FAMILY),
                                  "DejaVuSerif", FAMILY.replace(" ", ""))
    (folder / FONT_FILE).write_bytes(font)
    (folder / "notes.txt").write_text("not a font\n")
    (folder / "styled.ass").write_bytes(STYLED)
    (folder / "utf16.ass").write_bytes(STYLED.decode().encode("utf-16"))
    (folder / "comment-first.ass").write_bytes(b"; typed by hand\n" + STYLED)
    (folder / "plain.srt").write_text(SRT)
    (folder / "captions.vtt").write_text(VTT)
    source = ["-f", "lavfi", "-i", f"testsrc2=s={SIZE[0]}x{SIZE[1]}:r={FPS}:d={FRAMES / FPS}"]
    ffmpeg(*source, "-c:v", "ffv1", str(folder / "video.mkv"))
    ffmpeg(*source, "-i", str(folder / "styled.ass"), "-i", str(folder / "plain.srt"),
           "-attach", str(folder / FONT_FILE), "-attach", str(folder / "notes.txt"),
           "-metadata:s:t:0", "mimetype=application/x-truetype-font", "-metadata:s:t:1", "mimetype=text/plain",
           "-map", "0", "-map", "1", "-map", "2", "-c:v", "ffv1", "-c:s", "copy", str(folder / "episode.mkv"))
    ffmpeg("-i", str(folder / "episode.mkv"), "-map", "0", "-c", "copy", "-c:v", "ffv1", "-pix_fmt", "yuv420p10le",
           str(folder / "episode10.mkv"))
    return folder


def planes_bytes(frame: av.VideoFrame) -> bytes:
    """The frame's planes without row padding, as rawvideo lays them out."""
    sample = 2 if frame.format.components[0].bits > 8 else 1
    rows = []
    for plane in frame.planes:
        data = np.asarray(memoryview(plane)).reshape(plane.height, plane.line_size)
        rows.append(data[:, : plane.width * sample].tobytes())
    return b"".join(rows)


def burned(video: Path, subtitles: Subtitles | None) -> list[bytes]:
    """Every decoded frame with the subtitles of its time drawn in, as ffmpeg's filter draws them."""
    renderer = subtitles.renderer() if subtitles is not None else None
    frames = []
    try:
        with av.open(str(video)) as container:
            stream = container.streams.video[0]
            seconds = stream.time_base.numerator / stream.time_base.denominator
            for frame in container.decode(stream):
                if renderer is not None:
                    result = renderer.render(int(frame.pts * seconds * 1000), SIZE, SIZE)
                    if result.layers:
                        frame.make_writable()
                        quorvane_blend.blend(result, frame.planes, frame.format.name, frame_size=SIZE,
                                             strides=[plane.line_size for plane in frame.planes],
                                             **blend_colorimetry(subtitles.document, "ffmpeg", frame))
                frames.append(planes_bytes(frame))
    finally:
        if renderer is not None:
            renderer.close()
    return frames


def filtered(video: Path, options: str, pix_fmt: str = "yuv420p") -> list[bytes]:
    """ffmpeg's `subtitles` filter on every decoded frame, unconverted, one frame per item."""
    proc = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(video), "-vf", f"subtitles={options}",
         "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
        capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    size = SIZE[0] * SIZE[1] * 3 // 2 * (2 if pix_fmt.endswith("10le") else 1)
    return [proc.stdout[i : i + size] for i in range(0, len(proc.stdout), size)]


@pytest.mark.parametrize(
    ("clip", "arguments", "options"),
    [
        ("episode.mkv", {}, "filename='{episode}':si=0"),
        ("episode.mkv", {"subs_track": 1}, "filename='{episode}':si=1"),
        ("episode.mkv", {"subs": "plain.srt"}, "filename='{folder}/plain.srt'"),
        ("episode.mkv", {"subs": "captions.vtt"}, "filename='{folder}/captions.vtt'"),
        ("episode10.mkv", {}, "filename='{episode}':si=0"),
    ],
    ids=["embedded-ass-attached-font", "embedded-srt", "srt-file", "webvtt-file", "embedded-ass-10-bit"],
)
def test_pictures_equal_the_ffmpeg_filter(media, clip, arguments, options):
    episode = media / clip
    arguments = {key: media / value if key == "subs" else value for key, value in arguments.items()}
    subtitles = load_subtitles(episode, **arguments)
    ours = burned(episode, subtitles)
    with av.open(str(episode)) as container:
        pix_fmt = container.streams.video[0].codec_context.format.name
    theirs = filtered(episode, options.format(episode=episode, folder=media), pix_fmt)
    assert len(ours) == len(theirs) == FRAMES
    assert [index for index, (a, b) in enumerate(zip(ours, theirs)) if a != b] == []
    plain = burned(episode, None)
    assert sum(a != b for a, b in zip(ours, plain)) >= FRAMES // 2


def test_the_attached_font_is_the_one_drawn(media):
    episode = media / "episode.mkv"
    subtitles = load_subtitles(episode)
    without = dataclasses.replace(subtitles, fonts=())
    with_font, fallback = burned(episode, subtitles), burned(episode, without)
    assert with_font[0] != fallback[0]


@pytest.mark.parametrize(
    ("input_name", "arguments", "description", "stream_index"),
    [
        ("episode.mkv", {}, "ASS track #0 of episode.mkv", 1),
        ("episode.mkv", {"subs_track": 1}, "SRT track #1 of episode.mkv", 2),
        ("video.mkv", {"subs": "episode.mkv"}, "ASS track #0 of episode.mkv", None),
        ("episode.mkv", {"subs": "episode.mkv"}, "ASS track #0 of episode.mkv", 1),
        ("video.mkv", {"subs": "episode.mkv", "subs_track": 1}, "SRT track #1 of episode.mkv", None),
        ("video.mkv", {"subs": "styled.ass"}, "styled.ass", None),
        ("video.mkv", {"subs": "utf16.ass"}, "utf16.ass", None),
        ("video.mkv", {"subs": "comment-first.ass"}, "comment-first.ass", None),
        ("video.mkv", {"subs": "plain.srt"}, "SRT track #0 of plain.srt", None),
    ],
    ids=["input-ass-track", "input-track-1", "subs-from-mkv", "subs-is-input", "subs-mkv-track-1",
         "ass-file", "utf16-ass-file", "comment-before-sections", "srt-file"],
)
def test_where_the_subtitles_come_from(media, input_name, arguments, description, stream_index):
    arguments = {key: media / value if key == "subs" else value for key, value in arguments.items()}
    subtitles = load_subtitles(media / input_name, fonts_dir=str(media), **arguments)
    assert (subtitles.description, subtitles.stream_index) == (description, stream_index)
    assert subtitles.fonts_dir == str(media)
    # Fonts come with the container the track is in; the text attachment is not one.
    from_mkv = arguments.get("subs", media / input_name).suffix == ".mkv"
    assert [name for name, _ in subtitles.fonts] == ([FONT_FILE] if from_mkv else [])
    if arguments.get("subs", Path()).suffix == ".ass":
        assert subtitles.document.endswith(STYLED)


@pytest.mark.parametrize(
    ("input_name", "arguments", "message"),
    [
        ("video.mkv", {}, "input '{folder}/video.mkv' has no subtitle track; name subtitles with --subs"),
        ("episode.mkv", {"subs_track": 2}, "no subtitle track 2 in input '{folder}/episode.mkv': it has 2"),
        ("episode.mkv", {"subs_track": -1}, "bad --subs-track -1"),
        ("video.mkv", {"subs": "video.mkv"}, "subtitles '{folder}/video.mkv' hold no subtitle track"),
        ("video.mkv", {"subs": "missing.srt"}, "cannot read subtitles '{folder}/missing.srt': No such file"),
        ("video.mkv", {"subs": "notes.txt"}, "cannot read subtitles '{folder}/notes.txt'"),
        ("video.mkv", {"subs": "rejected.ass"}, "cannot use subtitles rejected.ass: libass rejected"),
        ("missing.mkv", {}, "cannot read input '{folder}/missing.mkv'"),
        ("episode.mkv", {"fonts_dir": "{folder}/missing"}, "cannot read fonts folder '{folder}/missing'"),
    ],
    ids=["no-subtitle-track", "track-out-of-range", "negative-track", "subs-without-track", "missing-subs",
         "not-subtitles", "rejected-document", "missing-input", "missing-fonts-dir"],
)
def test_refusals_name_their_cause_in_one_line(media, input_name, arguments, message):
    (media / "rejected.ass").write_bytes(b"[Script Info]\nTitle: no styles, no events\n")
    arguments = {key: media / value if key == "subs" else value.format(folder=media) if isinstance(value, str)
                 else value for key, value in arguments.items()}
    with pytest.raises(SubtitleError) as caught:
        load_subtitles(media / input_name, **arguments)
    text = str(caught.value)
    assert message.format(folder=media) in text and "\n" not in text


HEADER = document().split(b"[Events]")[0]
STANDARD_FORMAT = b"Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"


def dialogue_lines(doc: bytes) -> list[bytes]:
    return [line for line in doc.splitlines() if line.startswith(b"Dialogue:")]


@pytest.mark.parametrize(
    ("start", "duration", "timecodes", "shown_from", "shown_until"),
    [
        (1230, 1000, (b"0:00:01.23", b"0:00:02.23"), 1230, 2230),
        (1234, 1000, (b"0:00:01.23", b"0:00:02.23"), 1230, 2230),
        # Halves go away from zero, as ffmpeg rescales timestamps.
        (1235, 10, (b"0:00:01.24", b"0:00:01.25"), 1240, 1250),
        (3_661_990, 5, (b"1:01:01.99", b"1:01:02.00"), 3_661_990, 3_662_000),
        (-1500, 2000, (b"0:00:-1.-50", b"0:00:00.50"), -1500, 500),
    ],
    ids=["centiseconds", "milliseconds-rounded", "half-rounded-up", "hours", "negative-start"],
)
def test_event_times_in_centiseconds_as_libass_reads_them(fonts, start, duration, timecodes, shown_from,
                                                          shown_until):
    doc = build_document(HEADER + b"[Events]\n" + STANDARD_FORMAT + b"\n",
                         [Event(0, b"0", b"Default,,0,0,0,,Shown", start, duration)])
    assert dialogue_lines(doc) == [b"Dialogue: 0,%s,%s,Default,,0,0,0,,Shown" % timecodes]
    renderer = quorvane.AssRenderer(doc, fonts, font_provider=0)
    try:
        times = (shown_from - 1, shown_from, shown_until - 1, shown_until)
        shown = [bool(renderer.render(ms, SIZE, SIZE).layers) for ms in times]
    finally:
        renderer.close()
    assert shown == [False, True, True, False]


def test_events_are_written_in_read_order_without_repeats():
    events = [Event(2, b"0", b"Default,,0,0,0,,two", 0, 1000), Event(1, b"1", b"Default,,0,0,0,,one", 500, 100),
              Event(1, b"0", b"Default,,0,0,0,,repeat", 0, 100), Event(0, b"0", b"Default,,0,0,0,,zero", 900, 10)]
    doc = build_document(HEADER + b"[Events]\n" + STANDARD_FORMAT + b"\n", events)
    assert [line.rsplit(b",", 1)[1] for line in dialogue_lines(doc)] == [b"zero", b"one", b"two"]
    assert dialogue_lines(doc)[1].startswith(b"Dialogue: 1,0:00:00.50,0:00:00.60,")


@pytest.mark.parametrize(
    ("events_section", "kind", "format_lines"),
    [
        (b"[Events]\r\n" + STANDARD_FORMAT + b"\r\n", "ass", [STANDARD_FORMAT]),
        (b"[Events]\nFormat: Layer, Start, End, Style, Text\n", "ass", [b"Format: Layer, Start, End, Style, Text"]),
        # A chunk gives Layer first whatever the format says; libass skips the format's first three names.
        (b"[Events]\nFormat: Start, End, Layer, Style, Text\n", "ass",
         [b"Format: Start, End, Layer, Style, Text", b"Format: Layer, Start, End, Style, Text"]),
        (b"", "ass", [STANDARD_FORMAT]),
        (b"", "ssa", [STANDARD_FORMAT]),
    ],
    ids=["standard", "short", "layer-not-first", "no-events-section", "ssa-without-format"],
)
def test_event_format_as_the_chunks_are_read(events_section, kind, format_lines):
    doc = build_document(HEADER + events_section, [Event(0, b"0", b"Default,Shown", 0, 1000)])
    assert [line.rstrip(b"\r") for line in doc.splitlines() if line.startswith(b"Format: ") and b"Name, Font"
            not in line] == format_lines


def test_make_clip_writes_a_release_like_mkv(tmp_path, media):
    clip = tmp_path / "clip.mkv"
    make_clip.write_clip(clip, (64, 36), 0.2, 10, audio=True, subs=media / "styled.ass",
                         attach=[media / FONT_FILE])
    subtitles = load_subtitles(clip)
    assert (subtitles.description, subtitles.stream_index) == ("ASS track #0 of clip.mkv", 2)
    assert subtitles.fonts == ((FONT_FILE, (media / FONT_FILE).read_bytes()),)
    assert dialogue_lines(subtitles.document) == dialogue_lines(STYLED)
