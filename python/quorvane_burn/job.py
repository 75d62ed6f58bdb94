"""One run: check everything that can be checked, then decode, burn, encode and rename."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import itertools
import os
from collections.abc import Iterator, Mapping, Sequence
from fractions import Fraction
from pathlib import Path

import av
import av.error
import av.format

from .cli import PROGRAM, cores
from .console import Console, Progress, ProgressReport, say
from .encoding import EncoderRequest, blend_takes, encoder_request, pixel_formats
from .errors import BurnError, QuietRefusal, capture_libav_messages, libav_reason, libav_reasons
from .files import (STANDARD_INPUT, PartialOutput, StandardOutput, check_log, check_written, font_files,
                    is_standard, libav_url, open_log, output_target, quoted, standard_output_target)
from .fonts import FontNotices
from .force_style import ForceStyleError, Override, apply
from .messages import libass_messages
from .output import (EncoderRefusal, MuxerOptions, Output, check_encoder, check_stream_tags, check_streamable,
                     container_format, fit, muxer_format, muxer_options, plan_streams, video_geometry)
from .pipeline import AV_TIME_BASE, BurnPool, Drawing, FrameClock, default_threads
from .rotation import MATRIX_IN_TRACK_HEADER, Upright, display_matrix, upright_angle, write_display_matrix
from .signals import Interrupted, check, deferred, interruptible
from .subtitles import SIMPLE_SHAPING, SubtitleError, Subtitles, load_subtitles
from .tracks import Reencoding, track_choice

THREADS_PER_CORE = 4  # more render threads than this only add memory: every one holds a renderer and frames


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
    """The input's video frames and the packets of the streams copied beside them, in file order."""

    def __init__(self, source: av.container.InputContainer, video: av.video.stream.VideoStream,
                 copied: Sequence[av.stream.Stream], ahead: Sequence[av.Packet] = ()):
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

    @property
    def lost(self) -> int:
        """Frames of the video that damage kept from being decoded."""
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

    def __iter__(self) -> Iterator[av.VideoFrame | av.Packet]:
        wanted = {stream.index for stream in self.copied}
        for packet in itertools.chain(self.ahead, self.source.demux([self.video, *self.copied])):
            if packet.stream.index != self.video.index:
                if packet.stream.index in wanted:
                    yield packet
                continue
            self.packets += bool(packet.size)
            try:
                frames = packet.decode()
            except av.error.InvalidDataError:
                continue  # skipped, as the command line skips it
            for frame in frames:
                self._count(frame)
                yield frame


