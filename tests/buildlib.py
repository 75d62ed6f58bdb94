"""Builds the C++ programs that tests and benchmarks run beside the module:
the fake libass, the reference host, the benchmarks' C loops and the
allocation counter.

Each is built once per digest of everything that goes into it (its sources,
the project headers they include, the flags, the compiler), with the language
standard of CMakeLists.txt and the extensions' warnings made errors, so a test
program is held to the rules of the code it is compared with. Outputs land in
build/test-programs/ under their digest; a build never leaves a partial file
there, so test threads, test runs and benchmarks may ask for the same program
at once.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import hashlib
import os
import re
import subprocess
import tempfile
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build" / "test-programs"
CXX = "g++"
WARNINGS = ("-Wall", "-Wextra", "-Werror")

# A source file, or a source file with flags of its own (an optimisation level
# that only one loop of a benchmark should get).
Source = os.PathLike | str | tuple[os.PathLike | str, Sequence[str]]


class BuildError(RuntimeError):
    """The compiler or the linker refused; the message carries what it said."""


def build_program(name: str, sources: Iterable[Source], *, shared: bool = False, flags: Sequence[str] = (),
                  link: Sequence[str] = (), include_dirs: Sequence[os.PathLike | str] = ()) -> Path:
    """The program (a shared object when `shared`) built from `sources`, each
    compiled with `flags` and then linked with `link` after the objects."""
    units = [(Path(s), ()) if isinstance(s, (str, os.PathLike)) else (Path(s[0]), tuple(s[1])) for s in sources]
    includes = tuple(Path(d) for d in include_dirs)
    compile_flags = (language_standard(), *WARNINGS, *(["-fPIC"] if shared else []),
                     *(f"-I{d}" for d in includes), *flags)
    link_flags = (*(["-shared"] if shared else []), *link)

    digest = hashlib.sha256()
    for part in (*compiler_identity(), *compile_flags, "|", *link_flags):
        digest.update(part.encode() + b"\0")
    for source, own in units:
        digest.update(str(source).encode() + b"\0" + "\0".join(own).encode() + b"\0" + source.read_bytes())
    for header in sorted(_project_headers([source for source, _ in units], includes)):
        digest.update(str(header).encode() + b"\0" + header.read_bytes())
    target = BUILD_DIR / f"{name}-{digest.hexdigest()[:16]}{'.so' if shared else ''}"
    if target.exists():
        return target

    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    # The lock only spares a second builder the work; the rename alone keeps
    # the target whole.
    with _build_lock(), _scratch(target) as temporary:
        if target.exists():
            return target
        objects = []
        for source, own in units:
            objects.append(temporary(".o"))
            _run([CXX, *compile_flags, *own, "-c", str(source), "-o", objects[-1]], name)
        linked = temporary(".tmp")
        _run([CXX, *objects, *link_flags, "-o", linked], name)
        # mkstemp made the file its owner's alone, and the linker keeps that.
        os.chmod(linked, 0o755)
        os.replace(linked, target)
    return target


def generated_file(name: str, text: str) -> Path:
    """`text` in a file of the build folder named after its digest: for a flag
    that takes a file (a linker version script), so the flag names its contents."""
    stem, dot, suffix = name.partition(".")
    path = BUILD_DIR / f"{stem}-{hashlib.sha256(text.encode()).hexdigest()[:16]}{dot}{suffix}"
    if not path.exists():
        BUILD_DIR.mkdir(parents=True, exist_ok=True)
        with _scratch(path) as temporary:
            written = temporary(".tmp")
            Path(written).write_text(text)
            os.chmod(written, 0o644)  # mkstemp's mode is its owner's alone
            os.replace(written, path)
    return path


@functools.cache
def language_standard() -> str:
    """The -std= flag CMake gives the extensions."""
    text = (ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"^set\(CMAKE_CXX_STANDARD (\d+)\)", text, re.M)
    if version is None:
        raise BuildError("CMakeLists.txt sets no CMAKE_CXX_STANDARD")
    # CMake's default is ON.
    extensions = re.search(r"^set\(CMAKE_CXX_EXTENSIONS (\w+)\)", text, re.M)
    gnu = extensions is None or extensions.group(1).upper() in {"ON", "YES", "TRUE", "Y", "1"}
    return f"-std={'gnu' if gnu else 'c'}++{version.group(1)}"


@functools.cache
def compiler_identity() -> tuple[str, ...]:
    """What tells one compiler from another: an upgrade rebuilds every program."""
    out = subprocess.run([CXX, "-dumpfullversion", "-dumpmachine"], capture_output=True, text=True, check=True)
    return (CXX, *out.stdout.split())


_QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def _project_headers(sources: Sequence[Path], include_dirs: Sequence[Path]) -> set[Path]:
    """Every header reached through quoted includes, looked up as the compiler
    does: beside the including file, then in the include folders. System
    headers are covered by the compiler's identity."""
    found: set[Path] = set()
    pending = list(sources)
    while pending:
        including = pending.pop()
        for name in _QUOTED_INCLUDE.findall(including.read_text(errors="replace")):
            for folder in (including.parent, *include_dirs):
                header = (folder / name).resolve()
                if header.is_file():
                    if header not in found:
                        found.add(header)
                        pending.append(header)
                    break
    return found


@contextlib.contextmanager
def _build_lock() -> Iterator[None]:
    # A lock on the folder itself: each caller opens its own descriptor, so
    # threads of one process exclude each other as processes do.
    fd = os.open(BUILD_DIR, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


@contextlib.contextmanager
def _scratch(target: Path):
    """Hands out unique names beside `target`, on its file system so that
    os.replace is atomic, and removes whichever are left at the end."""
    made: list[str] = []

    def temporary(suffix: str) -> str:
        fd, path = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=suffix)
        os.close(fd)
        made.append(path)
        return path

    try:
        yield temporary
    finally:
        for path in made:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


def _run(command: list[str], name: str) -> None:
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode:
        raise BuildError(f"building {name} failed:\n{' '.join(command)}\n{result.stderr}")
