"""The files a run reads and writes, checked before the long work starts.

Nothing a run reads is ever opened for writing. The output is written to a new
file beside it, created exclusively under a name nobody else has, and renamed
into place only when it is complete, so an interrupted or failed run leaves the
old output (or nothing) behind.
"""

from __future__ import annotations

import os
import stat
import tempfile
from collections.abc import Iterable, Sequence
from pathlib import Path

from .errors import BurnError, QuietRefusal


def quoted(path: str | os.PathLike[str]) -> str:
    return repr(os.fspath(path))


def font_files(fonts_dir: str | None) -> list[Path]:
    """The files in fonts_dir and below: libass may read any of them."""
    if fonts_dir is None or not os.path.isdir(fonts_dir):
        return []
    found = []
    for folder, _, names in os.walk(fonts_dir):
        found.extend(Path(folder, name) for name in names)
    return found


def _same_file(a: Path, b: Path) -> bool:
    """Whether a and b are one file, through symlinks and hard links; paths not there yet compare by name."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _which_input(path: Path, inputs: Iterable[Path]) -> Path | None:
    return next((source for source in inputs if _same_file(path, source)), None)


def output_target(output: Path, inputs: Sequence[Path], overwrite: bool | None) -> Path:
    """The file the output replaces: output itself, or the file a symlink output points to.

    overwrite is -y (True), -n (False) or neither (None). Refuses an input, a
    folder, a device and a missing folder, and an existing file unless -y."""
    # Written through, as ffmpeg writes through a symlink it opens.
    target = Path(os.path.realpath(output))
    source = _which_input(output, inputs)
    if source is not None:
        raise BurnError(f"the output {quoted(output)} is the input {quoted(source)}")
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        if not target.parent.is_dir():
            raise BurnError(f"cannot write output {quoted(output)}: no folder {quoted(target.parent)}") from None
        return target
    except OSError as error:
        raise BurnError(f"cannot write output {quoted(output)}: {error.strerror}") from None
    if stat.S_ISDIR(mode):
        raise BurnError(f"cannot write output {quoted(output)}: it is a folder")
    if not stat.S_ISREG(mode):
        raise BurnError(f"cannot write output {quoted(output)}: it is not a regular file")
    if overwrite is False:
        raise QuietRefusal()
    if overwrite is None:
        raise BurnError(f"the output {quoted(output)} exists; give -y to replace it")
    return target


def check_log(log: Path, inputs: Sequence[Path], output: Path) -> None:
    """Refuses a libass log that would truncate a file the run reads or writes."""
    source = _which_input(log, inputs)
    if source is not None:
        raise BurnError(f"the libass log {quoted(log)} is the input {quoted(source)}")
    if _same_file(log, output):
        raise BurnError(f"the libass log {quoted(log)} is the output")
    if os.path.isdir(log):
        raise BurnError(f"cannot write libass log {quoted(log)}: it is a folder")


def open_log(log: Path) -> int:
    try:
        return os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    except OSError as error:
        raise BurnError(f"cannot write libass log {quoted(log)}: {error.strerror}") from None


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class PartialOutput:
    """The output while it is being written: a new file beside the target, renamed onto it when complete."""

    def __init__(self, output: Path, target: Path):
        self.output = output
        self.target = target
        try:
            fd, name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.stem}.partial-",
                                        suffix=target.suffix)
        except OSError as error:
            raise BurnError(f"cannot write output {quoted(output)}: {error.strerror}") from None
        self.fd = fd
        self.path = Path(name)
        self.committed = False
        try:
            # What a file the output replaces allowed, or what a new file gets.
            mode = stat.S_IMODE(os.stat(target).st_mode) if target.exists() else 0o666 & ~_umask()
            os.fchmod(fd, mode)
        except OSError:
            pass

    @property
    def url(self) -> str:
        # The file the name was created for, even if the name is replaced meanwhile.
        return f"/proc/self/fd/{self.fd}"

    def commit(self) -> None:
        try:
            os.replace(self.path, self.target)
        except OSError as error:
            raise BurnError(f"cannot write output {quoted(self.output)}: {error.strerror}") from None
        self.committed = True
        self.close()

    def discard(self) -> None:
        """Removes the partial file; safe to call more than once, and from a signal handler."""
        if not self.committed:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        self.close()

    def close(self) -> None:
        if self.fd >= 0:
            fd, self.fd = self.fd, -1
            os.close(fd)
