"""The subtitles to burn in, from an ASS file or from a subtitle track of any container PyAV reads.

The result is what ffmpeg 5.1's filters hand libass:

- An ASS or SSA file is the document as written, byte for byte (but for UTF-16, which libass cannot
  read and which becomes UTF-8), as the `ass` filter reads it.
- A track of a container (an MKV's ASS track, SRT, WebVTT, mov_text and the other text formats PyAV
  decodes) becomes one document: the decoder's header (the ASS track's own header, or the default one a
  text decoder makes), then one `Dialogue:` line per decoded event. The filter gives libass each event
  as a chunk with its start and duration in milliseconds; a document can only state centiseconds, so
  both ends are rounded to the nearest centisecond. ASS tracks muxed from ASS files already sit on
  centiseconds and lose nothing. When every time of a track sits at one offset off the grid (a track
  muxed beside primed audio), the events are written on the grid and libass's clock is shifted by the
  offset instead (Subtitles.shift_ms), which loses nothing either; otherwise (SRT and other millisecond
  formats), a frame whose time lies within 5 ms of an event's start or end can show the event where the
  filter does not, or the reverse.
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
stream of the file, from 0, whatever streams come before it. Without a number, the track is the one the
`subtitles` filter takes: av_find_best_stream's choice (a default-flagged track before others, then the
one that showed the most packets while the file was probed, then the first).

A PGS or VobSub track is no document: its pictures are decoded as they are (see pictures.py), and drawn as
ffmpeg's `overlay` filter draws them; other picture tracks are refused.

Text reaches the decoders as UTF-8 (see charsets.py): a text file in another encoding is converted before
PyAV reads it, and a track's packets before they are decoded.
"""

from __future__ import annotations

import dataclasses
import io
import os
import weakref
from collections.abc import Iterator
from dataclasses import KW_ONLY, dataclass, field
from pathlib import Path

import av
import av.error

import quorvane

from . import charsets
from .charsets import Text, UndecodableText, byte_order_mark, check_encoding, is_utf8, to_utf8
from .files import libav_url, quoted
from .pictures import NO_PTS, PICTURE_CODECS, PictureRenderer, PictureTrack, decode_pictures
from .script import Event, Timing, build_document, chunk_event, event_timings, is_script, nearest, styles_kind
from .tracks import about

# What ffmpeg 5.1's filter takes as a font attachment, compared without regard to case; it does not
# look at the file name's extension.
FONT_MIMETYPES = frozenset({
    "font/ttf", "font/otf", "font/sfnt", "font/woff", "font/woff2", "application/font-sfnt",
    "application/font-woff", "application/x-truetype-font", "application/vnd.ms-opentype",
    "application/x-font-ttf",
})
ASS_CODECS = frozenset({"ass", "ssa"})
# How a track's format is named to users; other codecs go by their own name.
FORMAT_LABELS = {"ass": "ASS", "ssa": "SSA", "subrip": "SRT", "srt": "SRT", "webvtt": "WebVTT",
                 "pgssub": "PGS", "dvdsub": "VobSub"}
# Read as a document whatever comes before its first section, as the `ass` filter reads them.
ASS_SUFFIXES = frozenset({".ass", ".ssa"})
# ffmpeg's demuxers of text subtitle files: each reads its whole file as text, so a file in another
# encoding is converted before it reaches them.
TEXT_FILE_FORMATS = frozenset({
    "ass", "srt", "webvtt", "microdvd", "subviewer", "subviewer1", "sami", "realtext", "jacosub", "mpl2",
    "mpsub", "pjs", "stl", "vplayer", "aqtitle", "lrc",
})


class SubtitleError(Exception):
    """Subtitles that cannot be used, with one line naming the cause."""


# libass's default settings, as the `ass` filter leaves them; and the `subtitles` filter's.
LIBASS_STYLE = quorvane.RenderStyle()
SIMPLE_SHAPING = quorvane.RenderStyle(shaper=0)


class FontsFolder:
    """A fonts folder held open while renderers may read it.

    libass takes the folder's name as UTF-8 text, which a folder's name need not be; the name of the
    descriptor is.
    """

    def __init__(self, name: str):
        try:
            self.fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as error:
            raise SubtitleError(f"cannot read fonts folder {name!r}: {_reason(error)}") from None
        self.path = f"/proc/self/fd/{self.fd}"
        weakref.finalize(self, os.close, self.fd)


