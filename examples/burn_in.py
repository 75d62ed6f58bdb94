"""Burn ASS subtitles into a video with quorvane and PyAV.

    python examples/burn_in.py input.mp4 output.mp4 --subs episode.ass \\
        [--fonts-dir DIR] [--threads N] [--libass-log FILE]

Every decoded frame gets the subtitles of its timestamp, drawn in place into
the frame's own planes, and goes to the encoder in its original order. The
pictures equal those of ffmpeg's `ass` filter on the same decoded frames: libass
is set up as the filter sets it up (the frame size as storage size, the system
fonts plus --fonts-dir, fonts embedded in the document), a frame's time is its
timestamp in milliseconds computed as the filter computes it, and the blend is
the filter's own integer arithmetic.

Frames are rendered and blended by a pool of threads, one renderer each. libass
remembers where it placed colliding lines, so a renderer that skipped the frame
on which a line appeared could stack it differently: every renderer therefore
also renders each frame on which a line appears. The output equals that of a
single thread.

Decisions:
- Video is encoded with libx264 (preset veryfast, CRF 20) when PyAV's build has
  it, else with mpeg4 at 4 Mbit/s. Frames keep their timestamps and time base.
- Frames in a format the blend does not take (10-bit video, for example) are
  converted to yuv420p first; those pictures are not the filter's.
- The first audio stream is copied unchanged when the output container takes
  its codec, and dropped with a notice otherwise. Other streams are dropped.
- Timestamps start at the input's start time, as ffmpeg's command line does.
- libass reports every font it loads on standard error; that goes to
  --libass-log, or nowhere, so that the progress bar stays readable.
- At most a few frames per thread are in flight, so memory stays bounded
  whatever the length of the video.
"""

from __future__ import annotations

import argparse
import bisect
import contextlib
import os
import queue
import re
import sys
import threading
import time
from collections import deque
from collections.abc import Iterable, Iterator, Sequence
from concurrent.futures import Future
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import TextIO

import av
import av.error

import quorvane
import quorvane_blend

# Encoders tried in order, with their options.
ENCODERS = (
    ("libx264", {"preset": "veryfast", "crf": "20"}),
    ("mpeg4", {"b": "4M"}),
)
# Pixel formats the blend writes into directly; other frames are converted.
BLENDABLE = frozenset(
    {"rgb24", "bgr24", "rgba", "bgra", "argb", "abgr", "yuv420p", "yuvj420p", "nv12", "yuv444p"}
)
FALLBACK_FORMAT = "yuv420p"
FRAMES_IN_FLIGHT_PER_THREAD = 3
AV_TIME_BASE = 1_000_000  # unit of a container's start time


class Failure(Exception):
    """A problem with the command line, its files or the video, reported in one line."""


# --- time ------------------------------------------------------------------------------------


def subtitle_time_ms(pts: int, time_base: Fraction) -> int:
    """The timestamp ffmpeg's `ass` filter gives libass for a frame.

    The filter multiplies in double precision (pts, then the time base as a
    double, then 1000) and libass takes the integer part; exact rational
    arithmetic would differ by a millisecond for some timestamps.
    """
    return int(pts * (time_base.numerator / time_base.denominator) * 1000)


def rescale_nearest(value: int, source: Fraction, target: Fraction) -> int:
    """value in units of source, in units of target, rounded to nearest, halves away from zero."""
    num = source.numerator * target.denominator
    den = source.denominator * target.numerator
    magnitude = (abs(value) * num * 2 + den) // (den * 2)
    return magnitude if value >= 0 else -magnitude


class FrameClock:
    """Subtitle time of each decoded frame of one stream, counted from the input's start."""

    def __init__(self, stream: av.video.stream.VideoStream, start_time: int | None):
        self.time_base = stream.time_base or Fraction(1, AV_TIME_BASE)
        # The command line shifts every timestamp so that the input starts at 0.
        self.offset = rescale_nearest(start_time or 0, Fraction(1, AV_TIME_BASE), self.time_base)
        rate = stream.average_rate or stream.guessed_rate or 25
        self.step = max(1, round(1 / (rate * self.time_base)))
        self.last: int | None = None

    def pts(self, frame: av.VideoFrame) -> int:
        """The frame's timestamp in the stream's time base, shifted; guessed when it has none."""
        pts = frame.pts if frame.pts is not None else frame.dts
        if pts is None:
            pts = 0 if self.last is None else self.last + self.step
        else:
            pts -= self.offset
        self.last = pts
        return pts

    def ms(self, pts: int) -> int:
        return subtitle_time_ms(pts, self.time_base)


