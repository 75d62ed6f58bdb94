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


# A small corpus, one document per kind of picture libass makes, all at 640x360.
OUTLINED_STYLE = (
    "Style: Outlined,DejaVu Sans,36,&H0000FFFF,&H000000FF,&H00FF0000,&H80000000,"
    "0,0,0,0,100,100,0,0,1,3,4,2,20,20,20,1"
)
BOXED_STYLE = (
    "Style: Boxed,DejaVu Serif,32,&H00FFFFFF,&H000000FF,&H00400040,&H60000000,"
    "-1,-1,0,0,120,90,1.5,0,3,2,0,7,30,20,25,1"
)
MISSING_FONT_STYLE = (
    "Style: Missing,No Such Font,40,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,"
    "0,0,0,0,100,100,0,0,1,2,0,2,20,20,20,1"
)


def _doc(*events, styles=()):
    """A document with the default and sign styles and any others given."""
    return document(*events, styles=(DEFAULT_STYLE, SIGN_STYLE, *styles))


PLAIN = _doc(
    event("0:00:00.00", "0:00:05.00",
          "The quick brown fox jumps over the lazy dog and keeps on running past the edge"),
)
STYLED = _doc(
    event("0:00:00.00", "0:00:05.00",
          r"{\b1}Bold{\b0} {\i1}italic{\i0} {\u1}under{\u0} {\s1}struck{\s0}", style="Outlined"),
    event("0:00:00.00", "0:00:05.00",
          r"Boxed {\c&H00FF00&\3c&H0000FF&\4c&HFF0000&\4a&H40&}colours{\r} "
          r"{\bord5\shad3}thick{\xshad4\yshad-2} offset", style="Boxed"),
    event("0:00:00.00", "0:00:05.00",
          r"{\fnDejaVu Sans Mono\fs28\fscx150\fsp3}Sign in mono", style="Sign"),
    styles=(OUTLINED_STYLE, BOXED_STYLE),
)
MOTION = _doc(
    event("0:00:00.00", "0:00:05.00", r"{\pos(100,80)}Fixed"),
    event("0:00:00.00", "0:00:05.00", r"{\move(50,300,590,60,500,3500)}Moving"),
    event("0:00:00.00", "0:00:04.00", r"{\fad(400,600)}Fading in and out"),
    event("0:00:00.00", "0:00:05.00",
          r"{\an5\pos(320,180)\fade(255,0,128,0,1000,2000,3000)}Complex fade"),
)
KARAOKE = _doc(
    event("0:00:00.00", "0:00:05.00", r"{\k50}Ka{\k50}ra{\kf80}o{\ko60}ke {\K40}song {\k30}end"),
)
BLUR = _doc(
    event("0:00:00.00", "0:00:05.00", r"{\pos(160,100)\blur3}Blurred"),
    event("0:00:00.00", "0:00:05.00", r"{\pos(480,100)\be2}Edge blur"),
    event("0:00:00.00", "0:00:05.00", r"{\blur1.5\bord4\3c&H0000FF&}Outline blur"),
    event("0:00:00.00", "0:00:05.00", r"{\an7\pos(20,20)\be1\blur6\shad3}Both"),
)
DRAWING = _doc(
    event("0:00:00.00", "0:00:05.00", r"{\p1\pos(100,100)\c&H00FF00&}m 0 0 l 200 0 200 100 0 100"),
    event("0:00:00.00", "0:00:05.00",
          r"{\p2\an7\pos(400,50)\bord2}m 0 0 b 100 0 200 100 200 200 l 0 200"),
    event("0:00:00.00", "0:00:05.00", r"{\clip(0,0,320,360)}Clipped across the middle"),
    event("0:00:00.00", "0:00:05.00",
          r"{\an8\iclip(m 300 0 l 400 0 400 100 300 100)}Inverse vector clip"),
)
ROTATED = _doc(
    event("0:00:00.00", "0:00:05.00", r"{\frz30\an5\pos(320,180)}Rotated"),
    event("0:00:00.00", "0:00:05.00", r"{\frx45\fry20\an5\pos(320,90)}Tilted"),
    event("0:00:00.00", "0:00:05.00", r"{\org(0,0)\frz-15}Around the origin"),
    event("0:00:00.00", "0:00:05.00", r"{\an9\t(0,3000,\frz360)}Spinning"),
)
NON_ASCII = _doc(
    event("0:00:00.00", "0:00:05.00", "Grüße – Привет"),
    event("0:00:00.00", "0:00:05.00", "Ελληνικά και العربية (שלום)", style="Sign"),
    event("0:00:00.00", "0:00:05.00", "{\\an5}e\u0301te\u0301 ﬁn „quoted“ ½"),
)
COLLIDING = _doc(
    event("0:00:00.00", "0:00:03.00", "First line"),
    event("0:00:02.50", "0:00:05.00", "Second line"),
    event("0:00:03.00", "0:00:06.00", "Third line"),
    event("0:00:01.00", "0:00:04.00", "On a higher layer", layer=1),
    event("0:00:02.00", "0:00:04.50", "Top one", style="Sign"),
    event("0:00:02.20", "0:00:04.00", "Top two", style="Sign"),
)
MISSING_FONT = _doc(
    event("0:00:00.00", "0:00:05.00", "Whose font is this?", style="Missing"),
    styles=(MISSING_FONT_STYLE,),
)
