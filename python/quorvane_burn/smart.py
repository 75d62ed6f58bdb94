"""--smart: only the GOPs on which something is drawn are decoded, burned and encoded again; the rest is copied.

The touched frames are found without decoding: from the events' times (a
picture track's: when each set is shown), with a render at the start of each
stretch of time in which the same events are on screen (a stretch with moving
or fading events is rendered frame by frame).
Each run of touched GOPs is encoded again from its keyframe to the next one, as
closed GOPs of the source's own codec with its frame types, and its packets take
the source's decoding times in order. The decoder must switch between the
source's parameter sets and ours at each splice: x264's take other ids, sent in
band and kept in MP4's and MKV's avcC beside the source's; x265's share id 0, so
the source's are sent again with the keyframe after a stretch. An open GOP's
leading frames refer to the GOP before: a stretch is decoded from that GOP, and
the leading frames of the GOP after it are encoded with it and dropped from the
copy, its keyframe marked as having lost them (HEVC's BLA).
"""
from __future__ import annotations

import bisect
import dataclasses
import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import TYPE_CHECKING

import av
import av.bitstream
import av.codec.context
import av.error
import av.video.frame

from .console import Progress
from .cut import AV_TIME_BASE, Segment
from .encoding import RATE_CONTROL, EncoderRequest, PixelFormats, encoder_request
from .errors import BurnError, libav_reason, libav_reasons
from .files import is_standard, libav_url
from .nal_units import (H264_PPS, H264_PROFILES, H264_SPS, HEVC_AUD, HEVC_BLA, HEVC_CRA, HEVC_PPS, HEVC_PROFILES,
                        HEVC_SPS, HEVC_VPS, Avcc, Hvcc, annexb, annexb_units, h264_type, hevc_type,
                        length_prefixed, length_units, payload)
from .output import (Output, StreamPlan, VideoGeometry, replace_tags, set_stream_sample_aspect_ratio,
                     video_geometry, written)
from .pipeline import BurnPool, Drawing, FrameClock
from .rotation import upright_angle
from .script import Timing
from .settings import Settings
from .signals import check, deferred
from .subtitles import Subtitles

if TYPE_CHECKING:  # the job imports this module
    from .job import Destination, Opened

# A GOP is copied or encoded whole: with keyframes further apart, one line could re-encode minutes.
LONGEST_GOP_SECONDS = 10
CONTAINERS = frozenset({"matroska", "mp4", "mov", "mpegts"})
LENGTH_PREFIXED = frozenset({"matroska", "mp4", "mov"})


class NotSmart(Exception):
    """Why this source cannot be burned with its untouched GOPs copied."""


# --- what is drawn ---------------------------------------------------------------------------------


def drawn_times(events: Sequence[Timing], times: Sequence[int], draws: Callable[[int], bool]) -> set[int]:
    """Which of the sorted times (ms, the document's clock) have something drawn.

    Between two consecutive event boundaries the same events are on screen, and
    unless one of them moves or fades, libass draws the same picture: one
    render at the first frame of such a stretch answers for all of its frames."""
    boundaries = sorted({time for event in events for time in (event.start, event.end)})
    drawn: set[int] = set()
    for begin, end in zip(boundaries, boundaries[1:]):
        first, last = bisect.bisect_left(times, begin), bisect.bisect_left(times, end)
        if first == last:
            continue
        shown = [event for event in events if event.start <= begin and event.end >= end]
        if not shown:
            continue
        if any(event.animated for event in shown):
            drawn.update(time for time in times[first:last] if draws(time))
        elif draws(times[first]):
            drawn.update(times[first:last])
    return drawn


# --- the source's packets --------------------------------------------------------------------------


