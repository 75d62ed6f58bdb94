"""quorvane_burn.script: a script's text read as libass reads it, by every part of the tool that reads it."""

from __future__ import annotations

import pytest

quorvane = pytest.importorskip("quorvane")
pytest.importorskip("av")

from documents import DEFAULT_STYLE, FONT_NAME, STYLE_FORMAT  # noqa: E402
from quorvane_burn.fonts import style_fonts  # noqa: E402
from quorvane_burn.pipeline import Timeline  # noqa: E402
from quorvane_burn.script import event_fields, nearest  # noqa: E402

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


@pytest.mark.parametrize(("value", "divisor", "expected"), [
    (15, 10, 2), (14, 10, 1), (-15, 10, -2), (-14, 10, -1), (1_500, 1000, 2), (-2_500, 1000, -3), (7, 3, 2),
], ids=["half-up", "below-half", "negative-half", "negative-below-half", "microseconds", "negative-microseconds",
        "thirds"])
def test_times_round_to_nearest_with_halves_away_from_zero(value, divisor, expected):
    assert nearest(value, divisor) == expected
