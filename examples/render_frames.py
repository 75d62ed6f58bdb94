"""Render frames of an ASS subtitle file to PNG pictures with quorvane.

    python examples/render_frames.py episode.ass 0:00:12.50 15000 --size 1280x720 \\
        --fonts-dir /usr/share/fonts/truetype/dejavu --sheet --out out

Timestamps are milliseconds (15000) or h:mm:ss.cc (0:00:15.00). Each frame is
blended onto --background, or onto a checkerboard that shows where the
subtitles are transparent, with quorvane_blend into an RGB picture. Without
--sheet every timestamp becomes its own PNG; with it they share one contact
sheet with the time under each frame.
"""

from __future__ import annotations

import argparse
import math
import re
import sys
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import quorvane
import quorvane_blend

TIME = re.compile(r"(?:(\d+):)?(\d{1,2}):(\d{1,2})(?:\.(\d{1,3}))?")
SIZE = re.compile(r"(\d+)x(\d+)")
# First bytes of TrueType, OpenType, TrueType collection and WOFF files.
FONT_MAGIC = (b"\x00\x01\x00\x00", b"OTTO", b"true", b"typ1", b"ttcf", b"wOFF", b"wOF2")
CHECKER = 16  # pixels per checkerboard square
THUMB_WIDTH = 640  # widest frame on a contact sheet
LABEL_HEIGHT = 28


class Failure(Exception):
    """A problem with the command line or its files, reported in one line."""


def parse_time(text: str) -> int:
    """Milliseconds from "15000" or "h:mm:ss.cc" (hours and fraction optional)."""
    if text.isdigit():
        return int(text)
    match = TIME.fullmatch(text)
    if not match:
        raise Failure(f"bad time {text!r}: use milliseconds or h:mm:ss.cc")
    hours, minutes, seconds, fraction = match.groups()
    if int(minutes) > 59 or int(seconds) > 59:
        raise Failure(f"bad time {text!r}: minutes and seconds go up to 59")
    # ".5" is half a second, as in ASS files' own centisecond times.
    millis = int((fraction or "").ljust(3, "0"))
    return ((int(hours or 0) * 60 + int(minutes)) * 60 + int(seconds)) * 1000 + millis


