"""The tests' own fontconfig: the DejaVu fonts the documents name, and one fallback for a few CJK characters.

Which fonts libass finds, and so every picture, notice and fallback, would otherwise depend on the
fonts of the machine the suite runs on. conftest.py writes this configuration once per session and
exports it as FONTCONFIG_FILE, which libass, ffmpeg and every child process read.
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path
from xml.sax.saxutils import escape

from documents import FONT_DIR

# Characters only the fallback font has: no DejaVu font draws them.
CJK_TEXT = "字幕"
FALLBACK_FAMILY = "Quorvane JP"
FALLBACK_FILE = "QuorvaneJP.ttf"
_GLYPHS = (36, 37)  # DejaVu Sans's "A" and "B", drawn for the CJK characters

# Generic families as Debian's configuration resolves them; libass's fallbacks start from sans-serif.
_GENERIC = {"sans-serif": "DejaVu Sans", "serif": "DejaVu Serif", "monospace": "DejaVu Sans Mono"}


def write_fonts_conf(folder: Path) -> Path:
    """Writes fonts.conf, the fallback font and a cache folder into folder; returns fonts.conf's path."""
    (folder / "fonts").mkdir()
    (folder / "fonts" / FALLBACK_FILE).write_bytes(cjk_fallback_font())
    aliases = "".join(f"  <alias><family>{generic}</family><prefer><family>{family}</family></prefer></alias>\n"
                      for generic, family in _GENERIC.items())
    conf = folder / "fonts.conf"
    conf.write_text('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n<fontconfig>\n'
                    f"  <dir>{escape(str(FONT_DIR))}</dir>\n"
                    f"  <dir>{escape(str(folder / 'fonts'))}</dir>\n"
                    f"  <cachedir>{escape(str(folder / 'cache'))}</cachedir>\n"
                    f"{aliases}</fontconfig>\n")
    return conf


def cjk_fallback_font() -> bytes:
    """DejaVu Sans renamed to FALLBACK_FAMILY, whose character map holds CJK_TEXT's characters and nothing else."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    import make_clip

    font = (FONT_DIR / "DejaVuSans.ttf").read_bytes()
    font = make_clip.renamed_font(make_clip.renamed_font(font, "DejaVu Sans", FALLBACK_FAMILY),
                                  "DejaVuSans", FALLBACK_FAMILY.replace(" ", ""))
    return replaced_table(font, b"cmap", character_map(dict(zip(map(ord, CJK_TEXT), _GLYPHS))))


def character_map(glyphs: dict[int, int]) -> bytes:
    """A cmap table with one Windows Unicode subtable (format 4) mapping each code point to its glyph."""
    codes = sorted(glyphs)
    count = len(codes) + 1  # and the closing 0xFFFF segment
    power = 1 << (count.bit_length() - 1)
    ends = [*codes, 0xFFFF]
    deltas = [(glyphs[code] - code) % 0x10000 for code in codes] + [1]
    body = struct.pack(f">{count}HH{count}H{count}H{count}H", *ends, 0, *ends, *deltas, *[0] * count)
    subtable = struct.pack(">7H", 4, 14 + len(body), 0, 2 * count, 2 * power, power.bit_length() - 1,
                           2 * count - 2 * power) + body
    return struct.pack(">HHHHI", 0, 1, 3, 1, 12) + subtable


def replaced_table(font: bytes, tag: bytes, table: bytes) -> bytes:
    """The font with table tag's contents replaced by table, appended at the end of the file."""
    (tables,) = struct.unpack_from(">H", font, 4)
    out = bytearray(font + b"\0" * (-len(font) % 4))
    for entry in range(tables):
        at = 12 + 16 * entry
        if font[at:at + 4] == tag:
            # Checksums go stale, as in make_clip.renamed_font: font loaders do not check them.
            struct.pack_into(">II", out, at + 8, len(out), len(table))
            return bytes(out + table)
    raise ValueError(f"the font has no {tag.decode()} table")
