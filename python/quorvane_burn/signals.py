"""Stopping cleanly on the signals a user or a session manager sends.

CPython runs a signal's handler in the main thread between two bytecodes,
whichever thread the signal arrived in, so blocking signals in the main thread
does not keep the handler out of a step; and an exception the handler raises
inside a finalizer is printed as ignored and lost. The handler therefore
records every signal first: a step that must not be cut short holds them back
and acts on the record at its end, and the end of a run looks at it too.
"""

from __future__ import annotations

import contextlib
import signal
import sys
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


class Interrupts:
    """The caught signals of a run: the first one received, and whether they are held back."""

    def __init__(self, cleanup: Callable[[], None]):
        self.cleanup = cleanup
        self.received: Interrupted | None = None
        self.holding = 0

    def handler(self, signum: int, _frame: object) -> None:
        first = self.received is None
        if first:
            self.received = Interrupted(signum)
        if self.holding:
            return
        self._cleanup()
        # Only once: a later signal would cut short the report of the first.
        if first:
            raise Interrupted(signum)

    def check(self) -> None:
        if self.received is not None and not self.holding:
            self._cleanup()
            raise Interrupted(self.received.signum)

    def _cleanup(self) -> None:
        # Held while it runs: a second signal would start it again half way, and a step of its own that holds
        # signals back would act on the first one from inside it.
        self.holding += 1
        try:
            self.cleanup()
        finally:
            self.holding -= 1

    def hold(self) -> None:
        """From now on signals are only recorded: the run is reporting how it ended."""
        self.holding += 1


_current: Interrupts | None = None


def _quiet_interrupts(previous: Callable[[sys.UnraisableHookArgs], object]) -> Callable[[sys.UnraisableHookArgs], None]:
    def hook(unraisable: sys.UnraisableHookArgs) -> None:
        # Raised inside a finalizer, where it stops nothing: the record is acted on instead.
        if not isinstance(unraisable.exc_value, Interrupted):
            previous(unraisable)
    return hook


@contextlib.contextmanager
def interruptible(cleanup: Callable[[], None]) -> Iterator[Interrupts]:
    """Runs cleanup as soon as a caught signal arrives, then raises Interrupted.

    The cleanup runs in the handler itself, so the partial file is gone even if
    what the main thread was doing takes a while to unwind. The Interrupted may
    still be lost on its way (see above): the caller looks at .received before
    it reports success."""
    global _current
    interrupts = _current = Interrupts(cleanup)
    previous = {signum: signal.signal(signum, interrupts.handler) for signum in CAUGHT}
    previous_hook, sys.unraisablehook = sys.unraisablehook, _quiet_interrupts(sys.unraisablehook)
    try:
        yield interrupts
    finally:
        interrupts.hold()
        for signum, action in previous.items():
            signal.signal(signum, action)
        sys.unraisablehook = previous_hook
        _current = None


def check() -> None:
    """Raises Interrupted for a signal already received, in case the handler's own was lost."""
    if _current is not None:
        _current.check()


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Holds the caught signals back for the duration: what is made inside is known to cleanup when they act.

    A signal received before acts first, so that nothing is started after it."""
    interrupts = _current
    if interrupts is None:
        yield
        return
    interrupts.check()
    interrupts.holding += 1
    try:
        yield
    finally:
        interrupts.holding -= 1
        interrupts.check()
