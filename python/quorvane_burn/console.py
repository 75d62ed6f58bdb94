"""What the user sees on standard error: the progress line, notices and refusals.

libass writes its messages to the process's standard error, so while a run
lasts that descriptor goes to a pipe (see messages.py) and the console writes to
a copy of the original one.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time
from collections.abc import Callable
from typing import TextIO

from .cut import AV_TIME_BASE

PLAIN_LINE_SECONDS = 5.0  # how often a progress line is printed when standard error is not a terminal
REDRAW_SECONDS = 0.1
STATS_PERIOD = 0.5  # seconds between two --progress blocks: ffmpeg's -stats_period


def open_standard_descriptors() -> None:
    """Puts /dev/null on the standard descriptors that are closed.

    libass and libav write to descriptor 2 whatever it is: left closed, it
    would be the next file the run opens, the output perhaps."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if sys.stderr is None:
        sys.stderr = open(2, "w", encoding="utf-8", errors="backslashreplace", closefd=False)


def say(line: str) -> None:
    """Writes line to standard error, unbuffered: one that is closed or whose reader went away fails nothing."""
    encoding = getattr(sys.stderr, "encoding", None) or "utf-8"
    with contextlib.suppress(OSError):
        os.write(2, (line + "\n").encode(encoding, "backslashreplace"))


def clock(seconds: float) -> str:
    seconds = max(0, int(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02}:{seconds % 60:02}"


class Console:
    """Standard error shared by the main thread and the thread reading libass's messages."""

    def __init__(self, out: TextIO, program: str):
        self.out = out
        self.program = program
        self.terminal = out.isatty()
        self.lock = threading.Lock()
        self.progress_shown = ""  # the progress line currently on a terminal
        self.broken = False

    def notice(self, text: str) -> None:
        self._line(f"{self.program}: {text}")

    def error(self, text: str) -> None:
        self._line(f"{self.program}: error: {text}")

    def _line(self, text: str) -> None:
        with self.lock:
            if self.progress_shown:
                # The notice takes the progress line's place, which is drawn again below it.
                self._write("\r\x1b[K" + text + "\n" + self.progress_shown)
            else:
                self._write(text + "\n")

    def progress(self, text: str, final: bool = False) -> None:
        with self.lock:
            if self.terminal:
                self._write("\r\x1b[K" + text + ("\n" if final else ""))
                self.progress_shown = "" if final else text
            else:
                self._write(text + "\n")

    def _write(self, text: str) -> None:
        # Once standard error's reader has gone, nothing more is said: the burn goes on, as ffmpeg's does.
        if self.broken:
            return
        try:
            self.out.write(text)
            self.out.flush()
        except (OSError, ValueError):
            self.broken = True


class ProgressReport:
    """--progress: blocks of key=value lines as ffmpeg's -progress writes them, the last one ending progress=end.

    Keys, order and number formats are those of ffmpeg 5.1, so that what reads
    ffmpeg's reads these; the encoder's quantizer (stream_0_0_q) is not known
    here and is left out. A reader that went away ends the report, not the burn."""

    def __init__(self, fd: int, owned: bool):
        self.fd = fd
        self.owned = owned  # standard output stays open
        self.broken = False

    def write(self, frames: int, elapsed: float, out_time_us: int | None, total_size: int | None,
              end: bool = False) -> None:
        self._write(self.block(frames, elapsed, out_time_us, total_size, end))

    @staticmethod
    def block(frames: int, elapsed: float, out_time_us: int | None, total_size: int | None, end: bool) -> str:
        fps = frames / elapsed if elapsed > 1 else 0.0
        lines = [f"frame={frames}", f"fps={fps:.2f}"]
        if out_time_us and total_size is not None:
            lines.append(f"bitrate={total_size * 8 / (out_time_us / 1000.0):6.1f}kbits/s")
        else:
            lines.append("bitrate=N/A")
        lines.append(f"total_size={total_size}" if total_size is not None else "total_size=N/A")
        if out_time_us is None:
            lines += ["out_time_us=N/A", "out_time_ms=N/A", "out_time=N/A"]
        else:
            # out_time_ms holds microseconds too, as ffmpeg writes it.
            sign = "-" if out_time_us < 0 else ""
            seconds, micro = divmod(abs(out_time_us), AV_TIME_BASE)
            lines += [f"out_time_us={out_time_us}", f"out_time_ms={out_time_us}",
                      f"out_time={sign}{seconds // 3600:02}:{seconds // 60 % 60:02}:{seconds % 60:02}.{micro:06}"]
        lines += ["dup_frames=0", "drop_frames=0"]
        if out_time_us is None or elapsed <= 0:
            lines.append("speed=N/A")
        else:
            lines.append("speed=%4.3gx" % (out_time_us / AV_TIME_BASE / elapsed))
        lines.append(f"progress={'end' if end else 'continue'}")
        return "\n".join(lines) + "\n"

    def _write(self, text: str) -> None:
        data = text.encode("ascii")
        while data and not self.broken:
            try:
                data = data[os.write(self.fd, data):]
            except InterruptedError:
                continue
            except OSError:
                self.broken = True

    def close(self) -> None:
        if self.owned and self.fd >= 0:
            fd, self.fd = self.fd, -1
            os.close(fd)

    def __enter__(self) -> ProgressReport:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class Progress:
    """Percent, frames, speed, elapsed time and ETA: redrawn on a terminal, a plain line now and then elsewhere.

    position tells the output's time and size so far, for the --progress report."""

    def __init__(self, console: Console, total: int, conversion: str | None, quiet: bool,
                 report: ProgressReport | None = None,
                 position: Callable[[], tuple[int | None, int | None]] = lambda: (None, None),
                 clock: Callable[[], float] = time.monotonic):
        self.console = console
        self.total = total
        self.conversion = conversion
        self.quiet = quiet
        self.report = report
        self.position = position
        self.clock = clock
        self.started = clock()
        self.shown_at = self.started
        self.reported_at = self.started
        self.done = 0

    def advance(self, frames: int = 1) -> None:
        self.done += frames
        if self.quiet and self.report is None:
            return
        now = self.clock()
        if self.report is not None and now - self.reported_at >= STATS_PERIOD:
            self.reported_at = now
            self.report.write(self.done, now - self.started, *self.position())
        if self.quiet:
            return
        every = REDRAW_SECONDS if self.console.terminal else PLAIN_LINE_SECONDS
        if now - self.shown_at >= every:
            self.shown_at = now
            self.console.progress(self.line(now))

    def line(self, now: float) -> str:
        elapsed = now - self.started
        rate = self.done / elapsed if elapsed > 0 else 0.0
        parts = []
        if self.total > 0:
            share = min(self.done / self.total, 1.0)
            parts.append(f"{share:4.0%} {self.done}/{self.total} frames")
        else:
            parts.append(f"{self.done} frames")
        parts.append(f"{rate:.1f} fps")
        parts.append(f"elapsed {clock(elapsed)}")
        if self.total > 0 and rate > 0:
            parts.append(f"ETA {clock(max(self.total - self.done, 0) / rate)}")
        if self.conversion:
            parts.append(f"converting {self.conversion}")
        return "burning " + ", ".join(parts)

    def finish(self) -> None:
        # The frame count was an estimate from the duration; now it is known.
        self.total = self.done
        now = self.clock()
        if self.report is not None:
            self.report.write(self.done, now - self.started, *self.position(), end=True)
        if not self.quiet:
            self.console.progress(self.line(now), final=True)
