"""One run: check everything that can be checked, then decode, burn, encode and rename."""

from __future__ import annotations

import contextlib
import dataclasses
import itertools
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import av
import av.error
import av.format

from . import smart
from .console import Console, Progress, ProgressReport, say
from .cut import AV_TIME_BASE, INTERLEAVE_US, MICROSECOND, PacketRange, Segment, VideoRange, rescale_nearest, shown
from .encoding import EncoderRequest, blend_takes, encoder_request, pixel_formats
from .errors import BurnError, QuietRefusal, capture_libav_messages, libav_reason, libav_reasons
from .files import (STANDARD_INPUT, PartialOutput, StandardOutput, check_log, check_written, font_files,
                    is_standard, libav_url, open_log, output_target, quoted, standard_output_target)
from .fonts import FontNotices
from .force_style import ForceStyleError, Override, apply
from .messages import libass_messages
from .output import (EncoderRefusal, MuxerOptions, Output, StreamPlan, VideoGeometry, check_encoder, check_stream_tags,
                     check_streamable, container_format, fit, muxer_format, muxer_options, plan_streams,
                     video_geometry, written)
from .pipeline import BurnPool, Drawing, FrameClock, default_threads
from .rotation import MATRIX_IN_TRACK_HEADER, Upright, display_matrix, upright_angle, write_display_matrix
from .settings import PROGRAM, Settings
from .signals import Interrupted, check, deferred, interruptible
from .subtitles import SIMPLE_SHAPING, SubtitleError, Subtitles, load_subtitles
from .tracks import TrackChoice, track_choice

THREADS_PER_CORE = 4  # more render threads than this only add memory: every one holds a renderer and frames


def cores() -> int:
    return len(os.sched_getaffinity(0))


def check_threads(threads: int) -> None:
    bound = THREADS_PER_CORE * cores()
    if not 1 <= threads <= bound:
        raise BurnError(f"--threads {threads}: use 1 to {bound} ({THREADS_PER_CORE} per CPU on {cores()} CPUs)")


def open_input(path: Path) -> av.container.InputContainer:
    if is_standard(path):
        if os.isatty(0):
            raise BurnError("cannot read input '-': standard input is a terminal; redirect a file or a pipe to it")
        url = "pipe:0"  # as ffmpeg's -i -: read straight on, never seeking back, even when it is a file
    elif not path.is_file():
        reason = "it is a folder" if path.is_dir() else "not a regular file" if path.exists() else "no such file"
        raise BurnError(f"cannot read input {quoted(path)}: {reason}")
    else:
        url = libav_url(path)
    try:
        with libav_reasons():
            return av.open(url, "r")
    except (OSError, av.error.FFmpegError) as error:
        raise BurnError(f"cannot read input {quoted(path)}: {libav_reason(error)}") from None


def first_packet(source: av.container.InputContainer, path: Path) -> list[av.Packet]:
    """The input's first packet, read before any output: what a pipe cannot be read for is refused in libav's
    words, before a byte is written."""
    try:
        with libav_reasons():
            return [next(source.demux())]
    except StopIteration:
        return []
    except (OSError, av.error.FFmpegError) as error:
        reason = libav_reason(error)
    if "mp4" in source.format.name.split(","):
        # The demuxer has read past the media to find the index at the end, and a pipe cannot go back.
        reason += "; an MP4 or MOV whose index follows its media cannot be read from a pipe: give the file's name"
    raise BurnError(f"cannot read input {quoted(path)}: {reason}")


def first_video(source: av.container.InputContainer, path: Path) -> av.video.stream.VideoStream:
    for stream in source.streams.video:
        # Cover art is a video stream of one picture; the video is another one.
        if not stream.disposition & av.stream.Disposition.attached_pic:
            return stream
    raise BurnError(f"input {quoted(path)} has no video stream")


def expected_frames(container: av.container.InputContainer, stream: av.video.stream.VideoStream) -> int:
    if stream.frames:
        return stream.frames
    rate = stream.average_rate or stream.guessed_rate
    if rate and stream.duration and stream.time_base:
        return round(stream.duration * stream.time_base * rate)
    if rate and container.duration:
        return round(Fraction(container.duration, AV_TIME_BASE) * rate)
    return 0


