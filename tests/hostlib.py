"""Reference host for parity tests and benchmarks.

Drives tests/host/host_render.cpp, a plain program linked against libass, with
the same construction and per-frame calls the module makes, and returns its
image layers in the shape of the module's AssImageLayer.
"""

from __future__ import annotations

import dataclasses
import operator
import os
import pathlib
import struct
import subprocess
import tempfile
from collections.abc import Iterable, Sequence
from typing import Any

from buildlib import build_program
from value_fields import ASS_STYLE_FIELDS, RENDER_STYLE_FIELDS, Field

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = REPO_ROOT / "tests" / "host" / "host_render.cpp"

_INT = (-(2**31), 2**31 - 1)
_UINT32 = (0, 2**32 - 1)
_LLONG = (-(2**63), 2**63 - 1)


class HostError(RuntimeError):
    """The host program failed; exit code 3 means ass_read_memory returned NULL."""

    def __init__(self, returncode: int, stderr: str) -> None:
        super().__init__(f"host_render exited with {returncode}: {stderr.strip()}")
        self.returncode = returncode
        self.stderr = stderr


def _dataclass(name: str, fields: tuple[Field, ...], doc: str) -> type:
    annotations = {"text": "str | bytes", "real": "float", "u32": "int", "i32": "int", "object": "Any"}
    made = dataclasses.make_dataclass(
        name, [(f.name, annotations[f.kind], dataclasses.field(default=f.default)) for f in fields], frozen=True)
    made.__doc__ = doc
    return made


HostAssStyle = _dataclass("HostAssStyle", ASS_STYLE_FIELDS, "AssStyle's fields, with its defaults.")
# override_style: a HostAssStyle or anything with its attribute names.
HostStyle = _dataclass("HostStyle", RENDER_STYLE_FIELDS, "RenderStyle's members, with its defaults.")


@dataclasses.dataclass(frozen=True)
class Request:
    timestamp_ms: int
    frame_size: tuple[int, int]
    storage_size: tuple[int, int]
    pixel_aspect: float | None = None
    margins: tuple[int, int, int, int] = (0, 0, 0, 0)  # top, bottom, left, right
    use_margins: bool = False
    style: Any = None  # HostStyle or anything with its attribute names


@dataclasses.dataclass(frozen=True)
class Layer:
    width: int
    height: int
    stride: int
    bitmap: bytes
    color: int
    dst_x: int
    dst_y: int
    image_type: int


@dataclasses.dataclass(frozen=True)
class Frame:
    detect_change: int
    layers: list[Layer]


def build_host() -> pathlib.Path:
    """The host program, built once per version of its source."""
    return build_program("host_render", [SOURCE], flags=("-O2",), link=("-lass",), include_dirs=[REPO_ROOT / "src"])


def host_render(
    document: bytes,
    requests: Sequence[Request],
    *,
    fonts: Iterable[tuple[Any, Any]] = (),
    fonts_dir: Any = None,
    extract_fonts: bool = False,
    default_font: Any = None,
    default_family: Any = None,
    font_provider: int = 1,
    fontconfig_config: Any = None,
    features: Iterable[tuple[int, int]] = (),
) -> list[Frame]:
    """Render each request in order on one renderer; one Frame per request.

    fonts are (name, data) pairs; data is bytes or a path to a font file.
    features are (ASS_Feature id, enabled) pairs.
    """
    exe = build_host()
    with tempfile.TemporaryDirectory(prefix="quorvane-host-") as tmp:
        spec = _write_input(
            pathlib.Path(tmp), document, requests, fonts=fonts, fonts_dir=fonts_dir,
            extract_fonts=extract_fonts, default_font=default_font,
            default_family=default_family, font_provider=font_provider,
            fontconfig_config=fontconfig_config, features=features,
        )
        out = pathlib.Path(tmp) / "frames.bin"
        _run([str(exe), str(spec), str(out)])
        frames = _parse_frames(out.read_bytes())
    if len(frames) != len(requests):
        raise HostError(0, f"expected {len(requests)} frames, got {len(frames)}")
    return frames


def host_bench(document: bytes, requests: Sequence[Request], n: int, **construction: Any) -> float:
    """Mean ns per render call over n calls cycling through requests.

    Each call includes the per-frame setters, ass_render_frame and packing the
    bitmaps; takes the same keyword arguments as host_render.
    """
    exe = build_host()
    count = _checked(n, (1, _LLONG[1]))
    with tempfile.TemporaryDirectory(prefix="quorvane-host-") as tmp:
        spec = _write_input(pathlib.Path(tmp), document, requests, **construction)
        stdout = _run([str(exe), "--bench", count, str(spec)])
    return float(stdout.split()[-1])


