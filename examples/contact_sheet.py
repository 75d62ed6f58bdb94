"""Lay out the frames of a video shown at given times in one picture.

    python examples/contact_sheet.py burned.mp4 sheet.png 0:00:01.00 3000 0:00:05.50

Times are milliseconds or h:mm:ss.cc, as for render_frames.py. Each tile is
the frame on screen at that time (the last one that starts at or before it),
labelled with the frame's own timestamp.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from fractions import Fraction
from pathlib import Path

import av
import av.error
from PIL import Image

from render_frames import Failure, contact_sheet, format_time, parse_time, thumbnail


def frame_at(container: av.container.InputContainer, stream: av.video.stream.VideoStream,
             ms: int) -> tuple[int, Image.Image] | None:
    """The frame on screen at ms and its own time in milliseconds; None before the first frame."""
    time_base = stream.time_base
    start = container.start_time or 0
    # Seeking lands on a key frame at or before the target; decode forward from there.
    container.seek(start + ms * 1000, backward=True, any_frame=False)
    shown = None
    for frame in container.decode(stream):
        if frame.pts is None:
            continue
        at = int((frame.pts * time_base - Fraction(start, 1_000_000)) * 1000)
        if at > ms:
            break
        shown = (at, frame)
    return None if shown is None else (shown[0], shown[1].to_image())


def build_sheet(video: Path, times: Sequence[int]) -> Image.Image:
    try:
        container = av.open(str(video))
    except (OSError, av.error.FFmpegError) as error:
        raise Failure(f"cannot read video {str(video)!r}: {getattr(error, 'strerror', None) or error}") from None
    with container:
        if not container.streams.video:
            raise Failure(f"video {str(video)!r} has no video stream")
        stream = container.streams.video[0]
        thumbs, labels = [], []
        for ms in times:
            found = frame_at(container, stream, ms)
            if found is None:
                raise Failure(f"video {str(video)!r} has no frame at {format_time(ms)}")
            at, picture = found
            thumbs.append(thumbnail(picture))
            labels.append(format_time(at))
    return contact_sheet(thumbs, labels)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Lay out the frames of a video shown at given times.")
    parser.add_argument("video", type=Path)
    parser.add_argument("sheet", type=Path, help="the PNG to write")
    parser.add_argument("times", nargs="+", metavar="TIME", help="milliseconds or h:mm:ss.cc")
    args = parser.parse_args(argv)
    try:
        sheet = build_sheet(args.video, [parse_time(text) for text in args.times])
        try:
            sheet.save(args.sheet)
        except OSError as error:
            raise Failure(f"cannot write {str(args.sheet)!r}: {error.strerror or error}") from None
    except Failure as error:
        print(f"{parser.prog}: error: {error}", file=sys.stderr)
        return 1
    print(args.sheet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
