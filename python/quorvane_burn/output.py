"""The output container: the burned video, the streams copied beside it, and what describes them.

What ffmpeg's command line keeps is kept: colour tags, sample aspect ratio,
stream and container metadata, chapters, and every audio and subtitle track the
container can hold. Audio it cannot hold is encoded for it; other streams it cannot hold are
dropped with a notice.
"""

from __future__ import annotations

import contextlib
import ctypes
import io
import os
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field, replace
from fractions import Fraction
from pathlib import Path

import av
import av.error
import av.format
import av.video.frame
import av.video.reformatter

from .cut import AV_TIME_BASE, Segment, rescale_nearest
from .encoding import (EncoderRequest, PixelFormats, drawable_encoders, encoder_formats, odd_size_hint,
                       unknown_options)
from .errors import BurnError, libav_reason, libav_reasons
from .files import quoted
from .settings import MetadataTag
from .tracks import (MOV_TEXT_CONTAINERS, AudioEncoder, MovTextEncoder, Reencoding, TrackChoice,
                     container_audio_encoder, refused, selected_audio)


class EncoderRefusal(BurnError):
    """The encoder would not open with these settings."""


# Tags a muxer or encoder writes for itself; a copy would describe the input's file, not this one.
NOT_COPIED_TAGS = frozenset({"encoder", "duration", "rotate"})


def muxer_format(name: str) -> str:
    """The container --format names, by libav's muxer name."""
    try:
        return av.format.ContainerFormat(name, "w").name
    except ValueError:
        raise BurnError(f"--format {name!r}: libav has no muxer of that name (matroska, mp4, mov, webm, mpegts, "
                        "... as ffmpeg -muxers lists them)") from None


def faststart_holder(format_name: str) -> bool:
    """Whether the container writes its index where --faststart can move it: the MOV family's movflags."""
    try:
        options = av.format.ContainerFormat(format_name, "w").options
    except AttributeError:
        return False  # PyAV's answer for a muxer without options of its own (gxf)
    return any(option.name == "movflags" for option in options)


@dataclass(frozen=True)
class MuxerOptions:
    """What the command line asks of the container beyond its streams."""

    faststart: bool = False
    tags: Sequence[MetadataTag] = ()
    fragmented: bool = False  # MP4 and MOV to a pipe: the index first, then the media in fragments

    def format_options(self) -> dict[str, str]:
        if self.fragmented:
            return {"movflags": "frag_keyframe+empty_moov"}
        return {"movflags": "+faststart"} if self.faststart else {}


def muxer_options(format_name: str, faststart: bool | None, tags: Sequence[MetadataTag],
                  streamed: bool = False) -> MuxerOptions:
    """faststart is --faststart (True), --no-faststart (False) or neither: on where the container has it.

    streamed: written to a pipe, which cannot go back to write the index at the end, nor move it."""
    holds = faststart_holder(format_name)
    if faststart and not holds:
        raise BurnError(f"--faststart: {format_name} files have no index to move before the media; "
                        "it is for MP4 and MOV")
    if streamed:
        if faststart:
            raise BurnError(f"--faststart: standard output cannot be rewritten at the end; {format_name} goes "
                            "there fragmented, its index first")
        return MuxerOptions(False, tuple(tags), fragmented=holds)
    return MuxerOptions(holds if faststart is None else faststart, tuple(tags))


def check_stream_tags(tags: Sequence[MetadataTag], copied: Sequence[av.stream.Stream]) -> None:
    """Refuses --metadata for a stream the output will not have, before any work."""
    kinds: list[str] = ["video", *(stream.type for stream in copied)]
    for tag in tags:
        if tag.stream is None:
            continue
        kind, number = tag.stream
        count = kinds.count(kind)
        if number >= count:
            raise BurnError(f"--metadata {tag}: the output has {count} {kind} stream{'' if count == 1 else 's'}"
                            f"{' (numbered from 0)' if count else ''}")


def set_tag(metadata: dict[str, str], key: str, value: str) -> None:
    """As ffmpeg's -metadata: keys match whatever their case, and an empty value removes the key."""
    for existing in [existing for existing in metadata if existing.lower() == key.lower()]:
        del metadata[existing]
    if value:
        metadata[key] = value