class Demuxed:
    """The input's video frames and the packets of the streams copied beside them, in file order; with a
    segment, only those in it."""

    def __init__(self, source: av.container.InputContainer, video: av.video.stream.VideoStream,
                 copied: Sequence[av.stream.Stream], ahead: Sequence[av.Packet] = (), segment: Segment | None = None):
        self.source = source
        self.video = video
        self.copied = copied
        self.ahead = ahead  # read already
        self.packets = 0  # video packets read, each a frame's worth
        self.frames = 0
        self.skipped = 0  # frames missing between timestamps of a constant rate
        rate = video.guessed_rate
        # Only a stream of constant rate tells a missing frame by its timestamps.
        constant = rate and video.time_base and rate == video.average_rate
        self.step = 1 / (rate * video.time_base) if constant else None
        self.last_pts: int | None = None
        self.segment = segment
        self.in_range: VideoRange | None = None
        self.ranges: dict[int, PacketRange] = {}
        if segment is not None:
            time_base = video.time_base or MICROSECOND
            self.in_range = VideoRange(segment, time_base, segment.offset(source.start_time, time_base))
            for stream in copied:
                time_base = stream.time_base or MICROSECOND
                self.ranges[stream.index] = PacketRange(segment, time_base,
                                                        segment.offset(source.start_time, time_base))

    @property
    def lost(self) -> int:
        """Frames of the video that damage kept from being decoded."""
        if self.segment is not None:
            # Packets are read from a keyframe before the start and not to the end: only gaps tell.
            return self.skipped
        return max(self.packets - self.frames, self.skipped)

    def _count(self, frame: av.VideoFrame) -> None:
        self.frames += 1
        if self.step is None or frame.pts is None:
            return
        if self.last_pts is not None:
            steps = (frame.pts - self.last_pts) / self.step
            if steps >= 1.5 and abs(steps - round(steps)) < 0.1:
                self.skipped += round(steps) - 1
        self.last_pts = frame.pts

    def _kept(self, packet: av.Packet) -> bool:
        kept = self.ranges.get(packet.stream.index)
        return kept is None or not packet.size or kept.keep(packet.pts, packet.dts)

    def _finished(self, packet: av.Packet) -> bool:
        """Whether, the video having ended, nothing more of the copied streams is in the segment."""
        if all(kept.ended for kept in self.ranges.values()):
            return True
        at = packet.pts if packet.pts is not None else packet.dts
        if at is None or self.segment is None or self.segment.duration is None:
            return False
        time_base = packet.stream.time_base or MICROSECOND
        shifted = rescale_nearest(at, time_base, MICROSECOND) - self.segment.start - (self.source.start_time or 0)
        return shifted >= self.segment.duration + INTERLEAVE_US

    def __iter__(self) -> Iterator[av.VideoFrame | av.Packet]:
        wanted = {stream.index for stream in self.copied}
        in_range = self.in_range
        for packet in itertools.chain(self.ahead, self.source.demux([self.video, *self.copied])):
            if in_range is not None and in_range.ended and self._finished(packet):
                return
            if packet.stream.index != self.video.index:
                if packet.stream.index in wanted and self._kept(packet):
                    yield packet
                continue
            if in_range is not None and in_range.ended:
                continue
            self.packets += bool(packet.size)
            try:
                frames = packet.decode()
            except av.error.InvalidDataError:
                continue  # skipped, as the command line skips it
            for frame in frames:
                if in_range is not None and not in_range.keep(frame.pts if frame.pts is not None else frame.dts):
                    continue
                self._count(frame)
                yield frame


def seek_to_segment(source: av.container.InputContainer, video: av.video.stream.VideoStream, segment: Segment,
                    path: Path) -> None:
    """Puts the demuxer on the video's keyframe at or before the segment's start, as ffmpeg's -ss does."""
    time_base = video.time_base or MICROSECOND
    try:
        with libav_reasons():
            source.seek(segment.offset(source.start_time, time_base), backward=True, stream=video)
    except (OSError, av.error.FFmpegError) as error:
        raise BurnError(f"cannot seek to --start {shown(segment.start)} in input {quoted(path)}: "
                        f"{libav_reason(error)}") from None


def check_segment(segment: Segment, source: av.container.InputContainer, path: Path) -> None:
    """Refuses a segment that starts at or past the input's end, when the input tells its length."""
    if source.duration is not None and segment.start >= source.duration:
        raise BurnError(f"--start {shown(segment.start)} is at or past the end of input {quoted(path)}, "
                        f"which lasts {shown(source.duration)}: nothing to burn")


