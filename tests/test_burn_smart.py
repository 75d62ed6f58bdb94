"""quorvane-burn --smart: GOPs with nothing drawn are copied as they are, the others encoded again and spliced in."""

from __future__ import annotations

import re
import subprocess
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pytest

import picturelib as pl
from burnlib import burn_command, digests, ffmpeg, probe, run_tool, tool_env
from documents import FONT_DIR, document, event

RATE = 25
GOP = 25  # frames: a keyframe every second
PSNR_NOISE = 0.25  # dB: see the test
# What ffmpeg 5.1 says, now and then, when a seek lands inside a GOP of a TS: on the source's own TS too.
TS_SEEK_MESSAGES = {"co located POCs unavailable", "mmco: unref short failure",
                    "Missing reference picture, default is N", "decode_slice_header error"}


@dataclass(frozen=True)
class Source:
    name: str
    args: tuple[object, ...]  # ffmpeg's output options
    seconds: float = 4
    size: str = "160x120"
    filters: str = ""
    # The stretches' encoder and the frame types that splice into this source: a full burn with these has the
    # same settings.
    same: tuple[str, ...] = ("--encoder-option", f"x264-params=bframes=2:b-pyramid=none:keyint={GOP}:scenecut=0")
    copied: tuple[object, ...] = ()  # options of a copy made of it, for what only a copy sets (the rotation)
    pictures: tuple[pl.DisplaySet, ...] = ()  # a PGS track of its own, burned instead of subs.ass
    picture_codec: str = "copy"  # what the PGS track is muxed as ("dvdsub": VobSub)


# A picture from 0.3 s to 0.7 s, and a forced one from 2.2 s to 2.6 s.
PICTURES = (pl.DisplaySet(0), pl.DisplaySet(300, (pl.Picture(20, 80, pl.text_like(120, 24, 1)),)), pl.DisplaySet(700),
            pl.DisplaySet(2200, (pl.Picture(30, 10, pl.text_like(90, 20, 2), forced=True),)), pl.DisplaySet(2600))

SOURCES = {
    "bframes": Source("bframes.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-bf", 2, "-g", GOP,
                                      "-x264-params", "open-gop=0")),
    "pyramid": Source("pyramid.mp4", ("-c:v", "libx264", "-preset", "veryfast", "-bf", 3, "-g", GOP,
                                      "-x264-params", "open-gop=0:b-pyramid=normal:scenecut=0"),
                      same=("--encoder-option", f"x264-params=bframes=3:b-pyramid=normal:keyint={GOP}:scenecut=0")),
    "no-bframes": Source("plain.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-g", GOP),
                         same=("--encoder-option", f"x264-params=bframes=0:keyint={GOP}:scenecut=0")),
    "transport": Source("annexb.ts", ("-c:v", "libx264", "-preset", "ultrafast", "-bf", 2, "-g", GOP,
                                      "-x264-params", "open-gop=0")),
    # 25 frames a second, then every other one dropped from the third second on.
    "vfr": Source("vfr.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-bf", 2, "-g", GOP,
                              "-fps_mode", "passthrough"), filters="select='lt(n,50)+not(mod(n,2))'"),
    "one-keyframe": Source("long.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-g", 1000), seconds=12,
                           size="64x48"),
    # B-frames after each keyframe, shown before it, that refer to the GOP before.
    "open-gop": Source("open.mkv", ("-c:v", "libx264", "-preset", "veryfast", "-bf", 2, "-g", 24,
                                    "-x264-params", "open-gop=1:scenecut=0")),
    "ten-bit": Source("deep.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-g", GOP, "-pix_fmt", "yuv420p10le")),
    "hevc": Source("hevc.mkv", ("-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                f"log-level=none:keyint={GOP}:min-keyint={GOP}:scenecut=0:bframes=2:open-gop=0"),
                   same=("--codec", "libx265", "--encoder-option", f"x265-params=log-level=error:keyint={GOP}:"
                         f"min-keyint={GOP}:scenecut=0:bframes=2:b-pyramid=0:open-gop=0")),
    # x265's own GOPs: open, each keyframe (CRA) followed by frames shown before it that refer to the GOP before.
    "hevc-open-10-bit": Source("open10.mkv", ("-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
                                              "-x265-params", "log-level=none:keyint=24:min-keyint=24:scenecut=0:"
                                              "bframes=3"),
                               same=("--codec", "libx265", "--encoder-option", "x265-params=log-level=error:"
                                     "keyint=24:min-keyint=24:scenecut=0:bframes=3:open-gop=0")),
    "mpeg4": Source("mpeg4.mkv", ("-c:v", "mpeg4")),
    "interlaced": Source("fields.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-g", GOP, "-flags",
                                        "+ildct+ilme", "-field_order", "tt")),
    "turned": Source("turned.mp4", ("-c:v", "libx264", "-preset", "ultrafast", "-g", GOP),
                     copied=("-metadata:s:v:0", "rotate=90")),
    "pgs": Source("pgs.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-bf", 2, "-g", GOP,
                              "-x264-params", "open-gop=0"), pictures=PICTURES),
    # VobSub has no clear screen: each picture stays until the next, the last one to the end.
    "vobsub": Source("vobsub.mkv", ("-c:v", "libx264", "-preset", "ultrafast", "-bf", 2, "-g", GOP,
                                    "-x264-params", "open-gop=0"), pictures=PICTURES, picture_codec="dvdsub"),
    # Two recordings joined, each with its own parameter sets.
    "joined": Source("joined.ts", ("-c:v", "libx264", "-preset", "ultrafast", "-g", GOP), size="160x120,96x64"),
}