def container_format(output: Path) -> str:
    """The container the output's name asks for, as ffmpeg guesses it from the extension."""
    # Guessed from a name alone, which libav cannot take for a protocol ("ep01:v2.mkv") or fail to encode.
    named = io.BytesIO()
    named.name = os.fsencode(output.name).decode("utf-8", "replace")
    try:
        guess = av.open(named, "w")
    except ValueError:
        raise BurnError(f"cannot write output {quoted(output)}: no container is known for "
                        f"{output.suffix or 'a name without extension'!r}") from None
    try:
        return guess.format.name
    finally:
        guess.close()


def describe(stream: av.stream.Stream) -> str:
    """How a notice names a stream: "audio #2 (flac, jpn, 'Commentary')"."""
    details = []
    if stream.codec_context is not None:
        details.append(stream.codec_context.codec.canonical_name)
    elif stream.type == "attachment":
        details.append(stream.metadata.get("filename", "unnamed"))
    for key in ("language", "title"):
        if key in stream.metadata:
            details.append(stream.metadata[key] if key == "language" else repr(stream.metadata[key]))
    return f"{stream.type} #{stream.index} ({', '.join(details)})" if details else f"{stream.type} #{stream.index}"


def copied_tags(metadata: dict[str, str]) -> dict[str, str]:
    return {key: value for key, value in metadata.items() if key.lower() not in NOT_COPIED_TAGS}


def replace_tags(stream: av.stream.Stream, metadata: dict[str, str]) -> None:
    stream.metadata.clear()
    stream.metadata.update(copied_tags(metadata))


@contextlib.contextmanager
def probe_container(target: object, format_name: str,
                    options: dict[str, str] | None = None) -> Iterator[av.container.OutputContainer]:
    """A container written to target only to hear what libav refuses; closed whatever happens in it."""
    probe = av.open(target, "w", format=format_name, options=options or {})
    try:
        yield probe
    finally:
        with contextlib.suppress(ValueError, av.error.FFmpegError):
            probe.close()


def why_not_copied(stream: av.stream.Stream, format_name: str) -> str | None:
    """Why the container cannot hold a copy of stream, in libav's words; None if it can.

    Tried on a container in memory, so that a refusal is known before the
    output is opened and names the stream rather than the partial file."""
    with libav_reasons(), probe_container(io.BytesIO(), format_name) as probe:
        try:
            target = probe.add_stream_from_template(stream)
            replace_tags(target, stream.metadata)
            probe.start_encoding()
        except (ValueError, av.error.FFmpegError) as error:
            return libav_reason(error)
    return None


# The containers a refusal suggests, by the extension that asks for each.
COMMON_CONTAINERS = {"mkv": "matroska", "mp4": "mp4", "mov": "mov", "webm": "webm", "avi": "avi", "ts": "mpegts",
                     "nut": "nut"}
ENCODERS_NAMED = 8  # a refusal names at most this many of the encoders a container takes


def said_to_hold(format_name: str) -> set[str]:
    """The codecs, by name, that the container says it holds; empty for one that does not say."""
    with probe_container(io.BytesIO(), format_name) as probe:
        return probe.supported_codecs


def why_not_held(encoder: str, format_name: str) -> str | None:
    """Why the container cannot hold the encoder's video, in libav's words; None if it can.

    A container that does not say which codecs it holds is tried with a small
    stream in memory, so that its refusal comes before the first frame is
    decoded. Whether the encoder takes the video is known only when it opens."""
    with probe_container(io.BytesIO(), format_name) as probe:
        try:
            stream = probe.add_stream(encoder, rate=25)
            if encoder in probe.supported_codecs:
                return None
            context = stream.codec_context
            context.width = context.height = 64
            context.pix_fmt = next(iter(encoder_formats(context.codec) or ()), "yuv420p")
            context.time_base = Fraction(1, 25)
            try:
                with libav_reasons():
                    context.open()
            except (ValueError, av.error.FFmpegError):
                return None
            with libav_reasons():
                probe.start_encoding()
        except (ValueError, av.error.FFmpegError) as error:
            return libav_reason(error)
    return None