@dataclass
class VideoIndex:
    """The video packets in decoding order, read without decoding."""

    pts: list[int] = field(default_factory=list)
    dts: list[int | None] = field(default_factory=list)
    keys: list[int] = field(default_factory=list)  # decoding positions of the keyframes
    parameter_sets: set[bytes] = field(default_factory=set)  # every one sent in band
    size: int = 0  # bytes of all packets
    durations: dict[int, int] = field(default_factory=dict)  # by presentation time

    def gops(self) -> list[range]:
        ends = [*self.keys[1:], len(self.pts)]
        return [range(start, end) for start, end in zip(self.keys, ends)]

    def leading(self, gop: range) -> range:
        """The frames decoded after the GOP's keyframe and shown before it: an open GOP's."""
        key = self.pts[gop.start]
        count = sum(1 for position in gop if self.pts[position] < key)
        found = range(gop.start + 1, gop.start + 1 + count)
        if any(self.pts[position] >= key for position in found):
            raise NotSmart("frames shown before their keyframe are decoded after others shown after it")
        return found

    def _ranks(self) -> dict[int, int]:
        return {pts: position for position, pts in enumerate(sorted(self.pts))}

    def reorder_depth(self) -> int:
        rank = self._ranks()
        return max((position - rank[pts] for position, pts in enumerate(self.pts)), default=0)

    def decoding_times(self) -> list[int]:
        """The source's decoding times; where it has none (Matroska), the presentation times delayed by the
        reordering depth, as a decoder sees them."""
        if all(dts is not None for dts in self.dts):
            return list(self.dts)  # type: ignore[arg-type]
        order = sorted(self.pts)
        delay = self.reorder_depth()
        step = max(1, (order[-1] - order[0]) // (len(order) - 1)) if len(order) > 1 else 1
        return [order[position - delay] if position >= delay else order[0] - (delay - position) * step
                for position in range(len(order))]

    def longest_b_run(self) -> int:
        """The most frames shown between two frames decoded in showing order (B-frames in a row)."""
        rank = self._ranks()
        longest, newest = 0, -1
        for pts in self.pts:
            if rank[pts] > newest:
                longest = max(longest, rank[pts] - newest - 1)
                newest = rank[pts]
        return longest


def read_index(path: Path, stream_index: int, codec: Codec, units: Callable[[bytes], list[bytes]]) -> VideoIndex:
    index = VideoIndex()
    with av.open(libav_url(path), "r") as container:
        video = container.streams[stream_index]
        for packet in container.demux(video):
            if not packet.size:
                continue
            if packet.pts is None:
                raise NotSmart("video packets without presentation times")
            if packet.is_keyframe:
                index.keys.append(len(index.pts))
                index.parameter_sets.update(unit for unit in units(bytes(packet))
                                            if codec.nal_type(unit) in codec.parameter_types)
            index.pts.append(packet.pts)
            index.dts.append(packet.dts)
            index.size += packet.size
            if packet.duration:
                index.durations[packet.pts] = packet.duration
    return index


# --- which GOPs --------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Stretch:
    """GOPs decoded, burned and encoded again, in decoding positions of the source's packets."""

    packets: range  # replaced by ours
    dropped: range  # the next GOP's leading frames: ours show them, for they refer to frames replaced
    decoded: range  # fed to the decoder: from the GOP before when the first has leading frames
    shown: tuple[int, int | None]  # the presentation times of the frames encoded, end excluded (None: to the end)
    dts: tuple[int, ...]  # the decoding times our packets take, in order

    @property
    def frames(self) -> int:
        return len(self.packets) + len(self.dropped)


@dataclass(frozen=True)
class Plan:
    stretches: list[Stretch]
    frames: int
    dts: list[int]  # the decoding times of the copied packets, by decoding position

    @property
    def encoded(self) -> int:
        return sum(stretch.frames for stretch in self.stretches)

    def summary(self) -> str:
        count = len(self.stretches)
        share = 100 * self.encoded / self.frames if self.frames else 0.0
        return (f"re-encoded {self.encoded:,} of {self.frames:,} frames ({share:.1f} %) in {count} "
                f"stretch{'' if count == 1 else 'es'}")


def check_gops(index: VideoIndex, time_base: Fraction, codec: Codec) -> None:
    if not index.keys or index.keys[0] != 0:
        raise NotSmart("the video does not start with a keyframe")
    gops = index.gops()
    starts = [index.pts[gop.start] for gop in gops]
    for number, gop in enumerate(gops):
        if index.leading(gop) and not codec.open_gops:
            raise NotSmart(f"open GOPs: frames after a keyframe are shown before it, which {codec.name} cannot "
                           "splice")
        end = starts[number + 1] if number + 1 < len(gops) else max(index.pts[position] for position in gop)
        if (end - starts[number]) * time_base > LONGEST_GOP_SECONDS:
            seconds = float((end - starts[number]) * time_base)
            raise NotSmart(f"no keyframe for {seconds:.1f} s (at most {LONGEST_GOP_SECONDS} s between keyframes "
                           "can be copied and encoded GOP by GOP)")


def plan_stretches(index: VideoIndex, touched: Callable[[int], bool]) -> Plan:
    """touched tells, for a presentation time, whether something is drawn on the frame."""
    gops = index.gops()
    runs: list[list[int]] = []
    for number, gop in enumerate(gops):
        if not any(touched(index.pts[position]) for position in gop):
            continue
        # A GOP with leading frames is decoded from the GOP before; if the last stretch decodes that one's
        # leading frames already, one decoder does both.
        joins = runs and (runs[-1][-1] == number - 1 or (runs[-1][-1] == number - 2 and index.leading(gop)))
        if joins:
            runs[-1].extend(range(runs[-1][-1] + 1, number + 1))
        else:
            runs.append([number])
    dts = index.decoding_times()
    stretches = []
    for run in runs:
        first, after = run[0], run[-1] + 1
        packets = range(gops[first].start, gops[after].start if after < len(gops) else len(index.pts))
        dropped = index.leading(gops[after]) if after < len(gops) else range(packets.stop, packets.stop)
        start = gops[first - 1].start if first and index.leading(gops[first]) else packets.start
        end = index.pts[gops[after].start] if after < len(gops) else None
        shown = (min(index.pts[position] for position in packets), end)
        # Ours come before the next keyframe in decoding order, which then takes the last of these times.
        stop = dropped.stop if dropped else packets.stop
        times = dts[packets.start:stop]
        if dropped:
            dts[packets.stop] = times.pop()
        stretches.append(Stretch(packets, dropped, range(start, stop), shown, tuple(times)))
    return Plan(stretches, len(index.pts), dts)


# --- the encoder of the stretches --------------------------------------------------------------------


@dataclass(frozen=True)
class Codec:
    """How a source codec is encoded again to splice into its own stream."""

    name: str
    encoder: str
    pixel_formats: frozenset[str]
    nal_type: Callable[[bytes], int]
    parameter_types: frozenset[int]
    options: Callable[[Sequence[bytes], VideoIndex, str], dict[str, str]]  # (the source's sets, ..., pix_fmt)
    params: str  # the encoder's option that takes its own options
    annexb_filter: str
    # Our parameter sets take other ids than the source's, so a decoder holds both; otherwise the source's
    # are sent again after each stretch.
    own_ids: bool
    # The leading frames of the GOP after a stretch can be left out and its keyframe marked so (HEVC's BLA).
    open_gops: bool
    in_band_tag: str | None = None  # MP4's name for a stream with parameter sets in its packets
    # The encoder's CRF at which typical material takes this many bits per pixel: where the default CRF,
    # estimated from the source's rate, starts from.
    typical_crf: int = 23
    typical_bits: float = 0.1


def b_frames(index: VideoIndex) -> tuple[int, bool]:
    """B-frames in a row and whether they are pyramids, no deeper than the source's reordering: our packets take
    its decoding times."""
    depth = index.reorder_depth()
    if depth == 0:
        return 0, False
    return max(index.longest_b_run(), 2 if depth >= 2 else 1), depth >= 2


def x264_options(sets: Sequence[bytes], index: VideoIndex, pix_fmt: str) -> dict[str, str]:
    sps = next(unit for unit in sets if h264_type(unit) == H264_SPS)
    profile = H264_PROFILES.get(sps[1])
    if profile is None:
        raise NotSmart(f"H.264 profile {sps[1]}, which libx264 does not encode")
    level = sps[3]
    bframes, pyramid = b_frames(index) if profile != "baseline" else (0, False)
    params = ["sps-id=1", "open-gop=0", "scenecut=0", f"keyint={max(len(gop) for gop in index.gops())}",
              f"bframes={bframes}", f"b-pyramid={'normal' if pyramid else 'none'}"]
    return {"profile": profile, "level": "1b" if level == 9 else f"{level // 10}.{level % 10}",
            "forced-idr": "1", "x264-params": ":".join(params)}


def x265_options(sets: Sequence[bytes], index: VideoIndex, pix_fmt: str) -> dict[str, str]:
    sps = payload(next(unit for unit in sets if hevc_type(unit) == HEVC_SPS))
    profile = HEVC_PROFILES.get(sps[3] & 0x1F)
    if profile is None:
        raise NotSmart(f"HEVC profile {sps[3] & 0x1F}, which libx265 does not encode here")
    bframes, pyramid = b_frames(index)
    keyint = max(len(gop) for gop in index.gops())
    params = ["log-level=error", "open-gop=0", "scenecut=0", f"keyint={keyint}", f"min-keyint={keyint}",
              f"bframes={bframes}", f"b-pyramid={int(pyramid)}", f"rc-lookahead={max(bframes + 1, 5)}"]
    # No level-idc: x265 enforces a level with a VBV of the level's rate, which caps a CRF's quality. It
    # finds its level from the size and rate, those of the source, and sends its parameter sets in band.
    return {"profile": profile, "forced-idr": "1", "x265-params": ":".join(params)}


CODECS = {
    "h264": Codec("H.264", "libx264", frozenset({"yuv420p"}), h264_type, frozenset({H264_SPS, H264_PPS}),
                  x264_options, "x264-params", "h264_mp4toannexb", own_ids=True, open_gops=False),
    "hevc": Codec("HEVC", "libx265", frozenset({"yuv420p", "yuv420p10le"}), hevc_type,
                  frozenset({HEVC_VPS, HEVC_SPS, HEVC_PPS}), x265_options, "x265-params", "hevc_mp4toannexb",
                  own_ids=False, open_gops=True, in_band_tag="hev1", typical_crf=28, typical_bits=0.06),
}


def default_crf(codec: Codec, index: VideoIndex, time_base: Fraction, width: int,
                height: int) -> tuple[int, str]:
    """A CRF for the encoded GOPs that keeps about the source's quality, estimated from its bits per pixel."""
    frames = len(index.pts)
    span = (max(index.pts) - min(index.pts)) * time_base if frames > 1 else Fraction(0)
    rate = (frames - 1) / span if span else Fraction(25)
    bits_per_pixel = index.size * 8 / (frames * width * height) if frames else codec.typical_bits
    # x264's and x265's rates roughly halve for every 6 steps of CRF.
    crf = codec.typical_crf - 6 * math.log2(max(bits_per_pixel, 1e-4) / codec.typical_bits)
    chosen = min(max(round(crf), codec.typical_crf - 9), codec.typical_crf + 7)
    kbits = index.size * 8 / 1000 / (frames / rate) if frames else 0
    return chosen, (f"CRF {chosen} for the re-encoded stretches, to match the source's {bits_per_pixel:.3f} bits "
                    f"per pixel ({kbits:,.0f} kbit/s); --crf chooses")


def open_encoder(name: str, options: Mapping[str, str], like: av.video.stream.VideoStream, time_base: Fraction,
                 pix_fmt: str, global_header: bool = False) -> av.video.codeccontext.VideoCodecContext:
    context = av.CodecContext.create(name, "w")
    source = like.codec_context
    context.width, context.height, context.pix_fmt = source.width, source.height, pix_fmt
    context.time_base = time_base
    if like.average_rate:
        context.framerate = like.average_rate
    if like.sample_aspect_ratio:
        context.sample_aspect_ratio = like.sample_aspect_ratio
    context.color_primaries = source.color_primaries
    context.color_trc = source.color_trc
    context.colorspace = source.colorspace
    context.color_range = source.color_range
    # Slice threads would cut each picture into slices the source's pictures do not have.
    context.thread_type = "FRAME"
    if global_header:
        context.flags |= av.codec.context.Flags.global_header
    context.options = dict(options)
    try:
        with libav_reasons():
            context.open()
    except (ValueError, av.error.FFmpegError) as error:
        raise BurnError(f"encoder {name} refused the video's settings: {libav_reason(error)}") from None
    return context


# --- the run ---------------------------------------------------------------------------------------


class SmartOutput(Output):
    """The output whose video stream is the source's, copied; the stretches' packets are muxed into it."""

    def __init__(self, extradata: bytes, tag: str | None, *args: object, **kwargs: object):
        self.extradata = extradata
        self.tag = tag
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]

    def _add_video(self, source: av.video.stream.VideoStream, request: EncoderRequest, formats: PixelFormats,
                   geometry: VideoGeometry, sample_aspect_ratio: Fraction | None) -> av.video.stream.VideoStream:
        video = self.container.add_stream_from_template(source, opaque=True)
        video.codec_context.extradata = self.extradata
        if self.tag is not None:
            video.codec_tag = self.tag
        replace_tags(video, source.metadata)
        video.disposition = source.disposition.value
        if sample_aspect_ratio:
            set_stream_sample_aspect_ratio(video, sample_aspect_ratio)
        return video

    def _open_encoder(self, request: EncoderRequest, formats: PixelFormats) -> None:
        pass  # each stretch opens its own

    def mux_video(self, packet: av.Packet) -> None:
        packet.stream = self.video
        self._mux(packet)

    def flush(self) -> None:
        for encoder in self.encoders.values():
            for encoded in encoder.encode(None):
                encoded.stream = encoder.stream
                self._mux(encoded)


