"""Picture subtitles, PGS (Blu-ray) and VobSub (DVD), drawn as ffmpeg 5.1 draws them with
`-filter_complex "[0:v][0:s:N]overlay"`.

ffmpeg turns such a track into a video of RGBA pictures the size of the track's canvas: each decoded set of
pictures is painted at its place on a clear canvas and stays until the next set replaces it, or until its
end time when the track states one (VobSub does; a PGS set lasts until the next one, and a set with no
pictures clears the screen). The overlay filter then composites the canvas into each frame whose time has
reached it. Here the pictures are composited into each frame the same way, with quorvane_blend.blend_image
(the filter's arithmetic), at their canvas positions.

When the canvas is not the frame's size (a 1080p PGS track over a 720p encode), the whole canvas is scaled to
the frame with libswscale's bicubic filter, as `[0:s:N][0:v]scale2ref[s][v];[v][s]overlay` does, once per
set and frame size.

PyAV decodes the pictures' palette indices and their times, but shows neither their palettes nor their
forced flags, so those are read from the packets here: a PGS palette segment's colours are turned into RGB
with ffmpeg's own integer arithmetic (BT.709 above 576 lines, BT.601 otherwise), and a VobSub picture's four
colours come from the track's 16-colour palette (its `palette:` line) and the picture's colour and contrast
commands. Forced: a PGS composition object's forced flag, a VobSub picture's "forced start" command (the
decoders' `forced_subs_only` reads the same bits).
"""

from __future__ import annotations

import bisect
import threading
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import NamedTuple

import av
import av.error

from .script import Timing

PGS = "pgssub"  # the decoders, as PyAV names them
VOBSUB = "dvdsub"
PICTURE_CODECS = frozenset({PGS, VOBSUB})
FOREVER = 0xFFFFFFFF  # a set's end_display_time when it has no end of its own
NEVER_ENDS = 2**63 - 1  # ms: where a last set without an end of its own ends
NO_PTS = -(2**63)
CANVAS_FALLBACK = (720, 576)  # ffmpeg's canvas when neither the track nor a video gives a size
PALETTE_BYTES = 256 * 4


class Placed(NamedTuple):
    """An RGBA picture (straight alpha) and where it goes in the frame."""

    x: int
    y: int
    width: int
    height: int
    rgba: bytes


@dataclass(frozen=True)
class Rect:
    """One decoded picture: its palette indices, zlib-packed (a film's worth stays small), and its colours."""

    x: int
    y: int
    width: int
    height: int
    packed: bytes
    palette: bytes  # 256 entries of R, G, B, straight alpha
    forced: bool

    def rgba(self) -> bytes:
        indices = zlib.decompress(self.packed)
        out = bytearray(len(indices) * 4)
        for channel in range(4):
            out[channel::4] = indices.translate(self.palette[channel::4])
        return bytes(out)


@dataclass(frozen=True)
class Showing:
    """A set of pictures from start until end (None: until the next set), in milliseconds."""

    start: int
    end: int | None
    rects: tuple[Rect, ...]


class PictureTrack:
    """A track's sets of pictures in time order, and the canvas they are placed on."""

    def __init__(self, canvas: tuple[int, int], showings: list[Showing]):
        self.canvas = canvas
        self.showings = sorted(showings, key=lambda s: s.start)
        self._starts = [s.start for s in self.showings]
        self._lock = threading.Lock()
        self._cache: dict[tuple[int, tuple[int, int]], tuple[Placed, ...]] = {}

    def at(self, ms: int) -> int | None:
        """The index of the set shown at ms; None when nothing is."""
        index = bisect.bisect_right(self._starts, ms) - 1
        if index < 0:
            return None
        end = self.showings[index].end
        if end is not None and ms >= end:
            return None
        return index

    def timings(self) -> list[Timing]:
        """When each set with pictures is shown: a set ends at its own end or where the next one starts."""
        out = []
        for index, showing in enumerate(self.showings):
            ends = [showing.end] if showing.end is not None else []
            if index + 1 < len(self.showings):
                ends.append(self._starts[index + 1])
            if showing.rects:
                out.append(Timing(showing.start, min(ends, default=NEVER_ENDS), False))
        return out

    def images(self, ms: int, frame_size: tuple[int, int]) -> tuple[Placed, ...]:
        index = self.at(ms)
        if index is None or not self.showings[index].rects:
            return ()
        key = (index, frame_size)
        with self._lock:
            found = self._cache.get(key)
        if found is None:
            found = self._placed(self.showings[index], frame_size)
            with self._lock:
                # Sets are shown in order: the ones before are done with.
                for old in [k for k in self._cache if k[0] < index - 1]:
                    del self._cache[old]
                self._cache[key] = found
        return found

    def _placed(self, showing: Showing, frame_size: tuple[int, int]) -> tuple[Placed, ...]:
        if frame_size == self.canvas:
            return tuple(Placed(r.x, r.y, r.width, r.height, r.rgba()) for r in showing.rects)
        return scaled(showing.rects, self.canvas, frame_size)


