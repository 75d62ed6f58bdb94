"""Font substitutions, read from libass's messages and reported once each.

libass names each font it picks for a family:

    fontselect: (Open Sans, 400, 0) -> /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf, 0, DejaVuSans

It picks one both for the family itself and, when the family's font lacks a character, for that
character ("Glyph 0x... not found, selecting one more font" comes first). Render threads write at once,
so which of their lines belong together cannot be told from their order. A family is therefore
substituted only when no font libass can see answers to its name: libass takes a font whose family,
full name or PostScript name equals the family asked for, ignoring case, and falls back to fontconfig's
choice otherwise. The fonts it sees are fontconfig's (asked the same way libass asks it, so
FONTCONFIG_FILE counts) and those it holds in memory: attachments, the fonts folder's files and the
fonts embedded in the document. A family so found is never substituted, however many of its
characters come from other fonts; characters that no font has are reported once per family.

A family that no font has is first picked for itself by every render thread, before any of its
characters, and one thread's lines come out in the order it wrote them: the first pick of such a
family names the font used instead.
"""

from __future__ import annotations

import base64
import ctypes
import io
import os
import re
import struct
from collections.abc import Iterator
from typing import TYPE_CHECKING, BinaryIO

from .files import font_files
from .script import read, style_values

if TYPE_CHECKING:
    from .subtitles import Subtitles

_PREFIX = "[ass] "
_PICK = re.compile(r"fontselect: \((?P<family>.*), -?\d+, -?\d+\) -> (?P<font>.*), (?P<index>-?\d+), (?P<ps>[^,]*)$")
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
        self._names: dict[tuple[str, int], tuple[frozenset[str], str] | None] = {}
        self._system: frozenset[str] | None = None  # asked of fontconfig at the first pick
        # Replaced whole, never changed in place: the thread that reads the messages reads them.
        self._in_memory: frozenset[str] = frozenset()
        self._unchosen: frozenset[str] = frozenset()

    def know(self, subtitles: Subtitles) -> None:
        """Takes the fonts libass holds in memory for subtitles; called before anything is drawn."""
        names: set[str] = set()
        for _, data in subtitles.fonts:
            names |= names_in_font(io.BytesIO(data))
        for path in font_files(subtitles.fonts_dir):
            try:
                with open(path, "rb") as file:
                    names |= names_in_font(file)
            except OSError:
                pass
        for data in embedded_fonts(subtitles.document):
            names |= names_in_font(io.BytesIO(data))
        self._in_memory = frozenset(names)
        # A text decoder's styles name a font of its own choice, which nobody asked for and libass
        # replaces as ffmpeg's filter lets it.
        self._unchosen = frozenset(style_fonts(subtitles.document)) if subtitles.decoder_styles else frozenset()

    def feed(self, line: str) -> list[str]:
        """The notices that line brings, e.g. "font 'Open Sans' not found; using 'DejaVu Sans'"."""
        text = line.rstrip("\r\n")
        text = text[len(_PREFIX):] if text.startswith(_PREFIX) else text
        if (match := _NO_GLYPH.match(text)) is not None:
            character = chr(int(match["code"], 16)) if int(match["code"], 16) <= 0x10FFFF else "?"
            return self._once(f"glyph:{match['family'].casefold()}",
                              f"no font has U+{int(match['code'], 16):04X} {character!r} for font "
                              f"'{match['family']}'; such characters are not drawn")
        if (match := _PICK.match(text)) is None:
            return []
        family = match["family"]
        requested = _requested(family).casefold()
        if requested in self._in_memory or requested in self._unchosen or requested in self._system_fonts():
            return []
        names = self._font_names(match["font"], int(match["index"]))
        if names is None:
            return []  # a font in memory, which libass picks by its name only
        matched, shown = names
        if requested in matched or match["ps"].casefold() == requested:
            return []
        return self._once(f"font:{family.casefold()}", f"font '{family}' not found; using '{shown}'")

    def _system_fonts(self) -> frozenset[str]:
        if self._system is None:
            self._system = system_font_names()
        return self._system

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


