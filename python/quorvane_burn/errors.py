"""How the tool's parts report a refusal, and how PyAV's reasons are kept."""

from __future__ import annotations

import logging
from collections import deque

import av
import av.error
import av.logging


class BurnError(Exception):
    """A refusal, reported to the user in one line that names its cause."""


class QuietRefusal(BurnError):
    """A refusal the user asked for (-n): exit 1 with nothing printed."""


class _LastLines(logging.Handler):
    """Keeps the last few of libav's messages, which would otherwise go to the console."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.lines: deque[str] = deque(maxlen=8)

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(record.getMessage())


_last_lines = _LastLines()


def capture_libav_messages() -> None:
    """Routes libav's errors into the tool, so that a failure can name the library's own reason.

    PyAV ignores libav's messages by default, and its exceptions then say only
    "Generic error in an external library"."""
    logger = logging.getLogger("libav")
    if _last_lines not in logger.handlers:
        logger.addHandler(_last_lines)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    av.logging.set_level(av.logging.ERROR)


def libav_reason(error: BaseException) -> str:
    """The most specific reason libav gave for error: its last error message, else the error's own text."""
    log = getattr(error, "log", None)
    if log and log[2].strip():
        return log[2].strip()
    if isinstance(error, av.error.FFmpegError):
        if _last_lines.lines:
            return _last_lines.lines[-1].strip()
        return error.strerror or str(error)
    return getattr(error, "strerror", None) or str(error)


def forget_libav_messages() -> None:
    _last_lines.lines.clear()