class SmartProgress(Progress):
    def __init__(self, *args: object, **kwargs: object):
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]
        self.copied = 0
        self.encoded = 0

    def line(self, now: float) -> str:
        return f"{super().line(now)}, copied {self.copied}, re-encoded {self.encoded}"


@dataclass
class Smart:
    """Everything a smart burn needs, known before the output is opened."""

    codec: Codec
    plan: Plan
    options: dict[str, str]
    pix_fmt: str
    extradata: bytes  # the output's configuration record
    tag: str | None  # the output's codec tag, when not the source's
    native: Callable[[bytes], list[bytes]]  # the NAL units of one of the source's packets
    packed: Callable[[Sequence[bytes]], bytes]  # units as the source's packets hold them
    ours: Callable[[list[bytes]], bytes]  # the units of one of our packets as the output holds them
    copy_filter: str | None  # the bitstream filter the copied packets go through
    source_sets: list[bytes]
    keys: frozenset[int]  # presentation times of the source's keyframes
    durations: dict[int, int]  # the source's frame durations, by presentation time
    notices: list[str]


def check_request(settings: Settings, request: EncoderRequest, video: av.video.stream.VideoStream,
                  format_name: str) -> tuple[Codec, EncoderRequest]:
    if is_standard(settings.input):
        raise NotSmart("standard input can be read only once, and the GOPs are chosen before the burn")
    if format_name not in CONTAINERS:
        raise NotSmart(f"{format_name} output: copied GOPs go into matroska, mp4, mov and mpegts")
    name = video.codec_context.name
    codec = CODECS.get(name)
    if codec is None:
        raise NotSmart(f"the video is {name}; only H.264 and HEVC video have their GOPs copied")
    if request.chosen and request.name != codec.encoder:
        # Without --codec, the stretches are encoded as the source is: its codec is kept.
        request = encoder_request(dataclasses.replace(settings, codec=codec.encoder), format_name)
    if request.name != codec.encoder:
        raise NotSmart(f"--codec {request.name} changes the codec of {name} video")
    pix_fmt = video.codec_context.pix_fmt
    if request.pix_fmt is not None and request.pix_fmt != pix_fmt:
        raise NotSmart(f"--pix-fmt {request.pix_fmt} changes the pixel format of {pix_fmt} video")
    if pix_fmt not in codec.pixel_formats:
        raise NotSmart(f"{pix_fmt} {name} video; copied GOPs are {', '.join(sorted(codec.pixel_formats))}")
    return codec, request