# --- the document's timeline -------------------------------------------------------------------

TIMECODE = re.compile(rb"\s*([+-]?\d+):([+-]?\d+):([+-]?\d+)\.([+-]?\d+)")
DEFAULT_EVENT_FORMAT = (b"layer", b"start")  # libass's default for both ASS and SSA puts Start second


def timecode_ms(field: bytes) -> int:
    """An event time as libass reads it: h:m:s.cc, the last part in centiseconds; 0 if unreadable."""
    match = TIMECODE.match(field)
    if not match:
        return 0
    h, m, s, cs = (int(group) for group in match.groups())
    return ((h * 60 + m) * 60 + s) * 1000 + cs * 10


@dataclass(frozen=True)
class Timeline:
    """When the document's lines appear.

    libass places a line that would collide with others when it first draws
    it, and keeps it there while it stays on screen (lines with \\pos, \\move,
    \\org or \\t never move aside, so their geometry does not matter). Renderers
    that each draw only some frames therefore agree with one that draws them
    all if every one of them also draws the first frame at or after each start.
    """

    starts: tuple[int, ...]  # sorted, in milliseconds

    @classmethod
    def of(cls, document: bytes) -> Timeline:
        fields = DEFAULT_EVENT_FORMAT
        in_events = False
        starts: list[int] = []
        for raw in document.splitlines():
            line = raw.strip()
            if line.startswith(b"["):
                in_events = line.lower() == b"[events]"
            elif in_events and line.lower().startswith(b"format:"):
                fields = tuple(name.strip().lower() for name in line[7:].split(b","))
            elif in_events and line.startswith(b"Dialogue:") and b"start" in fields:
                values = line[9:].split(b",", len(fields) - 1)
                index = fields.index(b"start")
                starts.append(timecode_ms(values[index]) if index < len(values) else 0)
        return cls(tuple(sorted(starts)))

    def started(self, ms: int) -> int:
        """How many lines have started by ms."""
        return bisect.bisect_right(self.starts, ms)


# --- rendering and blending ----------------------------------------------------------------------


@dataclass(frozen=True)
class Subtitles:
    """A document and how to make renderers for it, set up as ffmpeg's filter sets up libass."""

    document: bytes
    fonts_dir: str | None = None

    def renderer(self) -> quorvane.AssRenderer:
        return quorvane.AssRenderer(self.document, [], fonts_dir=self.fonts_dir, extract_fonts=True,
                                    font_provider=1)


def burn(renderer: quorvane.AssRenderer, frame: av.VideoFrame, ms: int) -> av.VideoFrame:
    """Draws the subtitles of ms into frame, in place where its format allows; returns the frame drawn on."""
    size = (frame.width, frame.height)
    result = renderer.render(ms, size, size)
    if frame.format.name not in BLENDABLE or any(plane.line_size <= 0 for plane in frame.planes):
        frame = frame.reformat(format=FALLBACK_FORMAT)
    if not result.layers:
        return frame
    # A decoded frame may share its pixels with the decoder's reference frames.
    frame.make_writable()
    planes = frame.planes
    quorvane_blend.blend(result, planes, frame.format.name, frame_size=size,
                         strides=[plane.line_size for plane in planes])
    return frame


@dataclass
class _Job:
    ms: int
    size: tuple[int, int]
    frame: av.VideoFrame | None  # None: render only, to keep the renderer's placements in step
    done: Future


class _RenderThread:
    """One thread with its own renderer, working through its jobs in order."""

    def __init__(self, subtitles: Subtitles, name: str):
        self.renderer = subtitles.renderer()
        self.jobs: queue.SimpleQueue[_Job | None] = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while (job := self.jobs.get()) is not None:
            if not job.done.set_running_or_notify_cancel():
                continue
            try:
                if job.frame is None:
                    self.renderer.render(job.ms, job.size, job.size)
                    job.done.set_result(None)
                else:
                    job.done.set_result(burn(self.renderer, job.frame, job.ms))
            except BaseException as error:  # raised again by the thread that waits for the frame
                job.done.set_exception(error)


