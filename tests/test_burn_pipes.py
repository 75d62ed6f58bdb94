"""quorvane-burn with - for its input or output: standard input and standard output, as ffmpeg's -i - and pipe:1."""

from __future__ import annotations

import json
import os
import pty
import select
import shutil
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path

import av
import pytest

from burnlib import burn_command, digests, ffmpeg, run_tool, tool_env
from documents import document, event

SUBS = document(event("0:00:00.00", "0:00:05.00", r"{\an7\pos(2,2)\fs12}Hi"), play_res=(64, 48))


@dataclass(frozen=True)
class Media:
    mkv: Path  # H.264 and AAC
    ts: Path
    fragmented: Path  # MP4 with its index first and in fragments, as a pipe can carry it
    index_at_end: Path  # plain MP4, too big for libav to go back to its media from the index at its end
    long: Path  # output enough to fill a pipe
    rotated: Path  # MP4 whose display matrix turns it a quarter
    subs: Path


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> Media:
    folder = tmp_path_factory.mktemp("pipe-media")
    (folder / "subs.ass").write_bytes(SUBS)
    clip = ["-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=f=440:r=8000", "-t", "1",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"]
    ffmpeg(*clip, folder / "in.mkv")
    ffmpeg(*clip, folder / "in.ts")
    ffmpeg(*clip, "-movflags", "frag_keyframe+empty_moov", folder / "fragmented.mp4")
    ffmpeg("-f", "lavfi", "-i", "nullsrc=size=64x48:rate=10,geq=random(1)*255:128:128", "-frames:v", "30",
           "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", folder / "index_at_end.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "300", "-c:v", "libx264",
           "-preset", "ultrafast", folder / "long.mkv")
    ffmpeg("-i", folder / "in.mkv", "-c", "copy", "-metadata:s:v:0", "rotate=90", folder / "rotated.mp4")
    return Media(folder / "in.mkv", folder / "in.ts", folder / "fragmented.mp4", folder / "index_at_end.mp4",
                 folder / "long.mkv", folder / "rotated.mp4", folder / "subs.ass")


def piped(cwd: Path, *args: object, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    """Runs the tool with stdin's bytes coming through a pipe and its standard output read from one."""
    return subprocess.run(burn_command(*args), cwd=cwd, input=stdin, capture_output=True, timeout=300,
                          env=tool_env())


def planes_of(path: Path) -> list[bytes]:
    with av.open(str(path)) as container:
        return [b"".join(bytes(plane) for plane in frame.planes) for frame in container.decode(video=0)]


def packets_of(path: Path, timed: bool) -> list[tuple[int, bytes, int | None, int | None]]:
    with av.open(str(path)) as container:
        return sorted((p.stream.index, bytes(p), *((p.pts, p.dts) if timed else ())) for p in container.demux()
                      if p.size)


def assert_same_video(ours: Path, reference: Path, timed: bool = True) -> None:
    frames = planes_of(ours)
    assert len(frames) == 10 and frames == planes_of(reference)
    assert packets_of(ours, timed) == packets_of(reference, timed)


def file_run(tmp_path: Path, source: Path, name: str, subs: Path) -> Path:
    done = run_tool(tmp_path, source, name, "--subs", subs, "--quiet")
    assert done.returncode == 0, done.stderr
    return tmp_path / name


def ffprobe_bytes(data: bytes) -> list[str]:
    done = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-"], input=data,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [stream["codec_name"] for stream in json.loads(done.stdout)["streams"]]


@pytest.mark.parametrize("source", ["mkv", "ts", "fragmented"])
def test_standard_input_burns_as_the_file_does(tmp_path, media, source):
    path = getattr(media, source)
    before = digests([path, media.subs])
    done = piped(tmp_path, "-", "piped.mkv", "--subs", media.subs, "--quiet", stdin=path.read_bytes())
    assert done.returncode == 0 and done.stdout == b"" and done.stderr == b"", done.stderr
    assert_same_video(tmp_path / "piped.mkv", file_run(tmp_path, path, "file.mkv", media.subs))
    assert digests(before) == before


@pytest.mark.parametrize(
    ("container", "name", "timed"),
    # Fragmented MP4 has no edit list to start the video at 0 as the file's does: the same packets, later.
    [("matroska", "file.mkv", True), ("mp4", "file.mp4", False), ("mpegts", "file.ts", True)],
    ids=["matroska", "mp4-fragmented", "mpegts"])
def test_standard_output_carries_the_video_a_file_run_writes(tmp_path, media, container, name, timed):
    done = piped(tmp_path, media.mkv, "-", "--format", container, "--subs", media.subs, "--quiet")
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    assert list(tmp_path.iterdir()) == []  # no partial file, nothing renamed
    assert ffprobe_bytes(done.stdout) == ["h264", "aac"]
    reference = file_run(tmp_path, media.mkv, name, media.subs)
    (tmp_path / "piped").write_bytes(done.stdout)
    assert_same_video(tmp_path / "piped", reference, timed)
    if container == "mpegts":
        # Written straight on to a file too: byte for byte the same.
        assert done.stdout == reference.read_bytes()


def test_standard_input_to_standard_output(tmp_path, media):
    done = piped(tmp_path, "-", "-", "--format", "matroska", "--subs", media.subs, "--quiet",
                 stdin=media.mkv.read_bytes())
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    (tmp_path / "piped.mkv").write_bytes(done.stdout)
    assert_same_video(tmp_path / "piped.mkv", file_run(tmp_path, media.mkv, "file.mkv", media.subs))


def test_a_rotation_kept_as_stored_cannot_reach_standard_output(tmp_path, media):
    # Written into a finished MP4's track header, which a pipe has sent on long before.
    done = piped(tmp_path, media.rotated, "-", "--format", "mp4", "--no-autorotate", "--subs", media.subs,
                 "--quiet")
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode().splitlines() == [
        "quorvane-burn: the display rotation is not kept: it cannot be written to standard output; "
        "the video plays as stored"]
    assert ffprobe_bytes(done.stdout) == ["h264", "aac"]


REFUSALS = [
    # id, arguments, standard input (a file of the media fed through a pipe, or "terminal"), standard output
    # ("pipe", "appends-to-input", "terminal"), a part of the one line printed
    ("no-format", ["in.mkv", "-", "--subs", "subs.ass"], None, "pipe",
     "output '-' (standard output) needs --format NAME (matroska, mpegts, mp4, ...): there is no extension"),
    ("unknown-format", ["in.mkv", "-", "--format", "nonesuch", "--subs", "subs.ass"], None, "pipe",
     "--format 'nonesuch': libav has no muxer of that name"),
    ("index-at-the-end", ["-", "out.mkv", "--subs", "subs.ass"], "index_at_end", "pipe",
     "cannot read input '-': stream 0, offset 0x30: partial file; an MP4 or MOV whose index follows its media "
     "cannot be read from a pipe: give the file's name"),
    ("input-track-from-a-pipe", ["-", "out.mkv"], "mkv", "pipe",
     "input '-' (standard input) needs --subs FILE: the input's own subtitle track would have to be read "
     "before the burn starts, and standard input can be read only once"),
    ("standard-output-is-the-input", ["in.mkv", "-", "--format", "matroska", "--subs", "subs.ass"], None,
     "appends-to-input", "the output '-' (standard output) is the input 'in.mkv'"),
    ("standard-output-is-a-terminal", ["in.mkv", "-", "--format", "matroska", "--subs", "subs.ass"], None,
     "terminal", "cannot write output '-': standard output is a terminal"),
    ("progress-on-the-video", ["in.mkv", "-", "--format", "matroska", "--subs", "subs.ass", "--progress", "-"], None,
     "pipe", "the standard output (--progress -) is the output"),
    ("log-on-the-video", ["in.mkv", "-", "--format", "matroska", "--subs", "subs.ass", "--libass-log", "/dev/stdout"],
     None, "pipe", "the libass log '/dev/stdout' is the output"),
    ("faststart-to-a-pipe", ["in.mkv", "-", "--format", "mp4", "--subs", "subs.ass", "--faststart"], None, "pipe",
     "--faststart: standard output cannot be rewritten at the end; mp4 goes there fragmented, its index first"),
    ("standard-input-is-a-terminal", ["-", "out.mkv", "--subs", "subs.ass"], "terminal", "pipe",
     "cannot read input '-': standard input is a terminal"),
]


@pytest.mark.parametrize(("args", "stdin", "stdout", "message"), [row[1:] for row in REFUSALS],
                         ids=[row[0] for row in REFUSALS])
def test_refusals_with_pipes(tmp_path, media, args, stdin, stdout, message):
    shutil.copy(media.mkv, tmp_path / "in.mkv")
    shutil.copy(media.subs, tmp_path / "subs.ass")
    before = digests(tmp_path.iterdir())
    terminal, terminal_end = pty.openpty()
    try:
        with open(tmp_path / "in.mkv", "ab") as appending:
            out = {"pipe": subprocess.PIPE, "appends-to-input": appending, "terminal": terminal_end}[stdout]
            data = None if stdin in (None, "terminal") else getattr(media, stdin).read_bytes()
            inp = terminal_end if stdin == "terminal" else subprocess.PIPE if data is not None else subprocess.DEVNULL
            child = subprocess.Popen(burn_command(*args, "--quiet"), cwd=tmp_path, env=tool_env(), stdin=inp,
                                     stdout=out, stderr=subprocess.PIPE)
            written, stderr = child.communicate(data, timeout=120)
    finally:
        os.close(terminal_end)
        os.close(terminal)
    assert child.returncode == 1
    lines = stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("quorvane-burn: error: ") and message in lines[0], stderr
    assert not written
    assert digests(before) == before and sorted(tmp_path.iterdir()) == sorted(before)


def test_a_container_that_must_go_back_is_refused_for_a_pipe():
    # MP4 goes fragmented to a pipe; unfragmented, libav's muxer refuses a pipe before any frame.
    from quorvane_burn.errors import BurnError
    from quorvane_burn.job import check_streamable
    from quorvane_burn.output import muxer_options

    check_streamable("libx264", "mp4", muxer_options("mp4", None, (), streamed=True).format_options())
    with pytest.raises(BurnError, match=r"^cannot write output '-': mp4 cannot be written to a pipe "
                                        r"\(muxer does not support non seekable output\)$"):
        check_streamable("libx264", "mp4", {})


def test_a_reader_that_goes_away_stops_the_run(tmp_path, media):
    # Raw frames: far more than a pipe holds, so the tool is still writing when head has gone.
    child = subprocess.Popen(burn_command(media.long, "-", "--format", "matroska", "--codec", "rawvideo",
                                          "--subs", media.subs, "--quiet"),
                             cwd=tmp_path, env=tool_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    head = subprocess.Popen(["head", "-c", "1000"], stdin=child.stdout, stdout=subprocess.PIPE)
    child.stdout.close()
    try:
        kept, _ = head.communicate(timeout=120)
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
        head.kill()
    assert len(kept) == 1000 and kept.startswith(b"\x1a\x45\xdf\xa3")  # Matroska's first bytes
    assert child.returncode == 1
    assert stderr.decode().splitlines() == [
        "quorvane-burn: error: standard output was closed by its reader: the burn is stopped"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_stops_a_piped_run(tmp_path, media, signum):
    child = subprocess.Popen(burn_command(media.long, "-", "--format", "matroska", "--codec", "rawvideo",
                                          "--subs", media.subs, "--quiet"),
                             cwd=tmp_path, env=tool_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        # The video has begun, and cannot end before the pipe is read on.
        assert select.select([child.stdout], [], [], 120)[0] and child.stdout.read(1) == b"\x1a"
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 128 + signum, stderr
    assert stderr.decode().splitlines() == [
        f"quorvane-burn: error: interrupted by {signum.name}; what standard output received is incomplete"]
    assert list(tmp_path.iterdir()) == []
