"""B12-B14: quorvane-burn --smart against a full burn of the same source with the same settings.

    .venv/bin/python bench/smart_render.py [--quick] [--only B12,B13] [--rounds N]

Each source is made once with ffmpeg (testsrc2's moving picture, fixed GOPs of 2 seconds, B-frames);
both commands burn the same script into MKV with the same encoder and options, and the figure is wall time
of the whole command, start-up included, best of a few rounds taken in turns.
"""

from __future__ import annotations

import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from burn_in_vs_ffmpeg import Refused, arguments, best_of, interleaved, log, print_table

ROOT = Path(__file__).resolve().parent.parent
FONT_DIR = Path("/usr/share/fonts/truetype/dejavu")
FPS = 25
GOP_SECONDS = 2


@dataclass(frozen=True)
class Case:
    id: str
    label: str
    size: tuple[int, int]
    seconds: float
    hevc: bool  # HEVC 10-bit, else H.264 8-bit
    dense: bool  # dialogue all along, else forced lines now and then
    goal: float | None


def cases(quick: bool) -> list[Case]:
    scale = 1 / 10 if quick else 1
    return [
        Case("B12", "forced lines on 8 % of the time, 1920x1080 H.264", (1920, 1080), 600 * scale, False, False,
             0.15),
        Case("B13", "dialogue all along, 1920x1080 H.264", (1920, 1080), 600 * scale, False, True, 1.0),
        Case("B14", "signs on 10 % of the time, 3840x2160 HEVC 10-bit", (3840, 2160), 30 * scale, True, False, 0.2),
    ]


def tc(ms: int) -> str:
    cs = ms // 10
    return f"{cs // 360000}:{cs // 6000 % 60:02d}:{cs // 100 % 60:02d}.{cs % 100:02d}"


def script(case: Case) -> bytes:
    """Forced lines (or signs) one every 25 s (20 s), of 4 to 12 % of that, 8 % on average (10 % for signs: 5 to
    15 %), at times that fall anywhere in a GOP; or a dialogue line every 2.4 s, as an episode has them. A source
    shorter than the period has one line, in the same proportions."""
    width, height = case.size
    lines = ["[Script Info]", "ScriptType: v4.00+", f"PlayResX: {width}", f"PlayResY: {height}", "",
             "[V4+ Styles]",
             "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
             "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
             "Alignment, MarginL, MarginR, MarginV, Encoding",
             f"Style: Default,DejaVu Sans,{height // 14},&H00FFFFFF,&H000000FF,&H00201010,&HA0000000,0,0,0,0,100,"
             "100,0,0,1,3,1,2,60,60,40,1",
             "", "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"]
    ms = int(case.seconds * 1000)
    if case.dense:
        spans = [(start + 100, start + 2300) for start in range(0, ms, 2400)]
    else:
        period = min(20_000 if case.hevc else 25_000, ms)
        shares = [0.05, 0.10, 0.15] if case.hevc else [0.04, 0.08, 0.12]
        spans = []
        for n, start in enumerate(range(0, ms, period)):
            begin = start + int(period * (0.29 + 0.0245 * (n % 5)))
            spans.append((begin, begin + int(period * shares[n % 3])))
    for start, end in spans:
        if start < ms:
            lines.append(f"Dialogue: 0,{tc(start)},{tc(min(end, ms))},Default,,0,0,0,,Nobody has climbed "
                         "those stairs in years.")
    return ("\n".join(lines) + "\n").encode()


def make_source(case: Case, folder: Path) -> Path:
    kind = "hevc10" if case.hevc else "h264"
    source = folder / f"source-{kind}-{case.size[0]}x{case.size[1]}-{case.seconds:g}s.mkv"
    if source.exists():
        return source
    gop = GOP_SECONDS * FPS
    codec = (["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
              f"log-level=error:keyint={gop}:min-keyint={gop}:scenecut=0:bframes=3"] if case.hevc else
             ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g", str(gop), "-keyint_min", str(gop),
              "-sc_threshold", "0", "-bf", "3"])
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={case.size[0]}x{case.size[1]}:rate={FPS}", "-t", str(case.seconds), *codec,
                    str(source)], check=True)
    return source


def commands(case: Case, source: Path, subs: Path, folder: Path) -> tuple[list[str], list[str]]:
    encoder = ["--codec", "libx265", "--preset", "ultrafast"] if case.hevc else \
        ["--codec", "libx264", "--preset", "veryfast"]
    common = [sys.executable, "-m", "quorvane_burn", str(source)]
    options = ["--subs", str(subs), "--fonts-dir", str(FONT_DIR), "-y", *encoder, "--crf", "20"]
    return ([*common, str(folder / "smart.mkv"), *options, "--smart=require"],
            [*common, str(folder / "full.mkv"), *options, "--quiet"])


def measure(rounds: int, quick: bool, log, only: set[str] | None = None) -> list[dict]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvane-smart-") as name:
        folder = Path(name)
        for case in cases(quick):
            if only and case.id not in only:
                continue
            log(f"{case.id}: making a {case.seconds:g} s source")
            source = make_source(case, folder)
            subs = folder / f"{case.id}.ass"
            subs.write_bytes(script(case))
            smart, full = commands(case, source, subs, folder)
            log(f"{case.id}: {rounds} rounds")
            runs = list(interleaved(smart, full, rounds))
            # The share re-encoded, from the tool's own last line.
            found = re.search(r"re-encoded [0-9,]+ of .*", runs[-1][0].said)
            share = found[0] if found else "?"
            rows.append(best_of(f"{case.id} {case.label}, {case.seconds:g} s ({share})", runs, case.goal))
    return rows


def main() -> int:
    args = arguments(__doc__, "a tenth of the length", ids="B12,B13")
    try:
        rows = measure(args.rounds, args.quick, log, args.only)
    except Refused as refusal:
        print(refusal, file=sys.stderr)
        return 1
    print_table(rows, ours="--smart", reference="full burn")
    return 0


if __name__ == "__main__":
    sys.exit(main())
