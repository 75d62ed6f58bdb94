"""quorvane-burn as users run it: what it keeps, what it refuses, and that it never harms their files."""

from __future__ import annotations

import contextlib
import os
import pty
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import av
import numpy as np
import pytest

from burnlib import burn_command, digests, ffmpeg, probe, run_tool, tool_env
from documents import FONT_PATH, document, event

SIZE = "64x48"
SUBS = document(event("0:00:00.00", "0:00:05.00", r"{\an7\pos(2,2)\fs12}Hi"), play_res=(64, 48))
EMPTY = document(play_res=(64, 48))
SRT = "1\n00:00:00,000 --> 00:00:00,500\nSign one\n\n2\n00:00:00,500 --> 00:00:01,000\nSign two\n"
CHAPTERS = (";FFMETADATA1\ntitle=Episode\ncomment=Kept as it is\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Opening\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Part A\n")


@dataclass(frozen=True)
class Media:
    rich: Path  # MKV: tagged anamorphic H.264, two audio tracks, a subtitle track, chapters, metadata
    rotated: Path  # MP4 whose display matrix turns it a quarter
    timescale_600: Path  # MP4 with the 1/600 time base of phone videos
    odd: Path  # 63x47 yuv420p
    ten_bit: Path  # yuv420p10le
    long: Path  # long enough to be interrupted
    vfr: Path  # frames at irregular times
    release: Path  # MKV with an ASS track and its font attached, as releases come
    transport: Path  # MPEG-TS, whose 1/90000 time base some encoders refuse
    subs: Path
    empty: Path


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> Media:
    folder = tmp_path_factory.mktemp("burn-media")
    (folder / "signs.srt").write_text(SRT)
    (folder / "chapters.txt").write_text(CHAPTERS)
    (folder / "subs.ass").write_bytes(SUBS)
    (folder / "empty.ass").write_bytes(EMPTY)
    source = f"testsrc2=size={SIZE}:rate=10"
    ffmpeg("-f", "lavfi", "-i", source, "-f", "lavfi", "-i", "sine=f=440:r=8000", "-f", "lavfi",
           "-i", "sine=f=300:r=8000", "-i", folder / "signs.srt", "-i", folder / "chapters.txt",
           "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map_metadata", "4", "-map_chapters", "4",
           "-t", "1", "-vf", "setsar=32/27", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
           "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv",
           "-c:a:0", "aac", "-c:a:1", "flac", "-c:s", "srt",
           "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng",
           "-metadata:s:a:1", "title=Commentary", "-metadata:s:s:0", "language=fre",
           "-metadata:s:s:0", "title=Signs", folder / "rich.mkv")
    ffmpeg("-f", "lavfi", "-i", source, "-frames:v", "10", "-c:v", "libx264", "-preset", "ultrafast",
           folder / "upright.mp4")
    for angle in (90, 180, 270):
        ffmpeg("-i", folder / "upright.mp4", "-c", "copy", "-metadata:s:v:0", f"rotate={angle}",
               folder / f"rotated{angle}.mp4")
    ffmpeg("-f", "lavfi", "-i", source, "-frames:v", "10", "-c:v", "libx264", "-preset", "ultrafast",
           "-video_track_timescale", "600", folder / "timescale600.mp4")
    # Raw frames: ffmpeg's own sources round 4:2:0 sizes to even.
    (folder / "odd.yuv").write_bytes(bytes(range(256)) * (63 * 47 * 3 // 2 * 5 // 256 + 1))
    ffmpeg("-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "63x47", "-r", "10", "-i", folder / "odd.yuv",
           "-frames:v", "5", "-c:v", "rawvideo", folder / "odd.nut")
    ffmpeg("-f", "lavfi", "-i", source, "-frames:v", "5", "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p10le", folder / "ten.mkv")
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=25", "-frames:v", "3000", "-c:v", "libx264",
           "-preset", "ultrafast", folder / "long.mp4")
    ffmpeg("-f", "lavfi", "-i", source, "-frames:v", "8", "-vf", "setpts='(N*N+N)/40/TB'", "-fps_mode", "passthrough",
           "-c:v", "libx264", "-preset", "ultrafast", folder / "vfr.mkv")
    ffmpeg("-i", folder / "upright.mp4", "-i", folder / "subs.ass", "-attach", FONT_PATH,
           "-metadata:s:t", "mimetype=font/ttf", "-map", "0", "-map", "1", "-c:v", "copy", "-c:s", "ass",
           folder / "release.mkv")
    ffmpeg("-f", "lavfi", "-i", source, "-frames:v", "10", "-c:v", "libx264", "-preset", "ultrafast",
           folder / "transport.ts")
    return Media(folder / "rich.mkv", folder / "rotated90.mp4", folder / "timescale600.mp4", folder / "odd.nut",
                 folder / "ten.mkv", folder / "long.mp4", folder / "vfr.mkv", folder / "release.mkv",
                 folder / "transport.ts", folder / "subs.ass", folder / "empty.ass")


def burned(tmp_path: Path, source: Path, name: str, *args: object, subs: Path | None = None) -> tuple[Path, str]:
    """Burns source into tmp_path/name; returns the output and what was printed on standard error."""
    output = tmp_path / name
    proc = run_tool(tmp_path, source, output, "--subs", subs or source.parent / "subs.ass", *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    return output, proc.stderr


def streams_of(info: dict, kind: str) -> list[dict]:
    return [stream for stream in info["streams"] if stream["codec_type"] == kind]


# --- what is kept --------------------------------------------------------------------------------------


def test_keeps_streams_tags_chapters_and_metadata(tmp_path, media):
    output, stderr = burned(tmp_path, media.rich, "out.mkv", "--quiet")
    assert stderr == ""
    before, after = probe(media.rich), probe(output)
    video = streams_of(after, "video")[0]
    assert video["codec_name"] == "h264" and video["pix_fmt"] == "yuv420p"
    assert (video["width"], video["height"], video["sample_aspect_ratio"]) == (64, 48, "32:27")
    assert [video[key] for key in ("color_primaries", "color_transfer", "color_space", "color_range")] == \
        ["bt709", "bt709", "bt709", "tv"]
    described = [(s["codec_type"], s["codec_name"], s["tags"].get("language"), s["tags"].get("title"))
                 for s in after["streams"][1:]]
    assert described == [("audio", "aac", "jpn", None), ("audio", "flac", "eng", "Commentary"),
                         ("subtitle", "subrip", "fre", "Signs")]
    assert [s["disposition"] for s in after["streams"]] == [s["disposition"] for s in before["streams"]]
    assert [(c["tags"]["title"], c["start_time"], c["end_time"]) for c in after["chapters"]] == \
        [(c["tags"]["title"], c["start_time"], c["end_time"]) for c in before["chapters"]]
    assert tags(after) == tags(before) == {"title": "Episode", "COMMENT": "Kept as it is"}
    # Every frame at its own time, and the copied sound and subtitles packet for packet.
    with av.open(str(media.rich)) as ours, av.open(str(output)) as theirs:
        assert [f.time for f in ours.decode(video=0)] == [f.time for f in theirs.decode(video=0)]
    for index in (1, 2, 3):
        assert packets(output, index) == packets(media.rich, index)


def tags(info: dict) -> dict[str, str]:
    """The container's tags but the one naming the program that wrote it."""
    return {key: value for key, value in info["format"]["tags"].items() if key.lower() != "encoder"}


def packets(path: Path, index: int) -> list[tuple[int | None, bytes]]:
    with av.open(str(path)) as container:
        return [(p.pts, bytes(p)) for p in container.demux(container.streams[index]) if p.size]


def test_mp4_drops_what_it_cannot_hold_with_a_notice(tmp_path, media):
    output, stderr = burned(tmp_path, media.rich, "out.mp4", "--quiet")
    assert stderr.splitlines() == [
        "quorvane-burn: subtitle #3 (subrip, fre, 'Signs') dropped: mp4 cannot hold it "
        "('mp4' format does not support 'srt' codec); --convert-subtitle-tracks keeps it as mov_text"]
    info = probe(output)
    # MP4 keeps chapters in a track of their own, besides these.
    assert [(s["codec_type"], s["tags"].get("language")) for s in info["streams"] if s["codec_type"] != "data"] \
        == [("video", "und"), ("audio", "jpn"), ("audio", "eng")]
    assert [c["tags"]["title"] for c in info["chapters"]] == ["Opening", "Part A"]


def frame_times(path: Path) -> list[float]:
    with av.open(str(path)) as container:
        return [float(frame.time) for frame in container.decode(video=0)]


@pytest.mark.parametrize("name", ["out.mkv", "out.mp4"])
def test_variable_frame_timing_is_kept(tmp_path, media, name):
    output, _ = burned(tmp_path, media.vfr, name, "--quiet")
    times = frame_times(media.vfr)
    assert len(set(np.diff(times).round(3))) > 3  # really variable
    assert frame_times(output) == pytest.approx(times, abs=1e-3)


def test_the_burned_track_is_not_copied(tmp_path, media):
    output = tmp_path / "out.mkv"
    proc = run_tool(tmp_path, media.rich, output, "--subs-track", "0", "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert [s["codec_type"] for s in probe(output)["streams"]] == ["video", "audio", "audio"]


@pytest.mark.parametrize(
    ("name", "kept", "notice"),
    [("out.mkv", ["video", "attachment"], ""),
     ("out.mp4", ["video"], f"quorvane-burn: 1 attachment dropped ({FONT_PATH.name}): mp4 cannot hold attachments (")],
    ids=["mkv", "mp4"])
def test_a_release_keeps_its_fonts_where_the_container_can(tmp_path, media, name, kept, notice):
    # No --subs: the MKV's own ASS track is burned, and not copied.
    proc = run_tool(tmp_path, media.release, name, "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.startswith(notice) and proc.stderr.count("\n") == (1 if notice else 0)
    info = probe(tmp_path / name)
    assert [s["codec_type"] for s in info["streams"]] == kept
    if "attachment" in kept:
        assert info["streams"][1]["tags"] == {"filename": FONT_PATH.name, "mimetype": "font/ttf"}


def planes_of(path: Path) -> list[bytes]:
    with av.open(str(path)) as container:
        return [b"".join(bytes(plane) for plane in frame.planes) for frame in container.decode(video=0)]


@pytest.mark.parametrize("pix_fmt", ["yuv420p", "yuv420p10le"])
def test_lossless_pictures_equal_ffmpegs_filter(tmp_path, media, pix_fmt):
    source = tmp_path / "source.mkv"
    ffmpeg("-i", media.rich, "-map", "0:v", "-c:v", "libx264", "-qp", "0", "-pix_fmt", pix_fmt, source)
    proc = run_tool(tmp_path, source, "ours.mkv", "--subs", media.subs, "--colors", "ffmpeg", "--quiet",
                    "--encoder-option", "qp=0")
    assert proc.returncode == 0, proc.stderr
    ffmpeg("-i", source, "-vf", f"ass={media.subs}", "-c:v", "libx264", "-qp", "0", tmp_path / "theirs.mkv")
    ours, theirs, plain = planes_of(tmp_path / "ours.mkv"), planes_of(tmp_path / "theirs.mkv"), planes_of(source)
    assert len(ours) == len(theirs) == 10
    assert [index for index, (a, b) in enumerate(zip(ours, theirs)) if a != b] == []
    assert ours != plain
    assert streams_of(probe(tmp_path / "ours.mkv"), "video")[0]["pix_fmt"] == pix_fmt


def test_default_encoder_is_x264_at_crf_18(tmp_path, media):
    output, _ = burned(tmp_path, media.rich, "out.mkv", "--quiet")
    with av.open(str(output)) as container:
        first = bytes(next(p for p in container.demux(video=0) if p.size))
    # x264 writes its settings into the stream.
    assert b"crf=18.0" in first and b"subme=7" in first  # subme 7 is preset medium's


@pytest.mark.parametrize(("name", "rate"), [("out.avi", "10/1"), ("out.mp4", "10/1"), ("out.mkv", "10/1")],
                         ids=["avi", "mp4", "mkv"])
def test_frame_rate_is_the_videos_in_every_container(tmp_path, media, name, rate):
    output, _ = burned(tmp_path, media.timescale_600, name, "--quiet")
    video = streams_of(probe(output), "video")[0]
    assert (video["r_frame_rate"], video["avg_frame_rate"], int(video.get("nb_frames", 10))) == (rate, rate, 10)


def frames_rgb(path: Path) -> list[np.ndarray]:
    with av.open(str(path)) as container:
        return [frame.to_ndarray(format="rgb24") for frame in container.decode(video=0)]


@pytest.mark.parametrize(("angle", "size"), [(90, (48, 64)), (180, (64, 48)), (270, (48, 64))],
                         ids=["quarter", "half", "three-quarters"])
def test_rotated_video_is_turned_upright_before_drawing(tmp_path, media, angle, size):
    rotated = media.rotated.with_name(f"rotated{angle}.mp4")
    output, _ = burned(tmp_path, rotated, "out.mp4", "--quiet", "--crf", "0", subs=media.empty)
    video = streams_of(probe(output), "video")[0]
    assert (video["width"], video["height"]) == size
    assert "side_data_list" not in video  # upright: nothing left to turn
    # ffmpeg's own command line turns it the same way.
    reference = tmp_path / "reference.mp4"
    ffmpeg("-i", rotated, "-c:v", "libx264", "-crf", "0", reference)
    assert all(np.array_equal(a, b) for a, b in zip(frames_rgb(output), frames_rgb(reference), strict=True))


def test_no_autorotate_keeps_the_stored_frame_and_its_rotation(tmp_path, media):
    output, stderr = burned(tmp_path, media.rotated, "out.mp4", "--no-autorotate", "--quiet")
    assert stderr == ""
    video = streams_of(probe(output), "video")[0]
    assert (video["width"], video["height"]) == (64, 48)
    assert [data.get("rotation") for data in video["side_data_list"]] == \
        [data.get("rotation") for data in streams_of(probe(media.rotated), "video")[0]["side_data_list"]] == [90]
    # A container it cannot be written to says so.
    _, stderr = burned(tmp_path, media.rotated, "out.mkv", "--no-autorotate", "--quiet")
    assert stderr == ("quorvane-burn: the display rotation is not kept: it cannot be written to matroska files; "
                      "the video plays as stored\n")


def test_pix_fmt_converts_and_the_progress_line_says_so(tmp_path, media):
    output, stderr = burned(tmp_path, media.rich, "out.mkv", "--pix-fmt", "yuv444p")
    assert streams_of(probe(output), "video")[0]["pix_fmt"] == "yuv444p"
    # Not a terminal: plain lines, the last one complete.
    last = stderr.splitlines()[-1]
    assert last.startswith("burning 100% 10/10 frames, ") and last.endswith(", converting yuv420p -> yuv444p")
    assert " fps, elapsed 0:00:0" in last and ", ETA 0:00:00" in last


def test_progress_is_redrawn_in_place_on_a_terminal(tmp_path, media):
    terminal, child_side = pty.openpty()
    child = subprocess.Popen(burn_command(media.long, tmp_path / "out.mp4", "--subs", media.subs, "--crf", "40",
                                          "--preset", "ultrafast"),
                             cwd=tmp_path, env=tool_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=child_side)
    os.close(child_side)
    shown = b""
    with contextlib.suppress(OSError):  # the terminal's end reads EIO once the child is gone
        while chunk := os.read(terminal, 4096):
            shown += chunk
    os.close(terminal)
    assert child.wait(timeout=300) == 0, shown
    drawn = shown.decode().split("\r\x1b[K")
    # What is burned is named once, before the progress line is first drawn.
    assert drawn[0] == f"quorvane-burn: burning subtitles {str(media.subs)!r}\r\n" and len(drawn) > 2 and drawn[-1].startswith("burning 100% 3000/3000 frames")
    assert all(line.startswith("burning ") and "\n" not in line.rstrip("\r\n") for line in drawn[1:])


@pytest.mark.parametrize("source", ["rich", "transport"])
def test_other_encoders_and_their_options(tmp_path, media, source):
    output, _ = burned(tmp_path, getattr(media, source), "out.mkv", "--quiet", "--codec", "mpeg4",
                       "--bitrate", "300k", "--encoder-option", "g=5", subs=media.subs)
    video = streams_of(probe(output), "video")[0]
    assert (video["codec_name"], video["r_frame_rate"], int(video["tags"].get("NUMBER_OF_FRAMES", 10))) == \
        ("mpeg4", "10/1", 10)
    # Counted from the input's start, as ffmpeg's command line counts them (a TS starts at 1.4 s).
    with av.open(str(getattr(media, source))) as container:
        start = container.start_time / 1_000_000
    assert frame_times(output) == pytest.approx([time - start for time in frame_times(getattr(media, source))],
                                                abs=1e-3)


# --- refusals ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("source", "args", "message"),
    [
        ("rich", ["--codec", "nonesuch"], "PyAV has no encoder 'nonesuch'"),
        ("rich", ["--codec", "aac"], "'aac' is not a video encoder but a audio one"),
        ("rich", ["--encoder-option", "nonesuch=1"],
         "encoder libx264 does not know nonesuch=1; its own options: 8x8dct, a53cc, "),
        ("rich", ["--codec", "mpeg4", "--crf", "20"], "encoder mpeg4 does not know crf=20"),
        ("rich", ["--pix-fmt", "nonesuch"], "unknown pixel format 'nonesuch'"),
        ("rich", ["--pix-fmt", "rgb24"], "encoder libx264 does not take rgb24 (--pix-fmt); choose --pix-fmt from: "),
        ("rich", ["--codec", "png", "--pix-fmt", "monob"], "subtitles cannot be drawn on monob frames (--pix-fmt); "
                                                          "choose --pix-fmt from: rgb24, rgba, "),
        ("odd", [], "encoder libx264 refused the video: width not divisible by 2 (63x47); a 63x47 video has odd "
                    "sides, which subsampled chroma cannot cover: use --pix-fmt yuv444p, or crop it to even sides"),
        ("rich", ["--subs", "missing.ass"], "missing.ass"),
    ],
    ids=["unknown-codec", "audio-codec", "unknown-option", "option-of-another-encoder", "unknown-pix-fmt",
         "pix-fmt-not-encodable", "pix-fmt-not-drawable", "odd-size-4:2:0", "missing-subtitles"],
)
def test_refusals_name_their_cause_in_one_line(tmp_path, media, source, args, message):
    subs = [] if "--subs" in args else ["--subs", media.subs]
    proc = run_tool(tmp_path, getattr(media, source), tmp_path / "out.mkv", *subs, *args)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quorvane-burn: error: ") and message in lines[0], proc.stderr
    assert list(tmp_path.iterdir()) == []


def test_ten_bit_stays_ten_bit(tmp_path, media):
    proc = run_tool(tmp_path, media.ten_bit, tmp_path / "out.mkv", "--subs", media.subs, "--quiet")
    assert proc.returncode == 0, proc.stderr
    video = streams_of(probe(tmp_path / "out.mkv"), "video")[0]
    assert (video["pix_fmt"], video["profile"]) == ("yuv420p10le", "High 10")


# --- safety --------------------------------------------------------------------------------------------


def cores() -> int:
    return len(os.sched_getaffinity(0))


def link(target: str, name: str, hard: bool = False):
    def make(folder: Path) -> None:
        (os.link if hard else os.symlink)(folder / target if hard else target, folder / name)
    return make


def write(name: str, data: bytes = b"old output"):
    def make(folder: Path) -> None:
        (folder / name).write_bytes(data)
    return make


def copy_input_as(name: str):
    def make(folder: Path) -> None:
        shutil.copy(folder / "in.mkv", folder / name)
    return make


def folder(name: str):
    def make(base: Path) -> None:
        (base / name).mkdir()
    return make


def fonts(base: Path) -> None:
    (base / "fonts").mkdir()
    shutil.copy(FONT_PATH, base / "fonts" / FONT_PATH.name)


SAFETY = [
    # id, set-up, arguments after the input, exit status, a part of the one line printed ("" for none),
    # the file that is written (none of the others may change)
    ("input-named-like-a-partial-file", copy_input_as(".out.partial.mkv"), [".out.partial.mkv", "out.mkv"], 0,
     None, "out.mkv"),
    ("output-is-the-input", None, ["in.mkv", "in.mkv", "-y"], 1, "the output 'in.mkv' is the input 'in.mkv'", None),
    ("output-links-to-the-input", link("in.mkv", "out.mkv"), ["in.mkv", "out.mkv", "-y"], 1,
     "the output 'out.mkv' is the input 'in.mkv'", None),
    ("output-is-a-hard-link-to-the-input", link("in.mkv", "out.mkv", hard=True), ["in.mkv", "out.mkv", "-y"], 1,
     "is the input 'in.mkv'", None),
    ("output-exists", write("out.mkv"), ["in.mkv", "out.mkv"], 1, "the output 'out.mkv' exists; give -y to replace it", None),
    ("output-exists-n", write("out.mkv"), ["in.mkv", "out.mkv", "-n"], 1, "", None),
    ("output-exists-y", write("out.mkv"), ["in.mkv", "out.mkv", "-y"], 0, None, "out.mkv"),
    ("output-symlink-written-through", link("kept/real.mkv", "out.mkv"), ["in.mkv", "out.mkv"], 0, None, "kept/real.mkv"),
    ("output-is-a-folder", folder("out.mkv"), ["in.mkv", "out.mkv", "-y"], 1, "cannot write output 'out.mkv': it is a folder",
     None),
    ("output-folder-missing", None, ["in.mkv", "missing/out.mkv"], 1, "cannot write output 'missing/out.mkv': no folder", None),
    ("output-place-unwritable", None, ["in.mkv", "/proc/out.mkv"], 1, "cannot write output '/proc/out.mkv': ", None),
    ("output-is-a-device", None, ["in.mkv", "/dev/null", "-y"], 1, "cannot write output '/dev/null': it is not a regular file",
     None),
    ("unknown-container", None, ["in.mkv", "out.unknown"], 1, "cannot write output 'out.unknown': no container is known for "
                                                    "'.unknown'", None),
    ("log-is-the-input", None, ["in.mkv", "out.mkv", "--libass-log", "in.mkv"], 1,
     "the libass log 'in.mkv' is the input 'in.mkv'", None),
    ("log-is-the-subtitles", None, ["in.mkv", "out.mkv", "--libass-log", "subs.ass"], 1,
     "the libass log 'subs.ass' is the input 'subs.ass'", None),
    ("log-links-to-the-subtitles", link("subs.ass", "log.txt"), ["in.mkv", "out.mkv", "--libass-log", "log.txt"], 1,
     "the libass log 'log.txt' is the input 'subs.ass'", None),
    ("log-is-a-font", fonts, ["in.mkv", "out.mkv", "--fonts-dir", "fonts", "--libass-log", f"fonts/{FONT_PATH.name}"], 1,
     f"the libass log 'fonts/{FONT_PATH.name}' is the input 'fonts/{FONT_PATH.name}'", None),
    ("log-is-the-output", None, ["in.mkv", "out.mkv", "--libass-log", "out.mkv"], 1, "the libass log 'out.mkv' is the output",
     None),
    ("too-many-threads", None, ["in.mkv", "out.mkv", "--threads", "100000"], 1,
     f"--threads 100000: use 1 to {4 * cores()} (4 per CPU on {cores()} CPUs)", None),
]


@pytest.mark.parametrize(("prepare", "args", "status", "message", "written"), [row[1:] for row in SAFETY],
                         ids=[row[0] for row in SAFETY])
def test_never_harms_a_file(tmp_path, media, prepare, args, status, message, written):
    shutil.copy(media.rich, tmp_path / "in.mkv")
    (tmp_path / "subs.ass").write_bytes(SUBS)
    (tmp_path / "kept").mkdir()
    if prepare is not None:
        prepare(tmp_path)
    before = digests(p for p in tmp_path.rglob("*") if p.is_file() and not p.is_symlink())
    proc = run_tool(tmp_path, *args, "--subs", "subs.ass", "--quiet")
    assert proc.returncode == status, proc.stderr
    if not message:
        assert proc.stderr == ""
    else:
        assert proc.stderr.splitlines() == [proc.stderr.splitlines()[0]] and message in proc.stderr, proc.stderr
    after = digests(before)
    changed = [path.relative_to(tmp_path) for path in before if after[path] != before[path]]
    assert changed == ([Path(written)] if written in (str(p.relative_to(tmp_path)) for p in before) else [])
    assert not [p for p in tmp_path.rglob("*") if ".partial-" in p.name]
    if written is not None:
        assert streams_of(probe(tmp_path / written), "video")
        if (tmp_path / "out.mkv").is_symlink():
            assert os.readlink(tmp_path / "out.mkv") == "kept/real.mkv"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_removes_the_partial_file(tmp_path, media, signum):
    child = subprocess.Popen(burn_command(media.long, tmp_path / "out.mp4", "--subs", media.subs, "--threads", "1"),
                             cwd=tmp_path, env=tool_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not any(".partial-" in p.name for p in tmp_path.iterdir()):
            assert child.poll() is None and time.monotonic() < deadline, child.stderr.read()
            time.sleep(0.005)
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 128 + signum, stderr
    assert stderr.splitlines()[-1] == f"quorvane-burn: error: interrupted by {signum.name}; no output written"
    assert list(tmp_path.iterdir()) == [], stderr


# --- libass's messages ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "writes",
    [
        [b"[ass] ", b"one", b"\n", b"[ass] ", b"two", b"\n"],
        [b"[ass] ", b"[ass] ", b"one", b"two", b"\n", b"\n"],
        [b"[ass] ", b"[ass] ", b"two", b"\n", b"one", b"\n"],
        [b"[ass] ", b"one", b"[ass] ", b"two", b"\n", b"\n"],
    ],
    ids=["one-after-the-other", "prefixes-then-texts", "second-thread-ends-first", "text-between-prefixes"],
)
def test_messages_of_threads_writing_at_once_come_out_whole(writes):
    from quorvane_burn.messages import Reassembly

    reassembly = Reassembly()
    lines = [line for write in writes for line in reassembly.feed(write)]
    assert sorted(lines) == [b"[ass] one", b"[ass] two"] and reassembly.rest() == []


def test_font_substitution_is_reported_once_and_the_log_kept(tmp_path, media):
    substituted = document(event("0:00:00.00", "0:00:05.00", r"{\fnNo Such Family Anywhere}Hi"), play_res=(64, 48))
    (tmp_path / "subs.ass").write_bytes(substituted)
    proc = run_tool(tmp_path, media.rich, "out.mkv", "--subs", "subs.ass", "--threads", "3", "--quiet",
                    "--libass-log", "libass.log")
    assert proc.returncode == 0, proc.stderr
    notices = proc.stderr.splitlines()
    assert len(notices) == 1 and notices[0].startswith("quorvane-burn: font 'No Such Family Anywhere' not found; "
                                                       "using '"), proc.stderr
    log = (tmp_path / "libass.log").read_text().splitlines()
    assert log and all(line.startswith("[ass] ") for line in log)
    assert sum("fontselect: (No Such Family Anywhere" in line for line in log) >= 1


@pytest.mark.parametrize(
    ("ours", "theirs"),
    [(["--original-size", "32x48"], ":original_size=32x48"), (["--original-size", "128x96"], ":original_size=128x96"),
     (["--alpha"], ":alpha=1"), ([], "")],
    ids=["narrower-original", "larger-original", "alpha", "alpha-left-alone"],
)
def test_original_size_and_alpha_equal_the_filters(tmp_path, media, ours, theirs):
    # Half-transparent yuva420p, lossless on both sides, so the alpha plane shows what was drawn into it.
    source = tmp_path / "source.mkv"
    ffmpeg("-i", media.rich, "-map", "0:v", "-vf", "format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a=128",
           "-c:v", "ffv1", source)
    proc = run_tool(tmp_path, source, "ours.mkv", "--subs", media.subs, "--colors", "ffmpeg", "--codec", "ffv1",
                    "--quiet", *ours)
    assert proc.returncode == 0, proc.stderr
    ffmpeg("-i", source, "-vf", f"ass={media.subs}{theirs}", "-c:v", "ffv1", tmp_path / "theirs.mkv")
    mine, reference = planes_of(tmp_path / "ours.mkv"), planes_of(tmp_path / "theirs.mkv")
    assert len(mine) == 10 and mine == reference
    assert mine != planes_of(source)
