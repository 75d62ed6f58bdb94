"""quorvane-burn's options for those coming from ffmpeg: --version, --progress, --faststart, --metadata, --format."""

from __future__ import annotations

import io
import os
import re
import struct
import subprocess
from dataclasses import dataclass
from pathlib import Path

import av
import pytest

from burnlib import burn_command, digests, ffmpeg, probe, run_tool, tool_env
from documents import document, event
from quorvane_burn.console import Console, Progress, ProgressReport

SUBS = document(event("0:00:00.00", "0:00:05.00", r"{\an7\pos(2,2)\fs12}Hi"), play_res=(64, 48))
SRT = "1\n00:00:00,000 --> 00:00:00,500\nSign\n"
BLOCK_KEYS = ["frame", "fps", "bitrate", "total_size", "out_time_us", "out_time_ms", "out_time", "dup_frames",
              "drop_frames", "speed", "progress"]


@dataclass(frozen=True)
class Media:
    tagged: Path  # MKV: title and comment, two tagged audio tracks, a tagged subtitle track
    plain: Path  # MP4 of 20 frames
    subs: Path


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Media:
    folder = tmp_path_factory.mktemp("options-media")
    (folder / "subs.ass").write_bytes(SUBS)
    (folder / "signs.srt").write_text(SRT)
    source = "testsrc2=size=64x48:rate=10"
    ffmpeg("-f", "lavfi", "-i", source, "-f", "lavfi", "-i", "sine=f=440:r=8000", "-f", "lavfi",
           "-i", "sine=f=300:r=8000", "-i", folder / "signs.srt", "-map", "0:v", "-map", "1:a", "-map", "2:a",
           "-map", "3:s", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", "-c:s", "srt",
           "-metadata", "title=Episode", "-metadata", "comment=From the source",
           "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng",
           "-metadata:s:a:1", "title=Commentary", "-metadata:s:s:0", "language=fre", folder / "tagged.mkv")
    ffmpeg("-f", "lavfi", "-i", source, "-frames:v", "20", "-c:v", "libx264", "-preset", "ultrafast",
           folder / "plain.mp4")
    return Media(folder / "tagged.mkv", folder / "plain.mp4", folder / "subs.ass")


def burn(tmp_path: Path, source: Path, output: str, *args: object, media: Media) -> subprocess.CompletedProcess[str]:
    return run_tool(tmp_path, source, tmp_path / output, "--subs", media.subs, *args)


def refused(proc: subprocess.CompletedProcess[str], status: int = 1) -> str:
    """The one line a refusal prints, once its exit status is checked."""
    assert proc.returncode == status, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 or status == 2, proc.stderr  # argparse's usage line comes first
    return lines[-1]


def video_frames(path: Path) -> int:
    with av.open(str(path)) as container:
        return sum(1 for _ in container.decode(video=0))


# --- --version ------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def version(tmp_path_factory) -> subprocess.CompletedProcess[str]:
    # The positional arguments name nothing: --version opens no file.
    return run_tool(tmp_path_factory.mktemp("version"), "--version", "missing.mkv")


@pytest.mark.parametrize("line", [
    pytest.param(r"quorvane-burn \d+\.\d+\.\d+\S*", id="tool"),
    pytest.param(r"libass 0\.17\.\d \(/\S+/libass\.so[.\d]*\)", id="libass-and-its-file"),
    pytest.param(r"PyAV 16\.1\.0, FFmpeg \S+", id="pyav"),
    pytest.param(r"libavcodec \d+\.\d+\.\d+", id="libavcodec"),
    pytest.param(r"libavformat \d+\.\d+\.\d+", id="libavformat"),
    pytest.param(r"libswscale \d+\.\d+\.\d+", id="libswscale"),
])
def test_version_names_each_library(version, line):
    assert version.returncode == 0 and version.stderr == "", version.stderr
    assert any(re.fullmatch(line, shown) for shown in version.stdout.splitlines()), version.stdout


