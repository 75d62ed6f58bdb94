"""B4, B8, B9: quorvane-burn against `ffmpeg -vf subtitles` on the same release-like MKV.

    .venv/bin/python bench/burn_in_vs_ffmpeg.py [--quick] [--only B4,B8,B9]   # bench/run.py runs it too

Each clip is an MKV as releases come: H.264 video (make_clip.py's picture), AAC sound, an ASS
track with dialogue, karaoke and signs, and the font the signs use attached. Both commands read
the track and the font from the MKV, copy the sound and encode with the same encoder and
options; the figure is wall time of the whole command, start-up included, best of a few rounds
taken in turns. A last row burns a track that shows nothing, so that the two decoders, encoders
and muxers are compared alone.
"""

from __future__ import annotations

import argparse
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

import make_clip  # noqa: E402

FONT_DIR = Path("/usr/share/fonts/truetype/dejavu")
# The signs' font: DejaVu Serif under a family nothing installed has, so only the attachment serves.
SIGN_FAMILY = "Quorvane Sgn"
FPS = 25
# The same on both sides; veryfast keeps the encoder from hiding what the subtitles cost.
ENCODER = {"codec": "libx264", "preset": "veryfast", "crf": "20"}


def release_script(seconds: float, size: tuple[int, int] = (1920, 1080)) -> bytes:
    """An ASS script shaped like a fansub release's: dialogue all along, an opening's karaoke with
    a per-syllable effect layer, and typeset signs that move, turn, blur and fade."""
    width, height = size
    lines = [
        "[Script Info]", "ScriptType: v4.00+", f"PlayResX: {width}", f"PlayResY: {height}",
        "WrapStyle: 0", "ScaledBorderAndShadow: yes", "YCbCr Matrix: TV.709", "",
        "[V4+ Styles]",
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
        "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
        "MarginL, MarginR, MarginV, Encoding",
        "Style: Default,DejaVu Sans,76,&H00FFFFFF,&H000000FF,&H00201010,&HA0000000,0,0,0,0,100,100,0,0,1,3.8,1.6,"
        "2,120,120,60,1",
        "Style: Flashback,DejaVu Sans,76,&H00E0F0FF,&H000000FF,&H00402010,&HA0000000,0,-1,0,0,100,100,0,0,1,3.8,"
        "1.6,2,120,120,60,1",
        "Style: Romaji,DejaVu Serif,60,&H00FFFFFF,&H00FF8040,&H00602000,&H00000000,-1,0,0,0,100,100,2,0,1,3,0,"
        "8,60,60,40,1",
        "Style: Translation,DejaVu Sans,48,&H00FFFFFF,&H000000FF,&H00602000,&H00000000,0,-1,0,0,100,100,0,0,1,"
        "2.5,0,8,60,60,110,1",
        f"Style: Sign,{SIGN_FAMILY},64,&H0030E0FF,&H000000FF,&H00101010,&H00000000,-1,0,0,0,100,100,2,0,1,2,0,5,"
        "0,0,0,1",
        "", "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    ]
    ms = int(seconds * 1000)

    def tc(at: int) -> str:
        cs = max(at, 0) // 10
        return f"{cs // 360000}:{cs // 6000 % 60:02d}:{cs // 100 % 60:02d}.{cs % 100:02d}"

    def add(layer: int, start: int, end: int, style: str, text: str) -> None:
        lines.append(f"Dialogue: {layer},{tc(start)},{tc(min(end, ms))},{style},,0,0,0,,{text}")

    speech = ["Did you hear that? The harbour lights went out again.",
              "It's the third time this week.\\NSomething is wrong with the old tower.",
              "We should go before the tide comes in.", "{\\i1}Wait for me!{\\i0}",
              "Nobody has climbed those stairs in years."]
    for n, start in enumerate(range(0, ms, 2400)):
        add(0, start + 100, start + 2300, "Flashback" if n % 5 == 3 else "Default", speech[n % len(speech)])
        if n % 3 == 1:  # a second speaker over the first: the two collide
            add(0, start + 900, start + 2900, "Default", "- Over here!")
    syllables = ["ha", "ru ", "ka", "ze ", "no ", "mu", "ko ", "u ", "e"]
    for start in range(0, ms, 4000):
        add(0, start, start + 3800, "Translation", "Beyond the spring wind, over there")
        karaoke = "".join(f"{{\\kf{30 + 5 * (i % 3)}}}{s}" for i, s in enumerate(syllables))
        add(1, start, start + 3800, "Romaji", f"{{\\fad(150,150)}}{karaoke}")
        at, x = start, width // 2 - 330
        for i, s in enumerate(syllables):  # each syllable pops as it is sung
            length = (30 + 5 * (i % 3)) * 10
            add(2, at, at + length + 300, "Romaji",
                f"{{\\an5\\pos({x},80)\\blur2\\3c&HFFFFFF&\\t(0,{length},\\fscx125\\fscy125\\blur6)"
                f"\\t({length},{length + 300},\\alpha&HFF&)}}{s.strip()}")
            at, x = at + length, x + 80
    for start in range(0, ms, 3000):
        add(3, start, start + 2800, "Sign", "{\\pos(1500,330)\\frz-8\\blur1.5\\fad(200,200)}CLOSED\\N"
            "{\\fs36\\c&HFFFFFF&\\b0}for repairs")
        add(3, start + 500, start + 2900, "Sign",
            f"{{\\move(200,700,600,650)\\frz12\\t(\\frz-12)\\blur3}}Harbour Street")
        add(3, start, start + 2900, "Sign", "{\\pos(960,540)\\an5\\bord0\\1a&HC0&\\p1\\t(\\frz360)}"
            "m -200 -120 l 200 -120 200 120 -200 120{\\p0}")
        add(4, start + 200, start + 2800, "Sign", "{\\pos(300,250)\\clip(m 200 200 l 500 180 520 320 180 330)"
            "\\fs90\\t(\\fscx140)}NOTICE")
    return ("\n".join(lines) + "\n").encode()


EMPTY = release_script(0.0)  # styles, fonts and no events


@dataclass(frozen=True)
class Case:
    id: str
    label: str
    size: tuple[int, int]
    seconds: float
    ten_bit: bool
    document_seconds: float | None  # None: a track that shows nothing
    goal: float | None


def cases(quick: bool) -> list[Case]:
    scale = 1 / 5 if quick else 1
    return [
        Case("B4", "release-like script, 1920x1080", (1920, 1080), 4 * scale, False, 4 * scale, 0.8),
        Case("B8", "the same, 10-bit source to 10-bit output", (1920, 1080), 4 * scale, True, 4 * scale, 0.8),
        Case("B9", "release-like script, 3840x2160", (3840, 2160), 1.6 * scale, False, 1.6 * scale, 0.9),
        Case("B4", "nothing to burn (decode, encode, mux only), 1920x1080", (1920, 1080), 4 * scale, False, None,
             None),
    ]


@dataclass(frozen=True)
class Run:
    wall: float  # seconds
    cpu: float  # seconds, user + system of the command
    said: str = ""  # its standard error


class Refused(Exception):
    """A command that failed; its message is the end of the command's standard error."""


def timed(command: list[str]) -> Run:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(command, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise Refused(f"{' '.join(command[:4])} ... failed:\n{proc.stderr[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return Run(wall, cpu, proc.stderr)


def make_input(case: Case, folder: Path) -> Path:
    """The release-like MKV of the case, made once per size, length, depth and script."""
    kind = "empty" if case.document_seconds is None else "script"
    depth = "10bit" if case.ten_bit else "8bit"
    clip = folder / f"clip-{case.size[0]}x{case.size[1]}-{case.seconds:g}s-{depth}-{kind}.mkv"
    if clip.exists():
        return clip
    font = folder / "sign.ttf"
    if not font.exists():
        serif = (FONT_DIR / "DejaVuSerif.ttf").read_bytes()
        font.write_bytes(make_clip.renamed_font(make_clip.renamed_font(serif, "DejaVu Serif", SIGN_FAMILY),
                                                "DejaVuSerif", SIGN_FAMILY.replace(" ", "")))
    ass = folder / f"{kind}-{case.size[0]}x{case.size[1]}.ass"
    document = EMPTY if case.document_seconds is None else release_script(case.document_seconds, (1920, 1080))
    ass.write_bytes(document)
    eight_bit = folder / f"clip-{case.size[0]}x{case.size[1]}-{case.seconds:g}s-8bit-{kind}.mkv"
    if not eight_bit.exists():
        make_clip.write_clip(eight_bit, case.size, case.seconds, FPS, audio=True, subs=ass, attach=[font])
    if case.ten_bit:
        # High 10 from the same picture; sound, track and font copied.
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(eight_bit), "-map", "0",
                        "-c", "copy", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "16",
                        "-pix_fmt", "yuv420p10le", str(clip)], check=True)
    return clip


def commands(case: Case, clip: Path, folder: Path) -> tuple[list[str], list[str]]:
    pix_fmt = "yuv420p10le" if case.ten_bit else "yuv420p"
    ours = [sys.executable, "-m", "quorvane_burn", str(clip), str(folder / "ours.mp4"), "-y", "--quiet",
            "--codec", ENCODER["codec"], "--preset", ENCODER["preset"], "--crf", ENCODER["crf"]]
    theirs = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(clip), "-map", "0:v", "-map", "0:a",
              "-vf", f"subtitles=filename='{clip}'", "-c:v", ENCODER["codec"], "-preset:v", ENCODER["preset"],
              "-crf:v", ENCODER["crf"], "-pix_fmt", pix_fmt, "-c:a", "copy", str(folder / "theirs.mp4")]
    return ours, theirs


