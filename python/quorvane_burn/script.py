"""An ASS script as text, read and written as libass reads it: its lines and sections, its header keys, its
style and event lines, and the centisecond times they state.

libass skips byte-order marks and then spaces at the start of a line, and only the names of the sections it
knows start one, whatever follows on the line; any other bracketed line is read as a line of the section it
is in. Scripts of a hundred megabytes exist (whole seasons, karaoke generated per syllable); split at once,
their lines would take twice the document's size again while the renderers, which each hold a parsed copy,
are being made, so readers go through the document one line at a time.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from .charsets import byte_order_mark

UTF8_BOM = b"\xef\xbb\xbf"
# The section each header starts, by the header's name in lower case.
SECTIONS = {b"[script info]": "info", b"[v4 styles]": "ssa", b"[v4+ styles]": "ass", b"[events]": "events",
            b"[fonts]": "fonts"}
# libass's format lines for a section without one, by the styles section's kind.
STYLE_FORMATS = {
    "ass": b"Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
           b"Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
           b"MarginL, MarginR, MarginV, Encoding",
    "ssa": b"Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, Italic, "
           b"BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding",
}
EVENT_FORMATS = {
    "ass": b"Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    "ssa": b"Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
}
_LINE = re.compile(rb"[^\r\n]+")  # libass ends a line at either byte; empty lines carry nothing
_TIMECODE = re.compile(rb"\s*([+-]?\d+):([+-]?\d+):([+-]?\d+)\.([+-]?\d+)")


# --- lines and sections ----------------------------------------------------------------------------


def lines(document: bytes) -> Iterator[bytes]:
    """The document's non-empty lines, as bytes.splitlines would give them, one at a time."""
    for match in _LINE.finditer(document):
        yield match.group()


def _skipped(line: bytes) -> bytes:
    """The line as libass reads it: without leading byte-order marks, then without leading spaces."""
    while line.startswith(UTF8_BOM):
        line = line[3:]
    return line.lstrip(b" \t")


def header_section(text: bytes) -> str | None:
    """The section a line of read text starts ("info", "ass", "ssa", "events", "fonts"); None for other lines."""
    for header, section in SECTIONS.items():
        if text[:len(header)].lower() == header:
            return section
    return None


def read(document: bytes) -> Iterator[tuple[str | None, bytes]]:
    """The section and the text of each line that is not a section's header, in order; None before the first
    section."""
    section = None
    for line in lines(document):
        text = _skipped(line)
        started = header_section(text)
        if started is not None:
            section = started
        else:
            yield section, text


def styles_kind(document: bytes) -> str:
    """"ssa" or "ass", as libass tells the two apart: by the header of the last styles section; "ass" without
    one."""
    kind = "ass"
    for line in lines(document):
        section = header_section(_skipped(line))
        if section in STYLE_FORMATS:
            kind = section
    return kind


def is_script(head: bytes) -> bool:
    """Whether the start of a file is an ASS or SSA document's: its first section, after blank lines."""
    mark = byte_order_mark(head)
    if mark is not None and mark != "utf-8":
        head = head.decode(mark, errors="ignore").encode("utf-8")
    text = head.removeprefix(UTF8_BOM).lstrip()
    return text[:13].lower() == b"[script info]"


def tokens(text: bytes) -> list[bytes]:
    """The comma-separated fields of a line as libass's tokenizer gives them: trimmed, and none after
    the last comma when nothing follows it."""
    out = []
    rest = text.lstrip(b" \t")
    while rest:
        token, comma, rest = rest.partition(b",")
        out.append(token.strip(b" \t"))
        rest = rest.lstrip(b" \t")
        if not comma:
            break
    return out


def style_values(document: bytes, field: bytes) -> Iterator[bytes]:
    """The named field's value (lower case) in each style line, read with its section's last format line
    before it, else libass's default one."""
    fields: list[bytes] | None = None
    for section, text in read(document):
        if section not in STYLE_FORMATS:
            continue
        if text.startswith(b"Format:"):
            fields = [name.lower() for name in tokens(text[7:])]
        elif text.startswith(b"Style:"):
            names = fields or [name.lower() for name in tokens(STYLE_FORMATS[section])]
            values = tokens(text[6:])
            if field in names and names.index(field) < len(values):
                yield values[names.index(field)]


