"""--force-style: ffmpeg's `force_style`, written into the document as libass applies it to a track.

ffmpeg 5.1's subtitles filter splits the option at commas and hands the items to libass, which
applies them once the header has been read: `Field=Value` to every style, `Style.Field=Value` to
the styles of that name (without regard to case), and a few `[Script Info]` keys to the track.
quorvane reads a document, so the same values are written into its `Style:` and `[Script Info]`
lines, each in the form whose parsing gives libass the value the override would have set.

Some values a forced field can take have no such form (libass stores them unchecked, while a
style line clamps or normalises them); those are refused with the reason rather than drawn
differently.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass

from .script import (EVENT_FORMATS, STYLE_FORMATS, ScriptLine, editable, has_info, joined, set_info, style_groups,
                     tokens)

INT_MIN = -(2**31)
LONG_MIN, LONG_MAX = -(2**63), 2**63 - 1

# The style fields libass's override sets, by how their value is read: atoi, strtod, a colour, a string.
STYLE_FIELDS = {name.lower(): (name, kind) for kind, names in {
    "string": ("FontName",),
    "colour": ("PrimaryColour", "SecondaryColour", "OutlineColour", "BackColour"),
    "number": ("FontSize", "Spacing", "Angle", "ScaleX", "ScaleY", "Outline", "Shadow", "Blur"),
    "integer": ("Bold", "Italic", "Underline", "StrikeOut", "BorderStyle", "Alignment", "Justify", "MarginL",
                "MarginR", "MarginV", "Encoding"),
}.items() for name in names}
# Script Info keys the override sets, matched against the whole key (a style name before them does not match).
INFO_KEYS = {name.lower(): (name, kind) for name, kind in (
    ("PlayResX", "integer"), ("PlayResY", "integer"), ("Timer", "number"), ("WrapStyle", "integer"),
    ("ScaledBorderAndShadow", "bool"), ("Kerning", "bool"), ("YCbCr Matrix", "matrix"))}
# Kept on the style by libass but never read from a style line, so no document can state them.
UNWRITABLE = {"blur": "\\blur", "justify": "\\q"}
# A style line clamps these at 0; the override does not.
NOT_NEGATIVE = ("Spacing", "ScaleX", "ScaleY", "Outline", "Shadow")

# What a style line's field is when the line stops before it, as libass leaves an unread field.
UNREAD = {"name": b"Default", "fontname": b"Arial", "scalex": b"100", "scaley": b"100"}
# libass's numpad2align, whose results are the only alignments an ASS style line can give.
NUMPAD = {((n - 1) % 3 + 1) | (0 if n <= 3 else 8 if n <= 6 else 4): n for n in range(1, 10)}


class ForceStyleError(ValueError):
    """An override that cannot be applied, with one line saying why."""


@dataclass(frozen=True)
class Override:
    item: str  # as given, for messages
    style: str | None  # None: every style
    field: str  # libass's spelling
    kind: str
    value: str  # the text after the last "="
    header: bool = False  # a [Script Info] key rather than a style field

    def applies_to(self, name: bytes) -> bool:
        """Whether libass applies it to the style of this name."""
        return not self.header and (self.style is None or self.style.encode().lower() == name.lower())


def parse(text: str) -> tuple[Override, ...]:
    """The items of a force_style string, split as ffmpeg splits it; items libass would ignore are refused."""
    overrides = []
    for item in (part for part in text.split(",") if part):  # av_strtok skips empty items
        if any(c in item for c in "\r\n\0"):
            raise ForceStyleError(f"{item!r}: a line break cannot be part of a style")
        key, equals, value = item.rpartition("=")
        if not equals:
            raise ForceStyleError(f"{item!r} is not Field=Value or Style.Field=Value")
        if key.lower() in INFO_KEYS:
            name, kind = INFO_KEYS[key.lower()]
            overrides.append(Override(item, None, name, kind, value, header=True))
            continue
        style, dot, field = key.rpartition(".")
        if field.lower() not in STYLE_FIELDS:
            where = f" (after the style name {style!r})" if dot and field.lower() in INFO_KEYS else ""
            raise ForceStyleError(f"{item!r}: unknown field {field!r}{where}; fields are "
                                  f"{', '.join(name for name, _ in STYLE_FIELDS.values())}, and "
                                  f"{', '.join(name for name, _ in INFO_KEYS.values())}")
        if field.lower() in UNWRITABLE:
            raise ForceStyleError(f"{item!r}: {STYLE_FIELDS[field.lower()][0]} cannot be forced: libass reads it "
                                  f"from no style line; use the {UNWRITABLE[field.lower()]} tag")
        name, kind = STYLE_FIELDS[field.lower()]
        overrides.append(Override(item, style if dot else None, name, kind, value))
    return tuple(overrides)


# --- values as libass reads them ---------------------------------------------------------------


def atoi(text: str) -> int:
    match = re.match(r"[ \t\n\v\f\r]*([+-]?\d+)", text)
    if not match:
        return 0
    value = min(max(int(match.group(1)), LONG_MIN), LONG_MAX)  # strtol saturates; the int takes the low bits
    return (value - INT_MIN) % 2**32 + INT_MIN


def number_text(text: str) -> str:
    """The part of text that libass's strtod reads, which a style line's strtod then reads the same."""
    match = re.match(r"[ \t\n\v\f\r]*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)", text)
    return match.group(1) if match else "0"


def colour(text: str) -> int:
    """libass's parse_color_header, before its byte swap: the number as written."""
    base = 10
    if text[:2].lower() in ("&h", "0x"):
        text, base = text[2:], 16
    match = re.match(r"[ \t]*([+-]?)(?:0[xX])?" if base == 16 else r"[ \t]*([+-]?)", text)
    sign, rest = match.group(1), text[match.end():]
    digits = re.match(r"[0-9a-fA-F]*" if base == 16 else r"[0-9]*", rest).group()
    if not digits:
        return 0
    return (-1 if sign == "-" else 1) * int(digits, base) % 2**32