@pytest.fixture(scope="module")
def sources(tmp_path_factory) -> dict[str, Path]:
    """Each source made when a test first asks for it."""
    folder = tmp_path_factory.mktemp("smart")

    class Made(dict):
        def __missing__(self, key: str) -> Path:
            source = SOURCES[key]
            path = folder / source.name
            filters = ["-vf", source.filters] if source.filters else []
            parts = []
            for number, size in enumerate(source.size.split(",")):
                part = folder / f"{number}-{source.name}"
                ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate={RATE}", "-t", source.seconds,
                       *filters, *source.args, "-output_ts_offset", number * source.seconds, part)
                parts.append(part.read_bytes())
            # A transport stream joins by concatenation.
            path.write_bytes(b"".join(parts))
            if source.copied:
                encoded = path.rename(folder / f"encoded-{source.name}")
                ffmpeg("-i", encoded, "-c", "copy", *source.copied, path)
            if source.pictures:
                encoded = path.rename(folder / f"encoded-{source.name}")
                sup = folder / f"{source.name}.sup"
                width, height = (int(side) for side in source.size.split("x"))
                sup.write_bytes(pl.sup(list(source.pictures), (width, height)))
                ffmpeg("-i", encoded, "-i", sup, "-map", "0:v", "-map", "1:s", "-c", "copy", "-c:s",
                       source.picture_codec, path)
            self[key] = path
            return path

    return Made()


def subtitles(*spans: tuple[str, str]) -> bytes:
    return document(*(event(start, end, r"{\an5\fs40}Hi") for start, end in spans), play_res=(160, 120))


# libass reads the lines under a section it does not know as lines of the section before.
AFTER_UNKNOWN_SECTION = subtitles().replace(b"Effect, Text\n", b"Effect, Text\n[Aegisub Extradata]\n" +
                                            event("0:00:01.50", "0:00:02.50", "Hi").encode() + b"\n")


@dataclass
class Decoded:
    times: list[Fraction]  # presentation times, from the first frame
    pictures: list[np.ndarray]
    keyframes: list[int]  # frame numbers (in showing order) of the keyframes


def samples(frame: av.VideoFrame) -> np.ndarray:
    """The frame's samples, without the padding at the end of its rows."""
    wide = frame.format.name.endswith("10le")
    parts = []
    for plane in frame.planes:
        rows = np.frombuffer(bytes(plane), np.uint16 if wide else np.uint8)
        parts.append(rows.reshape(plane.height, -1)[:, :plane.width].ravel())
    return np.concatenate(parts)


