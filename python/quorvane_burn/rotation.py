"""Turning frames stored sideways upright, as ffmpeg's command line does before its filters."""

from __future__ import annotations

from fractions import Fraction

import av
import av.filter

# Clockwise angle that makes the stored frame upright -> transpose filter steps.
TURNS = {90: (("transpose", "clock"),), 180: (("hflip", None), ("vflip", None)), 270: (("transpose", "cclock"),)}


def upright_angle(rotation: float) -> int:
    """The clockwise quarter turn that shows the frame as its display matrix asks; 0 if none or not a quarter."""
    # The display matrix states the counter-clockwise rotation; the command line turns the other way.
    theta = (-round(rotation)) % 360
    return theta if theta in TURNS else 0


class Upright:
    """Turns each frame by a fixed angle; the graph is made for the first frame's size and format."""

    def __init__(self, angle: int):
        self.angle = angle
        self.graph: av.filter.Graph | None = None

    def swaps_sides(self) -> bool:
        return self.angle in (90, 270)

    def sample_aspect_ratio(self, sar: Fraction | None) -> Fraction | None:
        return 1 / sar if sar and self.swaps_sides() else sar

    def __call__(self, frame: av.VideoFrame) -> av.VideoFrame:
        if self.graph is None:
            self.graph = av.filter.Graph()
            nodes = [self.graph.add_buffer(width=frame.width, height=frame.height, format=frame.format,
                                           time_base=frame.time_base)]
            nodes += [self.graph.add(name, args) for name, args in TURNS[self.angle]]
            nodes.append(self.graph.add("buffersink"))
            self.graph.link_nodes(*nodes).configure()
        self.graph.push(frame)
        turned = self.graph.pull()
        turned.pts, turned.time_base = frame.pts, frame.time_base
        return turned