def first_frame(path: Path, stream_index: int) -> av.VideoFrame:
    with av.open(libav_url(path), "r") as container:
        for frame in container.decode(container.streams[stream_index]):
            return frame
    raise NotSmart("the video has no frames")


def prepare(settings: Settings, wanted: Destination, video: av.video.stream.VideoStream, subtitles: Subtitles,
            drawing: Drawing, clock: FrameClock) -> Smart:
    request, format_name = wanted.request, wanted.format_name
    codec, request = check_request(settings, request, video, format_name)
    path = settings.input
    first = first_frame(path, video.index)
    angle = upright_angle(first.rotation) if settings.autorotate else 0
    if angle:
        raise NotSmart(f"the video is stored turned, and would be encoded upright (turned {angle} degrees "
                       "clockwise; --no-autorotate keeps it as stored)")
    if first.interlaced_frame:
        raise NotSmart("interlaced video")
    extradata = bytes(video.codec_context.extradata or b"")
    record: Avcc | Hvcc | None = None
    if extradata[:1] == b"\x01":
        record = Avcc.parse(extradata) if codec.encoder == "libx264" else Hvcc.parse(extradata)
    if record is not None:
        length = record.length_size
        native: Callable[[bytes], list[bytes]] = lambda data: length_units(data, length)  # noqa: E731
        packed: Callable[[Sequence[bytes]], bytes] = lambda units: length_prefixed(units, length)  # noqa: E731
        recorded = list(record.sets)
    else:
        native, packed = annexb_units, annexb
        recorded = [unit for unit in annexb_units(extradata) if codec.nal_type(unit) in codec.parameter_types]
    with libav_reasons():
        index = read_index(path, video.index, codec, native)
    time_base = video.time_base or Fraction(1, AV_TIME_BASE)
    check_gops(index, time_base, codec)
    source_sets = list(dict.fromkeys([*recorded, *index.parameter_sets]))
    kinds = [codec.nal_type(unit) for unit in source_sets]
    if len(kinds) != len(set(kinds)):
        raise NotSmart("the video's parameter sets change on the way (its size or format)")
    if codec.own_ids and any(not unit[4 if codec.nal_type(unit) == H264_SPS else 1] & 0x80 for unit in source_sets):
        # Id 0 is ue(v) "1"; ours take id 1.
        raise NotSmart("the video's parameter sets do not have id 0, which those of the re-encoded GOPs must "
                       "differ from")

    renderer = subtitles.renderer()
    try:
        picture = (first.width, first.height)
        times = {pts: clock.ms(pts - clock.offset) - subtitles.shift_ms for pts in index.pts}

        def draws(ms: int) -> bool:
            result = renderer.render(ms, picture, drawing.storage(picture))
            # Picture subtitles come as placed pictures, text as libass's layers.
            return bool(result if isinstance(result, tuple) else result.layers)

        drawn = drawn_times(subtitles.timings(), sorted(set(times.values())), draws)
    finally:
        renderer.close()
    plan = plan_stretches(index, lambda pts: times[pts] in drawn)

    notices = []
    options = dict(request.options)
    given = {item.partition("=")[0] for item in settings.encoder_options}
    if settings.crf is None and settings.bitrate is None and not given & RATE_CONTROL:
        crf, why = default_crf(codec, index, time_base, first.width, first.height)
        options["crf"] = str(crf)
        if plan.stretches:
            notices.append(why)
    pix_fmt = video.codec_context.pix_fmt
    ours = codec.options(source_sets, index, pix_fmt)
    extra = ours.pop(codec.params)
    options[codec.params] = f"{options[codec.params]}:{extra}" if codec.params in options else extra
    options |= ours
    our_sets: list[bytes] = []
    if plan.stretches:
        probe = open_encoder(codec.encoder, options, video, time_base, pix_fmt, global_header=True)
        our_sets = [unit for unit in annexb_units(bytes(probe.extradata or b""))
                    if codec.nal_type(unit) in codec.parameter_types]

    copy_filter, tag = None, None
    if format_name in LENGTH_PREFIXED and record is not None:
        if isinstance(record, Avcc):
            extradata = bytes(record.with_sets(our_sets))
        elif format_name != "matroska":
            tag = codec.in_band_tag

        def ours_packed(units: list[bytes]) -> bytes:
            return packed(units)
    else:
        extradata = annexb([*source_sets, *(our_sets if codec.own_ids else [])])
        if record is not None:
            copy_filter = codec.annexb_filter

        def ours_packed(units: list[bytes]) -> bytes:
            if format_name != "mpegts":
                return annexb(units)
            # A reader that starts mid-stream (a seek in TS) finds our sets in any of our frames.
            return annexb([*our_sets, *(unit for unit in units if codec.nal_type(unit) not in codec.parameter_types)])
    keys = frozenset(index.pts[position] - clock.offset for position in index.keys)
    return Smart(codec, plan, options, pix_fmt, extradata, tag, native, packed, ours_packed, copy_filter,
                 source_sets, keys, index.durations, notices)


