"""A segment of the input: which frames and packets are kept, as ffmpeg 5.1 keeps them with -ss and -t before -i.

Times are in microseconds from the input's start, as ffmpeg reads them. ffmpeg shifts every timestamp by the
start (taken from the file's own start time), keeps the decoded frames from there on and ends the video when a
frame lies the duration or more after the first frame kept; a copied stream starts at its first packet at or
after the start and ends at its first packet the duration or more after the start. Imported by the command
line, so without PyAV.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from fractions import Fraction

from .script import nearest

AV_TIME_BASE = 1_000_000  # libav's unit of a container's start time and of -ss and -t
MICROSECOND = Fraction(1, AV_TIME_BASE)
# A muxer interleaves streams within this much (ffmpeg's max_interleave_delta): once the video has ended, a
# copied stream with nothing this far past the end has nothing more to give.
INTERLEAVE_US = 10 * AV_TIME_BASE

TIME = re.compile(r"(?:(?:(?P<hours>\d+):)?(?P<minutes>\d{1,2}):(?P<seconds>\d{1,2})|(?P<plain>\d+))"
                  r"(?:\.(?P<fraction>\d*))?(?P<unit>s|ms|us)?")
UNITS = {None: AV_TIME_BASE, "s": AV_TIME_BASE, "ms": 1000, "us": 1}


def parse_time(text: str) -> int:
    """A time as ffmpeg's -ss and -t take it, in microseconds: seconds with a fraction or [HH:]MM:SS[.frac],
    optionally followed by s, ms or us."""
    found = TIME.fullmatch(text.strip())
    if found is None:
        raise ValueError(f"{text!r} is not a time: seconds (75.5) or [HH:]MM:SS[.frac] (1:15.5)")
    if found["plain"] is not None:
        whole = int(found["plain"])
    else:
        minutes, seconds = int(found["minutes"]), int(found["seconds"])
        if minutes > 59 or seconds > 59:
            raise ValueError(f"{text!r} is not a time: minutes and seconds go up to 59 in [HH:]MM:SS")
        whole = (int(found["hours"] or 0) * 60 + minutes) * 60 + seconds
    scale = UNITS[found["unit"]]
    # As ffmpeg reads it: the fraction is of the unit, and what is finer than a microsecond is dropped.
    micro = int((found["fraction"] or "")[:6].ljust(6, "0"))
    return whole * scale + micro * scale // AV_TIME_BASE


def shown(us: int) -> str:
    """A time as a message shows it: seconds, without trailing zeros."""
    seconds, micro = divmod(us, AV_TIME_BASE)
    return f"{seconds}.{micro:06}".rstrip("0").rstrip(".") + " s"


def rescale_nearest(value: int, source: Fraction, target: Fraction) -> int:
    """value in units of source, in units of target, rounded to nearest, halves away from zero (av_rescale_q)."""
    return nearest(value * source.numerator * target.denominator, source.denominator * target.numerator)


@dataclass(frozen=True)
class Segment:
    """--start with --duration or --end, in microseconds from the input's start."""

    start: int = 0
    duration: int | None = None  # None: to the input's end

    @classmethod
    def of(cls, start: int | None, end: int | None, duration: int | None) -> Segment | None:
        """The segment the options ask for; None when they ask for none. Raises ValueError for an empty one."""
        if start is None and end is None and duration is None:
            return None
        start = start or 0
        if end is not None:
            if end <= start:
                raise ValueError(f"--end {shown(end)} is not after --start {shown(start)}")
            duration = end - start
        elif duration is not None and duration <= 0:
            raise ValueError("--duration 0 s leaves nothing to burn")
        return cls(start, duration)

    def offset(self, input_start: int | None, time_base: Fraction) -> int:
        """What is taken off a stream's timestamps: the input's start time and the segment's start."""
        return rescale_nearest((input_start or 0) + self.start, MICROSECOND, time_base)

    def past(self, us: int) -> bool:
        """Whether a shifted time in microseconds lies at or after the segment's end."""
        return self.duration is not None and us >= self.duration

    def chapters(self, chapters: list[dict], input_start: int | None) -> list[dict]:
        """The chapters that overlap the segment, in its time and clipped to it, as ffmpeg's -ss and -t do."""
        kept = []
        for chapter in chapters:
            time_base = chapter["time_base"]
            offset = self.offset(input_start, time_base)
            length = None if self.duration is None else rescale_nearest(self.duration, MICROSECOND, time_base)
            if chapter["end"] < offset:
                continue
            if length is not None and chapter["start"] > length + offset:
                break  # ffmpeg's test: one starting right at the end stays, empty
            end = chapter["end"] - offset
            kept.append(chapter | {"start": max(0, chapter["start"] - offset),
                                   "end": end if length is None else min(length, end)})
        return kept

    def frames(self, rate: Fraction | None, input_duration: int | None) -> int:
        """How many frames of rate the segment holds, as far as the input's duration says; 0 if not known."""
        left = None if input_duration is None else input_duration - self.start
        length = left if self.duration is None else self.duration if left is None else min(left, self.duration)
        if not rate or length is None or length <= 0:
            return 0
        return round(length * MICROSECOND * rate)


class VideoRange:
    """Which decoded frames of the video are in the segment: those at or after its start, until one lies
    the duration or more after the first of them (the trim filter ffmpeg puts after the decoder)."""

    def __init__(self, segment: Segment, time_base: Fraction, offset: int):
        self.offset = offset
        self.duration = None if segment.duration is None else \
            rescale_nearest(segment.duration, MICROSECOND, time_base)
        self.first: int | None = None
        self.ended = False

    def keep(self, pts: int | None) -> bool:
        """Whether the frame at pts (in the stream's time base, unshifted) is in range; once one lies past the
        end, ended is set and no later frame is."""
        if self.ended:
            return False
        if pts is None:
            return self.first is not None  # a frame without a time goes with the frames around it
        shifted = pts - self.offset
        if shifted < 0:
            return False
        if self.first is None:
            self.first = shifted
        if self.duration is not None and shifted - self.first >= self.duration:
            self.ended = True
            return False
        return True


class PacketRange:
    """Which packets of a copied stream are in the segment: from the first at or after its start, until the
    first whose decoding time lies the duration or more after the start."""

    def __init__(self, segment: Segment, time_base: Fraction, offset: int):
        self.segment = segment
        self.time_base = time_base
        self.offset = offset
        self.started = False
        self.ended = False

    def keep(self, pts: int | None, dts: int | None) -> bool:
        if self.ended:
            return False
        if not self.started:
            at = pts if pts is not None else dts
            if at is None or at < self.offset:
                return False
            self.started = True
        at = dts if dts is not None else pts
        if at is not None and self.segment.past(self.microseconds(at)):
            self.ended = True
            return False
        return True

    def microseconds(self, timestamp: int) -> int:
        """timestamp, shifted, in microseconds."""
        return rescale_nearest(timestamp - self.offset, self.time_base, MICROSECOND)
