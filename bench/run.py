"""quorvane side by side with the reference host program and a ctypes binding.

    .venv/bin/python bench/run.py [--quick]

The host program (tests/host/host_render.cpp) makes the same libass calls from
C++ and packs the bitmaps into reused buffers: that is the floor. Every figure
is the best of a few rounds, because other work on the machine only ever makes
a round slower; how much other work there was is printed with the table.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import platform
import resource
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import quorvane  # noqa: E402
from allocations import count_allocations  # noqa: E402
from burn_in_vs_ffmpeg import measure as measure_burn_in  # noqa: E402
from compositing import measure as measure_compositing  # noqa: E402
from cut_segment import measure as measure_cut  # noqa: E402
from hostlib import Request, build_host, host_bench  # noqa: E402
from libass_ctypes import CtypesRenderer  # noqa: E402
from overlay_speed import measure as measure_overlay  # noqa: E402
from pictures_vs_ffmpeg import measure as measure_pictures  # noqa: E402
from threads import run_together  # noqa: E402
from workloads import ANIMATED, BUSY, EMPTY, EMPTY_TIMES, FRAME, STILL_TIMES, animated_times, load_fonts  # noqa: E402

FONTS = load_fonts()
PROVIDER = 0  # only the fonts given, so every contender renders the same glyphs


@dataclass(frozen=True)
class Plan:
    rounds: int
    warm: int  # frames rendered before the clock starts
    still: int  # frames per contender
    animated: int
    empty: int  # calls by quorvane; the host loop makes 20 times as many, ctypes a tenth
    swaps: int
    memory_early: int
    memory_late: int
    blends: int  # compositing calls per round and contender (numpy makes a tenth)


FULL = Plan(rounds=5, warm=10, still=600, animated=300, empty=500_000, swaps=30, memory_early=1_000,
            memory_late=100_000, blends=200)
QUICK = Plan(rounds=1, warm=5, still=100, animated=60, empty=20_000, swaps=5, memory_early=1_000,
             memory_late=10_000, blends=20)


@dataclass(frozen=True)
class Row:
    label: str
    ours: str
    reference: str
    ratio: str
    target: str = ""
    met: bool | None = None


def minor_faults(who: int = resource.RUSAGE_SELF) -> int:
    return resource.getrusage(who).ru_minflt


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sequence(times: Sequence[int], start: int, count: int) -> list[int]:
    return [times[i % len(times)] for i in range(start, start + count)]


@dataclass(frozen=True)
class Timing:
    wall_ns: float  # per frame
    cpu_ns: float  # per frame, user + system
    faults: float  # minor page faults per frame


def cpu_ns(who: int) -> int:
    usage = resource.getrusage(who)
    return round((usage.ru_utime + usage.ru_stime) * 1e9)


def time_loop(render: Callable[..., object], times: Sequence[int], warm: int, count: int) -> Timing:
    """Per-frame cost of frames warm .. warm+count of the sequence, as the host counts them."""
    for t in sequence(times, 0, warm):
        render(t, FRAME, FRAME)
    timed = sequence(times, warm, count)
    faults = minor_faults()
    cpu = time.process_time_ns()
    start = time.perf_counter_ns()
    for t in timed:
        render(t, FRAME, FRAME)
    wall = time.perf_counter_ns() - start
    cpu = time.process_time_ns() - cpu
    return Timing(wall / count, cpu / count, (minor_faults() - faults) / count)


def time_quorvane(document: bytes, times: Sequence[int], warm: int, count: int) -> Timing:
    renderer = quorvane.AssRenderer(document, FONTS, font_provider=PROVIDER)
    try:
        return time_loop(renderer.render, times, warm, count)
    finally:
        renderer.close()


def time_quorvane_uncopied(document: bytes, times: Sequence[int], warm: int, count: int) -> Timing:
    """As time_quorvane, but a one-byte budget stops every call just before the copies."""
    renderer = quorvane.AssRenderer(document, FONTS, font_provider=PROVIDER)

    def render(t: int, frame: tuple[int, int], storage: tuple[int, int]) -> None:
        try:
            renderer.render(t, frame, storage, max_bitmap_bytes=1)
        except RuntimeError:
            pass

    try:
        return time_loop(render, times, warm, count)
    finally:
        renderer.close()


def time_ctypes(document: bytes, times: Sequence[int], warm: int, count: int) -> Timing:
    renderer = CtypesRenderer(document, FONTS, font_provider=PROVIDER)
    try:
        return time_loop(renderer.render, times, warm, count)
    finally:
        renderer.close()


def time_host(document: bytes, times: Sequence[int], warm: int, count: int) -> Timing:
    """host_bench times all its calls from the first; a second, shorter run takes out the warm-up.

    Its CPU time and page faults come from the child's resource usage, where
    the same subtraction also takes out start-up and parsing.
    """
    requests = [Request(t, FRAME, FRAME) for t in times]
    runs = []
    for n in (warm, warm + count):
        faults, cpu = minor_faults(resource.RUSAGE_CHILDREN), cpu_ns(resource.RUSAGE_CHILDREN)
        mean = host_bench(document, requests, n, fonts=FONTS, font_provider=PROVIDER)
        runs.append((mean * n, cpu_ns(resource.RUSAGE_CHILDREN) - cpu,
                     minor_faults(resource.RUSAGE_CHILDREN) - faults))
    (short_wall, short_cpu, short_faults), (long_wall, long_cpu, long_faults) = runs
    return Timing((long_wall - short_wall) / count, (long_cpu - short_cpu) / count,
                  (long_faults - short_faults) / count)


def best_of(timings: Sequence[Timing]) -> Timing:
    """The fastest wall and CPU time seen; page faults averaged, since they come in bursts."""
    return Timing(min(t.wall_ns for t in timings), min(t.cpu_ns for t in timings),
                  sum(t.faults for t in timings) / len(timings))


def threaded_throughput(document: bytes, times: Sequence[int], warm: int, count: int,
                        threads: int) -> tuple[float, float]:
    """Frames per second over all threads, and CPU ns per frame; one renderer per thread."""
    renderers = [quorvane.AssRenderer(document, FONTS, font_provider=PROVIDER) for _ in range(threads)]
    timed = sequence(times, warm, count)

    def prepare(index: int):
        render = renderers[index].render
        for t in sequence(times, 0, warm):
            render(t, FRAME, FRAME)
        return lambda i: render(timed[i], FRAME, FRAME)

    try:
        return run_together(threads, prepare, count)
    finally:
        for renderer in renderers:
            renderer.close()


def host_throughput(document: bytes, times: Sequence[int], count: int, processes: int) -> float:
    """Frames per second of that many host programs running at once."""
    requests = [Request(t, FRAME, FRAME) for t in times]
    means: list[float] = []

    def one() -> None:
        means.append(host_bench(document, requests, count, fonts=FONTS, font_provider=PROVIDER))

    workers = [threading.Thread(target=one) for _ in range(processes)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sum(1e9 / mean for mean in means)


def mean_ns(count: int, action: Callable[[], object]) -> float:
    start = time.perf_counter_ns()
    for _ in range(count):
        action()
    return (time.perf_counter_ns() - start) / count


def ms(ns: float) -> str:
    return f"{ns / 1e6:.3f} ms"


def us(ns: float) -> str:
    return f"{ns / 1e3:.2f} µs"


def both(timing: Timing, unit: Callable[[float], str]) -> str:
    return f"{unit(timing.cpu_ns)} (wall {unit(timing.wall_ns)})"


def faults(timing: Timing) -> str:
    # The host's figure is a difference of two runs and can come out a hair below zero.
    return f"{max(timing.faults, 0.0):.2f}"


def ratio(ours: Timing, theirs: Timing) -> tuple[float, str]:
    cpu = ours.cpu_ns / theirs.cpu_ns
    return cpu, f"{cpu:.2f} (wall {ours.wall_ns / theirs.wall_ns:.2f})"


# --- the measurements ---------------------------------------------------------------------------


def frames_against_host(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    rows = []
    workloads = [
        ("busy 1080p frame, same frame again", BUSY, STILL_TIMES, ms, (plan.still,) * 3),
        ("busy 1080p frame, animated", ANIMATED, animated_times(plan.warm + plan.animated), ms,
         (plan.animated,) * 3),
        # A call takes well under a microsecond in C++: enough of them to outweigh start-up noise.
        ("nothing visible (per-call overhead)", EMPTY, EMPTY_TIMES, us,
         (plan.empty, plan.empty * 20, plan.empty // 10)),
    ]
    for label, document, times, unit, (ours_n, host_n, ctypes_n) in workloads:
        log(label)
        runs = []
        # Taking turns spreads any outside disturbance over all three.
        for _ in range(plan.rounds):
            runs.append((time_quorvane(document, times, plan.warm, ours_n),
                         time_host(document, times, plan.warm, host_n),
                         time_ctypes(document, times, plan.warm, ctypes_n)))
        ours, host, binding = (best_of(column) for column in zip(*runs))
        if document is BUSY:
            uncopied = best_of([time_quorvane_uncopied(document, times, plan.warm, ours_n)
                                for _ in range(plan.rounds)])
        value, text = ratio(ours, host)
        if document is EMPTY:
            extra = ours.cpu_ns - host.cpu_ns
            rows.append(Row(f"{label}: quorvane / host C++ loop", both(ours, unit), both(host, unit),
                            f"{text}; +{extra:.0f} ns a call"))
        else:
            rows.append(Row(f"{label}: quorvane / host C++", both(ours, unit), both(host, unit), text,
                            "≤ 1.05", value <= 1.05))
        speedup = binding.cpu_ns / ours.cpu_ns
        faster = f"quorvane {speedup:.2f}x faster" if speedup >= 1 else f"ctypes {1 / speedup:.2f}x faster"
        rows.append(Row(f"{label}: ctypes binding / quorvane", both(ours, unit), both(binding, unit), faster))
        if document is BUSY:
            value, text = ratio(uncopied, host)
            rows.append(Row(f"{label}: quorvane stopped just before copying / host C++", both(uncopied, unit),
                            both(host, unit), text))
            rows.append(Row(f"{label}: minor page faults per frame, quorvane / host (ctypes)",
                            faults(ours), f"{faults(host)} ({faults(binding)})", ""))
    return rows


def buffer_reuse(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    log("heap allocations made by the module itself")
    counted = count_allocations(plan.still)
    return [Row("busy frame: heap allocations by the module's own code, later frames / first frame",
                f"{counted.later_calls_per_frame:.2f} a frame ({counted.later_bytes_per_frame:.0f} bytes)",
                f"{counted.first_frame_calls} ({counted.first_frame_bytes / 2**20:.1f} MiB asked for)",
                f"whole process: {counted.process_calls_per_frame:.0f} a frame")]


def scaling(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    rows = []
    for label, document, times, count in [
        ("busy frame, same frame again", BUSY, STILL_TIMES, plan.still),
        ("busy frame, animated", ANIMATED, animated_times(plan.warm + plan.animated), plan.animated),
    ]:
        log(f"threads: {label}")
        runs = [(threaded_throughput(document, times, plan.warm, count, 1),
                 threaded_throughput(document, times, plan.warm, count, 2)) for _ in range(plan.rounds)]
        one, two = (max(column, key=lambda run: run[0]) for column in zip(*runs))
        # The same work as two C++ processes: what the machine itself allows.
        host = [(host_throughput(document, times, plan.warm + count, 1),
                 host_throughput(document, times, plan.warm + count, 2)) for _ in range(plan.rounds)]
        host_one, host_two = (max(column) for column in zip(*host))
        gain = two[0] / one[0]
        rows.append(Row(f"2 threads vs 1, {label}: frames/s (reference: host C++, 2 processes vs 1)",
                        f"{two[0]:.0f}/s vs {one[0]:.0f}/s", f"{host_two:.0f}/s vs {host_one:.0f}/s: "
                        f"{host_two / host_one:.2f}x", f"{gain:.2f}x", "≥ 1.8x", gain >= 1.8))
        rows.append(Row(f"2 threads vs 1, {label}: CPU per frame", ms(two[1]), ms(one[1]),
                        f"{two[1] / one[1]:.2f}"))
    return rows


def swapping(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    log("set_document against a new renderer")
    t = STILL_TIMES[0]

    def construct() -> quorvane.AssRenderer:
        return quorvane.AssRenderer(BUSY, FONTS, font_provider=PROVIDER)

    renderer = construct()
    renderer.render(t, FRAME, FRAME)
    made: list[quorvane.AssRenderer] = []

    def fresh(first_frame: bool) -> None:
        made.append(construct())
        if first_frame:
            made[-1].render(t, FRAME, FRAME)

    def swap(first_frame: bool) -> None:
        renderer.set_document(BUSY)
        if first_frame:
            renderer.render(t, FRAME, FRAME)

    rows = []
    for first_frame, label in [(False, "set_document vs new renderer"),
                               (True, "set_document + first frame vs new renderer + first frame")]:
        swap_ns = min(mean_ns(plan.swaps, lambda: swap(first_frame)) for _ in range(plan.rounds))
        fresh_ns = min(mean_ns(plan.swaps, lambda: fresh(first_frame)) for _ in range(plan.rounds))
        for r in made:
            r.close()
        made.clear()
        rows.append(Row(label, ms(swap_ns), ms(fresh_ns), f"{fresh_ns / swap_ns:.1f}x faster"))
    renderer.close()
    return rows


def compositing(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    return [Row(**row) for row in measure_compositing(plan.rounds, plan.blends, FONTS, PROVIDER, log)]


def overlay(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    return [Row(**row) for row in measure_overlay(plan.rounds, plan.blends, FONTS, PROVIDER, log)]


def burn_in(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    # A whole transcode takes seconds: three rounds are enough to find a quiet one.
    return [Row(**row) for row in (*measure_burn_in(min(plan.rounds, 3), plan is QUICK, log),
                                    *measure_pictures(min(plan.rounds, 3), plan is QUICK, log))]


def cut(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    return [Row(**row) for row in measure_cut(min(plan.rounds, 3), plan is QUICK, log)]


def memory(plan: Plan, log: Callable[[str], None]) -> list[Row]:
    log(f"resident memory over {plan.memory_late:,} busy frames")
    renderer = quorvane.AssRenderer(BUSY, FONTS, font_provider=PROVIDER)
    t = STILL_TIMES[0]
    for _ in range(plan.memory_early):
        renderer.render(t, FRAME, FRAME)
    early = resident_bytes()
    for _ in range(plan.memory_late - plan.memory_early):
        renderer.render(t, FRAME, FRAME)
    late = resident_bytes()
    renderer.close()
    growth = late - early
    return [Row(f"resident memory after {plan.memory_late:,} busy frames vs after {plan.memory_early:,}",
                f"{late / 2**20:.1f} MiB", f"{early / 2**20:.1f} MiB", f"{growth / 2**10:+.0f} KiB",
                "≤ 1 MiB", growth <= 2**20)]


# --- report -------------------------------------------------------------------------------------


def busy_cpu_seconds() -> float:
    """CPU time every process on the machine has used since boot (not idle, not waiting)."""
    with open("/proc/stat") as stat:
        fields = [int(x) for x in stat.readline().split()[1:]]
    return (sum(fields[:8]) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds() -> float:
    return sum(cpu_ns(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)) / 1e9


def machine() -> list[str]:
    model = "unknown CPU"
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as cpuinfo:
        model = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), model)
    version = quorvane.library_version()
    return [
        f"CPU: {model}, {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))})",
        f"kernel: {platform.system()} {platform.release()}",
        f"Python: {platform.python_version()} {'free-threaded' if not sys._is_gil_enabled() else 'with GIL'}",
        f"libass: {version >> 28}.{version >> 20 & 0xFF:x}.{version >> 12 & 0xFF:x} (ABI {version:#010x})",
    ]


def table(rows: Sequence[Row]) -> list[str]:
    lines = ["| measurement | quorvane | reference | ratio | target |", "| --- | --- | --- | --- | --- |"]
    for row in rows:
        mark = "" if row.met is None else (" met" if row.met else " **missed**")
        lines.append(f"| {row.label} | {row.ours} | {row.reference} | {row.ratio} | {row.target}{mark} |")
    return lines


@contextlib.contextmanager
def libass_messages_to(log_path: Path) -> Iterator[Callable[[str], None]]:
    """libass reports every font and file it loads on stderr; park that in a file."""
    sys.stderr.flush()
    saved = os.dup(2)
    console = os.fdopen(os.dup(saved), "w", buffering=1)
    with open(log_path, "w") as log_file:
        os.dup2(log_file.fileno(), 2)
        try:
            yield lambda message: print(f"bench: {message}", file=console)
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            console.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run to check that everything works")
    parser.add_argument("--compositing", action="store_true", help="only the compositing benchmarks (B1-B3, B5)")
    parser.add_argument("--burn-in", action="store_true", help="only the burn-in against ffmpeg (B4, B8, B9, B11)")
    parser.add_argument("--overlay", action="store_true", help="only the overlay against blend (B6-B7)")
    parser.add_argument("--cut", action="store_true", help="only a cut segment against a short clip (B10)")
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL
    build_host()
    busy_before, own_before = busy_cpu_seconds(), own_cpu_seconds()
    with tempfile.NamedTemporaryFile(prefix="quorvane-bench-", suffix=".log", delete=False) as log_file:
        log_path = Path(log_file.name)
    started = time.monotonic()
    with libass_messages_to(log_path) as log:
        if args.compositing:
            rows = compositing(plan, log)
        elif args.burn_in:
            rows = burn_in(plan, log)
        elif args.overlay:
            rows = overlay(plan, log)
        elif args.cut:
            rows = cut(plan, log)
        else:
            # Memory first, so that its resident sizes are not those left behind by the other runs.
            memory_rows = memory(plan, log)
            rows = [*frames_against_host(plan, log), *buffer_reuse(plan, log), *scaling(plan, log),
                    *swapping(plan, log), *memory_rows, *compositing(plan, log), *overlay(plan, log),
                    *burn_in(plan, log), *cut(plan, log)]
    took = time.monotonic() - started
    others = (busy_cpu_seconds() - busy_before) - (own_cpu_seconds() - own_before)
    log_path.unlink()
    print()
    print("\n".join(f"- {line}" for line in machine()))
    print(f"- run took {took:.0f} s{' (--quick)' if args.quick else ''}"
          f"{' (--compositing)' if args.compositing else ''}{' (--burn-in)' if args.burn_in else ''}"
          f"{' (--overlay)' if args.overlay else ''}{' (--cut)' if args.cut else ''}; "
          "other processes kept "
          f"{max(others, 0.0) / took:.2f} cores busy on average meanwhile")
    print()
    print("\n".join(table(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
