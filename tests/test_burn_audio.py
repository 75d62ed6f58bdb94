"""quorvane-burn's tracks beside the video: which it keeps, and audio and subtitles it encodes for the container."""

from __future__ import annotations

import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import av
import numpy as np
import pytest

from burnlib import digests, ffmpeg, probe, run_tool
from documents import FONT_PATH, document, event

SIZE = "64x48"
SUBS = document(event("0:00:00.00", "0:00:05.00", r"{\an7\pos(2,2)\fs12}Hi"), play_res=(64, 48))
SRT = "1\n00:00:00,000 --> 00:00:00,500\nSign one\n\n2\n00:00:00,500 --> 00:00:01,000\nSign two\n"
# Each audio track is a tone of its own, so that a kept track is told apart by its pitch.
TONES = {"jpn": 440, "eng": 300}


@dataclass(frozen=True)
class Media:
    rich: Path  # MKV: AAC in Japanese, FLAC in English titled Commentary, an SRT track
    opus: Path  # MKV: Opus, which MOV cannot hold
    release: Path  # MKV with an ASS track and its font attached
    subs: Path


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> Media:
    folder = tmp_path_factory.mktemp("audio-media")
    (folder / "signs.srt").write_text(SRT)
    (folder / "subs.ass").write_bytes(SUBS)
    video = f"testsrc2=size={SIZE}:rate=10"
    ffmpeg("-f", "lavfi", "-i", video, "-f", "lavfi", "-i", f"sine=f={TONES['jpn']}:r=44100", "-f", "lavfi",
           "-i", f"sine=f={TONES['eng']}:r=44100", "-i", folder / "signs.srt",
           "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-t", "1",
           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a:0", "aac", "-c:a:1", "flac",
           "-c:s", "srt", "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng",
           "-metadata:s:a:1", "title=Commentary", "-metadata:s:s:0", "language=fre", folder / "rich.mkv")
    ffmpeg("-f", "lavfi", "-i", video, "-f", "lavfi", "-i", f"sine=f={TONES['jpn']}:r=48000", "-t", "1",
           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libopus", "-metadata:s:a:0", "language=jpn",
           folder / "opus.mkv")
    ffmpeg("-f", "lavfi", "-i", video, "-i", folder / "subs.ass", "-attach", FONT_PATH, "-t", "1",
           "-metadata:s:t", "mimetype=font/ttf", "-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast",
           "-c:s", "ass", folder / "release.mkv")
    return Media(folder / "rich.mkv", folder / "opus.mkv", folder / "release.mkv", folder / "subs.ass")


def tracks(info: dict) -> list[tuple]:
    """Every stream but MP4's chapter track: kind, codec, language and title."""
    return [(s["codec_type"], s.get("codec_name"), s.get("tags", {}).get("language"), s.get("tags", {}).get("title"))
            for s in info["streams"] if s["codec_type"] != "data"]


def sound(path: Path, index: int) -> tuple[float, float, float]:
    """An audio stream's first time, length in seconds and loudest frequency, as decoded."""
    with av.open(str(path)) as container:
        stream = container.streams[index]
        frames = list(container.decode(stream))
    samples = np.concatenate([frame.to_ndarray().reshape(frame.samples, -1)[:, 0] if frame.format.is_packed
                              else frame.to_ndarray()[0] for frame in frames]).astype(np.float64)
    rate = frames[0].sample_rate
    assert np.sqrt(np.mean(samples ** 2)) > 0.05 * np.abs(samples).max() > 0  # a tone, not silence
    spectrum = np.abs(np.fft.rfft(samples))
    return float(frames[0].time), len(samples) / rate, float(np.argmax(spectrum) * rate / len(samples))


def bits_per_second(path: Path, index: int) -> float:
    with av.open(str(path)) as container:
        stream = container.streams[index]
        packets = [packet for packet in container.demux(stream) if packet.size]
        time_base = stream.time_base  # the stream is freed with its container
    return sum(packet.size for packet in packets) * 8 / float(sum(packet.duration for packet in packets) * time_base)


def video_span(path: Path) -> tuple[float, float]:
    with av.open(str(path)) as container:
        times = [float(frame.time) for frame in container.decode(video=0)]
    return times[0], times[-1] - times[0] + 0.1  # frames of 1/10 s


def subtitle_text(path: Path) -> str:
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:s:0", "-f", "srt", "-"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


A_JPN, A_ENG = ("audio", "aac", "jpn", None), ("audio", "flac", "eng", "Commentary")
S_FRE = ("subtitle", "subrip", "fre", None)