def test_version_without_libass_still_names_the_rest(tmp_path):
    env = tool_env() | {"QUORVANE_LIBRARY": str(tmp_path / "libass.so.9")}
    proc = subprocess.run(burn_command("--version"), cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[1].startswith("libass not loaded: could not load libass") and lines[2].startswith("PyAV 16.1.0")


# --- --progress -----------------------------------------------------------------------------------------


def blocks(text: str) -> list[dict[str, str]]:
    found, block = [], {}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        block[key] = value
        if key == "progress":
            found.append(block)
            block = {}
    assert block == {}, "the report ends inside a block"
    return found


@pytest.mark.parametrize("where", ["-", "progress.txt"], ids=["standard-output", "file-with-quiet"])
def test_progress_blocks_as_ffmpeg_writes_them(tmp_path, media, where):
    proc = burn(tmp_path, media.plain, "out.mkv", "--progress", where, "--quiet", media=media)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    if where != "-":
        assert proc.stdout == ""
    report = blocks(proc.stdout if where == "-" else (tmp_path / where).read_text())
    assert all(list(block) == BLOCK_KEYS for block in report), report
    assert [block["progress"] for block in report] == ["continue"] * (len(report) - 1) + ["end"]
    frames = [int(block["frame"]) for block in report]
    assert frames == sorted(frames) and frames[-1] == video_frames(tmp_path / "out.mkv") == 20
    last = report[-1]
    assert last["out_time_ms"] == last["out_time_us"] and int(last["out_time_us"]) >= 1_900_000
    seconds = int(last["out_time_us"]) / 1e6
    assert last["out_time"] == f"00:00:{int(seconds):02}.{round(seconds % 1 * 1e6):06}"
    assert int(last["total_size"]) == (tmp_path / "out.mkv").stat().st_size
    assert re.fullmatch(r" *[\d.e+]+x", last["speed"]) and re.fullmatch(r" *\d+\.\dkbits/s", last["bitrate"])


def test_progress_blocks_come_at_most_every_half_second():
    read, write = os.pipe()
    try:
        now = [0.0]
        progress = Progress(Console(io.StringIO(), "quorvane-burn"), 5, None, quiet=True,
                            report=ProgressReport(write, owned=False), position=lambda: (1_000_000, 10_000),
                            clock=lambda: now[0])
        for moment in (0.1, 0.4, 0.5, 0.6, 0.9, 1.2):
            now[0] = moment
            progress.advance()
        progress.finish()
        report = blocks(os.read(read, 1 << 16).decode())
    finally:
        os.close(read)
        os.close(write)
    assert [(block["frame"], block["progress"]) for block in report] == \
        [("3", "continue"), ("6", "continue"), ("6", "end")]


@pytest.mark.parametrize(("target", "arguments", "message"), [
    pytest.param("in.mp4", (), "the progress file 'in.mp4' is the input 'in.mp4'", id="the-input"),
    pytest.param("subs.ass", (), "the progress file 'subs.ass' is the input", id="the-subtitles"),
    pytest.param("out.mkv", (), "the progress file 'out.mkv' is the output", id="the-output"),
    pytest.param("log.txt", ("--libass-log", "log.txt"), "the progress file 'log.txt' is the libass log",
                 id="the-libass-log"),
    pytest.param("none/progress.txt", (), "cannot write progress file 'none/progress.txt': No such file or directory",
                 id="no-folder"),
])
def test_progress_file_refused_when_it_is_another_file_of_the_run(tmp_path, media, target, arguments, message):
    source = tmp_path / "in.mp4"
    source.write_bytes(media.plain.read_bytes())
    (tmp_path / "subs.ass").write_bytes(SUBS)
    (tmp_path / "out.mkv").write_bytes(b"old output")
    before = digests([source, tmp_path / "subs.ass", tmp_path / "out.mkv"])
    proc = run_tool(tmp_path, "in.mp4", "out.mkv", "--subs", "subs.ass", "-y", "--progress", target, *arguments)
    assert message in refused(proc)
    assert digests(before) == before
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "out.mkv", "subs.ass"]


def test_progress_on_standard_output_appending_to_the_input_is_refused(tmp_path, media):
    source = tmp_path / "in.mp4"
    source.write_bytes(media.plain.read_bytes())
    before = digests([source])
    with open(source, "a") as appended:
        proc = subprocess.run(burn_command(source, tmp_path / "out.mkv", "--subs", media.subs, "--progress", "-"),
                              stdout=appended, stderr=subprocess.PIPE, text=True, timeout=60, env=tool_env())
    assert "standard output (--progress -) is the input" in refused(proc)
    assert digests(before) == before


# --- --faststart ----------------------------------------------------------------------------------------


def top_level_boxes(path: Path) -> list[bytes]:
    found, size = [], path.stat().st_size
    with open(path, "rb") as file:
        while file.tell() < size:
            start = file.tell()
            length, kind = struct.unpack(">I4s", file.read(8))
            if length == 1:
                length = struct.unpack(">Q", file.read(8))[0]
            found.append(kind)
            file.seek(start + (length or size - start))
    return found


@pytest.mark.parametrize(("name", "arguments", "first"), [
    pytest.param("out.mp4", (), b"moov", id="mp4-default"),
    pytest.param("out.mov", (), b"moov", id="mov-default"),
    pytest.param("out.mp4", ("--faststart",), b"moov", id="mp4-asked"),
    pytest.param("out.mp4", ("--no-faststart",), b"mdat", id="mp4-not"),
    pytest.param("out.mov", ("--no-faststart",), b"mdat", id="mov-not"),
])
def test_faststart_puts_the_index_before_the_media(tmp_path, media, name, arguments, first):
    proc = burn(tmp_path, media.plain, name, "--quiet", *arguments, media=media)
    assert proc.returncode == 0, proc.stderr
    boxes = [box for box in top_level_boxes(tmp_path / name) if box in (b"moov", b"mdat")]
    assert boxes[0] == first and sorted(boxes) == [b"mdat", b"moov"]
    assert video_frames(tmp_path / name) == 20