class StretchRun:
    """Decodes, burns and encodes one stretch; its packets take the source's decoding times."""

    def __init__(self, smart: Smart, stretch: Stretch, video: av.video.stream.VideoStream, pool: BurnPool,
                 clock: FrameClock, output: SmartOutput, progress: SmartProgress):
        self.smart = smart
        self.stretch = stretch
        self.pool = pool
        self.clock = clock
        self.output = output
        self.progress = progress
        self.time_base = clock.time_base
        self.decoder = av.CodecContext.create(video.codec_context.name, "r")
        self.decoder.extradata = video.codec_context.extradata
        self.decoder.thread_type = "AUTO"
        self.encoder = open_encoder(smart.codec.encoder, smart.options, video, self.time_base, smart.pix_fmt)
        self.dts = iter(stretch.dts)
        self.held: list[av.Packet] = []  # copied packets that follow ours in decoding order
        self.first = True

    def decode(self, packet: av.Packet | None) -> None:
        with libav_reasons():
            frames = self.decoder.decode(packet)
        low, high = self.stretch.shown
        for frame in frames:
            if frame.pts is None or frame.pts < low or (high is not None and frame.pts >= high):
                continue  # a frame decoded only for the frames it is referred to by
            frame.pts = self.clock.pts(frame)
            frame.time_base = self.time_base
            for burned in self.pool.submit(self.clock.ms(frame.pts), frame):
                self.encode(burned)

    def finish(self) -> None:
        self.decode(None)
        for burned in self.pool.finish():
            self.encode(burned)
        self.encode(None)
        if next(self.dts, None) is not None:
            raise BurnError("the decoder gave fewer frames than the stretch has packets")
        for packet in self.held:
            self.output.mux_video(packet)

    def encode(self, frame: av.VideoFrame | None) -> None:
        if frame is not None:
            # The source's picture types, which the encoder takes as given: its B-frames fit its decoding times,
            # and its keyframes are where seeking finds them in the source.
            if self.first or frame.pts in self.smart.keys:
                frame.pict_type = av.video.frame.PictureType.I
            self.first = False
            self.progress.encoded += 1
            self.progress.advance()
        with libav_reasons():
            packets = self.encoder.encode(frame)
        for packet in packets:
            dts = next(self.dts, None)
            if dts is None:
                raise BurnError("the encoder gave more packets than the stretch has frames")
            dts -= self.clock.offset
            if packet.pts is not None and packet.pts < dts:
                raise BurnError(f"the re-encoded frame at {float(packet.pts * self.time_base):.3f} s would be "
                                "decoded after it is shown: the encoder reorders deeper than the source")
            out = av.Packet(self.smart.ours(annexb_units(bytes(packet))))
            out.pts, out.dts, out.time_base = packet.pts, dts, self.time_base
            out.is_keyframe = packet.is_keyframe
            # MP4 ends the video where the last packet ends: an encoder's guess could cut the last frame.
            out.duration = self.smart.durations.get(packet.pts + self.clock.offset, packet.duration)
            self.output.mux_video(out)


