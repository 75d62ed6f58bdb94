"""The subtitles to burn in, from an ASS file or from a subtitle track of any container PyAV reads.

The result is what ffmpeg 5.1's filters hand libass:

- An ASS or SSA file is the document as written, byte for byte (but for UTF-16, which libass cannot
  read and which becomes UTF-8), as the `ass` filter reads it.
- A track of a container (an MKV's ASS track, SRT, WebVTT, mov_text and the other text formats PyAV
  decodes) becomes one document: the decoder's header (the ASS track's own header, or the default one a
  text decoder makes), then one `Dialogue:` line per decoded event. The filter gives libass each event
  as a chunk with its start and duration in milliseconds; a document can only state centiseconds, so
  both ends are rounded to the nearest centisecond. ASS tracks muxed from ASS files already sit on
  centiseconds and lose nothing; for SRT and other millisecond formats, a frame whose time lies within
  5 ms of an event's start or end can show the event where the filter does not, or the reverse.
- Text is shaped the way each of ffmpeg's filters shapes it. An ASS file is drawn as the `ass` filter
  draws it, with libass's own settings (HarfBuzz shaping, as typesetting tools show it). A track is
  drawn as the `subtitles` filter draws it: that filter sets libass's simple shaper (it has no
  `shaping` option, and its unset setting reaches libass as 0), which ignores kerning and OpenType
  features; glyphs sit a fraction of a pixel apart from the other way, and scripts that need shaping
  (Arabic, Indic) come out unjoined, as ffmpeg shows them.
- Fonts are the container's attachments with a font MIME type, registered under their file names, as
  the filter registers them; then `fonts_dir`, the fonts embedded in the document, and the system's
  fonts through fontconfig.

Subtitle tracks are counted as ffmpeg's `si` option and `-map 0:s:N` count them: the N-th subtitle
stream of the file, from 0, whatever streams come before it.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

import av
import av.error

import quorvane

from .files import libav_url

# What ffmpeg 5.1's filter takes as a font attachment, compared without regard to case; it does not
# look at the file name's extension.
FONT_MIMETYPES = frozenset({
    "font/ttf", "font/otf", "font/sfnt", "font/woff", "font/woff2", "application/font-sfnt",
    "application/font-woff", "application/x-truetype-font", "application/vnd.ms-opentype",
    "application/x-font-ttf",
})
ASS_CODECS = frozenset({"ass", "ssa"})
# How a track's format is named to users; other codecs go by their own name.
FORMAT_LABELS = {"ass": "ASS", "ssa": "SSA", "subrip": "SRT", "srt": "SRT", "webvtt": "WebVTT"}
# libass reads a track's events in this order of fields when its header has no [Events] format line.
DEFAULT_EVENT_FIELDS = {
    "ass": b"Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    "ssa": b"Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
}
# Read as a document whatever comes before its first section, as the `ass` filter reads them.
ASS_SUFFIXES = frozenset({".ass", ".ssa"})
NO_PTS = -(2**63)
UTF8_BOM = b"\xef\xbb\xbf"
UTF16_BOMS = (b"\xff\xfe", b"\xfe\xff")


class SubtitleError(Exception):
    """Subtitles that cannot be used, with one line naming the cause."""


# libass's default settings, as the `ass` filter leaves them; and the `subtitles` filter's.
LIBASS_STYLE = quorvane.RenderStyle()
SIMPLE_SHAPING = quorvane.RenderStyle(shaper=0)


@dataclass(frozen=True)
class Subtitles:
    """An ASS document, the fonts that come with it, and how libass draws it."""

    document: bytes
    fonts: tuple[tuple[str, bytes], ...] = ()
    fonts_dir: str | None = None
    stream_index: int | None = None
    description: str = ""
    render_style: quorvane.RenderStyle = LIBASS_STYLE
    decoder_styles: bool = False  # the styles are a text decoder's defaults, not the author's

    def renderer(self) -> SubtitleRenderer:
        """A renderer with libass set up as ffmpeg's filter sets it up; its `render` applies
        render_style unless given another style."""
        return SubtitleRenderer(quorvane.AssRenderer(self.document, list(self.fonts), fonts_dir=self.fonts_dir,
                                                     extract_fonts=True, font_provider=1), self.render_style)


class SubtitleRenderer:
    """An AssRenderer whose renders use one set of render settings.

    libass's settings travel with each render call, not with the renderer, so the shaping that
    ffmpeg's filter sets once has to come with every call.
    """

    __slots__ = ("_renderer", "_style")

    def __init__(self, renderer: quorvane.AssRenderer, style: quorvane.RenderStyle):
        self._renderer = renderer
        self._style = style

    def render(self, timestamp_ms, frame_size, storage_size, **options) -> quorvane.AssRenderResult:
        options.setdefault("style", self._style)
        return self._renderer.render(timestamp_ms, frame_size, storage_size, **options)

    def close(self) -> None:
        self._renderer.close()

    def __getattr__(self, name: str):
        return getattr(self._renderer, name)

    def __enter__(self) -> SubtitleRenderer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def load_subtitles(input_path: str | os.PathLike[str], *, subs: str | os.PathLike[str] | None = None,
                   subs_track: int | None = None, fonts_dir: str | None = None) -> Subtitles:
    """The subtitles to burn into input_path, checked: libass has accepted the document.

    Without subs, the first ASS/SSA track of input_path, or its subtitle track subs_track. With subs,
    that file: an ASS/SSA document, or a container whose first ASS/SSA track (else first subtitle
    track), or track subs_track, is used. Attached fonts come from the container the track is in;
    an ASS file brings none.
    """
    if subs_track is not None and subs_track < 0:
        raise SubtitleError(f"bad --subs-track {subs_track}: subtitle tracks count from 0")
    if fonts_dir is not None and not Path(fonts_dir).is_dir():
        raise SubtitleError(f"cannot read fonts folder {fonts_dir!r}: not a folder")
    if subs is None:
        subtitles = _from_track(Path(input_path), "input", subs_track, fonts_dir, in_input=True)
    else:
        path = Path(subs)
        head = _read_head(path)
        if subs_track is None and (path.suffix.lower() in ASS_SUFFIXES or _is_ass_document(head)):
            subtitles = Subtitles(_utf8(_read_all(path), path), (), fonts_dir, None, path.name)
        else:
            subtitles = _from_track(path, "subtitles", subs_track, fonts_dir,
                                    in_input=_same_file(path, Path(input_path)))
    _check(subtitles)
    return subtitles


# --- files ---------------------------------------------------------------------------------------


def _reason(error: BaseException) -> str:
    return getattr(error, "strerror", None) or str(error)


def _read_head(path: Path) -> bytes:
    try:
        with path.open("rb") as file:
            return file.read(4096)
    except OSError as error:
        raise SubtitleError(f"cannot read subtitles {str(path)!r}: {_reason(error)}") from None


def _read_all(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except OSError as error:
        raise SubtitleError(f"cannot read subtitles {str(path)!r}: {_reason(error)}") from None


def _utf8(document: bytes, path: Path) -> bytes:
    # libass reads UTF-8 only; scripts saved by Windows tools are often UTF-16 with a byte order mark.
    if document.startswith(UTF16_BOMS):
        try:
            return document.decode("utf-16").encode("utf-8")
        except UnicodeDecodeError:
            raise SubtitleError(f"cannot read subtitles {str(path)!r}: not valid UTF-16") from None
    return document


def _is_ass_document(head: bytes) -> bool:
    # libass skips a UTF-8 byte order mark and blank lines before the first section.
    if head.startswith(UTF16_BOMS):
        head = head.decode("utf-16", errors="ignore").encode("utf-8")
    text = head.removeprefix(UTF8_BOM).lstrip()
    return text[:13].lower() == b"[script info]"


def _same_file(a: Path, b: Path) -> bool:
    try:
        return a.samefile(b)
    except OSError:
        return False


def _check(subtitles: Subtitles) -> None:
    try:
        subtitles.renderer().close()
    except ValueError as error:
        raise SubtitleError(f"cannot use subtitles {subtitles.description}: {error}") from None
    except RuntimeError as error:
        raise SubtitleError(str(error).splitlines()[0]) from None


# --- tracks --------------------------------------------------------------------------------------


def _from_track(path: Path, role: str, number: int | None, fonts_dir: str | None, *,
                in_input: bool) -> Subtitles:
    try:
        container = av.open(libav_url(path), "r")
    except (OSError, av.error.FFmpegError) as error:
        raise SubtitleError(f"cannot read {role} {str(path)!r}: {_reason(error)}") from None
    with container:
        tracks = list(container.streams.subtitles)
        stream, number = _pick(tracks, number, path, role)
        index = stream.index
        if stream.codec_context is None:
            raise SubtitleError(f"cannot use subtitle track #{number} of {path.name}: PyAV has no decoder for it")
        codec = stream.codec_context.name
        description = f"{FORMAT_LABELS.get(codec, codec)} track #{number} of {path.name}"
        if not stream.codec_context.codec.text_sub:
            raise SubtitleError(f"cannot use {description}: {codec} subtitles are pictures, not text")
        fonts = tuple(_attached_fonts(container))
        try:
            header, events = _decode(container, stream)
        except av.error.FFmpegError as error:
            raise SubtitleError(f"cannot decode {description}: {_reason(error)}") from None
    if not header.strip():
        raise SubtitleError(f"cannot use {description}: it has no ASS header")
    # libass tells the two apart by their styles section, whatever the container calls the codec.
    kind = "ssa" if b"[v4 styles]" in header.lower() else "ass"
    if codec in ASS_CODECS:
        description = f"{kind.upper()} track #{number} of {path.name}"
    document = build_document(header, events, kind)
    return Subtitles(document, fonts, fonts_dir, index if in_input else None, description, SIMPLE_SHAPING,
                     decoder_styles=codec not in ASS_CODECS)


def _pick(tracks: list, number: int | None, path: Path, role: str) -> tuple:
    if number is None:
        for position, stream in enumerate(tracks):
            if stream.codec_context.name in ASS_CODECS:
                return stream, position
        if role == "input":
            raise SubtitleError(f"input {str(path)!r} has no ASS/SSA subtitle track; "
                                "name one with --subs FILE or --subs-track N")
        if not tracks:
            raise SubtitleError(f"subtitles {str(path)!r} hold no subtitle track")
        return tracks[0], 0
    if number >= len(tracks):
        count = f"{len(tracks)} subtitle track{'' if len(tracks) == 1 else 's'}"
        raise SubtitleError(f"no subtitle track {number} in {role} {str(path)!r}: it has {count}, "
                            "counted from 0")
    return tracks[number], number


def _attached_fonts(container: av.container.InputContainer) -> Iterator[tuple[str, bytes]]:
    for stream in container.streams:
        if stream.type != "attachment":
            continue
        mimetype = (stream.metadata.get("mimetype") or "").lower()
        name = stream.metadata.get("filename")
        # The filter drops font attachments without a file name, with a warning.
        if mimetype in FONT_MIMETYPES and name:
            yield name, bytes(stream.data)


@dataclass(frozen=True)
class Event:
    """One decoded event as the filter hands it to libass: its chunk and its times in milliseconds."""

    read_order: int
    layer: bytes
    rest: bytes  # the fields after Layer: Style, Name, margins, Effect, Text
    start: int
    duration: int


def _decode(container: av.container.InputContainer, stream) -> tuple[bytes, list[Event]]:
    context = stream.codec_context
    context.open()
    header = context.subtitle_header or b""
    events = []
    for packet in container.demux(stream):
        if not packet.size:
            continue
        try:
            decoded = context.decode2(packet)
        except av.error.InvalidDataError:
            continue  # skipped, as the filter skips it
        if decoded is None or decoded.pts is None or decoded.pts == NO_PTS:
            continue
        start = _rescale_to_ms(decoded.pts)
        for rect in decoded.rects:
            line = getattr(rect, "ass", None)
            if not line:
                break  # the filter stops at the first event without text
            event = _parse_chunk(line, start, decoded.end_display_time)
            if event is not None:
                events.append(event)
    return header, events


def _rescale_to_ms(pts_us: int) -> int:
    """Microseconds to milliseconds, to nearest with halves away from zero, as av_rescale_q rounds."""
    magnitude = (abs(pts_us) + 500) // 1000
    return magnitude if pts_us >= 0 else -magnitude


def _parse_chunk(line: bytes, start: int, duration: int) -> Event | None:
    fields = line.split(b",", 2)
    if len(fields) < 3:
        return None  # libass drops a chunk without the fields after Layer
    return Event(_leading_int(fields[0]), fields[1].strip(), fields[2], start, duration)


def _leading_int(field: bytes) -> int:
    # libass reads a chunk's numbers with atoi: leading spaces, a sign, digits, and nothing else matters.
    match = re.match(rb"\s*([+-]?\d+)", field)
    return int(match.group(1)) if match else 0


# --- the document --------------------------------------------------------------------------------


def build_document(header: bytes, events: Iterable[Event], kind: str = "ass") -> bytes:
    """The header, then each event as a `Dialogue:` line that libass reads as it reads the chunk.

    libass keeps the first event of each ReadOrder and draws colliding events in ReadOrder; a parsed
    document numbers its events in file order, so the lines are written in ReadOrder.
    """
    fields = _event_fields(header)
    out = [header if header.endswith((b"\n", b"\r")) or not header else header + b"\n"]
    if fields is None:
        # libass falls back to the default format when a track's header names none.
        fields = b"Layer, Start, End" + DEFAULT_EVENT_FIELDS[kind].partition(b", End")[2]
        out.append(b"[Events]\nFormat: " + fields + b"\n")
    names = [name.strip().lower() for name in fields.split(b",")]
    # A chunk always gives Layer, and its times, before the fields the format names from the fourth on.
    if names[:3] != [b"layer", b"start", b"end"]:
        rest = b", ".join(name.strip() for name in fields.split(b",")[3:])
        out.append(b"[Events]\nFormat: Layer, Start, End" + (b", " + rest if rest else b"") + b"\n")
    seen = set()
    for event in sorted(events, key=lambda e: e.read_order):
        if event.read_order in seen:
            continue
        seen.add(event.read_order)
        start, end = _centiseconds(event.start), _centiseconds(event.start + event.duration)
        out.append(b"Dialogue: %s,%s,%s,%s\n" % (event.layer, _timecode(start), _timecode(end),
                                                event.rest.rstrip(b"\r\n")))
    return b"".join(out)


def _event_fields(header: bytes) -> bytes | None:
    """The field list of the header's last [Events] format line, as libass would use it."""
    fields = None
    in_events = False
    for raw in header.splitlines():
        line = raw.strip()
        if line.startswith(b"["):
            in_events = line.lower().startswith(b"[events]")
        elif in_events and line.startswith(b"Format:"):
            fields = line[7:].strip()
    return fields


def _centiseconds(ms: int) -> int:
    magnitude = (abs(ms) + 5) // 10
    return magnitude if ms >= 0 else -magnitude


def _timecode(cs: int) -> bytes:
    if cs < 0:
        # libass multiplies each part out with its sign, so a negative time is negative seconds and
        # negative hundredths.
        return b"0:00:-%d.-%02d" % divmod(-cs, 100)
    seconds, hundredths = divmod(cs, 100)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return b"%d:%02d:%02d.%02d" % (hours, minutes, seconds, hundredths)
