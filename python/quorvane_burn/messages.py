"""libass's messages: kept off the console, written to --libass-log, read for font substitutions.

libass prints to the process's standard error and quorvane installs no
callback, so the descriptor itself is redirected into a pipe for the run. A
thread reads the pipe line by line, copies each line to the log and reports
each font substitution once on the console.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from collections.abc import Iterator

from .console import Console
from .fonts import FontNotices


def _read(read_fd: int, log_fd: int | None, console: Console) -> None:
    notices = FontNotices()
    with os.fdopen(read_fd, "rb") as pipe:
        for raw in pipe:
            if log_fd is not None:
                with contextlib.suppress(OSError):
                    os.write(log_fd, raw)
            for notice in notices.feed(raw.decode("utf-8", "replace").rstrip("\n")):
                console.notice(notice)


@contextlib.contextmanager
def libass_messages(log_fd: int | None, program: str) -> Iterator[Console]:
    """Redirects standard error for the duration; yields the console on the original one."""
    sys.stderr.flush()
    saved = os.dup(2)
    stream = os.fdopen(os.dup(saved), "w", buffering=1, encoding=sys.stderr.encoding or "utf-8",
                       errors="backslashreplace")
    console = Console(stream, program)
    read_fd, write_fd = os.pipe()
    os.set_inheritable(read_fd, False)
    reader = threading.Thread(target=_read, args=(read_fd, log_fd, console), name="libass-messages", daemon=True)
    reader.start()
    os.dup2(write_fd, 2)
    os.close(write_fd)
    python_stderr, sys.stderr = sys.stderr, stream
    try:
        yield console
    finally:
        sys.stderr = python_stderr
        # The pipe's last writer goes away here, so the reader sees its end.
        os.dup2(saved, 2)
        os.close(saved)
        reader.join(timeout=10)
        if log_fd is not None:
            os.close(log_fd)
        stream.close()
