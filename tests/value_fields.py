"""The fields of AssStyle and RenderStyle as the module declares them: read from
the lists in src/style/*_fields.hpp, the one place a field is written, so that
tests and the reference implementations follow a new field without a list of
their own."""

from __future__ import annotations

import dataclasses
import functools
import re
from pathlib import Path

STYLE_DIR = Path(__file__).resolve().parent.parent / "src" / "style"
LIBASS_HEADER = Path("/usr/include/ass/ass.h")

# X(name, kind, default, libass, check...)
_ROW = re.compile(r"X\((\w+),\s*(\w+),\s*(\"[^\"]*\"|[\w.+-]+),\s*(\w+)(?:,\s*(\w+)((?:,\s*[^,)]+)*))?\)")


@dataclasses.dataclass(frozen=True)
class Field:
    name: str
    kind: str  # text, real, u32, i32 or object
    default: object
    libass: str  # the ASS_Style member, or the libass setter
    check: str | None = None  # a CheckKind of src/module/field_rows.hpp
    arguments: tuple[str, ...] = ()

    @property
    def bounds(self) -> tuple[int, int] | None:
        """(low, high) of a `between` check."""
        return (int(self.arguments[0]), int(self.arguments[1])) if self.check == "between" else None


def _default(kind: str, written: str) -> object:
    if kind == "text":
        return written.strip('"')
    if kind == "object":
        return None
    return float(written) if kind == "real" else int(written)


def _read(header: str, macro: str) -> tuple[Field, ...]:
    text = (STYLE_DIR / header).read_text()
    body = text[text.index(f"#define {macro}(X)"):]
    fields = []
    for match in _ROW.finditer(body):
        name, kind, written, libass, check, arguments = match.groups()
        fields.append(Field(name, kind, _default(kind, written), libass, check,
                            tuple(a.strip() for a in arguments.split(",")[1:]) if arguments else ()))
    if not fields:
        raise AssertionError(f"no field rows found in {header}")
    return tuple(fields)


ASS_STYLE_FIELDS = _read("ass_style_fields.hpp", "QUORVANE_ASS_STYLE_FIELDS")
RENDER_STYLE_FIELDS = _read("render_style_fields.hpp", "QUORVANE_RENDER_STYLE_FIELDS")


@functools.cache
def setter_parameters(name: str) -> tuple[str, ...]:
    """The C types of a renderer setter's parameters after the renderer, from
    libass's header. The module gives those after the first zero."""
    match = re.search(rf"\b{name}\(ASS_Renderer \*\w+,([^)]*)\)", LIBASS_HEADER.read_text())
    if match is None:
        raise LookupError(f"{name} is not declared in {LIBASS_HEADER}")
    return tuple(parameter.split()[0] for parameter in match[1].split(","))


def setter_arguments(field: Field, value: object) -> tuple[object, ...]:
    """What a member's setter is called with after the renderer, for `value`."""
    return (value, *[0] * (len(setter_parameters(field.libass)) - 1))


def defaults(fields: tuple[Field, ...]) -> dict[str, object]:
    return {field.name: field.default for field in fields}
