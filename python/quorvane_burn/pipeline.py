"""Burning subtitles into decoded frames, on a pool of threads with one renderer each.

A frame's subtitle time is its timestamp in milliseconds computed as ffmpeg's
subtitle filter computes it, and the blend is the filter's own integer
arithmetic, so with the filter's colours the pictures equal the filter's.
Picture subtitles (PGS, VobSub) come placed in the frame instead, and are
blended with the `overlay` filter's arithmetic (see pictures.py).

libass remembers where it placed colliding lines, so a renderer that skipped
the frame on which a line appeared could stack it differently: every renderer
therefore also renders each frame on which a line appears, and the output
equals that of a single thread. At most a few frames per thread are in flight,
so memory stays bounded whatever the length of the video.
"""

from __future__ import annotations

import bisect
import queue
import threading
from collections import deque
from collections.abc import Iterable, Iterator
from concurrent.futures import Future
from dataclasses import dataclass, field
from fractions import Fraction

import av

import quorvane
import quorvane_blend

from .colors import header_colorimetry
from .cut import AV_TIME_BASE, rescale_nearest
from .pictures import PictureRenderer
from .script import event_timings, ycbcr_matrix_header
from .settings import Settings
from .subtitles import Subtitles

FRAMES_IN_FLIGHT_PER_THREAD = 3
# Every render thread holds its own parsed copy of the script, about twice the script's size: libass
# tracks cannot be shared between renderers. Beyond the first, the copies get this much memory together.
BYTES_PER_SCRIPT_BYTE = 2
EXTRA_RENDERERS_BUDGET = 128 << 20


# --- time ------------------------------------------------------------------------------------


def subtitle_time_ms(pts: int, time_base: Fraction) -> int:
    """The timestamp ffmpeg's `ass` filter gives libass for a frame.

    The filter multiplies in double precision (pts, then the time base as a
    double, then 1000) and libass takes the integer part; exact rational
    arithmetic would differ by a millisecond for some timestamps.
    """
    return int(pts * (time_base.numerator / time_base.denominator) * 1000)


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
        return cls(tuple(sorted(timing.start for timing in event_timings(document))))

    def started(self, ms: int) -> int:
        """How many lines have started by ms."""
        return bisect.bisect_right(self.starts, ms)


