"""Small ASS documents for the tests, built from a few named events."""

from __future__ import annotations

from pathlib import Path

FONT_DIR = Path("/usr/share/fonts/truetype/dejavu")
FONT_PATH = FONT_DIR / "DejaVuSans.ttf"
FONT_NAME = "DejaVu Sans"

STYLE_FORMAT = (
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding"
)
DEFAULT_STYLE = (
    f"Style: Default,{FONT_NAME},40,&H00FFFFFF,&H000000FF,&H00202020,&H80000000,"
    "0,0,0,0,100,100,0,0,1,2,2,2,20,20,20,1"
)
SIGN_STYLE = (
    f"Style: Sign,{FONT_NAME},30,&H0000FFFF,&H000000FF,&H00000000,&H00000000,"
    "-1,0,0,0,100,100,2,0,1,1,0,8,10,10,10,1"
)


def event(start: str, end: str, text: str, style: str = "Default", layer: int = 0) -> str:
    return f"Dialogue: {layer},{start},{end},{style},,0,0,0,,{text}"


def document(*events: str, styles: tuple[str, ...] = (DEFAULT_STYLE, SIGN_STYLE),
             play_res: tuple[int, int] = (640, 360)) -> bytes:
    lines = [
        "[Script Info]",
        "ScriptType: v4.00+",
        f"PlayResX: {play_res[0]}",
        f"PlayResY: {play_res[1]}",
        "WrapStyle: 0",
        "",
        "[V4+ Styles]",
        STYLE_FORMAT,
        *styles,
        "",
        "[Events]",
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
        *events,
        "",
    ]
    return "\n".join(lines).encode()


# One line of dialogue from 0 to 5 seconds.
HELLO = document(event("0:00:00.00", "0:00:05.00", "Hello, world"))
