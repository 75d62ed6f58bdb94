"""Stopping cleanly on the signals a user or a session manager sends."""

from __future__ import annotations

import contextlib
import signal
from collections.abc import Callable, Iterator

CAUGHT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """Raised in the main thread when one of CAUGHT arrives; not an Exception, so nothing swallows it."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def exit_status(self) -> int:
        return 128 + self.signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name


@contextlib.contextmanager
def interruptible(cleanup: Callable[[], None]) -> Iterator[None]:
    """Runs cleanup as soon as a caught signal arrives, then raises Interrupted.

    The cleanup runs in the handler itself, so the partial file is gone even if
    what the main thread was doing takes a while to unwind."""

    def handler(signum: int, _frame: object) -> None:
        cleanup()
        raise Interrupted(signum)

    previous = {signum: signal.signal(signum, handler) for signum in CAUGHT}
    try:
        yield
    finally:
        for signum, action in previous.items():
            signal.signal(signum, action)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Holds the caught signals back for the duration: what is made inside is known to cleanup when they arrive."""
    signal.pthread_sigmask(signal.SIG_BLOCK, CAUGHT)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, CAUGHT)
