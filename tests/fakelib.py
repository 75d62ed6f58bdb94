"""Build and drive the scriptable fake libass (tests/fake_libass).

The fake is steered by a script file and records every call in a log file;
both paths come from the environment at call time, so the same .so serves any
number of tests.

Script (one directive per line, ``#`` starts a comment):
    version N                 value of ass_library_version
    null library_init         ass_library_init returns NULL
    null renderer_init        ass_renderer_init returns NULL
    null read_memory          ass_read_memory rejects every document
    refuse F ...              ass_track_set_feature(_, F, _) returns -1
    change N                  stored through ass_render_frame's detect_change
    image W H STRIDE TYPE COLOR DST_X DST_Y BITMAP
                              one image per line, in list order; BITMAP is
                              null | tiny | fill=BYTE | hex=HEXBYTES
    meet N MS                 ass_render_frame first waits, outside the fake's
                              own lock, until N calls wait there at once, the
                              script loses this line, or MS milliseconds pass;
                              it logs ``meet R`` on arrival and ``met R -> 1``
                              (N were there) or ``-> 0`` when it goes on

Log: one line per call, ``name arg ... [-> result]``, space separated. Tokens:
decimal int; ``d:<%a>`` double; ``s:<bytes>`` string with bytes outside
0x21..0x7e and ``%`` written as %XX; ``kind#n`` handle; ``null``; ``ptr`` for
a non-null pointer that is not a handle; ``invalid`` for a pointer that is not
a live handle. Lines ``load`` and ``unload`` mark the .so being mapped and
unmapped.
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
import shutil
import urllib.parse
from pathlib import Path
from typing import Literal

import pytest

from buildlib import build_program, generated_file

TESTS = Path(__file__).resolve().parent
SOURCE_DIR = TESTS / "fake_libass"
SRC_DIR = TESTS.parent / "src"

SCRIPT_ENV = "QUORVANE_FAKE_SCRIPT"
LOG_ENV = "QUORVANE_FAKE_LOG"
LIBASS_VERSION = 0x01701000

# The module's list of the entry points it calls; the fake defines them all.
ENTRY_POINTS_HEADER = SRC_DIR / "libass" / "entry_points.hpp"
ENTRY_POINTS = tuple(re.findall(r"\bX\((\w+)\)", ENTRY_POINTS_HEADER.read_text()))

FLAGS = ("-O1", "-g")
# An unresolved reference fails the link, not the dlopen in some test.
LINK = ("-Wl,-z,defs",)


def export_map(omit) -> str:
    """A version script exporting the listed entry points but those in ``omit``.
    Leaking the std:: template copies would let libstdc++ bind to them, after
    which dlclose could no longer unload the fake."""
    exported = "".join(f" {name};" for name in ENTRY_POINTS if name not in omit)
    return f"{{\n  global:{exported}\n  local: *;\n}};\n"


def build_fake(omit=(), null_address=()) -> Path:
    """Compile the fake (without the entry points in ``omit``, and with those in
    ``null_address`` exported at address 0), cached by content."""
    omit, null_address = sorted(set(omit)), sorted(set(null_address))
    unknown = set(omit + null_address) - set(ENTRY_POINTS)
    if unknown:
        raise ValueError(f"not an entry point: {sorted(unknown)}")
    exports = generated_file("fake_libass.map", export_map(omit))
    # An absolute symbol: the linker lets it replace the fake's own definition.
    link = (*LINK, f"-Wl,--version-script={exports}", *(f"-Wl,--defsym,{name}=0" for name in null_address))
    return build_program("fake_libass", [SOURCE_DIR / "fake_libass.cpp"], shared=True, flags=FLAGS, link=link,
                         include_dirs=[SRC_DIR])


def install_fake(directory: Path, name: str = "libass.so", source: Path | None = None,
                 symlink: bool = False) -> Path:
    """Put the fake into ``directory`` as ``name``; returns the new file.

    A copy by default: glibc treats two names for one inode as one library.
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    source = Path(source) if source else build_fake()
    dest = directory / name
    if symlink:
        dest.symlink_to(source)
    else:
        shutil.copyfile(source, dest)
    return dest


@dataclasses.dataclass(frozen=True)
class Image:
    """One ASS_Image. bitmap: None (NULL), exact bytes, a fill byte for
    stride*h bytes, or "tiny" (a small static buffer, for huge sizes)."""

    w: int
    h: int
    stride: int | None = None
    type: int = 0
    color: int = 0
    dst_x: int = 0
    dst_y: int = 0
    bitmap: None | bytes | int | Literal["tiny"] = None

    def directive(self) -> str:
        b = self.bitmap
        if b is None:
            bitmap = "null"
        elif b == "tiny":
            bitmap = "tiny"
        elif isinstance(b, int):
            if not 0 <= b <= 255:
                raise ValueError(f"fill byte out of range: {b}")
            bitmap = f"fill={b}"
        elif isinstance(b, (bytes, bytearray, memoryview)):
            bitmap = "hex=" + bytes(b).hex()
        else:
            raise TypeError(f"bad bitmap: {b!r}")
        stride = self.w if self.stride is None else self.stride
        fields = (self.w, self.h, stride, self.type, self.color, self.dst_x, self.dst_y)
        return "image " + " ".join(str(int(v)) for v in fields) + " " + bitmap