def main(settings: Settings) -> int:
    capture_libav_messages()
    run = Run()
    with interruptible(run.discard) as interrupts:
        with run.opened:
            try:
                try:
                    burn(settings, run)
                finally:
                    interrupts.hold()
                status = 0
            # The one place a failure becomes a line and an exit status; told before the console closes.
            except Interrupted as interrupt:
                status = run.error(interrupted(interrupt, run.partials, settings.output), interrupt.exit_status)
            except QuietRefusal:
                status = 1
            except (BurnError, SubtitleError) as error:
                status = run.error(gone(run.standard) or str(error))
            except (OSError, av.error.FFmpegError) as error:
                # What no check foresaw (a full disk, a file that went away), still in one line.
                status = run.error(gone(run.standard) or f"cannot burn {quoted(settings.input)} into "
                                                        f"{quoted(settings.output)}: {libav_reason(error)}")
        # An Interrupted raised in a finalizer is lost, and so is one after the run reported its end.
        received = interrupts.received
        if received is not None and status != received.exit_status:
            say(f"{PROGRAM}: error: {interrupted(received, run.partials, settings.output)}")
            status = received.exit_status
        return status


class Run:
    """What a run has opened so far, closed in reverse once its end is told; and where that is told."""

    def __init__(self) -> None:
        self.opened = contextlib.ExitStack()
        self.partials: list[PartialOutput | StandardOutput] = []
        self.standard: StandardOutput | None = None
        self.console: Console | None = None

    def discard(self) -> None:
        for partial in self.partials:
            partial.discard()

    def error(self, text: str, status: int = 1) -> int:
        if self.console is not None:
            self.console.error(text)
        else:
            say(f"{PROGRAM}: error: {text}")
        return status


@dataclass(frozen=True)
class Destination:
    """What the settings ask of the output, checked before anything is opened."""

    format_name: str
    muxing: MuxerOptions
    request: EncoderRequest
    choice: TrackChoice


@dataclass(frozen=True)
class Opened:
    """What the burn works on: the input and its video, the output being written, and where it reports."""

    source: av.container.InputContainer
    video: av.video.stream.VideoStream
    partial: PartialOutput | StandardOutput
    console: Console
    report: ProgressReport | None


def burn(settings: Settings, run: Run) -> None:
    if settings.threads is not None:
        check_threads(settings.threads)
    piped = is_standard(settings.output)
    if is_standard(settings.input) and settings.subs is None:
        # The input's own track is read in a pass of its own before the burn, and standard input reads once.
        raise BurnError("input '-' (standard input) needs --subs FILE: the input's own subtitle track would have "
                        "to be read before the burn starts, and standard input can be read only once")
    if piped and settings.format is None:
        raise BurnError("output '-' (standard output) needs --format NAME (matroska, mpegts, mp4, ...): "
                        "there is no extension to tell the container")
    try:
        segment = Segment.of(settings.start, settings.end, settings.duration)
    except ValueError as error:
        raise BurnError(str(error)) from None
    inputs = [settings.input, *([settings.subs] if settings.subs is not None else []),
              *font_files(settings.fonts_dir)]
    target = standard_output_target(inputs) if piped else output_target(settings.output, inputs, settings.overwrite)
    if settings.libass_log is not None:
        check_log(settings.libass_log, inputs, target)
    if settings.progress is not None:
        check_progress(settings.progress, settings.libass_log, inputs, target)
    wanted = destination(settings)
    log_fd = open_log(settings.libass_log) if settings.libass_log is not None else None
    report = open_progress(settings.progress) if settings.progress is not None else None
    # From here on libass may speak: the subtitles are checked by making a renderer.
    notices = FontNotices()
    # Standard output is set aside before libass's messages take descriptor 2, which it then stands in for.
    if piped:
        run.standard = run.opened.enter_context(StandardOutput())
    run.console = console = run.opened.enter_context(libass_messages(log_fd, PROGRAM, notices))
    if report is not None:
        run.opened.enter_context(report)
    if piped:
        # Here, where encoders that greet on standard error (x265) are kept off the console.
        check_streamable(wanted.request.name, wanted.format_name, wanted.muxing.format_options())
    # Made before the subtitles are read, which may mean reading the whole input: the output's
    # folder is known to take it first.
    with deferred():
        partial = run.standard or PartialOutput(settings.output, target, settings.overwrite)
        run.partials.append(partial)
    try:
        with open_input(settings.input) as source:
            video = first_video(source, settings.input)
            video.thread_type = "AUTO"  # frame and slice threads, as the command line decodes
            if segment is not None:
                check_segment(segment, source, settings.input)
            subtitles = load_subtitles(STANDARD_INPUT if is_standard(settings.input) else settings.input,
                                       subs=settings.subs, subs_track=settings.subs_track,
                                       fonts_dir=settings.fonts_dir, charenc=settings.charenc,
                                       forced_only=settings.forced_only)
            notices.know(subtitles)
            for notice in subtitles.notices:
                console.notice(notice)
            if settings.force_style:
                subtitles = restyled(subtitles, settings.force_style, console)
            plan = plan_streams(source, video, subtitles.stream_index, wanted.format_name, wanted.choice,
                                settings.input)
            check_stream_tags(wanted.muxing.tags, plan.copied)
            threads = settings.threads or render_threads(len(subtitles.document), console)
            for notice in plan.notices:
                console.notice(notice)
            opened = Opened(source, video, partial, console, report)
            if settings.smart is None or not smart.burn(settings, wanted, opened, subtitles, plan, threads, segment):
                burn_video(settings, wanted, opened, subtitles, plan, threads, segment)
    finally:
        partial.discard()