def format_time(ms: int) -> str:
    seconds, millis = divmod(ms, 1000)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02}:{seconds:02}.{millis // 10:02}"


def parse_size(text: str) -> tuple[int, int]:
    match = SIZE.fullmatch(text)
    if not match or 0 in (size := (int(match[1]), int(match[2]))):
        raise Failure(f"bad frame size {text!r}: use WIDTHxHEIGHT, for example 1280x720")
    return size


def read_file(path: Path, what: str) -> bytes:
    try:
        return path.read_bytes()
    except OSError as error:
        raise Failure(f"cannot read {what} {str(path)!r}: {error.strerror or error}") from None


def load_font(spec: str) -> tuple[str, bytes]:
    name, sep, path = spec.partition("=")
    if not sep or not name or not path:
        raise Failure(f"bad --font {spec!r}: use NAME=PATH, for example 'DejaVu Sans=DejaVuSans.ttf'")
    data = read_file(Path(path), "font")
    # libass would silently fall back to another font; say so here instead.
    if not data.startswith(FONT_MAGIC):
        raise Failure(f"cannot read font {path!r}: not a TrueType, OpenType or WOFF file")
    return name, data


def checkerboard(width: int, height: int) -> np.ndarray:
    """Rows x columns x RGB bytes of grey squares."""
    ys, xs = np.indices((height, width))
    light = ((xs // CHECKER + ys // CHECKER) % 2).astype(bool)
    canvas = np.full((height, width, 3), 96, np.uint8)
    canvas[light] = 128
    return canvas


def load_background(path: Path, size: tuple[int, int]) -> np.ndarray:
    try:
        with Image.open(path) as image:
            picture = image.convert("RGB").resize(size, Image.Resampling.LANCZOS)
    except (OSError, ValueError) as error:
        raise Failure(f"cannot read background {str(path)!r}: {error}") from None
    return np.array(picture, np.uint8)


def to_image(canvas: np.ndarray) -> Image.Image:
    return Image.fromarray(canvas, "RGB")


def thumbnail(frame: Image.Image) -> Image.Image:
    scale = min(1.0, THUMB_WIDTH / frame.width)
    size = (max(1, round(frame.width * scale)), max(1, round(frame.height * scale)))
    return frame.resize(size, Image.Resampling.LANCZOS)


def contact_sheet(thumbs: Sequence[Image.Image], labels: Sequence[str]) -> Image.Image:
    """Pictures of one size in rows of up to three, each with its label underneath."""
    columns = min(len(thumbs), 3)
    rows = math.ceil(len(thumbs) / columns)
    thumb_w, thumb_h = thumbs[0].size
    gap = 12
    cell_w, cell_h = thumb_w + gap, thumb_h + LABEL_HEIGHT + gap
    sheet = Image.new("RGB", (columns * cell_w + gap, rows * cell_h + gap), (32, 32, 32))
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default(size=18)
    for index, (thumb, label) in enumerate(zip(thumbs, labels)):
        x = gap + (index % columns) * cell_w
        y = gap + (index // columns) * cell_h
        sheet.paste(thumb, (x, y))
        draw.text((x + thumb_w / 2, y + thumb_h + LABEL_HEIGHT / 2), label, fill=(220, 220, 220), font=font,
                  anchor="mm")
    return sheet


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description="Render frames of an ASS subtitle file to PNG pictures.")
    parser.add_argument("ass", type=Path, help="the .ass file")
    parser.add_argument("times", nargs="+", metavar="TIME", help="milliseconds or h:mm:ss.cc")
    parser.add_argument("--size", default="1280x720", help="frame size WIDTHxHEIGHT (default %(default)s)")
    parser.add_argument("--font", action="append", default=[], metavar="NAME=PATH",
                        help="a font file under the name the document uses (repeatable)")
    parser.add_argument("--fonts-dir", help="a folder whose fonts libass loads by their own names")
    parser.add_argument("--no-system-fonts", action="store_true",
                        help="use only the fonts given here, for the same picture on every machine")
    parser.add_argument("--background", type=Path, help="an image to draw the subtitles on")
    parser.add_argument("--sheet", action="store_true", help="one contact sheet instead of one PNG per time")
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder (default %(default)s)")
    return parser


def run(args: argparse.Namespace) -> list[Path]:
    times = [parse_time(text) for text in args.times]
    size = parse_size(args.size)
    fonts = [load_font(spec) for spec in args.font]
    if args.fonts_dir is not None and not Path(args.fonts_dir).is_dir():
        raise Failure(f"cannot read fonts folder {args.fonts_dir!r}: not a folder")
    document = read_file(args.ass, "subtitles")
    background = checkerboard(*size) if args.background is None else load_background(args.background, size)
    try:
        renderer = quorvane.AssRenderer(document, fonts, fonts_dir=args.fonts_dir,
                                        font_provider=0 if args.no_system_fonts else 1)
    except ValueError as error:
        raise Failure(f"cannot use {str(args.ass)!r}: {error}") from None

    progress = len(times) > 1
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        written, thumbs = [], []
        for done, ms in enumerate(times, 1):
            if progress:
                print(f"\rrendering {done}/{len(times)} at {format_time(ms)}", end="", file=sys.stderr, flush=True)
            canvas = background.copy()
            quorvane_blend.blend(renderer.render(ms, size, size), canvas, "rgb24")
            # Frames go to disk as they come, so that a long run holds one at a time.
            if args.sheet:
                thumbs.append(thumbnail(to_image(canvas)))
            else:
                written.append(args.out / f"{args.ass.stem}-{ms}ms.png")
                to_image(canvas).save(written[-1])
        if args.sheet:
            written.append(args.out / f"{args.ass.stem}-sheet.png")
            contact_sheet(thumbs, [format_time(ms) for ms in times]).save(written[-1])
        return written
    except OSError as error:
        raise Failure(f"cannot write to {str(args.out)!r}: {error.strerror or error}") from None
    finally:
        renderer.close()
        if progress:
            print(file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        written = run(args)
    except Failure as error:
        print(f"{parser.prog}: error: {error}", file=sys.stderr)
        return 2
    for path in written:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
