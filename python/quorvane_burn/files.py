"""The files a run reads and writes, checked before the long work starts.

Nothing a run reads is ever opened for writing. The output is written to a new
file beside it, created exclusively under a name nobody else has, and renamed
into place only when it is complete, so an interrupted or failed run leaves the
old output (or nothing) behind. Standard output ("-") is the exception: what is
written there is the reader's as soon as it is written.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import select
import stat
import tempfile
from collections.abc import Iterable, Sequence
from pathlib import Path

from .errors import BurnError, QuietRefusal
from .signals import deferred


def quoted(path: str | os.PathLike[str]) -> str:
    # Bytes that are not UTF-8 come from Python as U+DC80..U+DCFF: shown as the bytes they are.
    return re.sub(r"(?<!\\)((?:\\\\)*)\\udc([89a-f][0-9a-f])", r"\1\\x\2", repr(os.fspath(path)))


STANDARD = "-"  # standard input as INPUT, standard output as OUTPUT, as ffmpeg's command line takes them
STANDARD_INPUT = Path("/proc/self/fd/0")
STANDARD_OUTPUT = Path("/proc/self/fd/1")


def is_standard(path: str | os.PathLike[str]) -> bool:
    return os.fspath(path) == STANDARD


def libav_url(path: Path) -> str:
    """How libav is given path to read: as a file, even if its name looks like a protocol ("ep01:v2.mkv")."""
    # Not normalised: "a/../b" is left for the file system to resolve, through any symlink "a" is.
    return "file:" + str(Path(path).absolute())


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
    return next((source for source in inputs
                 if _same_file(path, STANDARD_INPUT if is_standard(source) else source)), None)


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
    # Known now rather than at the rename, after the whole encode.
    if not _may_replace_in_sticky_folder(os.stat(target), os.stat(target.parent)):
        raise BurnError(f"cannot replace output {quoted(output)}: it belongs to another user and its folder is sticky")
    return target


def standard_output_target(inputs: Sequence[Path]) -> Path:
    """The file standard output is, to compare other paths with; refuses a terminal and a file the run reads."""
    if os.isatty(1):
        raise BurnError("cannot write output '-': standard output is a terminal; redirect it to a file or a pipe")
    source = _which_input(STANDARD_OUTPUT, inputs)
    if source is not None:
        raise BurnError(f"the output '-' (standard output) is the input {quoted(source)}")
    return STANDARD_OUTPUT


def check_log(log: Path, inputs: Sequence[Path], output: Path, what: str = "libass log") -> None:
    """Refuses a libass log (or another file the run writes beside the output) that would truncate a file the
    run reads or writes."""
    check_written(log, f"{what} {quoted(log)}", inputs, output)


def check_written(path: Path, named: str, inputs: Sequence[Path], output: Path) -> None:
    source = _which_input(path, inputs)
    if source is not None:
        raise BurnError(f"the {named} is the input {quoted(source)}")
    if _same_file(path, output):
        raise BurnError(f"the {named} is the output")
    if os.path.isdir(path):
        raise BurnError(f"cannot write {named}: it is a folder")


def open_log(log: Path, what: str = "libass log") -> int:
    try:
        return os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    except OSError as error:
        raise BurnError(f"cannot write {what} {quoted(log)}: {error.strerror}") from None


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _may_replace_in_sticky_folder(file: os.stat_result, folder: os.stat_result) -> bool:
    """Whether a rename over file may happen in folder, if folder is sticky: owning either, or CAP_FOWNER."""
    if not folder.st_mode & stat.S_ISVTX or os.geteuid() in (file.st_uid, folder.st_uid):
        return True
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            effective = next(int(line.split()[1], 16) for line in status if line.startswith("CapEff:"))
    except (OSError, StopIteration, ValueError):
        return os.geteuid() == 0
    return bool(effective & (1 << _CAP_FOWNER))


_CAP_FOWNER = 3
_RANDOM = 8  # the characters tempfile adds to make a name unique


def _cut(text: str, size: int) -> str:
    """text's longest start whose bytes on disk fit in size, cut between characters."""
    while len(os.fsencode(text)) > size:
        text = text[:-1]
    return text