def boolean(text: str) -> bool:
    text = text.lstrip(" \t")
    return text[:3].lower() == "yes" or atoi(text) > 0


def written(override: Override, kind: str) -> bytes:
    """The override's value as a field of a style line of kind `ass` or `ssa` (or a header line) states it."""
    field, value = override.field, override.value
    if override.kind == "string":
        # A style line drops the spaces around a field, which the override keeps.
        if value != value.strip(" \t"):
            raise ForceStyleError(f"{override.item!r}: spaces around a font name cannot be written into a style")
        return value.encode()
    if override.kind == "colour":
        return b"&H%08X" % colour(value)
    if override.kind == "bool":
        return b"yes" if boolean(value) else b"no"
    if override.kind == "matrix":
        return value.strip(" \t").encode()
    if override.kind == "number":
        number = number_text(value)
        if field in NOT_NEGATIVE and float(number) < 0:
            raise ForceStyleError(f"{override.item!r}: a negative {field} cannot be written into a style; "
                                  "a style line holds 0 or more")
        if field in ("ScaleX", "ScaleY"):
            # The override gives the scale as a fraction; a style line gives a percentage.
            return _percent(number).encode()
        return number.encode()
    return _integer(override, atoi(value), kind)


def _integer(override: Override, value: int, kind: str) -> bytes:
    field = override.field
    if field == "Bold" and value not in (0, 1, -1, 700):
        # A style line holds bold or not; the override's other numbers are font weights.
        raise ForceStyleError(f"{override.item!r}: a style holds Bold 0 or 1 (or -1), not weight {value}")
    if field == "Italic" and value not in (0, 1, 100):
        raise ForceStyleError(f"{override.item!r}: a style holds Italic 0 or 1, not {value}")
    if field == "Alignment":
        # The override stores libass's own numbering (1-3 bottom, 5-7 top, 9-11 middle), which an
        # SSA style line also uses and an ASS style line writes as the numpad.
        if value not in NUMPAD or (kind == "ssa" and value in (4, 8)):
            raise ForceStyleError(f"{override.item!r}: force_style's Alignment takes libass's legacy numbers: "
                                  "1-3 bottom, 5-7 top, 9-11 middle (left, centre, right)")
        return b"%d" % (NUMPAD[value] if kind == "ass" else value)
    return b"%d" % value


def _percent(number: str) -> str:
    mantissa, _, exponent = number.lower().partition("e")
    return f"{mantissa}e{int(exponent or 0) + 2}"


