"""Font substitutions, read from libass's messages and reported once each.

libass names each font it picks for a family:

    fontselect: (Open Sans, 400, 0) -> /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf, 0, DejaVuSans

It says nothing about whether the font it picked has that family, so the picked file's own names
are read: libass takes a font whose family, full name or PostScript name equals the family asked for,
ignoring case, and falls back to fontconfig's choice otherwise. A font that libass holds in memory (an
attachment, one from the fonts folder or from the document) is only ever picked by its name.

A pick that follows "Glyph 0x... not found, selecting one more font" is a fallback for characters
the font lacks, not a substitution of the font; characters that no font has are reported once per
family.
"""

from __future__ import annotations

import os
import re
import struct

_PREFIX = "[ass] "
_PICK = re.compile(r"fontselect: \((?P<family>.*), -?\d+, -?\d+\) -> (?P<font>.*), (?P<index>-?\d+), (?P<ps>[^,]*)$")
_GLYPH_FALLBACK = re.compile(r"Glyph 0x[0-9A-Fa-f]+ not found, selecting one more font for \((?P<family>.*), -?\d+, -?\d+\)$")
_NO_GLYPH = re.compile(r"fontselect: failed to find any fallback with glyph 0x(?P<code>[0-9A-Fa-f]+) "
                       r"for font: \((?P<family>.*), -?\d+, -?\d+\)$")

# Name table ids libass or fontconfig match a family against: family, full name, PostScript name,
# typographic family, WWS family.
_MATCHED_NAME_IDS = (1, 4, 6, 16, 21)
_SHOWN_NAME_IDS = (16, 1)  # the family a person would call it, in this order of preference


class FontNotices:
    """Reads libass's messages line by line and reports each font substitution once."""

    def __init__(self) -> None:
        self._reported: set[str] = set()
        self._glyph_fallback_for: str | None = None
        self._names: dict[tuple[str, int], tuple[frozenset[str], str] | None] = {}

    def feed(self, line: str) -> list[str]:
        """The notices that line brings, e.g. "font 'Open Sans' not found; using 'DejaVu Sans'"."""
        text = line.rstrip("\r\n")
        text = text[len(_PREFIX):] if text.startswith(_PREFIX) else text
        if (match := _GLYPH_FALLBACK.match(text)) is not None:
            self._glyph_fallback_for = match["family"]
            return []
        if (match := _NO_GLYPH.match(text)) is not None:
            self._glyph_fallback_for = None
            character = chr(int(match["code"], 16)) if int(match["code"], 16) <= 0x10FFFF else "?"
            return self._once(f"glyph:{match['family'].casefold()}",
                              f"no font has U+{int(match['code'], 16):04X} {character!r} for font "
                              f"'{match['family']}'; such characters are not drawn")
        if (match := _PICK.match(text)) is None:
            return []
        family = match["family"]
        if self._glyph_fallback_for is not None:
            self._glyph_fallback_for = None
            return []
        names = self._font_names(match["font"], int(match["index"]))
        if names is None:
            return []
        matched, shown = names
        if _requested(family).casefold() in matched or match["ps"].casefold() == _requested(family).casefold():
            return []
        return self._once(f"font:{family.casefold()}", f"font '{family}' not found; using '{shown}'")

    def _once(self, key: str, notice: str) -> list[str]:
        if key in self._reported:
            return []
        self._reported.add(key)
        return [notice]

    def _font_names(self, path: str, index: int) -> tuple[frozenset[str], str] | None:
        key = (path, index)
        if key not in self._names:
            self._names[key] = font_names(path, index) if os.path.isfile(path) else None
        return self._names[key]


def _requested(family: str) -> str:
    # libass asks for vertical fonts as "@Family" and matches them as "Family".
    return family.strip().removeprefix("@").strip()


def font_names(path: str, index: int = 0) -> tuple[frozenset[str], str] | None:
    """The names a family is matched against (folded for comparison) and the family to show, of
    face index in the font file at path; None when the file is no font this can read."""
    try:
        with open(path, "rb") as file:
            return _read_names(file, index)
    except (OSError, struct.error, ValueError):
        return None


def _read_names(file, index: int) -> tuple[frozenset[str], str] | None:
    def read(offset: int, size: int) -> bytes:
        file.seek(offset)
        data = file.read(size)
        if len(data) != size:
            raise ValueError("truncated font")
        return data

    face = 0
    if read(0, 4) == b"ttcf":
        (count,) = struct.unpack(">I", read(8, 4))
        if not 0 <= index < count:
            return None
        (face,) = struct.unpack(">I", read(12 + 4 * index, 4))
    (tables,) = struct.unpack(">H", read(face + 4, 2))
    directory = read(face + 12, 16 * tables)
    for entry in range(tables):
        tag, _, offset, length = struct.unpack_from(">4sIII", directory, 16 * entry)
        if tag == b"name":
            return _parse_name_table(read(offset, length))
    return None


def _parse_name_table(table: bytes) -> tuple[frozenset[str], str] | None:
    _, count, strings = struct.unpack_from(">HHH", table, 0)
    found: dict[int, list[str]] = {}
    for record in range(count):
        platform, encoding, language, name_id, length, offset = struct.unpack_from(">6H", table, 6 + 12 * record)
        if name_id not in _MATCHED_NAME_IDS:
            continue
        raw = table[strings + offset : strings + offset + length]
        if platform in (0, 3):
            text = raw.decode("utf-16-be", errors="replace")
        elif platform == 1 and encoding == 0:
            text = raw.decode("mac_roman", errors="replace")
        else:
            continue
        # English names first, so that the one shown is the one a Latin-script user knows.
        english = (platform == 3 and language == 0x409) or (platform == 1 and language == 0)
        names = found.setdefault(name_id, [])
        names.insert(0, text) if english else names.append(text)
    shown = next((found[i][0] for i in _SHOWN_NAME_IDS if found.get(i)), None)
    if shown is None:
        return None
    return frozenset(name.casefold() for names in found.values() for name in names), shown