class BurnPool:
    """Burns frames on several threads and hands them back in the order they came."""

    def __init__(self, subtitles: Subtitles, threads: int):
        self.timeline = Timeline.of(subtitles.document)
        self.workers: list[_RenderThread] = []
        try:
            for index in range(threads):
                self.workers.append(_RenderThread(subtitles, f"burn-{index}"))
        except BaseException:
            self.close()
            raise
        self.limit = FRAMES_IN_FLIGHT_PER_THREAD * threads
        self.pending: deque[tuple[Future, bool]] = deque()  # (done, yields a frame)
        self.frames_in_flight = 0
        self.next_worker = 0
        self.started: int | None = None

    def submit(self, ms: int, frame: av.VideoFrame) -> list[av.VideoFrame]:
        """Queues a frame; returns the frames that are done, in order (possibly none)."""
        # Every renderer draws the first frame of a line, so that each places it where one renderer would.
        started = self.timeline.started(ms)
        shared = started != self.started
        self.started = started
        owner = self.workers[self.next_worker]
        self.next_worker = (self.next_worker + 1) % len(self.workers)
        for worker in self.workers:
            done: Future = Future()
            mine = worker is owner
            if mine or shared:
                worker.jobs.put(_Job(ms, (frame.width, frame.height), frame if mine else None, done))
                self.pending.append((done, mine))
        self.frames_in_flight += 1
        ready = []
        while self.pending and (self.frames_in_flight > self.limit or self.pending[0][0].done()):
            ready.extend(self._take())
        return ready

    def finish(self) -> list[av.VideoFrame]:
        """The frames still in flight, in order."""
        ready = []
        while self.pending:
            ready.extend(self._take())
        return ready

    def _take(self) -> list[av.VideoFrame]:
        done, yields = self.pending.popleft()
        frame = done.result()
        if not yields:
            return []
        self.frames_in_flight -= 1
        return [frame]

    def close(self) -> None:
        for worker in self.workers:
            worker.jobs.put(None)
        for worker in self.workers:
            worker.thread.join(timeout=60)
            worker.renderer.close()

    def __enter__(self) -> BurnPool:
        return self

    def __exit__(self, *exc: object) -> None:
        for done, _ in self.pending:
            done.cancel()
        self.close()


def burn_frames(frames: Iterable[tuple[int, av.VideoFrame]], subtitles: Subtitles,
                threads: int = 1) -> Iterator[av.VideoFrame]:
    """Burns (subtitle time in ms, frame) pairs; yields the frames in the same order."""
    with BurnPool(subtitles, threads) as pool:
        for ms, frame in frames:
            yield from pool.submit(ms, frame)
        yield from pool.finish()


# --- input, output and progress -------------------------------------------------------------------


def read_file(path: Path, what: str) -> bytes:
    try:
        return path.read_bytes()
    except OSError as error:
        raise Failure(f"cannot read {what} {str(path)!r}: {error.strerror or error}") from None


def open_input(path: Path) -> av.container.InputContainer:
    try:
        return av.open(str(path), "r")
    except (OSError, av.error.FFmpegError) as error:
        reason = getattr(error, "strerror", None) or error
        raise Failure(f"cannot read input {str(path)!r}: {reason}") from None


def pick_encoder() -> tuple[str, dict[str, str]]:
    for name, options in ENCODERS:
        with contextlib.suppress(av.codec.codec.UnknownCodecError):
            av.codec.Codec(name, "w")
            return name, options
    raise Failure("PyAV has none of the encoders " + ", ".join(name for name, _ in ENCODERS))