# --- the document ------------------------------------------------------------------------------


def _style_name(fields: Sequence[bytes], values: Sequence[bytes]) -> bytes:
    name = b"Default"
    for field, value in zip(fields, values):
        if field.lower() == b"name":
            name = value.lstrip(b"*")
    return name


def apply(document: bytes, overrides: Sequence[Override]) -> tuple[bytes, list[str]]:
    """The document with the overrides written in, and a notice for each override no style takes."""
    lines = editable(document)
    _check_ssa(lines, overrides)
    custom = _custom_format(lines)
    matched: set[int] = set()
    grown = _rewrite_styles(lines, overrides, matched)
    notices = [f"--force-style {override.item!r}: the subtitles have no style named {override.style!r}"
               for index, override in enumerate(overrides)
               if override.style is not None and index not in matched and override.style.lower() != "default"]
    info = {override.field: written(override, "ass") for override in overrides if override.header}
    if grown and "ScaledBorderAndShadow" not in info and not has_info(lines, b"ScaledBorderAndShadow"):
        # libass defaults it to yes for a custom format line; the added fields must not change it.
        info["ScaledBorderAndShadow"] = b"yes" if custom else b"no"
    set_info(lines, info)
    return joined(lines), notices


def _check_ssa(lines: Sequence[ScriptLine], overrides: Sequence[Override]) -> None:
    if not any(line.section == "ssa" for line in lines):
        return
    for override in overrides:
        if override.field in ("OutlineColour", "BackColour"):
            # libass copies an SSA style's BackColour into its OutlineColour as it reads the line.
            raise ForceStyleError(f"{override.item!r}: an SSA ([V4 Styles]) style cannot be given its own "
                                  f"{override.field}")


def _rewrite_styles(lines: list[ScriptLine], overrides: Sequence[Override], matched: set[int]) -> bool:
    """Rewrites the style lines; true when a format line gained fields."""
    grown = False
    for group in style_groups(lines):
        format_line, fields, styles = group.format_line, group.fields, group.styles
        known = [field.lower() for field in fields]
        wanted: dict[int, dict[str, bytes]] = {}
        for number, style in enumerate(styles):
            values = tokens(style.text[6:])
            name = _style_name(fields, values)
            forced = {}
            for index, override in enumerate(overrides):
                if override.applies_to(name):
                    forced[override.field] = written(override, style.section)
                    matched.add(index)
            wanted[number] = forced
        added = [field for field in dict.fromkeys(f for forced in wanted.values() for f in forced)
                 if field.encode().lower() not in known]
        if added:
            text = b"Format: " + b", ".join([*fields, *(f.encode() for f in added)])
            if format_line is None:
                # SSA's default format lacks fields an SSA style line may still give.
                styles[0].prefix = text + b"\n" + styles[0].prefix
            else:
                format_line.text = text
            grown = True
        for number, style in enumerate(styles):
            forced = wanted[number]
            if not forced and not added:
                continue
            values = tokens(style.text[6:])
            if added:
                # Fields past the format's are never read, and would take the added ones' places.
                values = values[:len(fields)]
            # A line that stops early leaves its last fields unread; they are written as libass leaves them.
            values += [UNREAD.get(field.lower().decode(errors="replace"), b"0") for field in fields[len(values):]]
            for position, field in enumerate(known):
                for name, value in forced.items():
                    if name.lower().encode() == field:
                        values[position] = value
            values += [forced.get(field, UNREAD.get(field.lower(), b"0")) for field in added]
            style.text = b"Style: " + b",".join(values)
    return grown


def _custom_format(lines: Sequence[ScriptLine]) -> bool:
    """Whether the original document has a format line other than the standard one, before its rewriting."""
    kind = "ass"
    for line in lines:
        if line.section in STYLE_FORMATS and line.header:
            kind = line.section
        if line.section in ("ass", "ssa", "events") and line.text.startswith(b"Format:") and not line.header:
            expected = (EVENT_FORMATS if line.section == "events" else STYLE_FORMATS)[kind]
            if [t.lower() for t in tokens(line.text[7:])] != [t.lower() for t in tokens(expected)]:
                return True
    return False