def _unique(target: Path, prefix: str, infix: str) -> tuple[str, str]:
    """tempfile's prefix and suffix for a new name beside target, short enough for its folder to take.

    The name keeps target's extension and as much of its stem as fits."""
    try:
        longest = os.pathconf(target.parent, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    room = longest - _RANDOM - len(os.fsencode(prefix + infix))
    suffix = _cut(target.suffix, room // 2)
    stem = _cut(target.name[:len(target.name) - len(target.suffix)], room - len(os.fsencode(suffix)))
    return prefix + stem + infix, suffix


def _link_new(source: Path, destination: Path) -> None:
    """Gives source the name destination, or raises FileExistsError if anything has that name by now."""
    try:
        os.link(source, destination, follow_symlinks=False)
    except FileExistsError:
        raise
    except OSError as error:
        # File systems without hard links: a rename that does not replace.
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS, errno.EMLINK):
            raise
        _rename_new(source, destination)
        return
    os.unlink(source)


def _rename_new(source: Path, destination: Path) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "renameat2"):
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS), os.fspath(destination))
    if libc.renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(destination), _RENAME_NOREPLACE):
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), os.fspath(destination))


_AT_FDCWD = -100
_RENAME_NOREPLACE = 1


class PartialOutput:
    """The output while it is being written: a new file beside the target, renamed onto it when complete.

    Without -y, placing it refuses to replace what appeared at the target
    meanwhile: the finished video is then kept beside it under a new name."""

    def __init__(self, output: Path, target: Path, overwrite: bool | None):
        self.output = output
        self.target = target
        self.overwrite = overwrite
        prefix, suffix = _unique(target, ".", ".partial-")
        try:
            fd, name = tempfile.mkstemp(dir=target.parent, prefix=prefix, suffix=suffix)
        except OSError as error:
            raise BurnError(f"cannot write output {quoted(output)}: {error.strerror}") from None
        self.fd = fd
        self.path = Path(name)
        self.placed: Path | None = None  # where the finished video is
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

    @property
    def committed(self) -> bool:
        return self.placed == self.target

    def commit(self) -> None:
        try:
            if self.overwrite:
                os.replace(self.path, self.target)
            else:
                _link_new(self.path, self.target)
        except OSError as error:
            self.placed = self._keep()
            what = ("appeared meanwhile and is left as it is" if isinstance(error, FileExistsError)
                    else f"cannot be written: {error.strerror}")
            raise BurnError(f"the output {quoted(self.output)} {what}; "
                            f"the burned video is kept as {quoted(self.placed)}") from None
        self.placed = self.target
        self.close()

    def _keep(self) -> Path:
        """Gives the finished video a visible name of its own beside the target."""
        prefix, suffix = _unique(self.target, "", ".burned-")
        try:
            fd, name = tempfile.mkstemp(dir=self.target.parent, prefix=prefix, suffix=suffix)
        except OSError:
            return self.path  # left where it is, under the hidden name
        os.close(fd)
        # Over a file just created for it, which nobody else had reason to touch.
        try:
            os.replace(self.path, name)
        except OSError:
            os.unlink(name)
            return self.path
        self.close()
        return self._shown(Path(name))

    def _shown(self, path: Path) -> Path:
        """path as the user would name it: beside the output as given, unless that was a symlink."""
        given = Path(self.output).parent / path.name
        return given if _same_file(given.parent, path.parent) else path

    def discard(self) -> None:
        """Removes the partial file; safe to call more than once, and from a signal handler."""
        if self.placed is None:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        self.close()

    def close(self) -> None:
        # With signals held: the handler's discard closes too, a number closed twice may by then be a file another
        # thread opened, and one taken out but cut short before its close would stay open.
        with deferred():
            fd, self.fd = self.fd, -1
            if fd >= 0:
                os.close(fd)


class StandardOutput:
    """The output when it is standard output: libav writes the video there as it goes, with nothing to place.

    For the run, descriptor 1 is standard error and the video has a descriptor
    of its own, so that whatever else writes to descriptor 1 cannot corrupt it."""

    placed: Path | None = None
    committed = False

    def __init__(self) -> None:
        self.fd = -1

    def __enter__(self) -> StandardOutput:
        self.fd = os.dup(1)
        os.dup2(2, 1)
        return self

    def __exit__(self, *_: object) -> None:
        if self.fd >= 0:
            fd, self.fd = self.fd, -1
            os.dup2(fd, 1)
            os.close(fd)

    @property
    def url(self) -> str:
        # pipe: rather than a file: libav then writes straight on, never seeking back.
        return f"pipe:{self.fd}"

    def reader_gone(self) -> bool:
        """Whether every reader of a pipe on standard output has closed it."""
        if self.fd < 0:
            return False
        poll = select.poll()
        poll.register(self.fd, select.POLLOUT)
        return any(events & select.POLLERR for _, events in poll.poll(0))

    def commit(self) -> None:
        pass

    def discard(self) -> None:
        # Nothing to remove, and the descriptor stays open while libav may still write through it.
        pass