def decoded(path: Path) -> Decoded:
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        frames = list(container.decode(stream))
        time_base = stream.time_base  # the stream is freed with its container
    first = frames[0].pts
    return Decoded([(frame.pts - first) * time_base for frame in frames],
                   [samples(frame) for frame in frames],
                   [number for number, frame in enumerate(frames) if frame.key_frame])


def decoding_times(path: Path) -> list[Fraction | None]:
    """Each video packet's decoding time, from the first frame's presentation time; None where it has none."""
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        packets = [packet for packet in container.demux(stream) if packet.size]
        time_base = stream.time_base  # the stream is freed with its container
    first = min(packet.pts for packet in packets)
    return [None if packet.dts is None else (packet.dts - first) * time_base for packet in packets]


def leading_frames(path: Path) -> list[int]:
    """For each keyframe, how many frames decoded after it are shown before it (an open GOP's)."""
    counts: list[int] = []
    with av.open(str(path)) as container:
        key = None
        for packet in container.demux(video=0):
            if packet.pts is None:
                continue
            if packet.is_keyframe:
                key = packet.pts
                counts.append(0)
            elif key is not None and packet.pts < key:
                counts[-1] += 1
    return counts


def stretches_of(drawn: list[int], keyframes: list[int], leading: list[int], frames: int) -> list[range]:
    """The frames encoded again, by showing position: the GOPs with something drawn, each with its leading
    frames, up to the next keyframe. A GOP is decoded from the GOP before when it has leading frames: if
    only one GOP lies between two stretches and the second has them, it is encoded again too."""
    starts = [key - lead for key, lead in zip(keyframes, leading)] + [frames]
    touched = [number for number in range(len(keyframes))
               if any(starts[number] <= frame < starts[number + 1] for frame in drawn)]
    runs: list[list[int]] = []
    for number in touched:
        if runs and (runs[-1][-1] == number - 1 or (runs[-1][-1] == number - 2 and leading[number])):
            runs[-1] += range(runs[-1][-1] + 1, number + 1)
        else:
            runs.append([number])
    return [range(starts[run[0]], keyframes[run[-1] + 1] if run[-1] + 1 < len(keyframes) else frames)
            for run in runs]


def warnings(*args: object) -> list[str]:
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", *(str(arg) for arg in args), "-f", "null", "-"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stderr.splitlines()


def psnr(picture: np.ndarray, reference: np.ndarray) -> float:
    peak = 1023 if reference.dtype == np.uint16 else 255  # the sources are 8- or 10-bit
    error = np.mean((picture.astype(float) - reference.astype(float)) ** 2)
    return 100.0 if error == 0 else 10 * np.log10(peak ** 2 / error)


def burn(tmp_path: Path, source: Path, name: str, *args: object):
    """Burns subs.ass, or the source's own track when there is none."""
    subs = ["--subs", "subs.ass"] if (tmp_path / "subs.ass").exists() else []
    return run_tool(tmp_path, source, name, *subs, "--fonts-dir", FONT_DIR, "--preset", "ultrafast", *args)


