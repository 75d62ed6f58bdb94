"""The documents, fonts and frame sequences the benchmarks render."""

from __future__ import annotations

from pathlib import Path

FONT_DIR = Path("/usr/share/fonts/truetype/dejavu")
FONT_FILES = ("DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf")
FRAME = (1920, 1080)
FRAME_STEP_MS = 40  # 25 frames per second

STYLE_FORMAT = (
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding"
)
STYLES = (
    "Style: Main,DejaVu Sans,72,&H00FFFFFF,&H000000FF,&H00101010,&H80000000,0,0,0,0,100,100,0,0,1,4,3,2,80,80,60,1",
    "Style: Top,DejaVu Serif,60,&H00FFE6C0,&H000000FF,&H00402810,&H80000000,0,-1,0,0,100,100,0,0,1,3,3,8,80,80,50,1",
    "Style: Sign,DejaVu Sans,110,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,4,0,1,5,4,5,0,0,0,1",
    "Style: Side,DejaVu Sans,48,&H0080FF80,&H000000FF,&H00003000,&H60000000,0,0,0,0,100,100,0,0,1,3,2,4,60,60,0,1",
)
# Five events on screen at once, every one with outline, shadow and blur.
BUSY_EVENTS = (
    r"0,Main,{\blur2}The quick brown fox jumps over the lazy dog,\Nand keeps running until the credits roll.",
    r"0,Top,{\blur1.5}Meanwhile, on the other side of the harbour\Nthe lights go out one by one",
    r"1,Sign,{\pos(1400,420)\frz-10\blur3}HARBOUR MASTER\N{\fs60}office hours 9-17",
    r"0,Side,{\blur1}Sidebar note\Nsecond line\Nthird line",
    r"1,Sign,{\pos(500,450)\frz8\blur4\fs80\c&HFFA040&}Platform 3",
)
# The same screen, but three events change on every frame, so libass has to
# rasterise them again instead of answering from its caches.
ANIMATED_EVENTS = (
    BUSY_EVENTS[0],
    r"0,Top,{\blur1.5\t(0,60000,\fscx140)}Meanwhile, on the other side of the harbour\Nthe lights go out one by one",
    r"1,Sign,{\pos(1400,420)\t(0,60000,\frz-370)\blur3}HARBOUR MASTER\N{\fs60}office hours 9-17",
    BUSY_EVENTS[3],
    r"1,Sign,{\move(300,450,1600,700,0,60000)\frz8\blur4\fs80\c&HFFA040&}Platform 3",
)
EMPTY_EVENTS = (r"0,Main,Not yet",)  # shown only after an hour


def document(events: tuple[str, ...], start: str = "0:00:00.00") -> bytes:
    lines = [
        "[Script Info]", "ScriptType: v4.00+", "PlayResX: 1920", "PlayResY: 1080", "WrapStyle: 0",
        "ScaledBorderAndShadow: yes", "",
        "[V4+ Styles]", STYLE_FORMAT, *STYLES, "",
        "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    ]
    for event in events:
        layer, style, text = event.split(",", 2)
        lines.append(f"Dialogue: {layer},{start},9:00:00.00,{style},,0,0,0,,{text}")
    return "\n".join(lines).encode() + b"\n"


BUSY = document(BUSY_EVENTS)
ANIMATED = document(ANIMATED_EVENTS)
EMPTY = document(EMPTY_EVENTS, start="1:00:00.00")

STILL_TIMES = (5000,)
EMPTY_TIMES = (5000,)


def animated_times(count: int) -> tuple[int, ...]:
    """One timestamp per video frame, each showing a different picture."""
    return tuple(1000 + i * FRAME_STEP_MS for i in range(count))


def load_fonts() -> list[tuple[str, bytes]]:
    fonts = []
    for name in FONT_FILES:
        path = FONT_DIR / name
        if path.exists():
            fonts.append((path.stem, path.read_bytes()))
    if not fonts:
        raise SystemExit(f"bench: no DejaVu fonts in {FONT_DIR}; install fonts-dejavu-core")
    return fonts
