"""libass's messages: kept off the console, written to --libass-log, read for font substitutions.

libass prints to the process's standard error and quorvane installs no
callback, so the descriptor itself is redirected for the run. libass writes a
message in three pieces ("[ass] ", the text, the newline), and render threads
write at the same time, so a pipe would hand the reader pieces of several
messages run together. A sequenced-packet socket keeps each write apart
instead, and the reader puts every message back together whole.
"""

from __future__ import annotations

import contextlib
import os
import socket
import sys
import threading
from collections import deque
from collections.abc import Iterator

from .console import Console
from .fonts import FontNotices

PREFIX = b"[ass] "


class Reassembly:
    """Whole lines from the writes of several threads that each write a prefix, a text and a newline.

    A text belongs to a prefix written before it that has none yet, and a newline
    ends the oldest message with a text. When two threads interleave, a text may
    be put under the other thread's prefix; every line still comes out whole."""

    def __init__(self) -> None:
        self.open: deque[list[bytes]] = deque()  # prefix, then the text once it came

    def feed(self, write: bytes) -> list[bytes]:
        if write == PREFIX:
            self.open.append([PREFIX])
            return []
        if write == b"\n":
            for index, message in enumerate(self.open):
                if len(message) == 2:
                    del self.open[index]
                    return [b"".join(message)]
            return [self.open.popleft()[0]] if self.open else []
        if b"\n" in write:
            # Someone else's whole line or lines, written at once.
            return [line for line in write.split(b"\n") if line]
        waiting = next((message for message in self.open if len(message) == 1), None)
        if waiting is None:
            return [write]
        waiting.append(write)
        return []

    def rest(self) -> list[bytes]:
        return [b"".join(message) for message in self.open]


def _read(sock: socket.socket, log_fd: int | None, console: Console, notices: FontNotices | None) -> None:
    reassembly = Reassembly()
    with sock:
        while True:
            write = sock.recv(1 << 16)
            lines = reassembly.feed(write) if write else reassembly.rest()
            for line in lines:
                if log_fd is not None:
                    with contextlib.suppress(OSError):
                        os.write(log_fd, line + b"\n")
                if notices is None:
                    continue
                try:
                    found = notices.feed(line.decode("utf-8", "replace"))
                except Exception as error:
                    # This thread must go on draining the socket: libass blocks every render thread once it is full.
                    console.notice(f"font substitutions are no longer reported ({type(error).__name__}: {error})")
                    notices, found = None, []
                for notice in found:
                    console.notice(notice)
            if not write:
                return


@contextlib.contextmanager
def libass_messages(log_fd: int | None, program: str, notices: FontNotices) -> Iterator[Console]:
    """Redirects standard error for the duration; yields the console on the original one, on which the
    notices read from libass's messages appear."""
    with contextlib.suppress(AttributeError, OSError, ValueError):  # closed, or its reader gone
        sys.stderr.flush()
    saved = os.dup(2)
    stream = os.fdopen(os.dup(saved), "w", buffering=1, encoding=getattr(sys.stderr, "encoding", None) or "utf-8",
                       errors="backslashreplace")
    console = Console(stream, program)
    reading, writing = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    reader = threading.Thread(target=_read, args=(reading, log_fd, console, notices), name="libass-messages",
                              daemon=True)
    reader.start()
    os.dup2(writing.fileno(), 2)
    writing.close()
    python_stderr, sys.stderr = sys.stderr, stream
    try:
        yield console
    finally:
        sys.stderr = python_stderr
        # The socket's last writer goes away here, so the reader sees its end.
        os.dup2(saved, 2)
        os.close(saved)
        reader.join(timeout=10)
        if log_fd is not None:
            os.close(log_fd)
        with contextlib.suppress(OSError):  # what is left to write has no reader
            stream.close()
