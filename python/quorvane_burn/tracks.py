"""Which of the input's other tracks the output keeps, and those it re-encodes rather than copies.

Audio a container cannot hold is encoded with the container's own audio encoder, as ffmpeg's command line
does; text subtitles become mov_text in MP4 and MOV when asked. Encoded packets keep the copied packets'
timeline: the input's start time is taken off, as it is off the video's.
"""

from __future__ import annotations

import io
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import av
import av.error

from .errors import BurnError, libav_reason, libav_reasons
from .files import quoted
from .settings import Settings

# The encoder ffmpeg's command line picks for the container; other containers name a codec of their own.
CONTAINER_AUDIO = {"mp4": "aac", "mov": "aac", "webm": "libopus"}
# The encoder libav registers first for a codec, and so the one ffmpeg's command line takes for it.
PREFERRED_ENCODERS = {"opus": "libopus", "vorbis": "libvorbis", "mp3": "libmp3lame"}
# Containers that hold text subtitles only as mov_text.
MOV_TEXT_CONTAINERS = frozenset({"mp4", "mov"})


@dataclass(frozen=True)
class TrackChoice:
    """What the command line says of the tracks beside the video."""

    audio: tuple[int | str, ...] | None = None  # None: every audio track; () keeps none
    audio_codec: str = "copy"
    audio_bitrate: str | None = None
    subtitles: bool = True
    attachments: bool = True
    convert_subtitles: bool = False


@dataclass(frozen=True)
class Reencoding:
    """A kept track written through an encoder rather than copied."""

    encoder: str
    bitrate: str | None = None


def container_audio_encoder(format_name: str) -> str | None:
    """The encoder for audio a container cannot hold as it is; None if there is none to use."""
    encoder = CONTAINER_AUDIO.get(format_name)
    if encoder is None:
        probe = av.open(io.BytesIO(), "w", format=format_name)
        try:
            codec = probe.default_audio_codec
        finally:
            probe.close()
        if not codec or codec == "none":
            return None
        encoder = PREFERRED_ENCODERS.get(codec, codec)
        if encoder not in av.codecs_available:
            encoder = codec
    return encoder if is_audio_encoder(encoder) else None


def is_audio_encoder(name: str) -> bool:
    try:
        return av.Codec(name, "w").type == "audio"
    except (ValueError, av.error.FFmpegError):
        return False


def check_audio_codec(name: str) -> None:
    if name == "copy" or is_audio_encoder(name):
        return
    try:
        kind = av.Codec(name, "w").type
    except (ValueError, av.error.FFmpegError):
        raise BurnError(f"--audio-codec {name}: PyAV has no encoder {name!r}") from None
    raise BurnError(f"--audio-codec {name}: {name!r} is not an audio encoder but a {kind} one")


def track_choice(settings: Settings) -> TrackChoice:
    audio = settings.audio
    if audio is not None and "none" in audio and len(audio) > 1:
        raise BurnError("--audio none keeps no audio track: it goes with no other --audio")
    check_audio_codec(settings.audio_codec)
    selectors = None if audio is None else () if "none" in audio else tuple(audio)
    return TrackChoice(selectors, settings.audio_codec, settings.audio_bitrate, settings.subtitle_tracks,
                       settings.attachments, settings.convert_subtitle_tracks)


def about(stream: av.stream.Stream) -> str:
    """The track's codec, language and title, as a user tells tracks apart."""
    language, title = stream.metadata.get("language"), stream.metadata.get("title")
    codec = stream.codec_context.codec.canonical_name if stream.codec_context is not None else "no decoder"
    return ", ".join([codec, *([language] if language else []), *([repr(title)] if title else [])])


def selected_audio(tracks: Sequence[av.audio.stream.AudioStream], selectors: Sequence[int | str],
                   path: Path) -> list[av.audio.stream.AudioStream]:
    """The audio tracks --audio keeps, in file order; a selector that matches none is refused."""
    kept: set[int] = set()
    for selector in selectors:
        if isinstance(selector, int):
            matching = [selector] if 0 <= selector < len(tracks) else []
            what = f"audio track {selector}"
        else:
            matching = [n for n, stream in enumerate(tracks)
                        if (stream.metadata.get("language") or "").lower() == selector]
            what = f"{selector!r} audio track"
        if not matching:
            listed = ", ".join(f"{n} ({about(stream)})" for n, stream in enumerate(tracks))
            has = f"its audio tracks: {listed}" if tracks else "it has no audio track"
            raise BurnError(f"--audio {selector}: no {what} in input {quoted(path)}; {has}")
        kept.update(matching)
    return [stream for n, stream in enumerate(tracks) if n in kept]


def nearest_rate(rate: int, rates: Sequence[int] | None) -> int:
    """The sample rate the encoder is given: the track's own if the encoder takes it, else the nearest one."""
    if not rates or rate in rates:
        return rate
    return min(rates, key=lambda taken: (abs(taken - rate), -taken))