@pytest.mark.parametrize(
    ("source", "output", "spans", "options"),
    [
        ("bframes", "out.mkv", [("0:00:01.50", "0:00:02.50")], []),
        ("bframes", "out.mp4", [("0:00:01.50", "0:00:02.50")], []),
        ("bframes", "out.ts", [("0:00:01.50", "0:00:02.50")], []),
        ("bframes", "out.mkv", [("0:00:00.00", "0:00:00.40"), ("0:00:03.60", "0:00:04.00")], []),
        ("pyramid", "out.mp4", [("0:00:00.96", "0:00:01.04")], []),
        ("pyramid", "out.mov", [("0:00:02.20", "0:00:02.60")], []),
        ("no-bframes", "out.mkv", [("0:00:01.20", "0:00:01.60"), ("0:00:02.20", "0:00:02.60")], []),
        ("transport", "out.mkv", [("0:00:01.50", "0:00:02.50")], []),
        ("transport", "out.ts", [("0:00:01.50", "0:00:02.50")], []),
        ("vfr", "out.mkv", [("0:00:01.50", "0:00:02.50")], []),
        ("hevc", "out.mkv", [("0:00:01.50", "0:00:02.50")], []),
        ("hevc", "out.mp4", [("0:00:00.00", "0:00:00.40"), ("0:00:03.60", "0:00:04.00")], []),
        ("hevc-open-10-bit", "out.mkv", [("0:00:01.50", "0:00:02.50")], []),
        ("hevc-open-10-bit", "out.mp4", [("0:00:00.00", "0:00:00.40"), ("0:00:03.60", "0:00:04.00")], []),
        ("hevc-open-10-bit", "out.ts", [("0:00:00.90", "0:00:01.10")], []),
        ("hevc-open-10-bit", "out.mkv", [("0:00:00.90", "0:00:01.10"), ("0:00:03.00", "0:00:03.10")], []),
        ("bframes", "out.mkv", AFTER_UNKNOWN_SECTION, []),
        # The source's own picture track: drawn while a picture is shown.
        ("pgs", "out.mkv", None, []),
        ("pgs", "out.mkv", None, ["--forced-only"]),
        ("vobsub", "out.mkv", None, ["--forced-only"]),
    ],
    ids=["across-gop-boundary-mkv", "across-gop-boundary-mp4", "across-gop-boundary-ts", "first-and-last-gop",
         "pyramid-b-frames-mp4", "pyramid-b-frames-mov", "no-b-frames-two-stretches", "annexb-source-to-mkv",
         "annexb-source-to-ts", "variable-frame-rate", "hevc-mkv", "hevc-first-and-last-gop-mp4",
         "hevc-open-gop-10-bit-mkv", "hevc-open-gop-first-and-last-gop-mp4", "hevc-open-gop-ts",
         "hevc-open-gop-stretches-one-gop-apart",
         "line-after-an-unknown-section", "pgs-track", "pgs-track-forced-only",
         "vobsub-track-forced-only"],
)
def test_untouched_gops_are_copied_and_the_touched_ones_spliced_in_cleanly(tmp_path, sources, source, output,
                                                                            spans, options):
    path = sources[source]
    if spans is not None:
        (tmp_path / "subs.ass").write_bytes(spans if isinstance(spans, bytes) else subtitles(*spans))
    before = digests([path])
    proc = burn(tmp_path, path, output, "--smart=require", "--crf", 20, *options)
    assert proc.returncode == 0, proc.stderr
    assert digests([path]) == before
    assert burn(tmp_path, path, "lossless.mkv", "--codec", "libx264", "--encoder-option", "qp=0",
                *options).returncode == 0
    assert burn(tmp_path, path, "full.mkv", "--crf", 20, *SOURCES[source].same, *options).returncode == 0

    assert warnings("-i", tmp_path / output) == []
    with av.logging.Capture() as logs:
        smart = decoded(tmp_path / output)
    assert [message for level, _, message in logs if level <= av.logging.WARNING] == []
    original, lossless, full = decoded(path), decoded(tmp_path / "lossless.mkv"), decoded(tmp_path / "full.mkv")
    assert smart.times == original.times
    # MP4 names a stream whose packets carry parameter sets of their own: x264's are in the avcC beside the
    # source's, x265's come in band only.
    tag = probe(tmp_path / output)["streams"][0]["codec_tag_string"]
    if output.endswith((".mp4", ".mov")):
        assert tag == ("hev1" if SOURCES[source].args[1] == "libx265" else "avc1")
    ours_dts, theirs_dts = decoding_times(tmp_path / output), decoding_times(path)
    if None not in ours_dts:
        assert all(a < b for a, b in zip(ours_dts, ours_dts[1:])), ours_dts
        if None not in theirs_dts:
            assert ours_dts == theirs_dts

    # A frame is drawn on if the lossless burn changed it; its GOP is encoded again, all others are copied.
    drawn = [number for number, (a, b) in enumerate(zip(original.pictures, lossless.pictures))
             if not np.array_equal(a, b)]
    assert drawn
    runs = stretches_of(drawn, original.keyframes, leading_frames(path), len(original.pictures))
    encoded = {number for run in runs for number in run}
    for number, (ours, theirs) in enumerate(zip(smart.pictures, original.pictures)):
        assert np.array_equal(ours, theirs) == (number not in encoded), number
    stretches = len(runs)
    share = 100 * len(encoded) / len(original.pictures)
    frames = len(original.pictures)
    assert proc.stderr.splitlines()[-2].endswith(f"copied {frames - len(encoded)}, re-encoded {len(encoded)}")
    assert proc.stderr.splitlines()[-1] == (f"quorvane-burn: re-encoded {len(encoded)} of {len(original.pictures)} "
                                            f"frames ({share:.1f} %) in {stretches} "
                                            f"stretch{'' if stretches == 1 else 'es'}")

    # The stretches that carry the subtitles are encoded at the quality of a full burn at the same settings.
    # x264's and x265's rate control carry what they learnt of the frames before, which a stretch's encoder
    # starts without, and a stretch may begin a few frames before a keyframe of the source, where the full
    # burn has none: frame by frame the two differ either way, their means agree within PSNR_NOISE.
    ours = np.mean([psnr(smart.pictures[number], lossless.pictures[number]) for number in encoded])
    theirs = np.mean([psnr(full.pictures[number], lossless.pictures[number]) for number in encoded])
    assert ours >= theirs - PSNR_NOISE, (ours, theirs)

    # A seek to each splice decodes as a seek into a plain copy of the source does: silently, but in a TS, where
    # ffmpeg 5.1 lands inside a GOP, with what it says there about the copy too.
    splices = sorted({run.start for run in runs} | {run.stop for run in runs if run.stop < len(original.times)})
    plain = tmp_path / f"plain{Path(output).suffix}"
    ffmpeg("-i", path, "-c", "copy", plain)
    for frame in splices:
        for at in (original.times[frame] - Fraction(1, 10), original.times[frame]):
            said, allowed = (seek_messages(file, max(at, 0)) for file in (tmp_path / output, plain))
            assert said - allowed - (TS_SEEK_MESSAGES if output.endswith(".ts") else set()) == set(), (at, said)