def run(args: argparse.Namespace, partials: list[PartialOutput | StandardOutput]) -> int:
    if args.threads is not None:
        check_threads(args.threads)
    piped = is_standard(args.output)
    if is_standard(args.input) and args.subs is None:
        # The input's own track is read in a pass of its own before the burn, and standard input reads once.
        raise BurnError("input '-' (standard input) needs --subs FILE: the input's own subtitle track would have "
                        "to be read before the burn starts, and standard input can be read only once")
    if piped and args.format is None:
        raise BurnError("output '-' (standard output) needs --format NAME (matroska, mpegts, mp4, ...): "
                        "there is no extension to tell the container")
    inputs = [args.input, *([args.subs] if args.subs is not None else []), *font_files(args.fonts_dir)]
    target = standard_output_target(inputs) if piped else output_target(args.output, inputs, args.overwrite)
    if args.libass_log is not None:
        check_log(args.libass_log, inputs, target)
    if args.progress is not None:
        check_progress(args.progress, args.libass_log, inputs, target)
    format_name = muxer_format(args.format) if args.format is not None else container_format(args.output)
    muxing = muxer_options(format_name, args.faststart, args.metadata, streamed=piped)
    request = encoder_request(args.codec, args.crf, args.bitrate, args.preset, args.pix_fmt, args.encoder_option,
                              format_name)
    if request.pix_fmt is not None:
        pixel_formats(request, request.pix_fmt)  # refused for the encoder before the container is asked
    check_encoder(request, format_name, args.output)
    choice = track_choice(args.audio, args.audio_codec, args.audio_bitrate, args.subtitle_tracks, args.attachments,
                          args.convert_subtitle_tracks)
    log_fd = open_log(args.libass_log) if args.libass_log is not None else None
    report = open_progress(args.progress) if args.progress is not None else None
    # From here on libass may speak: the subtitles are checked by making a renderer.
    notices = FontNotices()
    # Standard output is set aside before libass's messages take descriptor 2, which it then stands in for.
    with StandardOutput() if piped else contextlib.nullcontext() as standard, \
            libass_messages(log_fd, PROGRAM, notices) as console, report or contextlib.nullcontext():
        try:
            if piped:
                # Here, where encoders that greet on standard error (x265) are kept off the console.
                check_streamable(request.name, format_name, muxing.format_options())
            # Made before the subtitles are read, which may mean reading the whole input: the output's
            # folder is known to take it first.
            with deferred():
                partial = standard or PartialOutput(args.output, target, args.overwrite)
                partials.append(partial)
            try:
                with open_input(args.input) as source:
                    video = first_video(source, args.input)
                    video.thread_type = "AUTO"  # frame and slice threads, as the command line decodes
                    subtitles = load_subtitles(STANDARD_INPUT if is_standard(args.input) else args.input,
                                               subs=args.subs, subs_track=args.subs_track,
                                               fonts_dir=args.fonts_dir, charenc=args.charenc)
                    notices.know(subtitles)
                    for notice in subtitles.notices:
                        console.notice(notice)
                    if args.force_style:
                        subtitles = restyled(subtitles, args.force_style, console)
                    plan = plan_streams(source, video, subtitles.stream_index, format_name, choice, args.input)
                    check_stream_tags(muxing.tags, plan.copied)
                    threads = args.threads or render_threads(len(subtitles.document), console)
                    for notice in plan.notices:
                        console.notice(notice)
                    burn_video(args, request, source, video, subtitles, format_name, plan.copied, partial,
                               console, threads, muxing, report, plan.encoded)
            finally:
                partial.discard()
        except Interrupted as interrupt:
            console.error(interrupted(interrupt, partials, args.output))
            return interrupt.exit_status
        except QuietRefusal:
            return 1
        except (BurnError, SubtitleError) as error:
            console.error(gone(standard) or str(error))
            return 1
        except (OSError, av.error.FFmpegError) as error:
            # What no check foresaw (a full disk, a file that went away), still in one line.
            console.error(gone(standard) or
                          f"cannot burn {quoted(args.input)} into {quoted(args.output)}: {libav_reason(error)}")
            return 1
    return 0


def gone(standard: StandardOutput | None) -> str | None:
    """What a run says that stopped because the reader of standard output went away; None if it did not."""
    if standard is None or not standard.reader_gone():
        return None
    return "standard output was closed by its reader: the burn is stopped"


def restyled(subtitles: Subtitles, overrides: Sequence[Override], console: Console) -> Subtitles:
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