def scaled(rects: tuple[Rect, ...], canvas: tuple[int, int], size: tuple[int, int]) -> tuple[Placed, ...]:
    """The pictures painted on a clear canvas, the canvas scaled to size with bicubic libswscale (what
    scale2ref does), and cropped to what is not clear."""
    cw, ch = canvas
    frame = av.VideoFrame(cw, ch, "rgba")
    plane = frame.planes[0]
    stride = plane.line_size
    pixels = bytearray(stride * ch)
    for r in rects:
        rgba = r.rgba()
        # Pictures beyond the canvas are cut at its edges, as ffmpeg paints them.
        left, top = max(r.x, 0), max(r.y, 0)
        right, bottom = min(r.x + r.width, cw), min(r.y + r.height, ch)
        for y in range(top, bottom):
            source = (y - r.y) * r.width * 4
            pixels[y * stride + left * 4:y * stride + right * 4] = \
                rgba[source + (left - r.x) * 4:source + (right - r.x) * 4]
    plane.update(bytes(pixels))
    out = frame.reformat(width=size[0], height=size[1], interpolation="BICUBIC")
    stride = out.planes[0].line_size
    data = bytes(out.planes[0])
    width, height = size
    rows = [y for y in range(height) if data[y * stride + 3:y * stride + width * 4:4].strip(b"\0")]
    if not rows:
        return ()
    top, bottom = rows[0], rows[-1] + 1
    left, right = width, 0
    for y in range(top, bottom):
        alpha = data[y * stride + 3:y * stride + width * 4:4]
        stripped = alpha.lstrip(b"\0")
        if stripped:
            left = min(left, width - len(stripped))
            right = max(right, len(alpha.rstrip(b"\0")))
    crop = b"".join(data[y * stride + left * 4:y * stride + right * 4] for y in range(top, bottom))
    return (Placed(left, top, right - left, bottom - top, crop),)


# --- PGS -------------------------------------------------------------------------------------------


def _clip(value: int) -> int:
    return 0 if value < 0 else 255 if value > 255 else value


def _fix(x: float) -> int:
    return int(x * 1024 + 0.5)


def pgs_rgb(y: int, cr: int, cb: int, bt709: bool) -> tuple[int, int, int]:
    """A palette entry's colour, as ffmpeg's PGS decoder works it out (libavutil's colorspace macros)."""
    cb -= 128
    cr -= 128
    half = 1 << 9
    if bt709:
        r_add = _fix(1.5747 * 255.0 / 224.0) * cr + half
        g_add = -_fix(0.1873 * 255.0 / 224.0) * cb - _fix(0.4682 * 255.0 / 224.0) * cr + half
        b_add = _fix(1.8556 * 255.0 / 224.0) * cb + half
    else:
        r_add = _fix(1.40200 * 255.0 / 224.0) * cr + half
        g_add = -_fix(0.34414 * 255.0 / 224.0) * cb - _fix(0.71414 * 255.0 / 224.0) * cr + half
        b_add = _fix(1.77200 * 255.0 / 224.0) * cb + half
    luma = (y - 16) * _fix(255.0 / 219.0)
    return _clip((luma + r_add) >> 10), _clip((luma + g_add) >> 10), _clip((luma + b_add) >> 10)


