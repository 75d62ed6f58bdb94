"""B11: quorvane-burn on a PGS track against `ffmpeg -filter_complex "[0:v][0:s:0]overlay"`.

    .venv/bin/python bench/pictures_vs_ffmpeg.py [--quick] [--rounds N]   # bench/run.py runs it too

The clip is 1080p H.264 (make_clip.py's picture) with a Blu-ray-like PGS track: two lines of outlined
text at the bottom every 2.4 s (one of them a forced sign at the top every 12 s), a clear screen between lines (see
tests/picturelib.py for how the track is written). Both commands encode with the same encoder and
options; the figure is the wall time of the whole command, start-up included, best of a few rounds taken
in turns.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

import make_clip  # noqa: E402
import picturelib as pl  # noqa: E402
from burn_in_vs_ffmpeg import ENCODER, FPS, arguments, best_of, interleaved, log, print_table  # noqa: E402

SIZE = (1920, 1080)
GOAL = 0.9


def pgs_track(seconds: float) -> bytes:
    """Display sets as a film's PGS track has them: lines that come and go, a sign now and then."""
    width, height = SIZE
    sets = [pl.DisplaySet(0)]
    ms = int(seconds * 1000)
    for n, start in enumerate(range(100, ms, 2400)):
        lines = [pl.Picture(420, height - 190, pl.text_like(1080, 58, n)),
                 pl.Picture(560, height - 120, pl.text_like(800, 58, n + 1))]
        if n % 5 == 2:  # a composition holds two objects at most
            lines[1] = pl.Picture(760, 90, pl.text_like(400, 70, n + 2), forced=True)
        sets.append(pl.DisplaySet(start, tuple(lines)))
        sets.append(pl.DisplaySet(start + 2100))
    return pl.sup(sets, (width, height))


def make_input(folder: Path, seconds: float) -> Path:
    video, sup, clip = folder / "video.mkv", folder / "track.sup", folder / "clip.mkv"
    make_clip.write_clip(video, SIZE, seconds, FPS, audio=False)
    sup.write_bytes(pgs_track(seconds))
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(video), "-i", str(sup), "-map", "0:v",
                    "-map", "1:s", "-c", "copy", str(clip)], check=True)
    return clip


def commands(clip: Path, folder: Path) -> tuple[list[str], list[str]]:
    ours = [sys.executable, "-m", "quorvane_burn", str(clip), str(folder / "ours.mp4"), "-y", "--quiet",
            "--codec", ENCODER["codec"], "--preset", ENCODER["preset"], "--crf", ENCODER["crf"]]
    theirs = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(clip), "-filter_complex",
              "[0:v][0:s:0]overlay[v]", "-map", "[v]", "-c:v", ENCODER["codec"], "-preset:v",
              ENCODER["preset"], "-crf:v", ENCODER["crf"], "-pix_fmt", "yuv420p", str(folder / "theirs.mp4")]
    return ours, theirs


def measure(rounds: int, quick: bool, log: Callable[[str], None]) -> list[dict]:
    """Rows for bench/run.py's table: label, ours, reference, ratio, target, met."""
    seconds = 6.0 if quick else 30.0
    with tempfile.TemporaryDirectory(prefix="quorvane-burn-bench-") as scratch:
        folder = Path(scratch)
        log("B11 PGS track, 1920x1080: making the clip")
        clip = make_input(folder, seconds)
        log(f"B11 PGS track, 1920x1080: {rounds} rounds")
        runs = list(interleaved(*commands(clip, folder), rounds))
    return [best_of(f"B11 PGS track, 1920x1080, {round(seconds * FPS)} frames, wall time: quorvane-burn / ffmpeg "
                    "overlay", runs, GOAL)]


def main() -> int:
    args = arguments(__doc__, "a 6 s clip and one round")
    print_table(measure(args.rounds, args.quick, log))
    return 0


if __name__ == "__main__":
    sys.exit(main())