def destination(settings: Settings) -> Destination:
    format_name = muxer_format(settings.format) if settings.format is not None else container_format(settings.output)
    muxing = muxer_options(format_name, settings.faststart, settings.metadata,
                           streamed=is_standard(settings.output))
    request = encoder_request(settings, format_name)
    if request.pix_fmt is not None:
        pixel_formats(request, request.pix_fmt)  # refused for the encoder before the container is asked
    check_encoder(request, format_name, settings.output)
    return Destination(format_name, muxing, request, track_choice(settings))


def gone(standard: StandardOutput | None) -> str | None:
    """What a run says that stopped because the reader of standard output went away; None if it did not."""
    if standard is None or not standard.reader_gone():
        return None
    return "standard output was closed by its reader: the burn is stopped"


def restyled(subtitles: Subtitles, overrides: Sequence[Override], console: Console) -> Subtitles:
    if subtitles.pictures is not None:
        raise BurnError(f"--force-style restyles text, and {subtitles.description} holds pictures")
    try:
        document, notices = apply(subtitles.document, overrides)
    except ForceStyleError as error:
        raise BurnError(f"--force-style {error}") from None
    for notice in notices:
        console.notice(notice)
    # Only ffmpeg's subtitles filter has force_style, and it draws an ASS file with libass's simple shaper too.
    return dataclasses.replace(subtitles, document=document, render_style=SIMPLE_SHAPING)


def check_progress(progress: str, libass_log: Path | None, inputs: Sequence[Path], output: Path) -> None:
    if progress == "-":
        # Standard output may be redirected onto a file the run reads or writes, appending to it.
        check_written(Path("/proc/self/fd/1"), "standard output (--progress -)", inputs, output)
        return
    check_log(Path(progress), inputs, output, "progress file")
    if libass_log is not None and os.path.realpath(progress) == os.path.realpath(libass_log):
        raise BurnError(f"the progress file {quoted(progress)} is the libass log")


def open_progress(progress: str) -> ProgressReport:
    if progress == "-":
        return ProgressReport(1, owned=False)
    return ProgressReport(open_log(Path(progress), "progress file"), owned=True)


def render_threads(document_size: int, console: Console) -> int:
    threads = default_threads(cores(), document_size)
    if threads < cores():
        console.notice(f"a script of {document_size / (1 << 20):.0f} MiB: {threads} render "
                       f"thread{'s' if threads > 1 else ''} rather than one per CPU, each holding a parsed copy "
                       "of it (--threads N chooses)")
    return threads


def interrupted(interrupt: Interrupted, partials: Sequence[PartialOutput | StandardOutput], output: Path) -> str:
    """What an interrupted run says: whether the output was written whole, or where the burned video is."""
    placed = partials[-1].placed if partials else None
    if partials and isinstance(partials[-1], StandardOutput):
        written = "what standard output received is incomplete"
    elif placed is None:
        written = "no output written"
    elif partials[-1].committed:
        written = f"{quoted(output)} was complete and is written"
    else:
        written = f"the burned video is kept as {quoted(placed)}"
    return f"interrupted by {interrupt.name}; {written}"