class PgsSegments:
    """What the packets said so far: the canvas, the palettes, and the last composition's objects."""

    def __init__(self) -> None:
        self.canvas: tuple[int, int] | None = None
        self.height = 0
        self.palettes: dict[int, bytearray] = {}
        self.palette_id = 0
        self.forced: list[bool] = []  # per composition object, in order: the decoder's rects

    def feed(self, data: bytes) -> None:
        # A packet holds whole segments: type, 16-bit size, payload (the .sup file's headers are gone).
        at = 0
        while at + 3 <= len(data):
            kind, size = data[at], int.from_bytes(data[at + 1:at + 3], "big")
            payload = data[at + 3:at + 3 + size]
            at += 3 + size
            if kind == 0x16 and len(payload) >= 11:
                self._composition(payload)
            elif kind == 0x14 and len(payload) >= 2:
                self._palette(payload)

    def _composition(self, p: bytes) -> None:
        width, height = int.from_bytes(p[0:2], "big"), int.from_bytes(p[2:4], "big")
        if width and height:
            self.height = height
            if self.canvas is None:
                self.canvas = (width, height)
        if p[7] >> 6 == 2:  # an epoch starts: the decoder forgets its palettes
            self.palettes.clear()
        self.palette_id = p[9]
        self.forced = []
        at = 11
        for _ in range(p[10]):
            if at + 8 > len(p):
                break
            flags = p[at + 3]
            self.forced.append(bool(flags & 0x40))
            at += 16 if flags & 0x80 else 8  # a cropped object has its crop after its place

    def _palette(self, p: bytes) -> None:
        palette = self.palettes.setdefault(p[0], bytearray(PALETTE_BYTES))
        bt709 = self.height <= 0 or self.height > 576
        for at in range(2, len(p) - 4, 5):
            index, y, cr, cb, alpha = p[at:at + 5]
            palette[index * 4:index * 4 + 4] = bytes((*pgs_rgb(y, cr, cb, bt709), alpha))

    def rect_colours(self, index: int) -> tuple[bytes, bool]:
        palette = bytes(self.palettes.get(self.palette_id, bytes(PALETTE_BYTES)))
        return palette, index < len(self.forced) and self.forced[index]


# --- VobSub ----------------------------------------------------------------------------------------


def vobsub_palette(extradata: bytes | None) -> list[tuple[int, int, int]] | None:
    """The 16 colours of a track's `palette:` line (RRGGBB each), as ffmpeg's decoder reads them."""
    for line in (extradata or b"").decode("latin-1").splitlines():
        if line.lower().startswith("palette:"):
            colours = []
            for word in line[8:].split(",")[:16]:
                try:
                    value = int(word.strip(), 16)
                except ValueError:
                    return None
                colours.append((value >> 16 & 255, value >> 8 & 255, value & 255))
            return colours if len(colours) == 16 else None
    return None


def vobsub_canvas(extradata: bytes | None) -> tuple[int, int] | None:
    for line in (extradata or b"").decode("latin-1").splitlines():
        if line.lower().startswith("size:"):
            width, _, height = line[5:].strip().partition("x")
            if width.isdigit() and height.isdigit() and int(width) and int(height):
                return int(width), int(height)
    return None


class VobsubCommands:
    """A picture's colour and contrast commands and its forced flag, read from its control sequences."""

    # ffmpeg's grey guess for a track without a palette: opaque colours from dark to light.
    LEVELS = ((0xFF,), (0x00, 0xFF), (0x00, 0x80, 0xFF), (0x00, 0x55, 0xAA, 0xFF))

    def __init__(self, palette: list[tuple[int, int, int]] | None):
        self.palette = palette
        self.colours = [0, 0, 0, 0]
        self.alphas = [0, 0, 0, 0]
        self.forced = False

    def feed(self, data: bytes) -> None:
        self.forced = False
        if len(data) < 4:
            return
        control = int.from_bytes(data[2:4], "big")
        seen = set()
        while control + 4 <= len(data) and control not in seen:
            seen.add(control)
            following = int.from_bytes(data[control + 2:control + 4], "big")
            at = control + 4
            while at < len(data):
                command = data[at]
                at += 1
                if command == 0xFF:
                    break
                if command == 0x00:
                    self.forced = True
                elif command in (0x03, 0x04) and at + 2 <= len(data):
                    values = [data[at + 1] & 15, data[at + 1] >> 4, data[at] & 15, data[at] >> 4]
                    if command == 0x03:
                        self.colours = values
                    else:
                        self.alphas = values
                    at += 2
                elif command == 0x05:
                    at += 6
                elif command == 0x06:
                    at += 4
                elif command not in (0x01, 0x02):
                    break  # unknown: the decoder stops reading this sequence too
            if following == control:
                break
            control = following

    def rect_colours(self, index: int) -> tuple[bytes, bool]:
        palette = bytearray(PALETTE_BYTES)
        if self.palette is not None:
            for i in range(4):
                palette[i * 4:i * 4 + 4] = bytes((*self.palette[self.colours[i]], self.alphas[i] * 17))
        else:
            opaque = [i for i in range(4) if self.alphas[i]]
            levels = self.LEVELS[len(opaque) - 1] if opaque else ()
            for level, i in zip(levels, opaque):
                palette[i * 4:i * 4 + 4] = bytes((level, level, level, self.alphas[i] * 17))
        return bytes(palette), self.forced