def seek_messages(path: Path, at: Fraction) -> set[str]:
    """What ffmpeg says decoding from a seek to at, with numbers (frames, POCs) left out."""
    said = {re.sub(r"\d+", "N", re.sub(r"^\[\w+ @ 0x[0-9a-f]+\] ", "", line)).strip()
            for line in warnings("-ss", float(at), "-i", path)}
    return {line for line in said if not line.startswith("Last message repeated")}


FALLBACKS = [
    ("one-keyframe", "out.mkv", [], "no keyframe for 12.0 s (at most 10 s between keyframes can be copied and "
                                    "encoded GOP by GOP)"),
    ("open-gop", "out.mkv", [], "open GOPs: frames after a keyframe are shown before it, which H.264 cannot "
                                "splice"),
    ("ten-bit", "out.mkv", [], "yuv420p10le h264 video; copied GOPs are yuv420p"),
    ("mpeg4", "out.mkv", [], "the video is mpeg4; only H.264 and HEVC video have their GOPs copied"),
    ("interlaced", "out.mkv", [], "interlaced video"),
    ("turned", "out.mp4", [], "the video is stored turned, and would be encoded upright (turned 270 degrees "
                              "clockwise; --no-autorotate keeps it as stored)"),
    ("joined", "out.mkv", [], "the video's parameter sets change on the way (its size or format)"),
    ("bframes", "out.mkv", ["--codec", "libx265"], "--codec libx265 changes the codec of h264 video"),
    ("bframes", "out.mkv", ["--pix-fmt", "yuv444p"], "--pix-fmt yuv444p changes the pixel format of yuv420p video"),
    ("bframes", "out.avi", [], "avi output: copied GOPs go into matroska, mp4, mov and mpegts"),
    ("bframes", "out.mkv", ["--start", "0.5", "--duration", "2"], "a cut starts and ends on any frame, and copied "
                                                                  "GOPs start and end on keyframes"),
]
FALLBACK_IDS = ["one-keyframe", "h264-open-gop", "h264-ten-bit", "another-codec", "interlaced", "turned", "size-change",
                "codec-change", "pixel-format-change", "avi", "cut"]