def nearest_format(source: av.AudioFormat, formats: Sequence[str]) -> str:
    """The sample format the encoder is given: the track's own, else its planar or packed twin, else the
    encoder's first."""
    for name in (source.name, source.planar.name, source.packed.name):
        if not formats or name in formats:
            return name
    return formats[0]


class AudioEncoder:
    """Decodes one audio track's packets and encodes them for the output, in frames of the encoder's size."""

    def __init__(self, container: av.container.OutputContainer, source: av.audio.stream.AudioStream,
                 reencoding: Reencoding, offset: Fraction):
        self.source = source
        self.offset = offset  # the input's start time, in seconds
        decoder = source.codec_context
        codec = av.Codec(reencoding.encoder, "w")
        rate = nearest_rate(decoder.sample_rate, codec.audio_rates)
        sample_format = nearest_format(decoder.format, [sample.name for sample in codec.audio_formats or ()])
        options = {"b": reencoding.bitrate} if reencoding.bitrate else {}
        self.stream = container.add_stream(reencoding.encoder, rate=rate, options=options)
        context = self.stream.codec_context
        context.layout = decoder.layout
        context.format = sample_format
        context.time_base = self.stream.time_base = Fraction(1, rate)
        self.resampler = av.AudioResampler(format=sample_format, layout=decoder.layout, rate=rate)
        self.fifo = av.AudioFifo()
        self.next_pts: int | None = None

    def open(self) -> None:
        """Opens the encoder now, so that its refusals come before any frame is decoded."""
        context = self.stream.codec_context
        with libav_reasons():
            context.open()
        if context.options:
            unknown = ", ".join(f"{key}={value}" for key, value in context.options.items())
            raise BurnError(f"--audio-bitrate: encoder {context.codec.name} does not take {unknown}")

    def encode(self, packet: av.Packet | None) -> list[av.Packet]:
        """The output's packets for an input packet, or the rest of them for None at the end."""
        frames: list[av.AudioFrame] = []
        try:
            with libav_reasons():
                decoded = self.source.codec_context.decode(packet)
        except av.error.InvalidDataError:
            decoded = []  # skipped, as the command line skips it
        with libav_reasons():
            for frame in decoded:
                if self.next_pts is None and frame.pts is not None:
                    start = frame.pts * frame.time_base - self.offset
                    self.next_pts = round(start * self.stream.codec_context.sample_rate)
                frames.extend(self.resampler.resample(frame))
            if packet is None:
                frames.extend(self.resampler.resample(None))
        for frame in frames:
            frame.pts = None  # numbered on reading, without the gaps of damaged packets
            self.fifo.write(frame)
        size = self.stream.codec_context.frame_size
        packets = []
        while self.fifo.samples and (self.fifo.samples >= size or packet is None):
            frame = self.fifo.read(size or self.fifo.samples, partial=packet is None)
            if frame is None:
                break
            frame.pts = self.next_pts or 0
            frame.time_base = self.stream.codec_context.time_base
            self.next_pts = frame.pts + frame.samples
            with libav_reasons():
                packets.extend(self.stream.encode(frame))
        if packet is None:
            with libav_reasons():
                packets.extend(self.stream.encode(None))
        return packets


class MovTextEncoder:
    """Turns a text subtitle track's packets into mov_text, which is all MP4 and MOV hold of text."""

    def __init__(self, container: av.container.OutputContainer, source: av.stream.Stream, offset: int):
        self.source = source
        self.offset = offset  # the input's start time, in the track's time base
        if not source.codec_context.is_open:
            with libav_reasons():
                source.codec_context.open()  # its header, made on opening, is what the encoder styles by
        self.stream = container.add_stream("mov_text")
        context = self.stream.codec_context
        # Read as a C string by the encoder; PyAV copies the bytes given and leaves what follows unset.
        context.subtitle_header = (source.codec_context.subtitle_header or b"").rstrip(b"\0") + b"\0"
        context.time_base = self.stream.time_base = source.time_base

    def open(self) -> None:
        with libav_reasons():
            self.stream.codec_context.open()

    def encode(self, packet: av.Packet | None) -> list[av.Packet]:
        if packet is None:
            return []
        with libav_reasons():
            subtitle = self.source.codec_context.decode2(packet)
            if subtitle is None:
                return []
            encoded = self.stream.codec_context.encode_subtitle(subtitle)
        encoded.pts = packet.pts - self.offset if packet.pts is not None else None
        encoded.dts = packet.dts - self.offset if packet.dts is not None else encoded.pts
        encoded.duration = packet.duration
        encoded.time_base = self.source.time_base
        return [encoded]


def refused(stream: av.stream.Stream, encoder: str, error: BaseException) -> BurnError:
    return BurnError(f"encoder {encoder} refused {stream.type} #{stream.index} ({about(stream)}): "
                     f"{libav_reason(error)}")