def ycbcr_matrix_header(document: bytes) -> bytes | None:
    """The value of the document's `YCbCr Matrix` line in [Script Info], as libass reads it; the last
    one wins. None when there is no such line."""
    value = None
    for section, text in read(document):
        if section == "info" and text.startswith(b"YCbCr Matrix:"):
            value = text[13:].strip().lower()
    return value


# --- rewriting ---------------------------------------------------------------------------------------


@dataclass
class ScriptLine:
    """One line of a document being rewritten; the document is the lines' prefix, text and end, joined."""

    text: bytes  # as libass reads it: without its line break, leading byte-order marks and spaces
    prefix: bytes  # what came before text on the line
    end: bytes
    section: str | None

    @property
    def header(self) -> bool:
        return header_section(self.text) is not None


def editable(document: bytes) -> list[ScriptLine]:
    out, section = [], None
    for raw in document.splitlines(keepends=True):
        body = raw.rstrip(b"\r\n")
        text = _skipped(body)
        section = header_section(text) or section
        out.append(ScriptLine(text, body[:len(body) - len(text)], raw[len(body):], section))
    return out


def joined(script: Iterable[ScriptLine]) -> bytes:
    return b"".join(line.prefix + line.text + line.end for line in script)


@dataclass
class StyleGroup:
    """Style lines and the format line they are read with: the last one before them, else libass's default
    (format_line None)."""

    format_line: ScriptLine | None
    fields: list[bytes]
    styles: list[ScriptLine]


def style_groups(script: Iterable[ScriptLine]) -> list[StyleGroup]:
    fields = None
    groups: list[StyleGroup] = []
    for line in script:
        if line.section not in STYLE_FORMATS or line.header:
            continue
        if line.text.startswith(b"Format:"):
            fields = tokens(line.text[7:])
            groups.append(StyleGroup(line, fields, []))
        elif line.text.startswith(b"Style:"):
            if fields is None:
                fields = tokens(STYLE_FORMATS[line.section])
                groups.append(StyleGroup(None, fields, []))
            groups[-1].styles.append(line)
    return groups


def has_info(script: Iterable[ScriptLine], key: bytes) -> bool:
    return any(line.section == "info" and line.text.startswith(key + b":") for line in script)


def set_info(script: list[ScriptLine], info: dict[str, bytes]) -> None:
    """Gives the [Script Info] keys these values, replacing their lines or adding them at the section's
    start; adds the section when there is none."""
    missing = dict(info)
    for line in script:
        if line.section != "info" or line.header:
            continue
        for key, value in info.items():
            if line.text.startswith(key.encode() + b":"):
                line.text = key.encode() + b": " + value
                missing.pop(key, None)
    if not missing:
        return
    added = b"".join(key.encode() + b": " + value + b"\n" for key, value in missing.items())
    for line in script:
        if line.section == "info" and line.header:
            line.end = (line.end or b"\n") + added
            return
    # No [Script Info] section: one goes before the first section, since lines before it are not read.
    for line in script:
        if line.header:
            line.prefix = b"[Script Info]\n" + added + line.prefix
            return


# --- times -------------------------------------------------------------------------------------------


def nearest(value: int, divisor: int) -> int:
    """value / divisor rounded to the nearest integer, halves away from zero, as libav's rescaling rounds."""
    magnitude = (abs(value) * 2 + divisor) // (divisor * 2)
    return magnitude if value >= 0 else -magnitude


def centiseconds(ms: int) -> int:
    """The nearest time a document can state."""
    return nearest(ms, 10)


def timecode(cs: int) -> bytes:
    if cs < 0:
        # libass multiplies each part out with its sign, so a negative time is negative seconds and
        # negative hundredths.
        return b"0:00:-%d.-%02d" % divmod(-cs, 100)
    seconds, hundredths = divmod(cs, 100)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return b"%d:%02d:%02d.%02d" % (hours, minutes, seconds, hundredths)


def timecode_ms(field: bytes) -> int:
    """An event time as libass reads it: h:m:s.cc, the last part in centiseconds; 0 if unreadable."""
    match = _TIMECODE.match(field)
    if not match:
        return 0
    h, m, s, cs = (int(group) for group in match.groups())
    return ((h * 60 + m) * 60 + s) * 1000 + cs * 10


# --- events ------------------------------------------------------------------------------------------


# Overrides whose picture changes while the event is on screen.
ANIMATED = (b"\\move", b"\\t(", b"\\fad", b"\\k", b"\\K")


