"""Turning frames stored sideways upright, as ffmpeg's command line does before its filters."""

from __future__ import annotations

import os
import struct
from collections.abc import Iterator
from fractions import Fraction
from pathlib import Path
from typing import BinaryIO

import av
import av.filter
import av.sidedata.sidedata

# Clockwise angle that makes the stored frame upright -> transpose filter steps.
TURNS = {90: (("transpose", "clock"),), 180: (("hflip", None), ("vflip", None)), 270: (("transpose", "cclock"),)}


def upright_angle(rotation: float) -> int:
    """The clockwise quarter turn that shows the frame as its display matrix asks; 0 if none or not a quarter."""
    # The display matrix states the counter-clockwise rotation; the command line turns the other way.
    theta = (-round(rotation)) % 360
    return theta if theta in TURNS else 0


class Upright:
    """Turns each frame by a fixed angle, with a graph made again whenever the frame's size or format changes.

    A graph keeps the size and format of the frame it was made for: a frame
    of another size or depth pushed through it comes out cropped or garbled,
    or crashes the filter."""

    def __init__(self, angle: int):
        self.angle = angle
        self.graph: av.filter.Graph | None = None
        self.made_for: tuple[int, int, str] | None = None

    def swaps_sides(self) -> bool:
        return self.angle in (90, 270)

    def sample_aspect_ratio(self, sar: Fraction | None) -> Fraction | None:
        return 1 / sar if sar and self.swaps_sides() else sar

    def __call__(self, frame: av.VideoFrame) -> av.VideoFrame:
        shape = (frame.width, frame.height, frame.format.name)
        if shape != self.made_for:
            graph = av.filter.Graph()
            nodes = [graph.add_buffer(width=frame.width, height=frame.height, format=frame.format,
                                      time_base=frame.time_base)]
            nodes += [graph.add(name, args) for name, args in TURNS[self.angle]]
            nodes.append(graph.add("buffersink"))
            graph.link_nodes(*nodes).configure()
            self.graph, self.made_for = graph, shape
        self.graph.push(frame)
        turned = self.graph.pull()
        turned.pts, turned.time_base = frame.pts, frame.time_base
        return turned


# Containers written by libavformat's MOV muxer, whose track header holds the display matrix.
MATRIX_IN_TRACK_HEADER = frozenset({"mp4", "mov", "ipod", "3gp", "3g2", "psp", "f4v", "ismv"})


def display_matrix(frame: av.VideoFrame) -> bytes | None:
    """The frame's display matrix as nine big-endian 32-bit values, the layout of a track header."""
    side_data = frame.side_data.get(av.sidedata.sidedata.Type.DISPLAYMATRIX)
    if side_data is None or len(bytes(side_data)) != 36:
        return None
    return struct.pack(">9i", *struct.unpack("=9i", bytes(side_data)))


def _boxes(read: BinaryIO, start: int, end: int) -> Iterator[tuple[bytes, int, int]]:
    """(type, start of the box, start of its payload) of each box between start and end."""
    position = start
    while position + 8 <= end:
        read.seek(position)
        size, kind = struct.unpack(">I4s", read.read(8))
        payload = position + 8
        if size == 1:
            size = struct.unpack(">Q", read.read(8))[0]
            payload += 8
        elif size == 0:
            size = end - position
        if size < payload - position:
            return
        yield kind, position, payload
        position += size


def write_display_matrix(path: Path, matrix: bytes) -> bool:
    """Puts matrix into the track header of the first video track of a MOV-family file; False if none."""
    with open(path, "r+b") as file:
        end = file.seek(0, os.SEEK_END)
        for kind, moov_start, moov in _boxes(file, 0, end):
            if kind != b"moov":
                continue
            moov_end = moov_start + _size(file, moov_start, end)
            for trak_kind, trak_start, trak in _boxes(file, moov, moov_end):
                if trak_kind != b"trak":
                    continue
                trak_end = trak_start + _size(file, trak_start, moov_end)
                children = {kind: payload for kind, _, payload in _boxes(file, trak, trak_end)}
                if b"tkhd" not in children or b"mdia" not in children or not _is_video(file, children[b"mdia"],
                                                                                        trak_end):
                    continue
                file.seek(children[b"tkhd"])
                version = file.read(1)[0]
                # version and flags, the times, track id and duration, then reserved, layer, group, volume
                file.seek(children[b"tkhd"] + 4 + (32 if version == 1 else 20) + 16)
                file.write(matrix)
                return True
    return False


def _size(file: BinaryIO, start: int, end: int) -> int:
    file.seek(start)
    size = struct.unpack(">I", file.read(4))[0]
    if size == 1:
        file.seek(start + 8)
        size = struct.unpack(">Q", file.read(8))[0]
    return size or end - start


def _is_video(file: BinaryIO, mdia: int, end: int) -> bool:
    for kind, start, payload in _boxes(file, mdia, end):
        if kind == b"hdlr":
            file.seek(payload + 8)  # version and flags, pre-defined
            return file.read(4) == b"vide"
    return False
