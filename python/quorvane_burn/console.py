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
from typing import TextIO

PLAIN_LINE_SECONDS = 5.0  # how often a progress line is printed when standard error is not a terminal
REDRAW_SECONDS = 0.1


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


class Progress:
    """Percent, frames, speed, elapsed time and ETA: redrawn on a terminal, a plain line now and then elsewhere."""

    def __init__(self, console: Console, total: int, conversion: str | None, quiet: bool):
        self.console = console
        self.total = total
        self.conversion = conversion
        self.quiet = quiet
        self.started = time.monotonic()
        self.shown_at = self.started
        self.done = 0

    def advance(self, frames: int = 1) -> None:
        self.done += frames
        if self.quiet:
            return
        now = time.monotonic()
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
        if not self.quiet:
            self.console.progress(self.line(time.monotonic()), final=True)