class Progress:
    """A one-line bar on a terminal, redrawn at most ten times a second."""

    WIDTH = 30

    def __init__(self, total: int, out: TextIO):
        self.total = total
        self.out = out
        self.shown = out.isatty()
        self.started = time.monotonic()
        self.drawn = 0.0
        self.done = 0

    def advance(self, frames: int) -> None:
        self.done += frames
        now = time.monotonic()
        if self.shown and now - self.drawn >= 0.1:
            self.drawn = now
            self._draw(now)

    def _draw(self, now: float) -> None:
        rate = self.done / max(now - self.started, 1e-9)
        if self.total > 0:
            share = min(self.done / self.total, 1.0)
            filled = round(share * self.WIDTH)
            bar = f"[{'#' * filled}{'-' * (self.WIDTH - filled)}] {share:4.0%} "
            count = f"{self.done}/{self.total}"
        else:
            bar, count = "", str(self.done)
        print(f"\rburning {bar}{count} frames, {rate:.1f} fps ", end="", file=self.out, flush=True)

    def finish(self) -> None:
        if self.shown:
            self._draw(time.monotonic())
            print(file=self.out, flush=True)


def expected_frames(container: av.container.InputContainer, stream: av.video.stream.VideoStream) -> int:
    if stream.frames:
        return stream.frames
    rate = stream.average_rate or stream.guessed_rate
    if rate and stream.duration and stream.time_base:
        return round(stream.duration * stream.time_base * rate)
    if rate and container.duration:
        return round(Fraction(container.duration, AV_TIME_BASE) * rate)
    return 0


