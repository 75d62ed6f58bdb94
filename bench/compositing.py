"""Compositing benchmarks B1-B3 and B5: quorvane_blend against numpy, a plain scalar C
loop and the memory floor, two threads against one, and 10-bit frames against 8-bit ones.

The layers are those of the busy 1080p frame (bench/workloads.py). Contenders:

- quorvane_blend.blend, called from Python, writing into a numpy frame;
- numpy: the compositor examples/render_frames.py used before quorvane_blend
  (float32 RGB canvas), for rgb24 and bgra; for yuv420p the same idea on float32
  planes (bench/numpy_compositors.py);
- a plain scalar C loop with the same integer arithmetic, built at -O2
  (bench/blend_scalar_loop.cpp); its frames must equal quorvane_blend's;
- the memory floor: one pass over each layer that only reads its coverage bytes and
  reads and writes the frame bytes it touches (bench/blend_memory_floor.cpp, -O3
  with an AVX2 clone).
"""

from __future__ import annotations

import ctypes
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import quorvane
from buildlib import build_program
from numpy_compositors import composite, composite_yuv420p
from threads import run_together
from workloads import BUSY, FRAME, STILL_TIMES

HERE = Path(__file__).resolve().parent
SOURCES = {"blend_scalar_loop.cpp": "-O2", "blend_memory_floor.cpp": "-O3"}


class BenchLayer(ctypes.Structure):
    _fields_ = [("bitmap", ctypes.c_void_p), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("stride", ctypes.c_int64), ("color", ctypes.c_uint32), ("x", ctypes.c_int32),
                ("y", ctypes.c_int32)]


def build_references() -> ctypes.CDLL:
    """The scalar loop and the memory floor as one shared library, built once per source version."""
    target = build_program("blend_reference", [(HERE / name, [level]) for name, level in SOURCES.items()],
                           shared=True)
    library = ctypes.CDLL(str(target))
    pointer, size = ctypes.c_void_p, ctypes.c_int64
    layers = ctypes.POINTER(BenchLayer)
    planes, strides = ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int64)
    for name in ("scalar_rgb24", "scalar_bgra"):
        getattr(library, name).argtypes = [pointer, size, ctypes.c_int, ctypes.c_int, layers, ctypes.c_int]
    library.scalar_yuv420p.argtypes = [planes, strides, ctypes.c_int, ctypes.c_int, layers, ctypes.c_int]
    library.scalar_yuv420p16.argtypes = [planes, strides, ctypes.c_int, ctypes.c_int, layers, ctypes.c_int,
                                         ctypes.c_int, ctypes.c_int]
    library.floor_packed.argtypes = [pointer, size, ctypes.c_int, ctypes.c_int, ctypes.c_int, layers, ctypes.c_int]
    library.floor_yuv420p.argtypes = [planes, strides, ctypes.c_int, ctypes.c_int, layers, ctypes.c_int]
    library.floor_packed.restype = library.floor_yuv420p.restype = ctypes.c_uint8
    return library


def busy_frame_layers(fonts: Sequence[tuple[str, bytes]], provider: int):
    renderer = quorvane.AssRenderer(BUSY, fonts, font_provider=provider)
    try:
        return renderer.render(STILL_TIMES[0], FRAME, FRAME)
    finally:
        renderer.close()


def bench_layers(result) -> tuple[ctypes.Array, list[np.ndarray]]:
    bitmaps = [np.frombuffer(layer.bitmap, np.uint8) for layer in result.layers]
    array = (BenchLayer * len(bitmaps))(*[
        BenchLayer(b.ctypes.data if b.size else None, layer.width, layer.height, layer.width, layer.color,
                   layer.dst_x, layer.dst_y)
        for layer, b in zip(result.layers, bitmaps)])
    return array, bitmaps


@dataclass
class Frame:
    """A 1080p frame of one format as numpy planes, with what the C code needs to reach them."""

    pixel_format: str
    planes: list[np.ndarray]

    @classmethod
    def random(cls, pixel_format: str, rng: np.random.Generator) -> Frame:
        """Random samples of the format's depth, in arrays of its sample type."""
        import quorvane_blend

        width, height = FRAME
        planes = []
        for p in quorvane_blend.pixel_formats[pixel_format]["planes"]:
            samples = p["step"] // p["sample_bytes"]
            shape = (-(-height >> p["y_shift"]), -(-width >> p["x_shift"])) + ((samples,) if samples > 1 else ())
            values = rng.integers(0, 1 << p["depth"], shape, np.uint32) << p["bit_offset"]
            planes.append(values.astype(np.uint16 if p["sample_bytes"] == 2 else np.uint8))
        return cls(pixel_format, planes)

    def copy(self) -> Frame:
        return Frame(self.pixel_format, [p.copy() for p in self.planes])

    def blend_args(self) -> list[np.ndarray] | np.ndarray:
        return self.planes[0] if len(self.planes) == 1 else self.planes

    def pointers(self) -> tuple[ctypes.Array, ctypes.Array]:
        return ((ctypes.c_void_p * 3)(*[p.ctypes.data for p in self.planes]),
                (ctypes.c_int64 * 3)(*[p.strides[0] for p in self.planes]))


