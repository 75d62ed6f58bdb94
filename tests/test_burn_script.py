"""quorvane_burn.script: a script's text read as libass reads it, by every part of the tool that reads it."""

from __future__ import annotations

import pytest

quorvane = pytest.importorskip("quorvane")
pytest.importorskip("av")

from documents import DEFAULT_STYLE, FONT_NAME, STYLE_FORMAT  # noqa: E402
from quorvane_burn.fonts import style_fonts  # noqa: E402
from quorvane_burn.pipeline import Timeline  # noqa: E402
from quorvane_burn.script import Timing, event_fields, event_timings, nearest  # noqa: E402

EVENT_FORMAT = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"
DIALOGUE = r"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\an7\pos(10,10)}Hi"


def script(info: str = "[Script Info]", styles: str = "[V4+ Styles]", events: str = "[Events]",
           after_info: str = "", after_format: str = "") -> bytes:
    return "\n".join([
        info, "ScriptType: v4.00+", "PlayResX: 640", "PlayResY: 360", after_info, "YCbCr Matrix: TV.709", "",
        styles, STYLE_FORMAT, DEFAULT_STYLE, "",
        events, EVENT_FORMAT, after_format, DIALOGUE, "",
    ]).encode()


# libass skips byte-order marks and spaces before a line, starts a section at a known name whatever follows
# it, and reads the lines under any other bracketed line as part of the section it is in.
SCRIPTS = {
    "plain": script(),
    "headers-indented-after-a-byte-order-mark": script("\ufeff  [Script Info]", "\ufeff\t[V4+ Styles]",
                                                       "\ufeff [Events]"),
    "headers-followed-by-a-note": script("[Script Info] ; written by hand", "[V4+ Styles] x", "[Events] ; 1 line"),
    "lower-case-headers": script("[script info]", "[v4+ styles]", "[EVENTS]"),
    "unknown-sections-inside-known-ones": script(after_info="[Aegisub Project Garbage]",
                                                 after_format="[Aegisub Extradata]"),
}


@pytest.mark.parametrize("document", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_every_reader_finds_what_libass_reads(document):
    from quorvane_burn.colors import ycbcr_matrix_header

    assert ycbcr_matrix_header(document) == b"tv.709"
    assert Timeline.of(document).starts == (1000,)
    assert list(event_timings(document)) == [Timing(1000, 2000, False)]
    assert event_fields(document) == EVENT_FORMAT[7:].strip().encode()
    assert style_fonts(document) == {FONT_NAME.casefold()}


@pytest.mark.parametrize("document", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_libass_draws_the_line_from_the_start_the_timeline_reads(document, fonts):
    start = Timeline.of(document).starts[0]
    renderer = quorvane.AssRenderer(document, fonts, font_provider=0)
    try:
        before, at = (renderer.render(ms, (640, 360), (640, 360)) for ms in (start - 1, start))
        assert (len(before.layers), bool(at.layers)) == (0, True)
    finally:
        renderer.close()


SSA_STYLE_FORMAT = ("Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, "
                    "Bold, Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, "
                    "Encoding")
SSA_STYLE = f"Style: Default,{FONT_NAME},40,16777215,255,0,0,0,0,1,2,2,2,20,20,20,0,1"


def events_of(*lines: str, ssa: bool = False) -> bytes:
    styles = ["[V4 Styles]", SSA_STYLE_FORMAT, SSA_STYLE] if ssa else ["[V4+ Styles]", STYLE_FORMAT, DEFAULT_STYLE]
    return "\n".join(["[Script Info]", f"ScriptType: v4.00{'' if ssa else '+'}", "PlayResX: 640", "PlayResY: 360",
                      "", *styles, "", "[Events]", *lines, ""]).encode()


FIELDS = "Name, MarginL, MarginR, MarginV, Effect, Text"
HI = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi"
# (the document's kind, its [Events] lines, each event libass keeps: start, end, whether it may change while shown)
EVENT_CASES = {
    "default-format": ("ass", [HI], [(1000, 2000, False)]),
    "ssa-default-format": ("ssa", ["Dialogue: Marked=0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi"],
                           [(1000, 2000, False)]),
    "fields-in-another-order": ("ass", [f"Format: Start, Layer, Style, End, {FIELDS}",
                                        "Dialogue: 0:00:01.00,0,Default,0:00:02.50,,0,0,0,,Hi"],
                                [(1000, 2500, False)]),
    "field-names-in-any-case": ("ass", ["Format: LAYER, start, End, Style, Name, MarginL, MarginR, MarginV, effect, "
                                        "TEXT", r"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\fad(200,0)}Hi"],
                                [(1000, 2000, True)]),
    "last-format-line-wins": ("ass", [f"Format: Layer, End, Start, Style, {FIELDS}",
                                      f"Format: Layer, Start, End, Style, {FIELDS}", HI], [(1000, 2000, False)]),
    "lower-case-format-line-ignored": ("ass", [f"format: Layer, End, Start, Style, {FIELDS}", HI],
                                       [(1000, 2000, False)]),
    "spaces-around-fields": ("ass", ["Dialogue:  0 , 0:00:01.00 ,\t0:00:02.00,Default,,0,0,0,,Hi"],
                             [(1000, 2000, False)]),
    "commas-in-the-text-before-an-animation": (
        "ass", [r"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi, you, {\t(\fs80)}there"], [(1000, 2000, True)]),
    "an-effect": ("ass", ["Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,Scroll up;0;360;100,Hi"],
                  [(1000, 2000, True)]),
    "line-ending-before-its-text-dropped": ("ass", ["Dialogue: 0,0:00:00.00,0:00:03.00,Default,,0,0,0", HI],
                                            [(1000, 2000, False)]),
    "format-without-text-keeps-no-line": ("ass", ["Format: Layer, Start, End, Style",
                                                  "Dialogue: 0,0:00:01.00,0:00:02.00,Default"], []),
    "comments-not-drawn": ("ass", ["Comment: 0,0:00:00.00,0:00:03.00,Default,,0,0,0,,Hi", HI], [(1000, 2000, False)]),
}


@pytest.mark.parametrize(("kind", "lines", "expected"), EVENT_CASES.values(), ids=EVENT_CASES.keys())
def test_events_are_read_as_libass_shows_them(kind, lines, expected, fonts):
    document = events_of(*lines, ssa=kind == "ssa")
    timings = list(event_timings(document))
    assert [(t.start, t.end, t.animated) for t in timings] == expected
    renderer = quorvane.AssRenderer(document, fonts, font_provider=0)
    try:
        for ms in range(0, 3500, 250):
            shown = bool(renderer.render(ms, (640, 360), (640, 360)).layers)
            on = [t for t in timings if t.start <= ms < t.end]
            # A line that moves may be off the picture for a while.
            assert shown == bool(on) or (not shown and all(t.animated for t in on)), ms
    finally:
        renderer.close()


@pytest.mark.parametrize(("value", "divisor", "expected"), [
    (15, 10, 2), (14, 10, 1), (-15, 10, -2), (-14, 10, -1), (1_500, 1000, 2), (-2_500, 1000, -3), (7, 3, 2),
], ids=["half-up", "below-half", "negative-half", "negative-below-half", "microseconds", "negative-microseconds",
        "thirds"])
def test_times_round_to_nearest_with_halves_away_from_zero(value, divisor, expected):
    assert nearest(value, divisor) == expected
