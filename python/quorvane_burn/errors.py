"""How the tool's parts report a refusal, and how PyAV's reasons are kept."""

from __future__ import annotations

import contextlib
import logging
import time
from collections import deque
from collections.abc import Iterator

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


def forget_libav_messages() -> None:
    _last_lines.lines.clear()


def capture_libav_messages() -> None:
    """Routes libav's errors into the tool, so that a failure can name the library's own reason.

    PyAV ignores libav's messages by default, and its exceptions then say only
    "Generic error in an external library". They reach the tool only inside
    libav_reasons()."""
    logger = logging.getLogger("libav")
    if _last_lines not in logger.handlers:
        logger.addHandler(_last_lines)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)


# libav's own level at which its default callback prints nothing (AV_LOG_QUIET).
_LIBAV_QUIET = -8


@contextlib.contextmanager
def libav_reasons() -> Iterator[None]:
    """Lets libav's messages through for the duration, so that a failure inside names its reason.

    Only around the main thread's calls that open and start things, and that
    encode, mux and close the output. While messages pass, every libav thread
    takes the interpreter's lock to log, at any level: a decoder's frame
    thread that does so while the main thread holds that lock and frees the
    decoder (which waits for the thread) hangs the process, as a signal that
    stopped a burn mid-stream showed. Encoding and muxing let go of that lock
    while they wait for libav's threads, and nothing is freed inside; on the
    way out of a failure the lock is let go once more before anything is.

    Messages stop by handing libav back its own silenced callback, not by
    PyAV's set_level(None): a thread still in PyAV's callback then compares
    against a level of None and prints an ignored exception."""
    forget_libav_messages()
    av.logging.set_libav_level(_LIBAV_QUIET)
    av.logging.set_level(av.logging.ERROR)
    try:
        yield
    except BaseException:
        av.logging.restore_default_callback()
        # A libav thread already in PyAV's callback waits for the interpreter's
        # lock: let it have it before the failure frees what the thread belongs to.
        time.sleep(0.01)
        raise
    av.logging.restore_default_callback()
    # Kept only for a failure on its way out: left over, they would name a later failure's reason.
    forget_libav_messages()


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