# --- decoding --------------------------------------------------------------------------------------


def _ms(pts_us: int) -> int:
    magnitude = (abs(pts_us) + 500) // 1000
    return magnitude if pts_us >= 0 else -magnitude


@dataclass
class Decoded:
    track: PictureTrack
    skipped: int


def decode_pictures(container: av.container.InputContainer, stream, forced_only: bool = False) -> Decoded:
    """Every set of pictures of the track, with its times counted from the container's start."""
    context = stream.codec_context
    context.open()
    codec = context.name
    extradata = context.extradata
    reader: PgsSegments | VobsubCommands
    reader = PgsSegments() if codec == PGS else VobsubCommands(vobsub_palette(extradata))
    # ffmpeg shifts every input to start at 0, its subtitles with it.
    offset = _ms(container.start_time) if container.start_time not in (None, NO_PTS) else 0
    showings: list[Showing] = []
    skipped = 0
    for packet in container.demux(stream):
        if not packet.size:
            continue
        reader.feed(bytes(packet))
        try:
            decoded = context.decode2(packet)
        except av.error.InvalidDataError:
            skipped += 1
            continue
        if decoded is None or decoded.pts is None or decoded.pts == NO_PTS:
            continue
        base = _ms(decoded.pts) - offset
        end = None if decoded.end_display_time >= FOREVER else base + decoded.end_display_time
        rects = list(_rects(decoded, reader))
        if forced_only:
            if codec == VOBSUB and not any(r.forced for r in rects):
                continue  # as the decoder's forced_subs_only: the picture before stays to its own end
            rects = [r for r in rects if r.forced]
        showings.append(Showing(base + decoded.start_display_time, end, tuple(rects)))
    canvas = reader.canvas if isinstance(reader, PgsSegments) else vobsub_canvas(extradata)
    return Decoded(PictureTrack(canvas or _video_canvas(container), showings), skipped)


def _rects(decoded, reader: PgsSegments | VobsubCommands) -> Iterator[Rect]:
    for index, rect in enumerate(decoded.rects):
        if rect.width <= 0 or rect.height <= 0 or not rect.planes:
            continue
        # The decoders write rows of exactly the picture's width.
        indices = bytes(rect.planes[0])[:rect.width * rect.height]
        palette, forced = reader.rect_colours(index)
        yield Rect(rect.x, rect.y, rect.width, rect.height, zlib.compress(indices, 1), palette, forced)


def _video_canvas(container: av.container.InputContainer) -> tuple[int, int]:
    # ffmpeg's canvas for a track of no size: the largest video of its file.
    sizes = [(s.codec_context.width, s.codec_context.height) for s in container.streams.video]
    width = max((w for w, _ in sizes), default=0)
    height = max((h for _, h in sizes), default=0)
    return (width, height) if width and height else CANVAS_FALLBACK


class PictureRenderer:
    """What a render thread asks for a frame: the pictures shown at a time, placed in a frame of a size."""

    def __init__(self, track: PictureTrack):
        self._track = track

    def render(self, timestamp_ms: int, frame_size: tuple[int, int], storage_size=None,
               **options) -> tuple[Placed, ...]:
        return self._track.images(timestamp_ms, tuple(frame_size))

    def close(self) -> None:
        pass

    def __enter__(self) -> PictureRenderer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