def check_encoder(request: EncoderRequest, format_name: str, output: Path) -> None:
    """Refuses an encoder whose video the container cannot hold, naming what goes together instead."""
    reason = why_not_held(request.name, format_name)
    if reason is None:
        return
    encoder = f"the default encoder {request.name}" if request.chosen else f"encoder {request.name}"
    parts = [f"cannot write output {quoted(output)}: {format_name} cannot hold {encoder} ({reason})"]
    holders = [extension for extension, name in COMMON_CONTAINERS.items() if request.name in said_to_hold(name)]
    if holders:
        parts.append(f"{request.name} goes into {', '.join(holders)} files")
    held = said_to_hold(format_name)
    taken = [name for name in drawable_encoders() if name in held]
    if taken:
        more = ", ..." if len(taken) > ENCODERS_NAMED else ""
        parts.append(f"{format_name} takes --codec {', '.join(taken[:ENCODERS_NAMED])}{more}")
    raise BurnError("; ".join(parts))


class _Unseekable:
    """A file libav can only write straight on, as it writes a pipe."""

    def write(self, data: bytes) -> int:
        return len(data)


def check_streamable(encoder: str, format_name: str, options: dict[str, str]) -> None:
    """Refuses a container that cannot be written to a pipe, such as one that writes its index at the end."""
    def refusal(target: object) -> str | None:
        with libav_reasons(), probe_container(target, format_name, options) as probe:
            try:
                probe.add_stream(encoder, rate=25)
                probe.start_encoding()
            except (ValueError, av.error.FFmpegError) as error:
                return libav_reason(error)
        return None

    reason = refusal(_Unseekable())
    # A refusal for another cause is the other checks' to word.
    if reason is not None and refusal(io.BytesIO()) is None:
        raise BurnError(f"cannot write output '-': {format_name} cannot be written to a pipe ({reason})")


@dataclass
class StreamPlan:
    """Which input streams the output keeps, those of them it encodes, and the notices for those it drops."""

    copied: list[av.stream.Stream] = field(default_factory=list)
    notices: list[str] = field(default_factory=list)
    # By input stream index, the kept streams written through an encoder rather than copied.
    encoded: dict[int, Reencoding] = field(default_factory=dict)


def plan_streams(source: av.container.InputContainer, video: av.video.stream.VideoStream,
                 burned: int | None, format_name: str, choice: TrackChoice = TrackChoice(),
                 path: Path = Path("input")) -> StreamPlan:
    plan = StreamPlan()
    audio = list(source.streams.audio)
    kept_audio = {stream.index for stream in (audio if choice.audio is None
                                              else selected_audio(audio, choice.audio, path))}
    dropped_attachments: list[str] = []
    for stream in source.streams:
        if stream is video or stream.index == burned:
            continue
        if stream.type == "video":
            plan.notices.append(f"{describe(stream)} dropped: only the first video stream is burned and kept")
            continue
        left_out = {"audio": stream.index not in kept_audio, "subtitle": not choice.subtitles,
                    "attachment": not choice.attachments}
        if left_out.get(stream.type, False):
            continue
        decodable = stream.codec_context is not None
        if stream.type == "audio" and choice.audio_codec != "copy" and decodable:
            plan.copied.append(stream)
            plan.encoded[stream.index] = Reencoding(choice.audio_codec, choice.audio_bitrate)
            continue
        reason = why_not_copied(stream, format_name)
        if reason is None:
            plan.copied.append(stream)
        elif stream.type == "attachment":
            dropped_attachments.append(stream.metadata.get("filename", f"#{stream.index}"))
            attachment_reason = reason
        elif stream.type == "audio" and decodable and (encoder := container_audio_encoder(format_name)):
            plan.copied.append(stream)
            plan.encoded[stream.index] = Reencoding(encoder, choice.audio_bitrate)
            plan.notices.append(f"{describe(stream)} encoded with {encoder}: "
                                f"{format_name} cannot hold it ({reason})")
        elif (stream.type == "subtitle" and decodable and stream.codec_context.codec.text_sub
              and format_name in MOV_TEXT_CONTAINERS):
            if choice.convert_subtitles:
                plan.copied.append(stream)
                plan.encoded[stream.index] = Reencoding("mov_text")
            else:
                plan.notices.append(f"{describe(stream)} dropped: {format_name} cannot hold it ({reason}); "
                                    "--convert-subtitle-tracks keeps it as mov_text")
        else:
            plan.notices.append(f"{describe(stream)} dropped: {format_name} cannot hold it ({reason})")
    if dropped_attachments:
        count = f"{len(dropped_attachments)} attachment{'s' if len(dropped_attachments) > 1 else ''}"
        plan.notices.append(f"{count} dropped ({', '.join(dropped_attachments)}): "
                            f"{format_name} cannot hold attachments ({attachment_reason})")
    return plan