def interleaved(ours: list[str], theirs: list[str], rounds: int) -> Iterator[tuple[Run, Run]]:
    for index in range(rounds):
        # Alternating who goes first evens out a machine that warms up or slows down.
        first, second = (ours, theirs) if index % 2 == 0 else (theirs, ours)
        a, b = timed(first), timed(second)
        yield (a, b) if index % 2 == 0 else (b, a)


def measure(rounds: int, quick: bool, log: Callable[[str], None], only: set[str] | None = None) -> list[dict]:
    """Rows for bench/run.py's table: label, ours, reference, ratio, target, met."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvane-burn-bench-") as scratch:
        folder = Path(scratch)
        for case in cases(quick):
            if only and case.id not in only:
                continue
            log(f"{case.id} {case.label}: making the clip")
            clip = make_input(case, folder)
            ours_command, theirs_command = commands(case, clip, folder)
            log(f"{case.id} {case.label}: {rounds} rounds")
            try:
                runs = list(interleaved(ours_command, theirs_command, rounds))
            except Refused as error:
                if not (case.ten_bit and "cannot be drawn on yuv420p10le" in str(error)):
                    raise SystemExit(f"bench: {error}") from None
                # The blend of this build has no 10-bit formats yet: nothing to compare.
                rows.append(dict(label=f"{case.id} {case.label}: not measurable yet, the blend has no 10-bit "
                                 "formats", ours="-", reference="-", ratio="-",
                                 target=f"goal ≤ {case.goal}", met=None))
                continue
            frames = round(case.seconds * FPS)
            rows.append(best_of(f"{case.id} {case.label}, {frames} frames, wall time: quorvane-burn / ffmpeg -vf "
                                "subtitles", runs, case.goal))
    return rows


def best_of(label: str, runs: list[tuple[Run, Run]], goal: float | None) -> dict:
    """A row of bench/run.py's table from rounds of two commands: the best of each, and their ratio."""
    ours = min((run[0] for run in runs), key=lambda run: run.wall)
    theirs = min((run[1] for run in runs), key=lambda run: run.wall)
    ratio = ours.wall / theirs.wall
    return dict(label=label, ours=f"{ours.wall:.2f} s (CPU {ours.cpu:.2f} s)",
                reference=f"{theirs.wall:.2f} s (CPU {theirs.cpu:.2f} s)", ratio=f"{ratio:.2f}",
                target=f"goal ≤ {goal}" if goal is not None else "",
                met=(ratio <= goal) if goal is not None else None)