@contextlib.contextmanager
def libass_messages_to(log: Path | None) -> Iterator[TextIO]:
    """Sends the process's standard error (where libass writes) to log or nowhere;
    yields a stream on the original standard error for this program's own messages."""
    sys.stderr.flush()
    saved = os.dup(2)
    console = os.fdopen(os.dup(saved), "w", buffering=1)
    try:
        target = os.open(log if log is not None else os.devnull, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    except OSError as error:
        console.close()
        os.close(saved)
        raise Failure(f"cannot write libass log {str(log)!r}: {error.strerror or error}") from None
    os.dup2(target, 2)
    os.close(target)
    python_stderr, sys.stderr = sys.stderr, console
    try:
        yield console
    finally:
        sys.stderr = python_stderr
        os.dup2(saved, 2)
        os.close(saved)
        console.close()


@dataclass
class Output:
    """The output container, its video encoder and the copied audio stream."""

    container: av.container.OutputContainer
    video: av.video.stream.VideoStream
    audio: av.audio.stream.AudioStream | None

    def encode(self, frame: av.VideoFrame) -> None:
        self.container.mux(self.video.encode(frame))

    def copy(self, packet: av.Packet) -> None:
        if not packet.size:
            return  # the demuxer's end-of-stream marker
        packet.stream = self.audio
        self.container.mux(packet)

    def flush(self) -> None:
        self.container.mux(self.video.encode(None))


def open_output(path: Path, partial: Path, source: av.video.stream.VideoStream,
                audio: av.audio.stream.AudioStream | None, notices: TextIO) -> Output:
    """The output, written to partial until it is complete; path names it in messages and its format."""
    codec, options = pick_encoder()
    try:
        # Made here so that a folder that is missing or not writable is reported now, not at the first frame.
        partial.touch()
        container = av.open(str(partial), "w")
    except (OSError, ValueError, av.error.FFmpegError) as error:
        partial.unlink(missing_ok=True)
        reason = getattr(error, "strerror", None) or error
        raise Failure(f"cannot write output {str(path)!r}: {reason}") from None
    try:
        video = container.add_stream(codec, rate=source.average_rate or source.guessed_rate or 25,
                                     options=dict(options))
    except ValueError as error:
        container.close()
        partial.unlink(missing_ok=True)
        raise Failure(f"cannot write output {str(path)!r}: {error}") from None
    video.width = source.codec_context.width
    video.height = source.codec_context.height
    name = source.codec_context.format.name if source.codec_context.format else FALLBACK_FORMAT
    supported = {f.name for f in video.codec_context.codec.video_formats or ()}
    video.pix_fmt = name if name in BLENDABLE and name in supported else FALLBACK_FORMAT
    video.codec_context.time_base = source.time_base
    video.time_base = source.time_base
    # Threads over whole frames, as the command line's encoders use them.
    video.codec_context.thread_type = "AUTO"
    copied = None
    if audio is not None:
        try:
            copied = container.add_stream_from_template(audio)
        except ValueError:
            print(f"note: {path.suffix or 'the output'} files cannot hold {audio.codec_context.name} audio; "
                  "the sound is dropped", file=notices)
    return Output(container, video, copied)


def temporary_sibling(path: Path) -> Path:
    """Where the output is written until it is complete; it keeps the extension that names its format."""
    return path.with_name(f".{path.stem}.partial{path.suffix}")


def load_subtitles(args: argparse.Namespace) -> Subtitles:
    """The checked command line's subtitles; everything that can be refused before the video is opened."""
    if args.threads < 1:
        raise Failure(f"bad --threads {args.threads}: use 1 or more")
    if args.fonts_dir is not None and not Path(args.fonts_dir).is_dir():
        raise Failure(f"cannot read fonts folder {args.fonts_dir!r}: not a folder")
    subtitles = Subtitles(read_file(args.subs, "subtitles"), args.fonts_dir)
    if args.output.resolve() == args.input.resolve():
        raise Failure("the output would overwrite the input")
    try:
        subtitles.renderer().close()
    except ValueError as error:
        raise Failure(f"cannot use subtitles {str(args.subs)!r}: {error}") from None
    return subtitles


def transcode(source: av.container.InputContainer, output: Output, pool: BurnPool, progress: Progress) -> int:
    """Burns every frame of the first video stream into the output, copying the sound beside it;
    returns how many damaged video packets were skipped."""
    video = source.streams.video[0]
    clock = FrameClock(video, source.start_time)
    streams = [video]
    if output.audio is not None:
        audio = source.streams.audio[0]
        audio_offset = rescale_nearest(source.start_time or 0, Fraction(1, AV_TIME_BASE), audio.time_base)
        streams.append(audio)
    damaged = 0
    for packet in source.demux(streams):
        if packet.stream is not video:
            if packet.pts is not None:
                packet.pts -= audio_offset
            if packet.dts is not None:
                packet.dts -= audio_offset
            output.copy(packet)
            continue
        try:
            frames = packet.decode()
        except av.error.InvalidDataError:
            damaged += 1  # skipped, as the command line skips it
            continue
        for frame in frames:
            frame.pts = clock.pts(frame)
            frame.time_base = clock.time_base
            for burned in pool.submit(clock.ms(frame.pts), frame):
                output.encode(burned)
                progress.advance(1)
    for burned in pool.finish():
        output.encode(burned)
        progress.advance(1)
    output.flush()
    return damaged


def run(args: argparse.Namespace, console: TextIO) -> None:
    subtitles = load_subtitles(args)
    with open_input(args.input) as source:
        if not source.streams.video:
            raise Failure(f"input {str(args.input)!r} has no video stream")
        video = source.streams.video[0]
        video.thread_type = "AUTO"  # frame and slice threads, as the command line decodes
        audio = source.streams.audio[0] if source.streams.audio else None
        partial = temporary_sibling(args.output)
        output = open_output(args.output, partial, video, audio, console)
        progress = Progress(expected_frames(source, video), console)
        try:
            with output.container, BurnPool(subtitles, args.threads) as pool:
                damaged = transcode(source, output, pool, progress)
            progress.finish()
            if damaged:
                print(f"note: {damaged} damaged video packets were skipped", file=console)
            partial.replace(args.output)
        except av.error.FFmpegError as error:
            raise Failure(f"cannot burn {str(args.input)!r} into {str(args.output)!r}: {error}") from None
        except OSError as error:
            raise Failure(f"cannot write output {str(args.output)!r}: {error.strerror or error}") from None
        finally:
            partial.unlink(missing_ok=True)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description="Burn ASS subtitles into a video.")
    parser.add_argument("input", type=Path, help="the video to read")
    parser.add_argument("output", type=Path, help="the video to write; its extension names the container")
    parser.add_argument("--subs", type=Path, required=True, help="the .ass file")
    parser.add_argument("--fonts-dir", help="a folder whose fonts libass loads beside the system's")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="render threads, each with its own renderer (default: one per CPU)")
    parser.add_argument("--libass-log", type=Path, help="where libass's messages go (default: nowhere)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with libass_messages_to(args.libass_log) as console:
            try:
                run(args, console)
            except Failure as error:
                print(f"{parser.prog}: error: {error}", file=console)
                return 1
            except KeyboardInterrupt:
                print(f"\n{parser.prog}: interrupted; no output written", file=console)
                return 130
    except Failure as error:
        print(f"{parser.prog}: error: {error}", file=sys.stderr)
        return 1
    print(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