# The formats of 2-byte samples B5 measures: the scalar loop's arguments (the
# bits a colour's samples end below, and whether U and V share a plane).
WIDE = {"yuv420p10le": (10, 0), "p010le": (16, 1)}


def run_scalar(library: ctypes.CDLL, frame: Frame, layers, count: int) -> Callable[[], object]:
    width, height = FRAME
    planes, strides = frame.pointers()
    if frame.pixel_format == "yuv420p":
        return lambda: library.scalar_yuv420p(planes, strides, width, height, layers, count)
    if frame.pixel_format in WIDE:
        top, interleaved = WIDE[frame.pixel_format]
        return lambda: library.scalar_yuv420p16(planes, strides, width, height, layers, count, top, interleaved)
    run = getattr(library, f"scalar_{frame.pixel_format}")
    p = frame.planes[0]
    return lambda: run(p.ctypes.data, p.strides[0], width, height, layers, count)


@dataclass(frozen=True)
class Timing:
    cpu_ns: float
    wall_ns: float


def per_call(count: int, action: Callable[[], object]) -> Timing:
    """The fastest of `count` calls, in CPU and in wall time: a call takes about a millisecond,
    short enough that many calls run undisturbed by the rest of the machine."""
    action()
    cpu = wall = float("inf")
    for _ in range(count):
        start_cpu, start = time.process_time_ns(), time.perf_counter_ns()
        action()
        wall = min(wall, time.perf_counter_ns() - start)
        cpu = min(cpu, time.process_time_ns() - start_cpu)
    return Timing(cpu, wall)


def best(timings: Sequence[Timing]) -> Timing:
    return Timing(min(t.cpu_ns for t in timings), min(t.wall_ns for t in timings))


def contenders(pixel_format: str, result, library: ctypes.CDLL, rng: np.random.Generator):
    """What each contender does once, on its own frame: name -> action."""
    import quorvane_blend

    layers, keep_alive = bench_layers(result)
    count = len(result.layers)
    width, height = FRAME
    frames = {name: Frame.random(pixel_format, rng) for name in ("quorvane_blend", "scalar", "floor")}

    ours = frames["quorvane_blend"]
    actions: dict[str, Callable[[], object]] = {
        "quorvane_blend": lambda: quorvane_blend.blend(result, ours.blend_args(), pixel_format)}
    scalar, floor = frames["scalar"], frames["floor"]
    actions["scalar"] = run_scalar(library, scalar, layers, count)
    if pixel_format == "yuv420p":
        floor_planes, floor_strides = floor.pointers()
        actions["floor"] = lambda: library.floor_yuv420p(floor_planes, floor_strides, width, height, layers, count)
        canvas = tuple(p.astype(np.float32) for p in Frame.random(pixel_format, rng).planes)
        actions["numpy"] = lambda: composite_yuv420p(canvas, result.layers)
    else:
        step = {"rgb24": 3, "bgra": 4}[pixel_format]
        f = floor.planes[0]
        actions["floor"] = lambda: library.floor_packed(f.ctypes.data, f.strides[0], step, width, height, layers,
                                                        count)
        canvas = Frame.random(pixel_format, rng).planes[0].astype(np.float32)
        # The example's compositor on the colour channels: red, green, blue in bgra's order.
        colours = canvas if pixel_format == "rgb24" else canvas[..., 2::-1]
        actions["numpy"] = lambda: composite(colours, result.layers)
    return actions, keep_alive


def check_same_arithmetic(pixel_format: str, result, library: ctypes.CDLL, rng: np.random.Generator) -> None:
    """The scalar loop must write what quorvane_blend writes, or the comparison means nothing."""
    import quorvane_blend

    layers, keep_alive = bench_layers(result)
    width, height = FRAME
    ours = Frame.random(pixel_format, rng)
    theirs = ours.copy()
    quorvane_blend.blend(result, ours.blend_args(), pixel_format)
    run_scalar(library, theirs, layers, len(result.layers))()
    del keep_alive
    if not all(np.array_equal(a, b) for a, b in zip(ours.planes, theirs.planes)):
        raise SystemExit(f"bench: the scalar loop and quorvane_blend disagree on {pixel_format}")


def two_threads(result, calls: int) -> tuple[float, float, float]:
    """Frames per second with one thread and with two, each thread blending into its own frame; CPU per frame."""
    import quorvane_blend

    def run(threads: int) -> tuple[float, float]:
        def prepare(index: int):
            frame = np.zeros((FRAME[1], FRAME[0], 3), np.uint8)
            quorvane_blend.blend(result, frame, "rgb24")
            return lambda _: quorvane_blend.blend(result, frame, "rgb24")

        return run_together(threads, prepare, calls)

    one, two = run(1), run(2)
    return one[0], two[0], two[1]


