"""B15: peak resident memory of quorvane-burn against ffmpeg's subtitle filters, at the default threads.

    .venv/bin/python bench/burn_memory.py [--quick]

Each row runs both commands once on the same input with the same encoder and reads each one's
peak resident set from the kernel (wait4). Goal: at most ffmpeg's + 25 %. The rows: the
release-like MKV of B4 at 1080p and at 4K (its own track, `subtitles=`), and a 100 MB script
given as a file (`ass=`), where every render thread's parsed copy of the script counts.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from burn_in_vs_ffmpeg import ENCODER, Case, make_input, release_script

GOAL = 1.25


ROOT = Path(__file__).resolve().parent.parent


def peak_mib(command: list[str]) -> float:
    # This tree's tool, not the one last installed.
    paths = [str(ROOT / "python"), os.environ.get("PYTHONPATH")]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, paths))}
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    stderr = child.stderr.read().decode(errors="replace") if child.stderr else ""
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(command[:4])} ... failed:\n{stderr[-2000:]}")
    return usage.ru_maxrss / 1024


def big_script(path: Path, size: int) -> None:
    """A release-like script long enough to weigh `size` bytes: events spread over weeks, as in a season."""
    sample = release_script(600)
    path.write_bytes(release_script(600 * size / len(sample)))


def rows(quick: bool) -> list[tuple[str, float, float]]:
    scale = 1 / 5 if quick else 1
    encoder = ["-c:v", ENCODER["codec"], "-preset", ENCODER["preset"], "-crf", ENCODER["crf"]]
    ours_encoder = ["--codec", ENCODER["codec"], "--preset", ENCODER["preset"], "--crf", ENCODER["crf"]]
    found = []
    with tempfile.TemporaryDirectory(prefix="quorvane-burn-memory-") as scratch:
        folder = Path(scratch)
        for label, size, seconds in [("release-like MKV, 1920x1080", (1920, 1080), 4 * scale),
                                     ("release-like MKV, 3840x2160", (3840, 2160), 1.6 * scale)]:
            clip = make_input(Case("B15", label, size, seconds, False, seconds, None), folder)
            ours = peak_mib([sys.executable, "-m", "quorvane_burn", str(clip), str(folder / "ours.mp4"), "-y",
                             "--quiet", *ours_encoder])
            theirs = peak_mib(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(clip), "-map", "0:v",
                               "-map", "0:a", "-vf", f"subtitles=filename='{clip}'", *encoder, "-c:a", "copy",
                               str(folder / "theirs.mp4")])
            found.append((label, ours, theirs))
        script = folder / "big.ass"
        megabytes = 20 if quick else 100
        big_script(script, megabytes << 20)
        clip = make_input(Case("B15", "", (1920, 1080), 2 * scale, False, None, None), folder)
        ours = peak_mib([sys.executable, "-m", "quorvane_burn", str(clip), str(folder / "ours.mp4"), "-y", "--quiet",
                         "--subs", str(script), *ours_encoder])
        theirs = peak_mib(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(clip), "-map", "0:v",
                           "-vf", f"ass=filename='{script}'", *encoder, str(folder / "theirs.mp4")])
        found.append((f"{megabytes} MB script as a file, 1920x1080", ours, theirs))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short clips and a 20 MB script")
    args = parser.parse_args()
    print(f"| B15 peak resident memory, default threads ({os.cpu_count()} CPUs) | quorvane-burn | ffmpeg | ratio "
          "| goal |")
    print("|---|---|---|---|---|")
    for label, ours, theirs in rows(args.quick):
        ratio = ours / theirs
        print(f"| {label} | {ours:.0f} MiB | {theirs:.0f} MiB | {ratio:.2f} | ≤ {GOAL} "
              f"{'met' if ratio <= GOAL else '**missed**'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