def _run(argv: list[str]) -> str:
    proc = subprocess.run(argv, capture_output=True)
    if proc.returncode != 0:
        raise HostError(proc.returncode, proc.stderr.decode(errors="replace"))
    return proc.stdout.decode()


def _checked(value: Any, bounds: tuple[int, int]) -> str:
    number = operator.index(value)
    if not bounds[0] <= number <= bounds[1]:
        raise OverflowError(f"{number} is outside [{bounds[0]}, {bounds[1]}]")
    return str(number)


def _int(value: Any) -> str:
    return _checked(value, _INT)


def _real(value: Any) -> str:
    (bits,) = struct.unpack("<Q", struct.pack("<d", float(value)))
    return f"{bits:016x}"


def _text(value: Any) -> str:
    """A name: str is sent as UTF-8, bytes as they are, None as NULL."""
    if value is None:
        return "-"
    raw = value.encode() if isinstance(value, str) else bytes(value)
    return "=" + raw.hex()


def _path(value: Any) -> str:
    return "-" if value is None else "=" + os.fsencode(value).hex()


def _write_input(
    tmp: pathlib.Path,
    document: bytes,
    requests: Sequence[Request],
    *,
    fonts: Iterable[tuple[Any, Any]] = (),
    fonts_dir: Any = None,
    extract_fonts: bool = False,
    default_font: Any = None,
    default_family: Any = None,
    font_provider: int = 1,
    fontconfig_config: Any = None,
    features: Iterable[tuple[int, int]] = (),
) -> pathlib.Path:
    doc = tmp / "document.ass"
    doc.write_bytes(bytes(document))
    lines = []
    if fonts_dir is not None:
        lines.append(f"fonts_dir {_path(fonts_dir)}")
    lines.append(f"extract {1 if extract_fonts else 0}")
    for index, (name, data) in enumerate(fonts):
        if isinstance(data, (bytes, bytearray, memoryview)):
            path = tmp / f"font{index}.bin"
            path.write_bytes(data)
        else:
            path = pathlib.Path(data)
        _checked(path.stat().st_size, _INT)
        lines.append(f"font {_text(name)} {_path(path)}")
    lines.append(f"doc {_path(doc)}")
    for feature, enabled in features:
        lines.append(f"feature {_int(feature)} {_int(enabled)}")
    lines.append(
        f"fonts {_path(default_font)} {_text(default_family)} "
        f"{_int(font_provider)} {_path(fontconfig_config)}"
    )
    for request in requests:
        lines.extend(_request_lines(request))
    spec = tmp / "input.txt"
    spec.write_text("\n".join(lines) + "\n", encoding="ascii")
    return spec


def _request_lines(request: Request) -> list[str]:
    frame_w, frame_h = request.frame_size
    storage_w, storage_h = request.storage_size
    if len(request.margins) != 4:
        raise ValueError("margins must be (top, bottom, left, right)")
    pixel_aspect = 0.0 if request.pixel_aspect is None else request.pixel_aspect
    fields = [
        _checked(request.timestamp_ms, _LLONG),
        *map(_int, (frame_w, frame_h, storage_w, storage_h, *request.margins)),
        _int(request.use_margins),
        _real(pixel_aspect),
    ]
    lines = ["request " + " ".join(fields)]
    style = request.style
    if style is None:
        return lines
    lines.append("style " + " ".join(_written(field, getattr(style, field.name))
                                     for field in RENDER_STYLE_FIELDS if field.kind != "object"))
    if style.override_style is not None:
        lines.append("override " + " ".join(_override_fields(style.override_style)))
    return lines


def _written(field: Field, value: Any) -> str:
    """A field's value as the host reads a field of its kind."""
    if field.kind == "text":
        if value is None:
            raise TypeError(f"override style {field.name} must be a string")
        return _text(value)
    if field.kind == "real":
        return _real(value)
    return _checked(value, _UINT32) if field.kind == "u32" else _int(value)


def _override_fields(s: Any) -> list[str]:
    return [_written(field, getattr(s, field.name)) for field in ASS_STYLE_FIELDS]


_FRAME_HEAD = struct.Struct("=iI")
_LAYER_HEAD = struct.Struct("=iiiiIi")


def _parse_frames(data: bytes) -> list[Frame]:
    frames = []
    pos = 0
    while pos < len(data):
        change, count = _FRAME_HEAD.unpack_from(data, pos)
        pos += _FRAME_HEAD.size
        layers = []
        for _ in range(count):
            w, h, x, y, color, kind = _LAYER_HEAD.unpack_from(data, pos)
            pos += _LAYER_HEAD.size
            size = w * h if w > 0 and h > 0 else 0
            layers.append(Layer(w, h, w, data[pos : pos + size], color, x, y, kind))
            pos += size
        frames.append(Frame(change, layers))
    return frames