def spliced(smart: Smart, packet: av.Packet, dropped: bool) -> av.Packet:
    """The source's keyframe after a stretch: with the source's parameter sets again when ours took their ids,
    and marked as having lost its leading frames when they were dropped."""
    units = smart.native(bytes(packet))
    if dropped:
        units = [bytes([(HEVC_BLA << 1) | (unit[0] & 0x81)]) + unit[1:] if hevc_type(unit) == HEVC_CRA else unit
                 for unit in units]
    if not smart.codec.own_ids:
        kept = [unit for unit in units if smart.codec.nal_type(unit) not in smart.codec.parameter_types]
        # An access unit delimiter stays first.
        head = 1 if kept and smart.codec.nal_type(kept[0]) == HEVC_AUD else 0
        units = [*kept[:head], *smart.source_sets, *kept[head:]]
    out = av.Packet(smart.packed(units))
    out.pts, out.dts, out.time_base = packet.pts, packet.dts, packet.time_base
    out.is_keyframe = packet.is_keyframe
    out.duration = packet.duration
    return out


def burn(settings: Settings, wanted: Destination, opened: Opened, subtitles: Subtitles, streams: StreamPlan,
         threads: int, segment: Segment | None = None) -> bool:
    """Burns with the untouched GOPs copied; False, having said why in one line, when the source does not allow
    it and a full burn should be made instead."""
    drawing = Drawing.asked(subtitles, settings, None)
    clock = FrameClock(opened.video, opened.source.start_time)
    try:
        if segment is not None:
            raise NotSmart("a cut starts and ends on any frame, and copied GOPs start and end on keyframes")
        smart = prepare(settings, wanted, opened.video, subtitles, drawing, clock)
    except NotSmart as why:
        if settings.smart == "require":
            raise BurnError(f"--smart=require: the whole video would be re-encoded: {why}") from None
        opened.console.notice(f"--smart: a full burn, {why}")
        return False
    for notice in smart.notices:
        opened.console.notice(notice)
    run(smart, settings, wanted, opened, subtitles, streams, threads, drawing, clock)
    return True