@pytest.mark.parametrize(
    ("source", "name", "args", "kept", "notices"),
    [("rich", "out.mkv", [], [A_JPN, A_ENG, S_FRE], []),
     ("rich", "out.webm", [], [("audio", "opus", "jpn", None), ("audio", "opus", "eng", "Commentary")],
      ["audio #1 (aac, jpn) encoded with libopus: webm cannot hold it (", "audio #2 (flac, eng, 'Commentary') "
       "encoded with libopus: webm cannot hold it (", "subtitle #3 (subrip, fre) dropped: webm cannot hold it ("]),
     ("opus", "out.mov", [], [("audio", "aac", "jpn", None)],
      ["audio #1 (opus, jpn) encoded with aac: mov cannot hold it ("]),
     ("rich", "out.mkv", ["--audio-codec", "libopus", "--audio-bitrate", "24k"],
      [("audio", "opus", "jpn", None), ("audio", "opus", "eng", "Commentary"), S_FRE], []),
     ("rich", "out.mkv", ["--audio", "1"], [A_ENG, S_FRE], []),
     ("rich", "out.mkv", ["--audio", "JPN"], [A_JPN, S_FRE], []),
     ("rich", "out.mkv", ["--audio", "eng", "--audio", "0"], [A_JPN, A_ENG, S_FRE], []),
     ("rich", "out.mkv", ["--audio", "none"], [S_FRE], []),
     ("rich", "out.mkv", ["--no-subtitle-tracks"], [A_JPN, A_ENG], []),
     ("release", "out.mkv", ["--no-attachments"], [], []),
     ("rich", "out.mp4", ["--convert-subtitle-tracks", "--audio", "jpn"],
      [A_JPN, ("subtitle", "mov_text", "fre", None)], []),
     ("rich", "out.mp4", ["--audio", "jpn"], [A_JPN],
      ["subtitle #3 (subrip, fre) dropped: mp4 cannot hold it ('mp4' format does not support 'srt' codec); "
       "--convert-subtitle-tracks keeps it as mov_text"])],
    ids=["copy-by-default", "webm-encodes-opus", "mov-encodes-aac", "audio-codec-and-bitrate", "audio-by-number",
         "audio-by-language", "audio-twice", "audio-none", "no-subtitle-tracks", "no-attachments",
         "convert-subtitle-tracks", "subtitles-dropped-with-a-hint"])
def test_tracks_kept_and_encoded(tmp_path, media, source, name, args, kept, notices):
    source_path = getattr(media, source)
    before = digests([source_path])
    output = tmp_path / name
    # Without --subs the release's own ASS track is burned and not copied.
    subs = [] if source == "release" else ["--subs", media.subs]
    proc = run_tool(tmp_path, source_path, output, *subs, "--quiet", *args)
    assert proc.returncode == 0, proc.stderr
    assert digests([source_path]) == before
    lines = proc.stderr.splitlines()
    assert len(lines) == len(notices) and all(line.startswith(f"quorvane-burn: {notice}")
                                              for line, notice in zip(lines, notices)), proc.stderr
    info = probe(output)
    assert tracks(info)[0][0] == "video"
    assert tracks(info)[1:] == kept
    _, length = video_span(output)
    sources = {stream["tags"]["language"]: stream for stream in probe(source_path)["streams"]
               if stream["codec_type"] == "audio"}
    for stream in info["streams"]:
        if stream["codec_type"] == "audio":
            language = stream["tags"]["language"]
            first, seconds, pitch = sound(output, stream["index"])
            source_first, source_seconds, _ = sound(source_path, sources[language]["index"])
            if output.suffix in (".mkv", ".webm"):  # MP4 and MOV flag a kind's first track default when none is
                assert stream["disposition"] == sources[language]["disposition"]
            # An encoder's priming or pre-skip moves the start by less than a frame of audio.
            assert first == pytest.approx(source_first, abs=0.03)
            assert seconds == pytest.approx(source_seconds, abs=0.05)
            assert seconds == pytest.approx(length, abs=0.2)
            assert pitch == pytest.approx(TONES[language], rel=0.03)
    if "--audio-bitrate" in args:
        # libopus's own rate for a mono track is 64 kb/s.
        assert all(bits_per_second(output, stream) == pytest.approx(24000, abs=8000)
                   for stream in range(1, len(kept) + 1) if kept[stream - 1][0] == "audio")
    if "--convert-subtitle-tracks" in args:
        text = subtitle_text(output)
        assert "Sign one" in text and "Sign two" in text
        assert subtitle_text(output).split("\n\n")[0] == subtitle_text(source_path).split("\n\n")[0]


RICH_AUDIO = "its audio tracks: 0 (aac, jpn), 1 (flac, eng, 'Commentary')"


@pytest.mark.parametrize(
    ("name", "args", "message"),
    [("out.mkv", ["--audio", "2"], f"--audio 2: no audio track 2 in input 'rich.mkv'; {RICH_AUDIO}"),
     ("out.mkv", ["--audio", "0", "--audio", "ger"],
      f"--audio ger: no 'ger' audio track in input 'rich.mkv'; {RICH_AUDIO}"),
     ("out.mkv", ["--audio", "none", "--audio", "0"],
      "--audio none keeps no audio track: it goes with no other --audio"),
     ("out.mkv", ["--audio-codec", "libx264"],
      "--audio-codec libx264: 'libx264' is not an audio encoder but a video one"),
     ("out.mkv", ["--audio-codec", "nonesuch"], "--audio-codec nonesuch: PyAV has no encoder 'nonesuch'"),
     ("out.webm", ["--audio-codec", "aac"], "cannot write output 'out.webm': webm cannot hold audio encoded with aac "
      "('webm' format does not support 'aac' codec)"),
     ("out.mkv", ["--audio", "0", "--audio-codec", "aac", "--audio-bitrate", "fast"],
      "encoder aac refused audio #1 (aac, jpn): Error setting option b to value fast.")],
    ids=["number-past-the-end", "unknown-language", "none-with-others", "video-encoder", "unknown-encoder",
         "encoder-the-container-cannot-hold", "bad-bitrate"])
def test_refusals_name_their_cause_in_one_line(tmp_path, media, name, args, message):
    shutil.copy(media.rich, tmp_path / "rich.mkv")  # named in the message as it was given
    proc = run_tool(tmp_path, "rich.mkv", name, "--subs", media.subs, "--quiet", *args)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == f"quorvane-burn: error: {message}"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["rich.mkv"]