@dataclass(frozen=True)
class Subtitles:
    """An ASS document, the fonts that come with it, and how libass draws it.

    shift_ms: libass draws the document at a frame's subtitle time minus this, the offset below the
    centisecond that all of a track's event times share (a document states only centiseconds).
    """

    document: bytes
    _: KW_ONLY
    fonts: tuple[tuple[str, bytes], ...] = ()
    fonts_dir: str | None = None
    stream_index: int | None = None
    description: str = ""
    render_style: quorvane.RenderStyle = LIBASS_STYLE
    decoder_styles: bool = False  # the styles are a text decoder's defaults, not the author's
    shift_ms: int = 0
    burning: str = ""  # what is burned, as the console names it
    notices: tuple[str, ...] = ()  # what the user should know about how the text was read
    fonts_folder: FontsFolder | None = field(default=None, compare=False, repr=False)
    # A PGS or VobSub track: its pictures, drawn instead of the (empty) document.
    pictures: PictureTrack | None = field(default=None, compare=False, repr=False)

    def renderer(self) -> SubtitleRenderer | PictureRenderer:
        """A renderer with libass set up as ffmpeg's filter sets it up; its `render` applies
        render_style unless given another style. For pictures, one that places them in the frame."""
        if self.pictures is not None:
            return PictureRenderer(self.pictures)
        fonts_dir = self.fonts_folder.path if self.fonts_folder is not None else self.fonts_dir
        return SubtitleRenderer(quorvane.AssRenderer(self.document, list(self.fonts), fonts_dir=fonts_dir,
                                                     extract_fonts=True, font_provider=1), self.render_style)

    def timings(self) -> list[Timing]:
        """When something may be drawn, on the clock the renderer is asked at."""
        if self.pictures is not None:
            return self.pictures.timings()
        return list(event_timings(self.document))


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
                   subs_track: int | str | None = None, fonts_dir: str | None = None,
                   charenc: str | None = None, forced_only: bool = False) -> Subtitles:
    """The subtitles to burn into input_path, checked: libass has accepted the document.

    Without subs, input_path's subtitle track subs_track, or the track ffmpeg's filter would take. With
    subs, that file: an ASS/SSA document, a text subtitle file, or a container whose track subs_track
    (or the filter's choice) is used. Attached fonts come from the container the track is in; a file
    brings none. Text not in UTF-8 is read as charenc, else as its byte-order mark says, else as
    detected. A PGS or VobSub track is read as pictures; forced_only keeps only its forced ones.
    """
    if isinstance(subs_track, int) and subs_track < 0:
        raise SubtitleError(f"bad --subs-track {subs_track}: subtitle tracks count from 0")
    if charenc is not None:
        try:
            check_encoding(charenc)
        except LookupError:
            raise SubtitleError(f"unknown --charenc {charenc!r}: not a text encoding Python knows") from None
    if fonts_dir is not None and not Path(fonts_dir).is_dir():
        raise SubtitleError(f"cannot read fonts folder {fonts_dir!r}: not a folder")
    # Only a name libass cannot take goes through a descriptor: its log names the folder as given.
    folder = FontsFolder(fonts_dir) if fonts_dir is not None and not _utf8_name(fonts_dir) else None
    if subs is None:
        subtitles = _from_track(Path(input_path), "input", subs_track, fonts_dir, charenc, in_input=True,
                                forced_only=forced_only)
    else:
        path = Path(subs)
        head = _read_head(path)
        if subs_track is None and (path.suffix.lower() in ASS_SUFFIXES or is_script(head)):
            if forced_only:
                raise SubtitleError(_text_forced(f"subtitles {quoted(path)} are"))
            text = _text_file(_read_all(path), path, charenc)
            subtitles = Subtitles(document=text.data, fonts_dir=fonts_dir, description=path.name,
                                  burning=f"burning subtitles {quoted(path)}",
                                  notices=_read_as(text, f"subtitles {quoted(path)} are"))
        else:
            subtitles = _from_track(path, "subtitles", subs_track, fonts_dir, charenc,
                                    in_input=_same_file(path, Path(input_path)), head=head, forced_only=forced_only)
    subtitles = dataclasses.replace(subtitles, fonts_folder=folder)
    _check(subtitles)
    return subtitles


# --- files ---------------------------------------------------------------------------------------


