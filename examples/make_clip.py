"""Write a short synthetic video clip with PyAV, to burn subtitles into.

    python examples/make_clip.py clip.mp4 [--size 1280x720] [--seconds 12] [--fps 25] [--no-audio]
    python examples/make_clip.py clip.mkv --subs examples/sample.ass --attach FONT.ttf

The picture is a dusky blue scene of slowly drifting waves, drawn straight into
yuv420p planes; the sound is a quiet two-note chime in AAC. Both are generated,
so nothing but PyAV and numpy is needed. --subs adds an ASS file as a subtitle
track and --attach a font file as an attachment, as releases carry them; both
need a container that holds them, such as MKV.
"""

from __future__ import annotations

import argparse
import contextlib
import re
import struct
import sys
from collections.abc import Sequence
from fractions import Fraction
from pathlib import Path

import av
import numpy as np

SIZE = re.compile(r"(\d+)x(\d+)")
SAMPLE_RATE = 48_000


def parse_size(text: str) -> tuple[int, int]:
    match = SIZE.fullmatch(text)
    if not match:
        raise argparse.ArgumentTypeError(f"bad size {text!r}: use WIDTHxHEIGHT, for example 1280x720")
    width, height = int(match[1]), int(match[2])
    if width < 2 or height < 2 or width % 2 or height % 2:
        raise argparse.ArgumentTypeError(f"bad size {text!r}: width and height must be even and at least 2")
    return width, height