@dataclass(frozen=True)
class VideoGeometry:
    """The encoded picture: its size after any rotation, its time base and frame rate."""

    width: int
    height: int
    time_base: Fraction
    rate: Fraction
    # Containers without their own timestamps (AVI) number frames at the frame rate.
    fixed_rate: bool

    def at_frame_rate(self) -> VideoGeometry:
        return replace(self, time_base=Fraction(1) / self.rate, fixed_rate=True)


def video_geometry(format_name: str, source: av.video.stream.VideoStream, width: int, height: int) -> VideoGeometry:
    rate = source.average_rate or source.guessed_rate or Fraction(25)
    flags = av.format.Flags(av.format.ContainerFormat(format_name, "w").flags)
    geometry = VideoGeometry(width, height, source.time_base or Fraction(1, AV_TIME_BASE), rate, False)
    return geometry if av.format.Flags.variable_fps in flags else geometry.at_frame_rate()


class _StreamHead(ctypes.Structure):
    """libavformat's AVStream up to its sample aspect ratio."""

    _fields_ = [("av_class", ctypes.c_void_p), ("index", ctypes.c_int), ("id", ctypes.c_int),
                ("codecpar", ctypes.c_void_p), ("priv_data", ctypes.c_void_p),
                ("time_base_num", ctypes.c_int), ("time_base_den", ctypes.c_int),
                ("start_time", ctypes.c_int64), ("duration", ctypes.c_int64), ("nb_frames", ctypes.c_int64),
                ("disposition", ctypes.c_int), ("discard", ctypes.c_int),
                ("sar_num", ctypes.c_int), ("sar_den", ctypes.c_int)]


def set_stream_sample_aspect_ratio(stream: av.video.stream.VideoStream, sar: Fraction) -> bool:
    """Gives the stream the encoder's sample aspect ratio, as ffmpeg's command line does; False if not found.

    Matroska and WebM store the ratio the stream has, not the encoder's, and
    VP9 and AV1 have no place for it in their bitstream, so without this it is
    lost. PyAV sets only the encoder's: the stream's own libav structure is
    found in the PyAV object, just before the container, metadata and codec
    context it holds, and checked against what PyAV says of it before anything
    is written there."""
    words = type(stream).__basicsize__ // ctypes.sizeof(ctypes.c_void_p)
    memory = (ctypes.c_void_p * words).from_address(id(stream))
    held = [id(stream.container), id(stream.metadata), id(stream.codec_context)]
    found = [memory[index - 1] for index in range(1, words - 2) if memory[index:index + 3] == held]
    if len(found) != 1 or not found[0]:
        return False
    head = _StreamHead.from_address(found[0])
    time_base = stream.time_base or Fraction(0, 1)
    if (head.index, head.disposition, head.sar_num) != (stream.index, stream.disposition.value, 0) \
            or Fraction(head.time_base_num, head.time_base_den or 1) != time_base:
        return False
    head.sar_num, head.sar_den = sar.numerator, sar.denominator
    return True


def fit(frame: av.VideoFrame, width: int, height: int, pix_fmt: str) -> av.VideoFrame:
    """frame at the size and in the format the encoder was opened with, as ffmpeg's command line scales it.

    The encoder keeps the first frame's size and format; a later frame of
    another size or depth is scaled to them, bicubic as the command line's
    scaler is by default, and keeps its range."""
    return frame.reformat(width, height, pix_fmt, interpolation=av.video.reformatter.Interpolation.BICUBIC,
                          src_color_range=frame.color_range, dst_color_range=frame.color_range)


