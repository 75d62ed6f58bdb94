"""B10: burning ten seconds cut from a long clip costs about what burning a ten-second clip does.

    .venv/bin/python bench/cut_segment.py [--quick] [--rounds N]   # bench/run.py runs it as well

Two commands with the same script, encoder and options, best of a few rounds taken in turns:
`quorvane-burn LONG.mkv OUT.mkv --start 60 --duration 10` on a 10-minute 1080p clip, and the whole of
a 10-second clip of the same kind. Both clips are H.264 (testsrc2, 25 frames a second, a keyframe every
2 s), made once with Debian's ffmpeg into a cache folder, since the long one takes minutes to encode.
A cut that decoded from the input's start would take as long as the 60 s before it; seeking to the
keyframe before the start leaves at most one GOP of frames decoded and dropped.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

from burn_in_vs_ffmpeg import (ENCODER, FPS, Refused, arguments, best_of, interleaved, log, print_table,
                               release_script)

GOAL = 1.2
SIZE = (1920, 1080)


def cache_folder() -> Path:
    base = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    folder = base / "quorvane-bench"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def make_clip(folder: Path, seconds: int) -> Path:
    """testsrc2 in H.264 with 2 s GOPs, made once; written beside and renamed, so a stopped run leaves none."""
    clip = folder / f"testsrc2-{SIZE[0]}x{SIZE[1]}-{seconds}s-gop2s.mkv"
    if clip.exists():
        return clip
    partial = clip.with_suffix(".partial.mkv")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={SIZE[0]}x{SIZE[1]}:rate={FPS}", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", str(2 * FPS), "-pix_fmt", "yuv420p",
                    str(partial)], check=True)
    partial.rename(clip)
    return clip


def burn(clip: Path, script: Path, output: Path, *cut: str) -> list[str]:
    return [sys.executable, "-m", "quorvane_burn", str(clip), str(output), "--subs", str(script), *cut, "-y",
            "--quiet", "--codec", ENCODER["codec"], "--preset", ENCODER["preset"], "--crf", ENCODER["crf"]]


def measure(rounds: int, quick: bool, log: Callable[[str], None]) -> list[dict]:
    """Rows for bench/run.py's table: label, ours, reference, ratio, target, met."""
    start, length, whole = (6, 2, 60) if quick else (60, 10, 600)
    folder = cache_folder()
    log(f"B10 making the {whole} s and {length} s clips in {folder} (once; the long one takes minutes)")
    long_clip, short_clip = make_clip(folder, whole), make_clip(folder, length)
    with tempfile.TemporaryDirectory(prefix="quorvane-burn-bench-") as scratch:
        scratch_folder = Path(scratch)
        script = scratch_folder / "release.ass"
        script.write_bytes(release_script(whole))
        cut = burn(long_clip, script, scratch_folder / "cut.mkv", "--start", str(start), "--duration", str(length))
        short = burn(short_clip, script, scratch_folder / "short.mkv")
        log(f"B10 {rounds} rounds")
        try:
            runs = list(interleaved(cut, short, rounds))
        except Refused as error:
            raise SystemExit(f"bench: {error}") from None
    return [best_of(f"B10 --start {start} --duration {length} of a {whole} s 1920x1080 clip / the whole of a "
                    f"{length} s clip, wall time", runs, GOAL)]


def main() -> int:
    args = arguments(__doc__, "a 60 s clip and one round")
    print_table(measure(args.rounds, args.quick, log), ours="quorvane-burn")
    return 0


if __name__ == "__main__":
    sys.exit(main())