def measure(rounds: int, calls: int, fonts: Sequence[tuple[str, bytes]], provider: int,
            log: Callable[[str], None]) -> list[dict]:
    """The B1-B3 rows: dicts with the fields of run.py's Row."""
    library = build_references()
    result = busy_frame_layers(fonts, provider)
    rng = np.random.default_rng(12)
    rows = []
    for benchmark, pixel_format in (("B1", "rgb24"), ("B2", "yuv420p"), ("B2", "bgra")):
        log(f"compositing: busy frame into {pixel_format}")
        check_same_arithmetic(pixel_format, result, library, rng)
        actions, keep_alive = contenders(pixel_format, result, library, rng)
        runs: dict[str, list[Timing]] = {name: [] for name in actions}
        # Taking turns spreads any outside disturbance over all of them.
        for _ in range(rounds):
            for name, action in actions.items():
                # numpy takes tens of milliseconds a call: fewer calls give as steady a figure.
                runs[name].append(per_call(max(calls // 10, 2) if name == "numpy" else calls, action))
        del keep_alive
        t = {name: best(timings) for name, timings in runs.items()}
        ours = t["quorvane_blend"]
        label = f"{benchmark} busy 1080p frame into {pixel_format}"
        numpy_name = ("numpy compositor of the example (float32)" if pixel_format != "yuv420p"
                      else "numpy compositor (float32 planes)")
        for name, title, target in (("numpy", numpy_name, 25.0), ("scalar", "plain scalar C loop (-O2)", 4.0)):
            speedup = t[name].cpu_ns / ours.cpu_ns
            rows.append(dict(label=f"{label}: quorvane_blend / {title}", ours=both(ours), reference=both(t[name]),
                             ratio=f"{speedup:.1f}x faster (wall {t[name].wall_ns / ours.wall_ns:.1f}x)",
                             target=f"≥ {target:g}x", met=speedup >= target))
        over_floor = ours.cpu_ns / t["floor"].cpu_ns
        rows.append(dict(label=f"{label}: quorvane_blend / memory floor", ours=both(ours),
                         reference=both(t["floor"]),
                         ratio=f"{over_floor:.2f} (wall {ours.wall_ns / t['floor'].wall_ns:.2f})",
                         target="≤ 2", met=over_floor <= 2))

    rows += ten_bits(library, result, rounds, calls, rng, log)

    log("compositing: two threads against one")
    runs3 = [two_threads(result, calls) for _ in range(rounds)]
    one, two, cpu = max(r[0] for r in runs3), max(r[1] for r in runs3), min(r[2] for r in runs3)
    gain = two / one
    rows.append(dict(label="B3 2 threads vs 1, each blending the busy frame into its own rgb24 frame: frames/s",
                     ours=f"{two:.0f}/s vs {one:.0f}/s", reference=f"CPU per frame with 2 threads: {cpu / 1e6:.3f} ms",
                     ratio=f"{gain:.2f}x", target="≥ 1.8x", met=gain >= 1.8))
    return rows


def ten_bits(library: ctypes.CDLL, result, rounds: int, calls: int, rng: np.random.Generator,
             log: Callable[[str], None]) -> list[dict]:
    """B5: the busy frame into 10-bit frames, against yuv420p and against the scalar loop."""
    import quorvane_blend

    layers, keep_alive = bench_layers(result)
    actions: dict[str, Callable[[], object]] = {}
    for pixel_format in ("yuv420p", *WIDE):
        log(f"compositing: busy frame into {pixel_format}")
        check_same_arithmetic(pixel_format, result, library, rng)
        ours = Frame.random(pixel_format, rng)
        actions[pixel_format] = (lambda f: lambda: quorvane_blend.blend(result, f.blend_args(), f.pixel_format))(ours)
        if pixel_format in WIDE:
            actions[f"{pixel_format} scalar"] = run_scalar(library, Frame.random(pixel_format, rng), layers,
                                                           len(result.layers))
    runs: dict[str, list[Timing]] = {name: [] for name in actions}
    for _ in range(rounds):
        for name, action in actions.items():
            runs[name].append(per_call(calls, action))
    del keep_alive
    t = {name: best(timings) for name, timings in runs.items()}
    rows = []
    for pixel_format in WIDE:
        ours = t[pixel_format]
        label = f"B5 busy 1080p frame into {pixel_format}"
        over = ours.cpu_ns / t["yuv420p"].cpu_ns
        rows.append(dict(label=f"{label}: quorvane_blend / the same into yuv420p", ours=both(ours),
                         reference=both(t["yuv420p"]),
                         ratio=f"{over:.2f} (wall {ours.wall_ns / t['yuv420p'].wall_ns:.2f})",
                         target="≤ 1.5", met=over <= 1.5))
        scalar = t[f"{pixel_format} scalar"]
        speedup = scalar.cpu_ns / ours.cpu_ns
        rows.append(dict(label=f"{label}: quorvane_blend / plain scalar C loop (-O2)", ours=both(ours),
                         reference=both(scalar),
                         ratio=f"{speedup:.1f}x faster (wall {scalar.wall_ns / ours.wall_ns:.1f}x)",
                         target="≥ 4x", met=speedup >= 4))
    return rows


def both(t: Timing) -> str:
    return f"{t.cpu_ns / 1e6:.3f} ms (wall {t.wall_ns / 1e6:.3f} ms)"