@dataclass(frozen=True, slots=True)
class Timing:
    """When an event is on screen, in milliseconds (end excluded), and whether its picture may change
    meanwhile."""

    start: int
    end: int
    animated: bool


def event_timings(document: bytes) -> Iterator[Timing]:
    """Every Dialogue line libass keeps, in the document's order, read with the last format line before it
    in [Events], else libass's default one."""
    fields: list[bytes] | None = None
    for section, text in read(document):
        if section != "events":
            continue
        if text.startswith(b"Format:"):
            fields = [name.lower() for name in tokens(text[7:])]
        elif text.startswith(b"Dialogue:"):
            if fields is None:
                # SSA's default names its first field Marked, not Layer: the fields read here sit alike.
                fields = [name.lower() for name in tokens(EVENT_FORMATS["ass"])]
            values = dialogue_values(text[9:], fields)
            if values is not None:
                start, end = timecode_ms(values.get(b"start", b"")), timecode_ms(values.get(b"end", b""))
                animated = bool(values.get(b"effect", b"").strip()) or any(tag in values[b"text"] for tag in ANIMATED)
                yield Timing(start, end, animated)


def dialogue_values(text: bytes, fields: list[bytes]) -> dict[bytes, bytes] | None:
    """The fields of a Dialogue line by name, Text taking the rest of the line; None for a line libass drops:
    one that ends before its Text."""
    values = {}
    rest = text.lstrip(b" \t")
    for name in fields:
        if name == b"text":
            values[name] = rest
            return values
        if not rest:
            return None
        token, _, rest = rest.partition(b",")
        values[name] = token.strip(b" \t")
        rest = rest.lstrip(b" \t")
    return None  # a format without Text


def event_fields(header: bytes) -> bytes | None:
    """The field list of the header's last [Events] format line, as libass would use it."""
    fields = None
    for section, text in read(header):
        if section == "events" and text.startswith(b"Format:"):
            fields = text[7:].strip()
    return fields


@dataclass(frozen=True)
class Event:
    """One decoded event as the filter hands it to libass: its chunk and its times in milliseconds."""

    read_order: int
    layer: bytes
    rest: bytes  # the fields after Layer: Style, Name, margins, Effect, Text
    start: int
    duration: int


def chunk_event(line: bytes, start: int, duration: int) -> Event | None:
    """The event of a decoder's chunk (ReadOrder, Layer, then the rest); None for one libass drops."""
    fields = line.split(b",", 2)
    if len(fields) < 3:
        return None  # libass drops a chunk without the fields after Layer
    return Event(_leading_int(fields[0]), fields[1].strip(), fields[2], start, duration)


def _leading_int(field: bytes) -> int:
    # libass reads a chunk's numbers with atoi: leading spaces, a sign, digits, and nothing else matters.
    match = re.match(rb"\s*([+-]?\d+)", field)
    return int(match.group(1)) if match else 0


def build_document(header: bytes, events: Iterable[Event], kind: str = "ass") -> bytes:
    """The header, then each event as a `Dialogue:` line that libass reads as it reads the chunk.

    libass keeps the first event of each ReadOrder and draws colliding events in ReadOrder; a parsed
    document numbers its events in file order, so the lines are written in ReadOrder.
    """
    fields = event_fields(header)
    out = [header if header.endswith((b"\n", b"\r")) or not header else header + b"\n"]
    if fields is None:
        # libass falls back to the default format when a track's header names none.
        fields = b"Layer, Start, End" + EVENT_FORMATS[kind].partition(b", End")[2]
        out.append(b"[Events]\nFormat: " + fields + b"\n")
    names = [name.strip().lower() for name in fields.split(b",")]
    # A chunk always gives Layer, and its times, before the fields the format names from the fourth on.
    if names[:3] != [b"layer", b"start", b"end"]:
        rest = b", ".join(name.strip() for name in fields.split(b",")[3:])
        out.append(b"[Events]\nFormat: Layer, Start, End" + (b", " + rest if rest else b"") + b"\n")
    seen = set()
    for event in sorted(events, key=lambda e: e.read_order):
        if event.read_order in seen:
            continue
        seen.add(event.read_order)
        start, end = centiseconds(event.start), centiseconds(event.start + event.duration)
        out.append(b"Dialogue: %s,%s,%s,%s\n" % (event.layer, timecode(start), timecode(end),
                                                event.rest.rstrip(b"\r\n")))
    return b"".join(out)