def default_threads(cores: int, document_size: int) -> int:
    """One render thread per CPU, but no more than the memory budget for copies of the script allows."""
    copy = BYTES_PER_SCRIPT_BYTE * document_size
    return max(1, min(cores, 1 + EXTRA_RENDERERS_BUDGET // max(copy, 1)))


# --- rendering and blending ----------------------------------------------------------------------


def burn(renderer: quorvane.AssRenderer | PictureRenderer, frame: av.VideoFrame, ms: int, drawing: Drawing,
         colorimetry: dict[tuple, tuple[dict[str, str], bool]]) -> av.VideoFrame:
    """Draws the subtitles of ms into frame, in place; returns the frame drawn on.

    colorimetry caches the blend's colour keywords and whether it draws into alpha, per kind of frame, for one
    thread."""
    if drawing.convert_to is not None and frame.format.name != drawing.convert_to:
        frame = frame.reformat(format=drawing.convert_to)
    size = (frame.width, frame.height)
    result = renderer.render(ms, size, drawing.storage(size))
    # Picture subtitles come as placed RGBA pictures, text as libass's layers.
    pictures = result if isinstance(result, tuple) else None
    if not (result if pictures is not None else result.layers):
        return frame
    # The size too: an untagged video's matrix is guessed from it.
    kind = (frame.format.name, int(frame.colorspace), int(frame.color_range), frame.width, frame.height)
    cached = colorimetry.get(kind)
    if cached is None:
        chosen = header_colorimetry(drawing.matrix_header, drawing.colors, frame)
        cached = colorimetry[kind] = ({key: value for key, value in chosen.items() if value is not None},
                                      drawing.alpha and quorvane_blend.pixel_formats[frame.format.name]["has_alpha"])
    colors, alpha = cached
    # A decoded frame may share its pixels with the decoder's reference frames.
    frame.make_writable()
    planes = frame.planes
    strides = [plane.line_size for plane in planes]
    if pictures is not None:
        # The overlay filter leaves the frame's alpha channel to its own arithmetic; it is not drawn here.
        for picture in pictures:
            quorvane_blend.blend_image(picture.rgba, (picture.width, picture.height), planes, frame.format.name,
                                       x=picture.x, y=picture.y, frame_size=size, strides=strides, **colors)
        return frame
    quorvane_blend.blend(result, planes, frame.format.name, frame_size=size, strides=strides, process_alpha=alpha,
                         **colors)
    return frame


@dataclass(frozen=True)
class Drawing:
    """What every render thread does with a frame, besides rendering its subtitles."""

    subtitles: Subtitles
    colors: str = "auto"  # how the blend chooses its matrix and range; see blend_colorimetry
    convert_to: str | None = None  # the pixel format frames are drawn in, when not their own
    # The size the script's picture was made for (the filter's original_size): libass keeps the
    # glyphs' proportions of that size on a frame that was stretched since.
    original_size: tuple[int, int] | None = None
    alpha: bool = False  # also blend into the alpha channel of formats that have one (the filter's alpha)
    # Read once here: every thread needs it for every new kind of frame, and a big script is slow to scan.
    matrix_header: bytes | None = field(init=False, default=None)

    def __post_init__(self) -> None:
        object.__setattr__(self, "matrix_header", ycbcr_matrix_header(self.subtitles.document))

    @classmethod
    def asked(cls, subtitles: Subtitles, settings: Settings, convert_to: str | None) -> Drawing:
        return cls(subtitles, settings.colors, convert_to, original_size=settings.original_size, alpha=settings.alpha)

    def storage(self, frame_size: tuple[int, int]) -> tuple[int, int]:
        return self.original_size or frame_size


@dataclass
class _Job:
    ms: int
    size: tuple[int, int]
    frame: av.VideoFrame | None  # None: render only, to keep the renderer's placements in step
    done: Future


class _RenderThread:
    """One thread with its own renderer, working through its jobs in order."""

    def __init__(self, drawing: Drawing, name: str):
        self.drawing = drawing
        self.renderer = drawing.subtitles.renderer()
        self.colorimetry: dict[tuple, tuple[dict[str, str], bool]] = {}
        self.jobs: queue.SimpleQueue[_Job | None] = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while (job := self.jobs.get()) is not None:
            if not job.done.set_running_or_notify_cancel():
                continue
            try:
                if job.frame is None:
                    self.renderer.render(job.ms, job.size, self.drawing.storage(job.size))
                    job.done.set_result(None)
                else:
                    job.done.set_result(burn(self.renderer, job.frame, job.ms, self.drawing, self.colorimetry))
            except BaseException as error:  # raised again by the thread that waits for the frame
                job.done.set_exception(error)


class BurnPool:
    """Burns frames on several threads and hands them back in the order they came."""

    def __init__(self, drawing: Drawing, threads: int):
        self.timeline = Timeline.of(drawing.subtitles.document)
        self.shift = drawing.subtitles.shift_ms
        self.workers: list[_RenderThread] = []
        try:
            for index in range(threads):
                self.workers.append(_RenderThread(drawing, f"burn-{index}"))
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
        ms -= self.shift  # the document's clock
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


def burn_frames(frames: Iterable[tuple[int, av.VideoFrame]], drawing: Drawing,
                threads: int = 1) -> Iterator[av.VideoFrame]:
    """Burns (subtitle time in ms, frame) pairs; yields the frames in the same order."""
    with BurnPool(drawing, threads) as pool:
        for ms, frame in frames:
            yield from pool.submit(ms, frame)
        yield from pool.finish()