def log(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr)


def print_table(rows: list[dict], ours: str = "quorvane", reference: str = "reference",
                target: str = "target") -> None:
    """The rows as bench/README.md shows them, a goal missed in bold."""
    print(f"| measurement | {ours} | {reference} | ratio | {target} |")
    print("| --- | --- | --- | --- | --- |")
    for row in rows:
        mark = "" if row["met"] is None else (" met" if row["met"] else " **missed**")
        print(f"| {row['label']} | {row['ours']} | {row['reference']} | {row['ratio']} | {row['target']}{mark} |")


@dataclass(frozen=True)
class Arguments:
    quick: bool
    rounds: int
    only: set[str] | None  # the ids of the rows to run; None for all


def arguments(doc: str, quick: str, ids: str | None = None) -> Arguments:
    """The command line of a bench that compares two commands; ids, an example of --only for one with several rows."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=f"{quick}, to check that it works")
    if ids is not None:
        parser.add_argument("--only", help=f"comma-separated ids to run, e.g. {ids}")
    parser.add_argument("--rounds", type=int, help="rounds per row (default 3, 1 with --quick)")
    args = parser.parse_args()
    only = getattr(args, "only", None)
    return Arguments(args.quick, args.rounds or (1 if args.quick else 3), set(only.split(",")) if only else None)


def main() -> int:
    args = arguments(__doc__, "short clips and one round", ids="B4,B9")
    print_table(measure(args.rounds, args.quick, log, args.only))
    return 0


if __name__ == "__main__":
    sys.exit(main())