def test_faststart_refused_for_a_container_without_that_index(tmp_path, media):
    proc = burn(tmp_path, media.plain, "out.mkv", "--faststart", media=media)
    assert refused(proc) == "quorvane-burn: error: --faststart: matroska files have no index to move before " \
                            "the media; it is for MP4 and MOV"
    assert os.listdir(tmp_path) == []


# --- --metadata -----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def retagged(media, tmp_path_factory) -> dict:
    folder = tmp_path_factory.mktemp("retagged")
    proc = burn(folder, media.tagged, "out.mkv", "--quiet", "--metadata", "title=Burned", "--metadata", "COMMENT=",
                "--metadata", "artist=Someone", "--metadata", "s:v:0:title=Picture", "--metadata", "s:a:1:title=",
                "--metadata", "s:a:1:LANGUAGE=ger", "--metadata", "s:s:0:title=Signs", media=media)
    assert proc.returncode == 0, proc.stderr
    return probe(folder / "out.mkv")


def stream_tags(info: dict, index: int) -> dict[str, str]:
    return {key.lower(): value for key, value in info["streams"][index].get("tags", {}).items()
            if key.lower() not in ("encoder", "duration")}


@pytest.mark.parametrize(("where", "expected"), [
    pytest.param(lambda info: {key.lower(): value for key, value in info["format"]["tags"].items()
                               if key.lower() != "encoder"},
                 {"title": "Burned", "artist": "Someone"}, id="container-override-removal-new"),
    pytest.param(lambda info: stream_tags(info, 0), {"title": "Picture"}, id="video-new"),
    pytest.param(lambda info: stream_tags(info, 1), {"language": "jpn"}, id="audio-0-kept"),
    pytest.param(lambda info: stream_tags(info, 2), {"language": "ger"}, id="audio-1-override-and-removal"),
    pytest.param(lambda info: stream_tags(info, 3), {"language": "fre", "title": "Signs"}, id="subtitle-added"),
])
def test_metadata_sets_overrides_and_removes_tags(retagged, where, expected):
    assert where(retagged) == expected


@pytest.mark.parametrize(("tag", "status", "message"), [
    pytest.param("s:a:2:title=x", 1, "--metadata s:a:2:title=x: the output has 2 audio streams (numbered from 0)",
                 id="no-such-stream"),
    pytest.param("s:v:1:title=x", 1, "--metadata s:v:1:title=x: the output has 1 video stream", id="one-video"),
    pytest.param("s:x:0:title=x", 2, "a stream is named s:v:N, s:a:N or s:s:N before the key", id="unknown-kind"),
    pytest.param("=x", 2, "'=x' is not KEY=VALUE", id="no-key"),
    pytest.param("title", 2, "'title' is not KEY=VALUE", id="no-value"),
])
def test_metadata_refusals(tmp_path, media, tag, status, message):
    before = digests([media.tagged, media.subs])
    proc = burn(tmp_path, media.tagged, "out.mkv", "--metadata", tag, media=media)
    assert message in refused(proc, status)
    assert os.listdir(tmp_path) == []
    assert digests(before) == before


# --- --format -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("arguments", "format_name"), [
    pytest.param(("--format", "matroska"), "matroska,webm", id="matroska"),
    pytest.param(("--format", "mp4"), "mov,mp4,m4a,3gp,3g2,mj2", id="mp4"),
    pytest.param(("-f", "mpegts"), "mpegts", id="mpegts-short"),
])
def test_format_names_the_container_of_a_name_without_extension(tmp_path, media, arguments, format_name):
    proc = burn(tmp_path, media.plain, "burned", "--quiet", *arguments, media=media)
    assert proc.returncode == 0, proc.stderr
    assert probe(tmp_path / "burned")["format"]["format_name"] == format_name
    assert video_frames(tmp_path / "burned") == 20


def test_format_overrides_the_extension(tmp_path, media):
    proc = burn(tmp_path, media.plain, "out.mp4", "--quiet", "--format", "matroska", media=media)
    assert proc.returncode == 0, proc.stderr
    assert probe(tmp_path / "out.mp4")["format"]["format_name"] == "matroska,webm"


def test_unknown_format_refused_in_one_line(tmp_path, media):
    proc = burn(tmp_path, media.plain, "burned", "--format", "nosuch", media=media)
    assert refused(proc) == ("quorvane-burn: error: --format 'nosuch': libav has no muxer of that name "
                             "(matroska, mp4, mov, webm, mpegts, ... as ffmpeg -muxers lists them)")
    assert os.listdir(tmp_path) == []