def burn_video(settings: Settings, wanted: Destination, opened: Opened, subtitles: Subtitles, plan: StreamPlan,
               threads: int, segment: Segment | None = None) -> None:
    source, video, partial, console = opened.source, opened.video, opened.partial, opened.console
    piped = is_standard(settings.output)
    if segment is not None and not is_standard(settings.input):
        seek_to_segment(source, video, segment, settings.input)
    # Read now from a pipe, so that what cannot be read is refused before the output is begun. A pipe
    # cannot seek: a segment of it is read from the start, and what comes before it is dropped.
    ahead = first_packet(source, settings.input) if is_standard(settings.input) else []
    demuxed = Demuxed(source, video, plan.copied, ahead, segment)
    items = iter(demuxed)
    held: list[av.Packet] = []
    first: av.VideoFrame | None = None
    try:
        # The first frame tells the rotation and the decoder's real pixel format.
        for item in items:
            if isinstance(item, av.VideoFrame):
                first = item
                break
            held.append(item)
    except av.error.FFmpegError as error:
        raise BurnError(f"cannot read input {quoted(settings.input)}: {libav_reason(error)}") from None
    if first is None and segment is not None:
        raise BurnError(f"--start {shown(segment.start)} is at or past the last video frame of input "
                        f"{quoted(settings.input)}: nothing to burn")
    if first is None:
        raise BurnError(f"input {quoted(settings.input)} has no video frames")

    angle = upright_angle(first.rotation) if settings.autorotate else 0
    upright = Upright(angle) if angle else None
    # Kept as it is with --no-autorotate, for players to turn.
    matrix = display_matrix(first) if not settings.autorotate and first.rotation else None
    formats = pixel_formats(wanted.request, first.format.name)
    width, height = first.width, first.height
    sar = video.sample_aspect_ratio
    if upright is not None:
        width, height = (height, width) if upright.swaps_sides() else (width, height)
        sar = upright.sample_aspect_ratio(sar)
    geometry = video_geometry(wanted.format_name, video, width, height)

    def begun(geometry: VideoGeometry) -> Output:
        return Output(partial.url, settings.output, wanted.format_name, source, video, plan.copied, wanted.request,
                      formats, geometry, sar, wanted.muxing, plan.encoded, segment)

    try:
        output = begun(geometry)
    except EncoderRefusal:
        if geometry.fixed_rate:
            raise
        # Some encoders limit the time base (mpeg4 to 16 bits); timestamps are then kept to the frame.
        output = begun(geometry.at_frame_rate())
    if not settings.quiet:
        console.notice(subtitles.burning)  # once nothing is left to refuse
    total = segment.frames(video.average_rate or video.guessed_rate, source.duration) if segment is not None \
        else expected_frames(source, video)
    progress = Progress(console, total, formats.conversion, settings.quiet, opened.report, output.position)
    clock = FrameClock(video, source.start_time)
    # Timestamps start at the segment's start; the subtitles keep the input's clock.
    shift = segment.offset(source.start_time, clock.time_base) - clock.offset if segment is not None else 0
    drawing = Drawing.asked(subtitles, settings, formats.output if formats.conversion else None)
    with written(output, settings.input, settings.output):
        with BurnPool(drawing, threads) as pool:
            for packet in held:
                output.copy(packet)

            def submit(frame: av.VideoFrame) -> None:
                check()  # in case the signal's own Interrupted was lost
                pts = clock.pts(frame)
                frame.pts = pts - shift
                frame.time_base = clock.time_base
                if upright is not None:
                    frame = upright(frame)
                if not blend_takes(frame.format.name):
                    # A later frame in a format the blend lacks is drawn in the one the encoder takes.
                    frame = fit(frame, frame.width, frame.height, formats.output)
                for burned in pool.submit(clock.ms(pts), frame):
                    output.encode(burned)
                    progress.advance()

            submit(first)
            for item in items:
                if isinstance(item, av.VideoFrame):
                    submit(item)
                else:
                    output.copy(item)
            for burned in pool.finish():
                output.encode(burned)
                progress.advance()
    # Written into the finished file, where a pipe cannot go back to.
    if matrix is not None and not (not piped and wanted.format_name in MATRIX_IN_TRACK_HEADER
                                   and write_display_matrix(Path(partial.url), matrix)):
        where = "standard output" if piped else f"{wanted.format_name} files"
        console.notice(f"the display rotation is not kept: it cannot be written to {where}; "
                       "the video plays as stored")
    progress.finish()
    if demuxed.lost:
        total = demuxed.frames + demuxed.lost
        console.notice(f"the input is damaged: {demuxed.lost} of its {total} video frames could not be decoded "
                       "and are missing from the output")
    with deferred():
        partial.commit()

