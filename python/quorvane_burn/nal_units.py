"""H.264 and HEVC NAL units as streams and containers hold them: Annex B byte streams, length-prefixed
packets, and the decoder configuration records (avcC, hvcC) that carry the parameter sets."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass


def annexb_units(data: bytes) -> list[bytes]:
    """The NAL units of an Annex B byte stream, without their start codes."""
    units = []
    starts = []
    index = data.find(b"\x00\x00\x01")
    while index >= 0:
        starts.append(index + 3)
        index = data.find(b"\x00\x00\x01", index + 3)
    for number, start in enumerate(starts):
        end = starts[number + 1] - 3 if number + 1 < len(starts) else len(data)
        unit = data[start:end]
        # A four-byte start code leaves its first zero at the end of the unit before.
        units.append(unit.rstrip(b"\x00") if number + 1 < len(starts) else unit)
    return [unit for unit in units if unit]


def length_units(data: bytes, size: int) -> list[bytes]:
    units = []
    position = 0
    while position + size <= len(data):
        length = int.from_bytes(data[position:position + size], "big")
        position += size
        units.append(data[position:position + length])
        position += length
    return units


def length_prefixed(units: Sequence[bytes], size: int) -> bytes:
    return b"".join(len(unit).to_bytes(size, "big") + unit for unit in units)


def annexb(units: Sequence[bytes]) -> bytes:
    return b"".join(b"\x00\x00\x00\x01" + unit for unit in units)


def _counted_sets(data: bytes, position: int, count: int) -> tuple[tuple[bytes, ...], int]:
    """count parameter sets of a configuration record, each after its 2-byte length, from position; and where
    they end."""
    units = []
    for _ in range(count):
        length = int.from_bytes(data[position:position + 2], "big")
        units.append(data[position + 2:position + 2 + length])
        position += 2 + length
    return tuple(units), position


@dataclass(frozen=True)
class Avcc:
    """An H.264 decoder configuration record: its parameter sets, and the bytes around them."""

    head: bytes  # version, profile, compatibility, level, length size
    sps: tuple[bytes, ...]
    pps: tuple[bytes, ...]
    tail: bytes  # the chroma and depth fields of High profiles

    @property
    def length_size(self) -> int:
        return (self.head[4] & 3) + 1

    @property
    def sets(self) -> list[bytes]:
        return [*self.sps, *self.pps]

    @classmethod
    def parse(cls, data: bytes) -> Avcc:
        sps, position = _counted_sets(data, 6, data[5] & 0x1F)
        pps, position = _counted_sets(data, position + 1, data[position])
        return cls(data[:5], sps, pps, data[position:])

    def with_sets(self, sets: Sequence[bytes]) -> Avcc:
        sps = [unit for unit in sets if h264_type(unit) == H264_SPS]
        pps = [unit for unit in sets if h264_type(unit) == H264_PPS]
        return Avcc(self.head, (*self.sps, *sps), (*self.pps, *pps), self.tail)

    def __bytes__(self) -> bytes:
        def sets(units: Sequence[bytes]) -> bytes:
            return b"".join(len(unit).to_bytes(2, "big") + unit for unit in units)
        return (self.head + bytes([0xE0 | len(self.sps)]) + sets(self.sps) + bytes([len(self.pps)])
                + sets(self.pps) + self.tail)


@dataclass(frozen=True)
class Hvcc:
    """An HEVC decoder configuration record, read for its length size and parameter sets."""

    length_size: int
    sets: list[bytes]

    @classmethod
    def parse(cls, data: bytes) -> Hvcc:
        sets = []
        position = 23
        for _ in range(data[22]):
            units, position = _counted_sets(data, position + 3, int.from_bytes(data[position + 1:position + 3], "big"))
            sets += units
        return cls((data[21] & 3) + 1, sets)


H264_SPS, H264_PPS = 7, 8
H264_PROFILES = {66: "baseline", 77: "main", 88: "extended", 100: "high", 110: "high10", 122: "high422",
                 244: "high444"}
HEVC_VPS, HEVC_SPS, HEVC_PPS, HEVC_AUD = 32, 33, 34, 35
HEVC_CRA, HEVC_BLA = 21, 16  # BLA_W_LP: a CRA whose leading frames are gone
HEVC_PROFILES = {1: "main", 2: "main10"}


def h264_type(unit: bytes) -> int:
    return unit[0] & 0x1F


def hevc_type(unit: bytes) -> int:
    return (unit[0] >> 1) & 0x3F


def payload(unit: bytes) -> bytes:
    """A NAL unit's bytes without the emulation prevention bytes."""
    return unit.replace(b"\x00\x00\x03", b"\x00\x00")
