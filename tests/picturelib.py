"""Blu-ray (PGS) and DVD (VobSub) subtitle tracks made from scratch, for tests.

ffmpeg 5.1 has no PGS encoder and turns no text into pictures, so a PGS stream is written here segment
by segment, as a .sup file (what ffmpeg's `sup` demuxer reads): each display set is a presentation
composition, a window, a palette, one object per picture and an end segment; a set with no objects clears
the screen. Pictures are palette indices with a run-length coding of their rows. A VobSub track is that
PGS track through ffmpeg's own `dvdsub` encoder (`ffmpeg -i x.sup -c:s dvdsub`), which keeps the forced
flag and quantises the palette to the four colours a DVD picture has.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

# A few colours as PGS palettes store them: Y, Cr, Cb (BT.709, limited range), then alpha.
WHITE = (235, 128, 128, 255)
BLACK = (16, 128, 128, 255)
YELLOW = (219, 138, 16, 255)
HALF_BLUE = (32, 118, 240, 128)
FAINT_RED = (63, 240, 102, 60)
CLEAR = (16, 128, 128, 0)


@dataclass(frozen=True)
class Picture:
    """One object of a display set: rows of palette indices, placed at (x, y) of the canvas."""

    x: int
    y: int
    rows: tuple[bytes, ...]
    forced: bool = False


@dataclass(frozen=True)
class DisplaySet:
    ms: int
    pictures: tuple[Picture, ...] = ()  # none: the screen is cleared
    palette: tuple[tuple[int, int, int, int], ...] = field(default=(CLEAR, WHITE, BLACK, YELLOW, HALF_BLUE,
                                                                    FAINT_RED))


def text_like(width: int, height: int, seed: int) -> tuple[bytes, ...]:
    """Rows that look like subtitle text: a black outline around white strokes, with the palette's
    translucent colours on some edges, on a clear background."""
    rows = []
    for y in range(height):
        row = bytearray(width)
        for x in range(width):
            stroke = (x // 3 + seed) % 4 != 0 and 1 <= y < height - 1 and 1 <= x < width - 1
            if stroke:
                inner = 2 <= y < height - 2 and (x // 3 + seed) % 4 not in (1, 3)
                row[x] = 1 if inner else 2
            elif (x + y + seed) % 7 == 0:
                row[x] = 4 + (x + seed) % 2
        rows.append(bytes(row))
    return tuple(rows)


def _rle_row(row: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(row):
        colour = row[i]
        run = 1
        while i + run < len(row) and row[i + run] == colour and run < 16383:
            run += 1
        if colour and run < 3:
            out += bytes([colour]) * run
        elif colour == 0:
            out += b"\0" + (bytes([run]) if run < 64 else struct.pack(">H", 0x4000 | run))
        else:
            out += b"\0" + (bytes([0x80 | run]) if run < 64 else struct.pack(">H", 0xC000 | run)) + bytes([colour])
        i += run
    return bytes(out) + b"\0\0"


def _segment(kind: int, pts: int, payload: bytes) -> bytes:
    return b"PG" + struct.pack(">IIBH", pts, pts, kind, len(payload)) + payload


def sup(display_sets: list[DisplaySet], canvas: tuple[int, int]) -> bytes:
    """The display sets as a .sup file for a canvas of that size."""
    out = bytearray()
    for number, ds in enumerate(display_sets):
        pts = ds.ms * 90
        objects = b"".join(struct.pack(">HBBHH", i, 0, 0x40 if p.forced else 0, p.x, p.y)
                           for i, p in enumerate(ds.pictures))
        state = 0x80 if ds.pictures else 0x00
        pcs = struct.pack(">HHBHBBBB", canvas[0], canvas[1], 0x10, number, state, 0, 0, len(ds.pictures)) + objects
        out += _segment(0x16, pts, pcs)
        windows = b"".join(struct.pack(">BHHHH", i, p.x, p.y, len(p.rows[0]), len(p.rows))
                           for i, p in enumerate(ds.pictures))
        out += _segment(0x17, pts, bytes([len(ds.pictures)]) + windows)
        if ds.pictures:
            entries = b"".join(bytes([i, y, cr, cb, a]) for i, (y, cr, cb, a) in enumerate(ds.palette))
            out += _segment(0x14, pts, b"\0\0" + entries)
            for i, p in enumerate(ds.pictures):
                data = b"".join(_rle_row(row) for row in p.rows)
                body = struct.pack(">HH", len(p.rows[0]), len(p.rows)) + data
                out += _segment(0x15, pts, struct.pack(">HBB", i, 0, 0xC0) + len(body).to_bytes(3, "big") + body)
        out += _segment(0x80, pts, b"")
    return bytes(out)
