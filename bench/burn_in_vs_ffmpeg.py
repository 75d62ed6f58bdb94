"""B4: examples/burn_in.py against `ffmpeg -vf ass` on the same clip, with the same encoder settings.

    .venv/bin/python bench/burn_in_vs_ffmpeg.py [--quick]     # alone; bench/run.py runs it too

Both burn the same document into the same synthetic clip (make_clip.py, with
AAC sound that both copy) and encode with the same encoder and options; the
figure is wall time of the whole command, start-up included, best of a few
rounds taken in turns. A third row burns a document that shows nothing, so
that the two decoders, encoders and muxers are compared alone.
"""

from __future__ import annotations

import argparse
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))

import burn_in  # noqa: E402
import make_clip  # noqa: E402
from workloads import ANIMATED, EMPTY, FONT_DIR  # noqa: E402

SAMPLE = (ROOT / "examples" / "sample.ass").read_bytes()


@dataclass(frozen=True)
class Case:
    label: str
    document: bytes
    size: tuple[int, int]
    seconds: float
    target: bool  # the row the goal applies to


def cases(quick: bool) -> list[Case]:
    scale = 1 / 6 if quick else 1
    return [
        Case("B4 burn-in, examples/sample.ass into a 1280x720 clip", SAMPLE, (1280, 720), 12 * scale, True),
        Case("B4 burn-in, the animated busy screen into a 1920x1080 clip", ANIMATED, (1920, 1080), 6 * scale, True),
        Case("B4 nothing to burn (decode, encode, mux only), 1280x720", EMPTY, (1280, 720), 12 * scale, False),
    ]


@dataclass(frozen=True)
class Run:
    wall: float  # seconds
    cpu: float  # seconds, user + system of the command


def timed(command: list[str]) -> Run:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(command, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(f"bench: {' '.join(command[:3])} ... failed:\n{proc.stderr[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return Run(wall, cpu)


def commands(clip: Path, ass: Path, folder: Path) -> tuple[list[str], list[str]]:
    codec, options = burn_in.pick_encoder()
    ours = [sys.executable, str(ROOT / "examples" / "burn_in.py"), str(clip), str(folder / "ours.mp4"),
            "--subs", str(ass), "--fonts-dir", str(FONT_DIR)]
    theirs = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(clip),
              "-vf", f"ass=filename='{ass}':fontsdir='{FONT_DIR}'", "-c:v", codec]
    for name, value in options.items():
        theirs += [f"-{name}:v", value]
    theirs += ["-c:a", "copy", str(folder / "theirs.mp4")]
    return ours, theirs


def measure(rounds: int, quick: bool, log: Callable[[str], None]) -> list[dict]:
    """Rows for bench/run.py's table: label, ours, reference, ratio, target, met."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvane-b4-") as scratch:
        folder = Path(scratch)
        for case in cases(quick):
            log(f"{case.label}: making the clip")
            clip = folder / f"clip-{case.size[0]}x{case.size[1]}-{case.seconds:g}s.mp4"
            if not clip.exists():
                make_clip.write_clip(clip, case.size, case.seconds, 25, audio=True)
            ass = folder / "subs.ass"
            ass.write_bytes(case.document)
            ours_command, theirs_command = commands(clip, ass, folder)
            log(f"{case.label}: {rounds} rounds")
            runs = [(timed(ours_command), timed(theirs_command)) for _ in range(rounds)]
            ours = min((run[0] for run in runs), key=lambda run: run.wall)
            theirs = min((run[1] for run in runs), key=lambda run: run.wall)
            ratio = ours.wall / theirs.wall
            frames = round(case.seconds * 25)
            rows.append(dict(
                label=f"{case.label}, {frames} frames, wall time: burn_in.py / ffmpeg -vf ass",
                ours=f"{ours.wall:.2f} s (CPU {ours.cpu:.2f} s)",
                reference=f"{theirs.wall:.2f} s (CPU {theirs.cpu:.2f} s)",
                ratio=f"{ratio:.2f}",
                target="goal ≤ 1.0" if case.target else "",
                met=(ratio <= 1.0) if case.target else None,
            ))
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short clips and one round, to check that it works")
    args = parser.parse_args()
    rows = measure(1 if args.quick else 3, args.quick, lambda message: print(f"bench: {message}", file=sys.stderr))
    print("| measurement | quorvane | reference | ratio | target |")
    print("| --- | --- | --- | --- | --- |")
    for row in rows:
        mark = "" if row["met"] is None else (" met" if row["met"] else " **missed**")
        print(f"| {row['label']} | {row['ours']} | {row['reference']} | {row['ratio']} | {row['target']}{mark} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