def run(smart: Smart, settings: Settings, wanted: Destination, opened: Opened, subtitles: Subtitles,
        streams: StreamPlan, threads: int, drawing: Drawing, clock: FrameClock) -> None:
    source, video, console = opened.source, opened.video, opened.console
    context = video.codec_context
    geometry = video_geometry(wanted.format_name, video, context.width, context.height)
    output = SmartOutput(smart.extradata, smart.tag, opened.partial.url, settings.output, wanted.format_name, source,
                         video, streams.copied, wanted.request, PixelFormats(smart.pix_fmt, smart.pix_fmt),
                         geometry, video.sample_aspect_ratio, wanted.muxing, streams.encoded)
    if not settings.quiet:
        console.notice(subtitles.burning)
    progress = SmartProgress(console, smart.plan.frames, None, settings.quiet, opened.report, output.position)
    copy_filter = None
    if smart.copy_filter is not None:
        copy_filter = av.bitstream.BitStreamFilterContext(smart.copy_filter, video)
    kept = {stream.index for stream in streams.copied}
    stretches = iter(smart.plan.stretches)
    coming = next(stretches, None)
    current: StretchRun | None = None
    # The keyframes that follow a stretch, and whether their leading frames were dropped.
    splices = {stretch.packets.stop: bool(stretch.dropped) for stretch in smart.plan.stretches
               if stretch.dropped or not smart.codec.own_ids}
    position = -1
    with written(output, settings.input, settings.output):
        with BurnPool(drawing, threads) as pool:
            for packet in source.demux([video, *streams.copied]):
                check()
                if packet.stream.index != video.index:
                    if packet.stream.index in kept:
                        output.copy(packet)
                    continue
                if not packet.size:
                    continue
                position += 1
                if current is None and coming is not None and position == coming.decoded.start:
                    current = StretchRun(smart, coming, video, pool, clock, output, progress)
                    coming = next(stretches, None)
                if current is not None and position in current.stretch.decoded:
                    current.decode(packet)  # before the copy below shifts its timestamps
                stretch = current.stretch if current is not None else None
                if stretch is None or (position not in stretch.packets and position not in stretch.dropped):
                    if position in splices:
                        packet = spliced(smart, packet, splices[position])
                    packet.pts -= clock.offset
                    packet.dts = smart.plan.dts[position] - clock.offset
                    ready = copy_filter.filter(packet) if copy_filter is not None else [packet]
                    if current is not None and position >= current.stretch.packets.stop:
                        # The keyframe after the stretch, read before the leading frames the stretch still
                        # needs: it follows all our packets in decoding order.
                        current.held.extend(ready)
                    else:
                        for each in ready:
                            output.mux_video(each)
                    progress.copied += 1
                    progress.advance()
                if current is not None and position == current.stretch.decoded.stop - 1:
                    current.finish()
                    current = None
            if current is not None:
                current.finish()
    progress.finish()
    console.notice(smart.plan.summary())
    with deferred():
        opened.partial.commit()