def _reason(error: BaseException) -> str:
    return getattr(error, "strerror", None) or str(error)


def _utf8_name(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:  # bytes that are not UTF-8, surrogate-escaped
        return False
    return True


def _read_head(path: Path) -> bytes:
    try:
        with path.open("rb") as file:
            return file.read(4096)
    except OSError as error:
        raise SubtitleError(f"cannot read subtitles {quoted(path)}: {_reason(error)}") from None


def _read_all(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except OSError as error:
        raise SubtitleError(f"cannot read subtitles {quoted(path)}: {_reason(error)}") from None


def _text_file(data: bytes, path: Path, charenc: str | None) -> Text:
    try:
        return to_utf8(data, charenc)
    except UndecodableText as error:
        encoding = f" as {charenc}" if charenc else ""
        raise SubtitleError(f"cannot read subtitles {quoted(path)}{encoding}: {error}") from None


def _read_as(text: Text, subject: str) -> tuple[str, ...]:
    if not text.detected:
        return ()
    return (f"{subject} not UTF-8: read as {text.encoding} (detected; --charenc chooses)",)


def _same_file(a: Path, b: Path) -> bool:
    try:
        return a.samefile(b)
    except OSError:
        return False


def _text_forced(subject: str) -> str:
    return f"--forced-only applies to picture subtitles (PGS, VobSub); {subject} text"


def _check(subtitles: Subtitles) -> None:
    if subtitles.pictures is not None:
        return
    try:
        subtitles.renderer().close()
    except ValueError as error:
        raise SubtitleError(f"cannot use subtitles {subtitles.description}: {error}") from None
    except RuntimeError as error:
        raise SubtitleError(str(error).splitlines()[0]) from None


# --- tracks --------------------------------------------------------------------------------------


def _from_track(path: Path, role: str, number: int | None, fonts_dir: str | None, charenc: str | None, *,
                in_input: bool, head: bytes = b"", forced_only: bool = False) -> Subtitles:
    container, text = _open_source(path, role, head, charenc)
    text_file = text is not None
    notices = list(_read_as(text, f"subtitles {quoted(path)} are")) if text is not None else []
    if text_file:
        charenc = None  # already read as it
    chosen = number is None
    with container:
        tracks = list(container.streams.subtitles)
        stream, number = _pick(container, tracks, number, path, role)
        index = stream.index
        if stream.codec_context is None:
            raise SubtitleError(f"cannot use subtitle track #{number} of {path.name}: PyAV has no decoder for it")
        codec = stream.codec_context.name
        description = f"{FORMAT_LABELS.get(codec, codec)} track #{number} of {path.name}"
        if not stream.codec_context.codec.text_sub:
            if codec not in PICTURE_CODECS:
                hint = "; choose another track with --subs-track N" if chosen and len(tracks) > 1 else ""
                raise SubtitleError(f"cannot use {description}: of picture subtitles, PGS and VobSub are "
                                    f"burned, not {codec}{hint}")
            return _pictures(container, stream, number, path, description, in_input, forced_only)
        if forced_only:
            raise SubtitleError(_text_forced(f"{description} is"))
        if text_file:
            track = f"subtitles {quoted(path)}"
            burning = f"burning {track}"
        else:
            track = f"subtitle track {number} of {quoted(path)}"
            burning = _burning_track(number, stream, path, in_input)
        fonts = tuple(_attached_fonts(container))
        try:
            header, events, read_as, skipped = _decode(container, stream, charenc)
        except av.error.FFmpegError as error:
            raise SubtitleError(f"cannot decode {description}: {_reason(error)}") from None
        except UndecodableText as error:
            encoding = f" as {charenc}" if charenc else ""
            raise SubtitleError(f"cannot read {track}{encoding}: {error}") from None
    if read_as is not None:
        notices.append(f"{track} is not UTF-8: read as {read_as} (detected; --charenc chooses)")
    if skipped:
        notices.append(_skipped(skipped, track))
    if not header.strip():
        raise SubtitleError(f"cannot use {description}: it has no ASS header")
    # Whatever the container calls the codec.
    kind = styles_kind(header)
    if codec in ASS_CODECS:
        description = f"{kind.upper()} track #{number} of {path.name}"
    events, shift = _on_the_grid(events)
    document = build_document(header, events, kind)
    return Subtitles(document=document, fonts=fonts, fonts_dir=fonts_dir, stream_index=index if in_input else None,
                     description=description, render_style=SIMPLE_SHAPING, decoder_styles=codec not in ASS_CODECS,
                     shift_ms=shift, burning=burning, notices=tuple(notices))


def _pictures(container: av.container.InputContainer, stream, number: int, path: Path, description: str,
              in_input: bool, forced_only: bool) -> Subtitles:
    try:
        decoded = decode_pictures(container, stream, forced_only)
    except av.error.FFmpegError as error:
        raise SubtitleError(f"cannot decode {description}: {_reason(error)}") from None
    notices = (_skipped(decoded.skipped, description),) if decoded.skipped else ()
    return Subtitles(document=b"", stream_index=stream.index if in_input else None, description=description,
                     burning=_burning_track(number, stream, path, in_input), notices=notices, pictures=decoded.track)


def _burning_track(number: int, stream: av.stream.Stream, path: Path, in_input: bool) -> str:
    return f"burning subtitle track {number} ({about(stream)})" + ("" if in_input else f" of {quoted(path)}")


def _skipped(count: int, what: str) -> str:
    return (f"{count} subtitle packet{'s' if count > 1 else ''} of {what} could not be decoded and "
            f"{'were' if count > 1 else 'was'} skipped")


def _open_source(path: Path, role: str, head: bytes,
                 charenc: str | None) -> tuple[av.container.InputContainer, Text | None]:
    """The container to read path's tracks from; for a text subtitle file, also its text as UTF-8."""
    mark = byte_order_mark(head)
    # PyAV cannot tell the format of a UTF-16 or UTF-32 file, which is text whatever it holds.
    if mark not in (None, "utf-8"):
        text = _text_file(_read_all(path), path, charenc)
        return _open(path, role, io.BytesIO(text.data)), text
    container = _open(path, role)
    if role != "subtitles" or container.format.name not in TEXT_FILE_FORMATS:
        return container, None
    # The demuxer parses the file as text, so it gets UTF-8; valid UTF-8 stays the file ffmpeg reads.
    text = _text_file(_read_all(path), path, charenc)
    if text.encoding is None:
        return container, text
    format_name = container.format.name
    container.close()
    return _open(path, role, io.BytesIO(text.data), format_name), text


def _open(path: Path, role: str, data: io.BytesIO | None = None,
          format_name: str | None = None) -> av.container.InputContainer:
    try:
        return av.open(data if data is not None else libav_url(path), "r", format=format_name)
    except (OSError, av.error.FFmpegError) as error:
        raise SubtitleError(f"cannot read {role} {quoted(path)}: {_reason(error)}") from None


def _pick(container: av.container.InputContainer, tracks: list, number: int | str | None, path: Path,
          role: str) -> tuple:
    if isinstance(number, str):
        return _pick_by(tracks, number, path, role)
    if number is None:
        best = container.streams.best("subtitle")
        if best is None:
            if role == "input":
                raise SubtitleError(f"input {quoted(path)} has no subtitle track; name subtitles with --subs FILE")
            raise SubtitleError(f"subtitles {quoted(path)} hold no subtitle track")
        return best, tracks.index(best)
    if number >= len(tracks):
        count = f"{len(tracks)} subtitle track{'' if len(tracks) == 1 else 's'}"
        raise SubtitleError(f"no subtitle track {number} in {role} {quoted(path)}: it has {count}, "
                            f"counted from 0{_listed(tracks)}")
    return tracks[number], number


def _pick_by(tracks: list, selector: str, path: Path, role: str) -> tuple:
    """The first track with the flag selector names, or in its language, a default-flagged one first."""
    if selector in ("default", "forced"):
        flag = getattr(av.stream.Disposition, selector)
        matching = [n for n, stream in enumerate(tracks) if stream.disposition & flag]
        what = f"{selector}-flagged"
    else:
        matching = [n for n, stream in enumerate(tracks)
                    if (stream.metadata.get("language") or "").lower() == selector]
        matching.sort(key=lambda n: not tracks[n].disposition & av.stream.Disposition.default)
        what = f"{selector!r}"
    if not matching:
        raise SubtitleError(f"no {what} subtitle track in {role} {quoted(path)}{_listed(tracks)}")
    return tracks[matching[0]], matching[0]


FLAGS_SHOWN = ("default", "forced", "hearing_impaired", "visual_impaired")


def _listed(tracks: list) -> str:
    """The tracks as a refusal lists them: "; its tracks: 0 (subrip, eng, default), 1 (...)"."""
    if not tracks:
        return ""
    described = []
    for number, stream in enumerate(tracks):
        flags = [name.replace("_", "-") for name in FLAGS_SHOWN
                 if stream.disposition & getattr(av.stream.Disposition, name)]
        described.append(f"{number} ({', '.join([about(stream), *flags])})")
    return f"; its tracks: {', '.join(described)}"


def _attached_fonts(container: av.container.InputContainer) -> Iterator[tuple[str, bytes]]:
    for stream in container.streams:
        if stream.type != "attachment":
            continue
        mimetype = (stream.metadata.get("mimetype") or "").lower()
        name = stream.metadata.get("filename")
        # The filter drops font attachments without a file name, with a warning.
        if mimetype in FONT_MIMETYPES and name:
            yield name, bytes(stream.data)


def _decode(container: av.container.InputContainer, stream,
            charenc: str | None) -> tuple[bytes, list[Event], str | None, int]:
    """The track's header and events; the encoding detected for text that was not UTF-8 (None when
    none was); how many packets could not be decoded."""
    context = stream.codec_context
    context.open()
    header = context.subtitle_header or b""
    packets = [packet for packet in container.demux(stream) if packet.size]
    payloads = [bytes(packet) for packet in packets]
    detected = None
    # The header is a text decoder's own (ASCII) or an ASS track's, in the encoding of its events.
    header_foreign = not is_utf8(header)
    if charenc is not None:
        # As ffmpeg's sub_charenc, every packet is converted.
        encoding, foreign = charenc, [True] * len(payloads)
    else:
        # Packets that are UTF-8 stay as they are: in a track of mixed encodings they are the ones to trust.
        foreign = [not is_utf8(payload) for payload in payloads]
        if any(foreign) or header_foreign:
            sample = b"\n".join([header] * header_foreign + [p for p, f in zip(payloads, foreign) if f])
            encoding = detected = charsets.detect(sample)
    if header_foreign:
        header = _recoded(header, encoding, strict=charenc is not None)
    events = []
    skipped = 0
    for packet, payload, convert in zip(packets, payloads, foreign):
        if convert:
            try:
                packet = _repacked(packet, _recoded(payload, encoding, strict=charenc is not None))
            except UndecodableText:
                skipped += 1
                continue
        try:
            decoded = context.decode2(packet)
        except av.error.InvalidDataError:
            skipped += 1
            continue
        if decoded is None or decoded.pts is None or decoded.pts == NO_PTS:
            continue
        start = _rescale_to_ms(decoded.pts)
        for rect in decoded.rects:
            line = getattr(rect, "ass", None)
            if not line:
                break  # the filter stops at the first event without text
            event = chunk_event(line, start, decoded.end_display_time)
            if event is not None:
                events.append(event)
    return header, events, detected, skipped


def _recoded(data: bytes, encoding: str, strict: bool = True) -> bytes:
    """data read as encoding, in UTF-8. Not strict: for a detected encoding, where a wrong letter shown
    beats a line lost."""
    try:
        return charsets.decode(data, encoding).removeprefix("\ufeff").encode("utf-8")
    except UndecodableText:
        if strict:
            raise
        return data.decode(encoding, errors="replace").encode("utf-8")


def _repacked(packet: av.Packet, payload: bytes) -> av.Packet:
    repacked = av.Packet(payload)
    repacked.pts, repacked.dts, repacked.duration = packet.pts, packet.dts, packet.duration
    repacked.time_base = packet.time_base
    return repacked


def _on_the_grid(events: list[Event]) -> tuple[list[Event], int]:
    """The events moved onto the centisecond grid, and how far, when all their times share one offset
    below the centisecond (a track muxed beside primed audio sits at .x21 s); else as they are, and 0."""
    offsets = {time % 10 for event in events for time in (event.start, event.start + event.duration)}
    if len(offsets) != 1 or offsets == {0}:
        return events, 0
    shift = offsets.pop()
    return [dataclasses.replace(event, start=event.start - shift) for event in events], shift


def _rescale_to_ms(pts_us: int) -> int:
    """Microseconds to milliseconds, to nearest with halves away from zero, as av_rescale_q rounds."""
    return nearest(pts_us, 1000)