class Output:
    """The open output container and how packets and frames reach it."""

    def __init__(self, url: str, output: Path, format_name: str, source: av.container.InputContainer,
                 video_source: av.video.stream.VideoStream, copied: Sequence[av.stream.Stream], request: EncoderRequest,
                 formats: PixelFormats, geometry: VideoGeometry, sample_aspect_ratio: Fraction | None,
                 muxing: MuxerOptions = MuxerOptions(), encoded: Mapping[int, Reencoding] | None = None,
                 segment: Segment | None = None):
        self.url = url
        self.output = output
        self.geometry = geometry
        self.pix_fmt = formats.output
        with libav_reasons():
            self.container = av.open(url, "w", format=format_name, options=muxing.format_options())
        self.last_pts: int | None = None
        self.last_dts: int | None = None
        self.end_us: int | None = None  # where the latest packet muxed ends, in microseconds
        try:
            self.video = self._add_video(video_source, request, formats, geometry, sample_aspect_ratio)
            self.copies: dict[int, tuple[av.stream.Stream, int]] = {}
            self.encoders: dict[int, AudioEncoder | MovTextEncoder] = {}
            # Where the output's time 0 lies in the input, in microseconds: its start, and a cut's.
            begin = (source.start_time or 0) + (segment.start if segment is not None else 0)
            for stream in copied:
                offset = rescale_nearest(begin, Fraction(1, AV_TIME_BASE),
                                         stream.time_base or Fraction(1, AV_TIME_BASE))
                reencoding = (encoded or {}).get(stream.index)
                if reencoding is None:
                    target = self.container.add_stream_from_template(stream)
                    self.copies[stream.index] = (target, offset)
                else:
                    target = self._add_encoder(stream, reencoding, offset, Fraction(begin, AV_TIME_BASE))
                replace_tags(target, stream.metadata)
                target.disposition = stream.disposition.value
            self.container.metadata.update(copied_tags(source.metadata))
            self._tag(muxing.tags)
            chapters = source.chapters()
            if segment is not None:
                chapters = segment.chapters(chapters, source.start_time)
            if chapters:
                self.container.set_chapters(chapters)
            self._open_encoder(request, formats)
            try:
                with libav_reasons():
                    self.container.start_encoding()
            except (ValueError, av.error.FFmpegError) as error:
                raise BurnError(f"cannot write output {quoted(output)}: {libav_reason(error)}") from None
        except BaseException:
            with contextlib.suppress(BurnError):
                self.close()
            raise

    def _tag(self, tags: Sequence[MetadataTag]) -> None:
        streams = list(self.container.streams)  # copied and encoded alike, in the output's order
        for tag in tags:
            if tag.stream is None:
                set_tag(self.container.metadata, tag.key, tag.value)
            else:
                kind, number = tag.stream
                set_tag([stream for stream in streams if stream.type == kind][number].metadata, tag.key, tag.value)

    def position(self) -> tuple[int | None, int | None]:
        """The output's time and size so far, as ffmpeg's progress tells them."""
        try:
            size = os.stat(self.url).st_size
        except OSError:
            size = None
        return self.end_us, size

    def _add_video(self, source: av.video.stream.VideoStream, request: EncoderRequest, formats: PixelFormats,
                   geometry: VideoGeometry, sample_aspect_ratio: Fraction | None) -> av.video.stream.VideoStream:
        video = self.container.add_stream(request.name, rate=geometry.rate, options=dict(request.options))
        video.width, video.height, video.pix_fmt = geometry.width, geometry.height, formats.output
        video.codec_context.time_base = video.time_base = geometry.time_base
        context, original = video.codec_context, source.codec_context
        # Tags pass unchanged even through a conversion: it changes the layout of the samples, not their meaning.
        context.color_primaries = original.color_primaries
        context.color_trc = original.color_trc
        context.colorspace = original.colorspace
        context.color_range = original.color_range
        if sample_aspect_ratio:
            context.sample_aspect_ratio = sample_aspect_ratio
        # Threads over whole frames, as the command line's encoders use them.
        context.thread_type = "AUTO"
        replace_tags(video, source.metadata)
        video.disposition = source.disposition.value
        if sample_aspect_ratio:
            set_stream_sample_aspect_ratio(video, sample_aspect_ratio)
        return video

    def _add_encoder(self, stream: av.stream.Stream, reencoding: Reencoding, offset: int,
                     start: Fraction) -> av.stream.Stream:
        """The output stream of a track written through an encoder, opened now so that it refuses early."""
        try:
            with libav_reasons():
                if stream.type == "audio":
                    encoder: AudioEncoder | MovTextEncoder = AudioEncoder(self.container, stream, reencoding, start)
                else:
                    encoder = MovTextEncoder(self.container, stream, offset)
        except (ValueError, av.error.FFmpegError) as error:
            raise BurnError(f"cannot write output {quoted(self.output)}: {self.container.format.name} cannot hold "
                            f"{stream.type} encoded with {reencoding.encoder} ({libav_reason(error)})") from None
        try:
            with libav_reasons():
                encoder.open()
        except (ValueError, av.error.FFmpegError) as error:
            raise refused(stream, reencoding.encoder, error) from None
        self.encoders[stream.index] = encoder
        return encoder.stream

    def _open_encoder(self, request: EncoderRequest, formats: PixelFormats) -> None:
        """Opens the encoder now, so that its refusals come before any frame is decoded."""
        context = self.video.codec_context
        try:
            with libav_reasons():
                context.open()
        except (ValueError, av.error.FFmpegError) as error:
            hint = odd_size_hint(self.geometry.width, self.geometry.height, formats.output)
            raise EncoderRefusal(f"encoder {request.name} refused the video: {libav_reason(error)}{hint}") from None
        if context.options:
            raise unknown_options(request, context.options)

    def encode(self, frame: av.VideoFrame) -> None:
        if (frame.width, frame.height, frame.format.name) != (self.geometry.width, self.geometry.height,
                                                              self.pix_fmt):
            frame = fit(frame, self.geometry.width, self.geometry.height, self.pix_fmt)
        if self.geometry.fixed_rate:
            # Numbered at the frame rate; two frames on one tick would stop the encoder.
            pts = round(frame.pts * frame.time_base * self.geometry.rate)
            if self.last_pts is not None and pts <= self.last_pts:
                pts = self.last_pts + 1
            frame.pts, frame.time_base = pts, self.geometry.time_base
        self.last_pts = frame.pts
        # The decoder's picture type would bind the encoder to the source's keyframes and frame types; like
        # ffmpeg's command line, the encoder chooses its own.
        frame.pict_type = av.video.frame.PictureType.NONE
        with libav_reasons():
            packets = self.video.encode(frame)
        self._mux_video(packets)

    def _mux_video(self, packets: list[av.Packet]) -> None:
        # An encoder with reordered frames derives decoding times from the first presentation
        # times; with irregular frame times two of them can coincide. Like ffmpeg's command line,
        # move the later one on, which the muxers of strict formats (MP4) otherwise refuse.
        for packet in packets:
            if packet.dts is not None:
                if self.last_dts is not None and packet.dts <= self.last_dts:
                    packet.dts = self.last_dts + 1
                    if packet.pts is not None and packet.pts < packet.dts:
                        packet.pts = packet.dts
                self.last_dts = packet.dts
            self._mux(packet)

    def copy(self, packet: av.Packet) -> None:
        if not packet.size:
            return  # the demuxer's end-of-stream marker
        encoder = self.encoders.get(packet.stream.index)
        if encoder is not None:
            for encoded in encoder.encode(packet):
                encoded.stream = encoder.stream
                self._mux(encoded)
            return
        target, offset = self.copies[packet.stream.index]
        if packet.pts is not None:
            packet.pts -= offset
        if packet.dts is not None:
            packet.dts -= offset
        packet.stream = target
        self._mux(packet)

    def _mux(self, packet: av.Packet) -> None:
        # libav's reason for a refusal, such as a gap too long for a frame-numbered muxer, comes
        # only as a message; see libav_reasons for why that is safe here.
        if packet.pts is not None and packet.time_base:
            end = round((packet.pts + (packet.duration or 0)) * packet.time_base * AV_TIME_BASE)
            self.end_us = end if self.end_us is None else max(self.end_us, end)
        with libav_reasons():
            self.container.mux(packet)

    def flush(self) -> None:
        with libav_reasons():
            packets = self.video.encode(None)
        self._mux_video(packets)
        for encoder in self.encoders.values():
            for encoded in encoder.encode(None):
                encoded.stream = encoder.stream
                self._mux(encoded)

    def close(self) -> None:
        try:
            with libav_reasons():
                self.container.close()
        except (ValueError, av.error.FFmpegError) as error:
            raise BurnError(f"cannot write output {quoted(self.output)}: {libav_reason(error)}") from None


@contextlib.contextmanager
def written(output: Output, input_path: Path, output_path: Path) -> Iterator[Output]:
    """Flushes and closes the output after the block, and closes it whatever the block raised; a failure of
    libav's becomes one line naming both files."""
    try:
        yield output
        output.flush()
    except (av.error.FFmpegError, ValueError) as error:
        reason = libav_reason(error)  # before closing, which has messages of its own
        with contextlib.suppress(BurnError):
            output.close()
        raise BurnError(f"cannot burn {quoted(input_path)} into {quoted(output_path)}: {reason}") from None
    except BaseException:
        with contextlib.suppress(BurnError):
            output.close()
        raise
    output.close()