def names_in_font(file: BinaryIO) -> frozenset[str]:
    """The folded names of every face of a font file, as libass matches a font it holds in memory; none
    when the file is no font this can read."""
    names: set[str] = set()
    try:
        file.seek(0)
        header = file.read(12)
        faces = struct.unpack_from(">I", header, 8)[0] if header[:4] == b"ttcf" else 1
        for index in range(faces):
            if (found := _read_names(file, index)) is not None:
                names |= found[0]
    except (OSError, struct.error, ValueError):
        pass
    return frozenset(names)


def _read_names(file: BinaryIO, index: int) -> tuple[frozenset[str], str] | None:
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


# --- what libass sees ------------------------------------------------------------------------------

_FC_RESULT_MATCH = 0
_FC_SET_SYSTEM = 0


class _FcFontSet(ctypes.Structure):
    _fields_ = [("nfont", ctypes.c_int), ("sfont", ctypes.c_int), ("fonts", ctypes.POINTER(ctypes.c_void_p))]


def system_font_names() -> frozenset[str]:
    """The folded family, full and PostScript names of the outline fonts fontconfig lists, as libass's
    fontconfig provider takes them; none when fontconfig, and so that provider, is not there."""
    try:
        # The library libass itself loads.
        fc = ctypes.CDLL("libfontconfig.so.1")
    except OSError:
        return frozenset()
    fc.FcInitLoadConfigAndFonts.restype = ctypes.c_void_p
    fc.FcConfigGetFonts.argtypes = [ctypes.c_void_p, ctypes.c_int]
    fc.FcConfigGetFonts.restype = ctypes.POINTER(_FcFontSet)
    fc.FcPatternGetString.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    fc.FcPatternGetBool.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    fc.FcConfigDestroy.argtypes = [ctypes.c_void_p]
    config = fc.FcInitLoadConfigAndFonts()
    if not config:
        return frozenset()
    names: set[str] = set()
    try:
        fonts = fc.FcConfigGetFonts(config, _FC_SET_SYSTEM)
        for index in range(fonts.contents.nfont if fonts else 0):
            pattern = fonts.contents.fonts[index]
            outline = ctypes.c_int()
            if fc.FcPatternGetBool(pattern, b"outline", 0, ctypes.byref(outline)) != _FC_RESULT_MATCH \
                    or not outline.value:
                continue  # libass skips bitmap fonts
            for element in (b"family", b"fullname", b"postscriptname"):
                value = ctypes.c_char_p()
                number = 0
                while fc.FcPatternGetString(pattern, element, number, ctypes.byref(value)) == _FC_RESULT_MATCH:
                    names.add((value.value or b"").decode("utf-8", "replace").casefold())
                    number += 1
    finally:
        fc.FcConfigDestroy(config)
    return frozenset(names)


# libass's encoding of embedded fonts is base64's with another alphabet: 6 bits per character, from "!".
_EMBEDDED_TO_BASE64 = bytes.maketrans(
    bytes(range(256)),
    bytes(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(c - 33) % 64] for c in range(256)))


def embedded_fonts(document: bytes) -> Iterator[bytes]:
    """The fonts in a document's [Fonts] section, decoded as libass decodes them."""
    encoded: list[bytes] | None = None
    # A font's data ends at the next font or the document's end, not at the section's.
    for section, text in read(document):
        if section != "fonts":
            continue
        if text.startswith(b"fontname:"):
            if encoded is not None:
                yield from _decoded(b"".join(encoded))
            encoded = []
        elif encoded is not None:
            encoded.append(text)
    if encoded is not None:
        yield from _decoded(b"".join(encoded))


def _decoded(encoded: bytes) -> list[bytes]:
    if len(encoded) % 4 == 1:
        return []  # libass refuses it too
    return [base64.b64decode(encoded.translate(_EMBEDDED_TO_BASE64) + b"=" * (-len(encoded) % 4))]


def style_fonts(document: bytes) -> set[str]:
    """The folded font names of a document's styles, as families are asked for."""
    return {_requested(font.decode("utf-8", "replace")).casefold() for font in style_values(document, b"fontname")}