@pytest.mark.parametrize(("source", "output", "args", "reason"), FALLBACKS, ids=FALLBACK_IDS)
def test_a_source_that_cannot_be_spliced_gets_a_full_burn_and_one_line_why(tmp_path, sources, source, output,
                                                                           args, reason):
    path = sources[source]
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    proc = burn(tmp_path, path, output, "--smart", "--crf", 20, "--quiet", *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == [f"quorvane-burn: --smart: a full burn, {reason}"]
    assert burn(tmp_path, path, f"full{Path(output).suffix}", "--crf", 20, "--quiet", *args).returncode == 0
    ours, full = decoded(tmp_path / output), decoded(tmp_path / f"full{Path(output).suffix}")
    assert ours.times == full.times
    assert all(np.array_equal(a, b) for a, b in zip(ours.pictures, full.pictures, strict=True))


@pytest.mark.parametrize(("source", "output", "args", "reason"), FALLBACKS, ids=FALLBACK_IDS)
def test_smart_require_refuses_what_it_would_burn_whole(tmp_path, sources, source, output, args, reason):
    path = sources[source]
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    before = digests([path])
    proc = burn(tmp_path, path, output, "--smart=require", *args)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [f"quorvane-burn: error: --smart=require: the whole video would be "
                                        f"re-encoded: {reason}"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["subs.ass"]
    assert digests([path]) == before


def packet_sizes(path: Path) -> dict[Fraction, int]:
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        packets = [packet for packet in container.demux(stream) if packet.size]
        time_base = stream.time_base  # the stream is freed with its container
    first = min(packet.pts for packet in packets)
    return {(packet.pts - first) * time_base: packet.size for packet in packets}


@pytest.mark.parametrize(
    ("encoder", "quality"),
    [("libx264", 16), ("libx264", 32), ("libx265", 20), ("libx265", 34)],
    ids=["fine-h264", "coarse-h264", "fine-hevc", "coarse-hevc"],
)
def test_without_crf_the_stretches_take_about_the_sources_bit_rate(tmp_path, encoder, quality):
    source = tmp_path / "source.mkv"
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={RATE}", "-t", 4, "-c:v", encoder, "-preset",
           "veryfast", "-crf", quality, "-g", GOP, "-bf", 2, *(["-x265-params", "log-level=none:open-gop=0"]
                                                              if encoder == "libx265" else []), source)
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    proc = run_tool(tmp_path, source, "out.mkv", "--subs", "subs.ass", "--fonts-dir", FONT_DIR, "--smart=require",
                    "--quiet")
    assert proc.returncode == 0, proc.stderr
    chosen = re.fullmatch(r"quorvane-burn: CRF (\d+) for the re-encoded stretches, to match the source's "
                          r"[0-9.]+ bits per pixel \([0-9,]+ kbit/s\); --crf chooses", proc.stderr.splitlines()[0])
    assert chosen, proc.stderr
    ours, theirs = packet_sizes(tmp_path / "out.mkv"), packet_sizes(source)
    encoded = [time for time in theirs if 1 <= time < 3]  # the two GOPs the line is on
    ratio = sum(ours[time] for time in encoded) / sum(theirs[time] for time in encoded)
    # The subtitles themselves take some bits.
    assert 0.7 <= ratio <= 1.6, (chosen[1], ratio)


def test_crf_given_is_kept_and_not_estimated(tmp_path, sources):
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    stretch = {}
    for crf in (10, 40):
        proc = burn(tmp_path, sources["bframes"], f"crf{crf}.mkv", "--smart=require", "--crf", crf, "--quiet")
        assert proc.returncode == 0, proc.stderr
        assert not proc.stderr.splitlines()[0].startswith("quorvane-burn: CRF")
        stretch[crf] = sum(size for time, size in packet_sizes(tmp_path / f"crf{crf}.mkv").items() if 1 <= time < 3)
    assert stretch[10] > 2 * stretch[40]


@pytest.mark.parametrize(
    "lines",
    [
        [event("0:00:00.50", "0:00:01.50", "Hi")],
        [event("0:00:00.50", "0:00:02.00", "One"), event("0:00:01.00", "0:00:03.00", "Two")],
        [event("0:00:00.50", "0:00:02.00", "")],
        [event("0:00:00.50", "0:00:02.00", r"{\pos(-900,-900)}Gone")],
        [event("0:00:00.50", "0:00:03.00", r"{\move(-900,100,320,180,1000,2000)}Arrives")],
        [event("0:00:00.50", "0:00:03.00", r"{\move(320,180,-900,100,500,1500)}Leaves")],
        [event("0:00:00.50", "0:00:03.00", r"{\fad(1000,1000)}Fades")],
        [event("0:00:00.50", "0:00:03.00", r"{\t(0,1000,\alpha&HFF&)}Vanishes")],
        [event("0:00:02.00", "0:00:01.00", "Backwards")],
    ],
    ids=["static", "overlapping", "empty", "off-screen", "moves-in", "moves-out", "fades", "vanishes",
         "ends-before-it-starts"],
)
def test_the_frames_found_drawn_are_those_a_render_of_every_frame_draws(fonts, lines):
    import quorvane

    from quorvane_burn.script import event_timings
    from quorvane_burn.smart import drawn_times

    script = document(*lines)
    times = list(range(0, 4000, 40))
    renderer = quorvane.AssRenderer(script, fonts, font_provider=0)
    try:
        def draws(ms: int) -> bool:
            return bool(renderer.render(ms, (640, 360), (640, 360)).layers)

        every = {ms for ms in times if draws(ms)}
        renders = []
        found = drawn_times(list(event_timings(script)), times, lambda ms: renders.append(ms) or draws(ms))
    finally:
        renderer.close()
    assert found == every
    assert len(renders) < len(times)  # a render at each change, not at every frame


def test_sound_is_copied_beside_the_spliced_video(tmp_path, sources):
    source = tmp_path / "with-sound.mkv"
    ffmpeg("-i", sources["bframes"], "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "copy",
           "-c:a", "aac", "-shortest", source)
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    proc = burn(tmp_path, source, "out.mp4", "--smart=require", "--crf", 20, "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert warnings("-i", tmp_path / "out.mp4") == []
    with av.open(str(source)) as theirs, av.open(str(tmp_path / "out.mp4")) as ours:
        sound = [[bytes(packet) for packet in container.demux(audio=0) if packet.size] for container in (theirs, ours)]
    assert sound[0] == sound[1]


def test_a_turned_video_kept_as_stored_is_spliced_and_keeps_its_rotation(tmp_path, sources):
    path = sources["turned"]
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    proc = burn(tmp_path, path, "out.mp4", "--smart=require", "--no-autorotate", "--crf", 20, "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert warnings("-i", tmp_path / "out.mp4") == []
    assert probe(tmp_path / "out.mp4")["streams"][0].get("side_data_list") == \
        probe(path)["streams"][0].get("side_data_list")
    assert decoded(tmp_path / "out.mp4").times == decoded(path).times


def test_standard_input_gets_a_full_burn_and_one_line_why(tmp_path, sources):
    (tmp_path / "subs.ass").write_bytes(subtitles(("0:00:01.50", "0:00:02.50")))
    with open(sources["bframes"], "rb") as stdin:
        proc = subprocess.run(burn_command("-", "out.mkv", "--subs", "subs.ass", "--fonts-dir", FONT_DIR, "--smart",
                                           "--preset", "ultrafast", "--quiet"),
                              cwd=tmp_path, stdin=stdin, capture_output=True, text=True, timeout=300, env=tool_env())
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == ["quorvane-burn: --smart: a full burn, standard input can be read only once, "
                                        "and the GOPs are chosen before the burn"]
    assert decoded(tmp_path / "out.mkv").times == decoded(sources["bframes"]).times
