"""Overlay benchmarks B6-B7: quorvane_blend.overlay against blend into an rgba frame of the
same layers, side by side in one run.

- B6: the busy 1080p frame (bench/workloads.py), cropped to the layers' bounding box.
- B7: 1,200 small layers spread over a 1080p frame: 400 short signs, each a fill, an
  outline and a shadow.

Each figure is the fastest single call in CPU time (wall time in brackets), the contenders
taking turns for several rounds. overlay's figure includes making the bytes object it returns,
whose pages are new to the process on every call; blend writes into a frame made once. A third
row times just making a bytes object of the image's size and writing it once: what any overlay
pays before compositing anything.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np

import quorvane
import quorvane_blend
from compositing import Timing, best, both, busy_frame_layers, per_call
from workloads import FRAME, STYLE_FORMAT, STYLES

SMALL_SIGNS = 400


def small_layers_document() -> bytes:
    """400 two-letter signs at scattered positions: 1,200 layers of a few hundred pixels each."""
    width, height = FRAME
    lines = [
        "[Script Info]", "ScriptType: v4.00+", f"PlayResX: {width}", f"PlayResY: {height}", "WrapStyle: 2",
        "ScaledBorderAndShadow: yes", "",
        "[V4+ Styles]", STYLE_FORMAT, *STYLES,
        "Style: Small,DejaVu Sans,24,&H00FFFFFF,&H000000FF,&H00101010,&H80000000,"
        "0,0,0,0,100,100,0,0,1,1.5,1.5,7,0,0,0,1",
        "",
        "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    ]
    rng = np.random.default_rng(3)
    for i in range(SMALL_SIGNS):
        x, y = int(rng.integers(0, width - 40)), int(rng.integers(0, height - 30))
        text = chr(ord("A") + i % 26) + chr(ord("a") + i * 7 % 26)
        lines.append(f"Dialogue: 0,0:00:00.00,9:00:00.00,Small,,0,0,0,,{{\\pos({x},{y})}}{text}")
    return "\n".join(lines).encode() + b"\n"


def small_layers(fonts: Sequence[tuple[str, bytes]], provider: int):
    renderer = quorvane.AssRenderer(small_layers_document(), fonts, font_provider=provider)
    try:
        return renderer.render(5000, FRAME, FRAME)
    finally:
        renderer.close()


def race(result, rounds: int, calls: int) -> dict[str, Timing]:
    """overlay against blend into rgba, each its best single call over rounds taken in turns; and
    the floor of any overlay: a new bytes object of the image's size, every byte written once."""
    width, height = FRAME
    frame = np.random.default_rng(5).integers(0, 256, (height, width, 4), np.uint8)
    image_bytes = len(quorvane_blend.overlay(result, FRAME).rgba)
    actions: dict[str, Callable[[], object]] = {
        "overlay": lambda: quorvane_blend.overlay(result, FRAME),
        "blend": lambda: quorvane_blend.blend(result, frame, "rgba"),
        "image": lambda: b"\0" * image_bytes,
    }
    runs: dict[str, list[Timing]] = {name: [] for name in actions}
    for _ in range(rounds):
        for name, action in actions.items():
            runs[name].append(per_call(calls, action))
    return {name: best(timings) for name, timings in runs.items()}


def measure(rounds: int, calls: int, fonts: Sequence[tuple[str, bytes]], provider: int,
            log: Callable[[str], None]) -> list[dict]:
    """The B6-B7 rows: dicts with the fields of run.py's Row."""
    rows = []
    workloads = (
        ("B6", "busy 1080p frame, cropped", busy_frame_layers(fonts, provider)),
        ("B7", f"{SMALL_SIGNS * 3:,} small layers", small_layers(fonts, provider)),
    )
    for benchmark, title, result in workloads:
        log(f"overlay: {title} ({len(result.layers)} layers)")
        o = quorvane_blend.overlay(result, FRAME)
        t = race(result, rounds, calls)
        overlay, blend, image = t["overlay"], t["blend"], t["image"]
        label = f"{benchmark} overlay of the {title} ({len(result.layers)} layers, image {o.width}x{o.height})"
        ratio = overlay.cpu_ns / blend.cpu_ns
        rows.append(dict(label=f"{label}: overlay / blend into rgba", ours=both(overlay), reference=both(blend),
                         ratio=f"{ratio:.2f} (wall {overlay.wall_ns / blend.wall_ns:.2f})",
                         target="≤ 2", met=ratio <= 2))
        rows.append(dict(label=f"{label}: a new bytes object of the image's size, written once / blend",
                         ours=both(image), reference=both(blend),
                         ratio=f"{image.cpu_ns / blend.cpu_ns:.2f} (wall {image.wall_ns / blend.wall_ns:.2f})"))
    return rows