def planes(width: int, height: int, t: float) -> list[np.ndarray]:
    """The Y, U and V planes of the picture at t seconds, as float32.

    Every term is a product of a function of y and a function of x, so each
    costs one multiply-add over the plane.
    """
    scale = 720 / height
    x = np.arange(width, dtype=np.float32) * scale
    y = np.arange(height, dtype=np.float32) * scale
    # A dusky scene, lighter towards the top, calm enough to read subtitles on:
    # slow waves, diagonal ripples (sin(a + b) split into two products), a gradient.
    of_y = np.stack([22 * np.cos(y / 55 - t * 0.6), 8 * np.cos(y / 23), 8 * np.sin(y / 23),
                     50 + 40 * (1 - y / 720)], axis=1)
    of_x = np.stack([np.sin(x / 70 + t * 0.9), np.sin(x / 23 - t * 2.1), np.cos(x / 23 - t * 2.1),
                     np.ones_like(x)])
    luma = of_y[:, :1] * of_x[0]
    for row, column in zip(of_y.T[1:], of_x[1:]):
        luma += np.multiply.outer(row, column)
    cx, cy = x[: width // 2] * 2, y[: height // 2] * 2
    u = np.broadcast_to(138 + 14 * np.sin(cx / 180 + t * 0.5), (height // 2, width // 2))
    v = np.broadcast_to((124 + 10 * np.cos(cy / 120 - t * 0.4))[:, None], (height // 2, width // 2))
    return [luma, u, v]


def video_frame(width: int, height: int, t: float) -> av.VideoFrame:
    frame = av.VideoFrame(width, height, "yuv420p")
    for plane, pixels in zip(frame.planes, planes(width, height, t)):
        rows = np.asarray(memoryview(plane)).reshape(plane.height, plane.line_size)
        rows[:, :plane.width] = np.clip(pixels, 16, 240)
    return frame


def chime(start: int, count: int) -> np.ndarray:
    """Samples start .. start+count of a soft chime every two seconds, as float32 in [-1, 1]."""
    n = np.arange(start, start + count)
    seconds = n / SAMPLE_RATE
    since = seconds % 2.0
    note = np.where((seconds // 2) % 2 == 0, 660.0, 880.0)
    return (0.15 * np.sin(2 * np.pi * note * seconds) * np.exp(-3 * since)).astype(np.float32)


FONT_MIMETYPES = {".ttf": "application/x-truetype-font", ".otf": "application/vnd.ms-opentype"}


def write_clip(path: Path, size: tuple[int, int], seconds: float, fps: int, audio: bool,
               pts_of: dict[int, int] | None = None, time_base: Fraction | None = None,
               subs: Path | None = None, attach: Sequence[Path] = ()) -> None:
    """Writes the clip. pts_of and time_base let tests give chosen frames chosen timestamps."""
    width, height = size
    frames = round(seconds * fps)
    with av.open(str(path), "w") as container, contextlib.ExitStack() as inputs:
        video = container.add_stream("libx264", rate=fps, options={"preset": "ultrafast", "crf": "16"})
        video.width, video.height, video.pix_fmt = width, height, "yuv420p"
        time_base = time_base or Fraction(1, fps)
        video.codec_context.time_base = time_base
        video.time_base = time_base
        sound = container.add_stream("aac", rate=SAMPLE_RATE, layout="mono") if audio else None
        track = None
        if subs is not None:
            source = inputs.enter_context(av.open(str(subs)))
            track = (source, container.add_stream_from_template(source.streams.subtitles[0]))
        for font in attach:
            mimetype = FONT_MIMETYPES.get(font.suffix.lower(), "application/x-truetype-font")
            container.add_attachment(font.name, mimetype, font.read_bytes())
        step = 1 / (fps * time_base)
        for index in range(frames):
            frame = video_frame(width, height, index / fps)
            frame.pts = (pts_of or {}).get(index, round(index * step))
            frame.time_base = time_base
            container.mux(video.encode(frame))
        container.mux(video.encode(None))
        if sound is not None:
            block = 1024
            for start in range(0, round(seconds * SAMPLE_RATE), block):
                samples = chime(start, block).reshape(1, -1)
                frame = av.AudioFrame.from_ndarray(samples, format="flt", layout="mono")
                frame.sample_rate = SAMPLE_RATE
                frame.pts = start
                frame.time_base = Fraction(1, SAMPLE_RATE)
                container.mux(sound.encode(frame))
            container.mux(sound.encode(None))
        if track is not None:
            source, stream = track
            for packet in source.demux(source.streams.subtitles[0]):
                if packet.size:
                    packet.stream = stream
                    container.mux(packet)


def renamed_font(data: bytes, old: str, new: str) -> bytes:
    """The font file data with every name in its name table that holds old holding new instead.

    The names keep their length, so no offset in the file moves; the table's checksum goes stale,
    which font loaders do not check. A font renamed this way has a family nothing installed has.
    """
    if len(old) != len(new):
        raise ValueError("the new name must be as long as the old one")
    (tables,) = struct.unpack_from(">H", data, 4)
    for entry in range(tables):
        tag, _, offset, length = struct.unpack_from(">4sIII", data, 12 + 16 * entry)
        if tag == b"name":
            names = data[offset:offset + length]
            for encoding in ("latin-1", "utf-16-be"):
                names = names.replace(old.encode(encoding), new.encode(encoding))
            return data[:offset] + names + data[offset + length:]
    raise ValueError("the font has no name table")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Write a short synthetic video clip.")
    parser.add_argument("output", type=Path)
    parser.add_argument("--size", type=parse_size, default=(1280, 720), help="WIDTHxHEIGHT (default 1280x720)")
    parser.add_argument("--seconds", type=float, default=12.0, help="length (default %(default)s)")
    parser.add_argument("--fps", type=int, default=25, help="frames per second (default %(default)s)")
    parser.add_argument("--no-audio", dest="audio", action="store_false", help="leave the sound out")
    parser.add_argument("--subs", type=Path, help="an ASS file to add as a subtitle track")
    parser.add_argument("--attach", type=Path, action="append", default=[], help="a font file to attach (repeatable)")
    args = parser.parse_args(argv)
    try:
        write_clip(args.output, args.size, args.seconds, args.fps, args.audio, subs=args.subs, attach=args.attach)
    except (OSError, av.error.FFmpegError) as error:
        print(f"{parser.prog}: error: cannot write {str(args.output)!r}: {error}", file=sys.stderr)
        return 1
    print(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