def burn_video(args: argparse.Namespace, request: EncoderRequest, source: av.container.InputContainer,
               video: av.video.stream.VideoStream, subtitles: Subtitles, format_name: str,
               copied: Sequence[av.stream.Stream], partial: PartialOutput | StandardOutput, console: Console,
               threads: int, muxing: MuxerOptions, report: ProgressReport | None,
               encoded: Mapping[int, Reencoding] | None = None) -> None:
    piped = is_standard(args.output)
    # Read now from a pipe, so that what cannot be read is refused before the output is begun.
    ahead = first_packet(source, args.input) if is_standard(args.input) else []
    demuxed = Demuxed(source, video, copied, ahead)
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
        raise BurnError(f"cannot read input {quoted(args.input)}: {libav_reason(error)}") from None
    if first is None:
        raise BurnError(f"input {quoted(args.input)} has no video frames")

    angle = upright_angle(first.rotation) if args.autorotate else 0
    upright = Upright(angle) if angle else None
    # Kept as it is with --no-autorotate, for players to turn.
    matrix = display_matrix(first) if not args.autorotate and first.rotation else None
    formats = pixel_formats(request, first.format.name)
    width, height = first.width, first.height
    sar = video.sample_aspect_ratio
    if upright is not None:
        width, height = (height, width) if upright.swaps_sides() else (width, height)
        sar = upright.sample_aspect_ratio(sar)
    geometry = video_geometry(format_name, video, width, height)
    try:
        output = Output(partial.url, args.output, format_name, source, video, copied, request, formats,
                        geometry, sar, muxing, encoded)
    except EncoderRefusal:
        if geometry.fixed_rate:
            raise
        # Some encoders limit the time base (mpeg4 to 16 bits); timestamps are then kept to the frame.
        output = Output(partial.url, args.output, format_name, source, video, copied, request, formats,
                        geometry.at_frame_rate(), sar, muxing, encoded)
    if not args.quiet:
        console.notice(subtitles.burning)  # once nothing is left to refuse
    progress = Progress(console, expected_frames(source, video), formats.conversion, args.quiet, report,
                        output.position)
    clock = FrameClock(video, source.start_time)
    drawing = Drawing(subtitles, args.colors, formats.output if formats.conversion else None,
                      original_size=args.original_size, alpha=args.alpha)
    try:
        with BurnPool(drawing, threads) as pool:
            for packet in held:
                output.copy(packet)

            def submit(frame: av.VideoFrame) -> None:
                check()  # in case the signal's own Interrupted was lost
                frame.pts = clock.pts(frame)
                frame.time_base = clock.time_base
                if upright is not None:
                    frame = upright(frame)
                if not blend_takes(frame.format.name):
                    # A later frame in a format the blend lacks is drawn in the one the encoder takes.
                    frame = fit(frame, frame.width, frame.height, formats.output)
                for burned in pool.submit(clock.ms(frame.pts), frame):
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
        output.flush()
    except (av.error.FFmpegError, ValueError) as error:
        reason = libav_reason(error)  # before closing, which has messages of its own
        with contextlib.suppress(BurnError):
            output.close()
        raise BurnError(f"cannot burn {quoted(args.input)} into {quoted(args.output)}: {reason}") from None
    except BaseException:
        with contextlib.suppress(BurnError):
            output.close()
        raise
    output.close()
    # Written into the finished file, where a pipe cannot go back to.
    if matrix is not None and not (not piped and format_name in MATRIX_IN_TRACK_HEADER
                                   and write_display_matrix(Path(partial.url), matrix)):
        where = "standard output" if piped else f"{format_name} files"
        console.notice(f"the display rotation is not kept: it cannot be written to {where}; "
                       "the video plays as stored")
    progress.finish()
    if demuxed.lost:
        total = demuxed.frames + demuxed.lost
        console.notice(f"the input is damaged: {demuxed.lost} of its {total} video frames could not be decoded "
                       "and are missing from the output")
    with deferred():
        partial.commit()


def main(args: argparse.Namespace) -> int:
    capture_libav_messages()
    partials: list[PartialOutput | StandardOutput] = []
    with interruptible(lambda: [partial.discard() for partial in partials]) as interrupts:
        try:
            try:
                status = run(args, partials)
            finally:
                interrupts.hold()
        except QuietRefusal:
            status = 1
        except (BurnError, SubtitleError) as error:
            say(f"{PROGRAM}: error: {error}")
            status = 1
        except Interrupted as interrupt:
            say(f"{PROGRAM}: error: {interrupted(interrupt, partials, args.output)}")
            status = interrupt.exit_status
        # An Interrupted raised in a finalizer is lost, and so is one after the run reported its end.
        received = interrupts.received
        if received is not None and status != received.exit_status:
            say(f"{PROGRAM}: error: {interrupted(received, partials, args.output)}")
            status = received.exit_status
        return status