class Call(tuple):
    """A logged call: compares equal to ``(name, *args)``; ``ret`` holds the
    result of entry points that return one (None when NULL or void)."""

    ret: object

    def __new__(cls, name: str, args=(), ret=None):
        self = super().__new__(cls, (name, *args))
        self.ret = ret
        return self

    @property
    def name(self) -> str:
        return self[0]

    @property
    def args(self) -> tuple:
        return tuple(self[1:])

    def __repr__(self) -> str:
        return tuple.__repr__(self) + (f" -> {self.ret!r}" if self.ret is not None else "")


_HANDLE = re.compile(r"[a-z]+#\d+")


def _value(token: str):
    if token == "null":
        return None
    if token in ("ptr", "invalid") or _HANDLE.fullmatch(token):
        return token
    if token.startswith("d:"):
        v = float.fromhex(token[2:])
        return math.nan if math.isnan(v) else v  # one NaN object, so tuples with math.nan compare equal
    if token.startswith("s:"):
        raw = urllib.parse.unquote_to_bytes(token[2:])
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            return raw
    return int(token)


def parse_line(line: str) -> Call:
    tokens = line.split(" ")
    ret = None
    if "->" in tokens:
        at = tokens.index("->")
        tokens, ret = tokens[:at], _value(tokens[at + 1])
    return Call(tokens[0], [_value(t) for t in tokens[1:]], ret)


_CREATE = {"ass_library_init", "ass_renderer_init", "ass_read_memory"}
_RELEASE = {"ass_library_done", "ass_renderer_done", "ass_free_track"}


class Fake:
    """Script and log of the fake, both kept in ``directory``."""

    def __init__(self, directory: Path):
        directory = Path(directory)
        self.script_path = directory / "fake_libass.script"
        self.log_path = directory / "fake_libass.log"
        self.path = build_fake()

    def env(self) -> dict[str, str]:
        """Variables pointing the fake at this script and log (for subprocesses)."""
        return {SCRIPT_ENV: str(self.script_path), LOG_ENV: str(self.log_path)}

    def variant(self, *omit: str, null_address=()) -> Path:
        """The fake built without the entry points in `omit`, and with those in
        `null_address` exported at address 0."""
        return build_fake(omit, null_address)

    def script(self, version: int = LIBASS_VERSION, library_init_null: bool = False,
               renderer_init_null: bool = False, read_memory_null: bool = False,
               refused_features=(), change: int = 0, images=(), meet: tuple[int, float] | None = None) -> None:
        """Replace the whole script; later calls into the fake see it at once.
        ``meet``: (calls, timeout in seconds) of the meeting point."""
        lines = [f"version {int(version)}", f"change {int(change)}"]
        if meet is not None:
            count, timeout = meet
            lines.append(f"meet {int(count)} {round(timeout * 1000)}")
        lines += [f"null {what}" for what, on in (("library_init", library_init_null),
                                                  ("renderer_init", renderer_init_null),
                                                  ("read_memory", read_memory_null)) if on]
        if refused_features:
            lines.append("refuse " + " ".join(str(int(f)) for f in refused_features))
        lines += [image.directive() for image in images]
        # Swap in atomically: the module may be calling from another thread.
        tmp = self.script_path.with_suffix(".tmp")
        tmp.write_text("\n".join(lines) + "\n")
        os.replace(tmp, self.script_path)

    def log(self) -> list[Call]:
        try:
            text = self.log_path.read_text()
        except FileNotFoundError:
            return []
        return [parse_line(line) for line in text.splitlines()]

    def calls(self, name: str) -> list[Call]:
        return [c for c in self.log() if c.name == name]

    def names(self) -> list[str]:
        return [c.name for c in self.log()]

    def clear_log(self) -> None:
        self.log_path.unlink(missing_ok=True)

    @property
    def loads(self) -> int:
        return self.names().count("load")

    @property
    def unloads(self) -> int:
        return self.names().count("unload")

    def live_handles(self) -> list[str]:
        """Handles created and not released since the fake was last loaded."""
        live: list[str] = []
        for c in self.log():
            if c.name == "load":
                live = []
            elif c.name in _CREATE and c.ret is not None:
                live.append(c.ret)
            elif c.name in _RELEASE and c.args[0] in live:
                live.remove(c.args[0])
        return live


@pytest.fixture
def fake(tmp_path, monkeypatch) -> Fake:
    f = Fake(tmp_path)
    for name, value in f.env().items():
        monkeypatch.setenv(name, value)
    return f
