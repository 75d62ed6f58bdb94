"""The user guide's examples run, and print what the guide shows.

docs/guide.md is read as a list of fenced blocks. Its first `python` block is the setup every
other example starts from; each other `python` block runs after it in a fresh interpreter. A
`text` block that directly follows a `python` block is that example's output, compared exactly.
An example that cannot run here starts with the line `# not run: <reason>` and is skipped with
that reason.
"""

from __future__ import annotations

import re
from ctypes import byref, c_int
from pathlib import Path

import pytest

import quorvane
from documents import FONT_NAME, document, event
from libass_ctypes import load_libass, packed_bitmap
from support import run_python

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "guide.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
NOT_RUN = "# not run: "


def blocks(text: str) -> list[tuple[str, str, int, str, str]]:
    """(language, code, line, prose before it, heading above it) for each fenced block."""
    found, end, heading = [], 0, ""
    for match in FENCE.finditer(text):
        prose = text[end:match.start()]
        heading = ([heading] + re.findall(r"^#+ (.*)$", prose, re.M))[-1]
        found.append((match[1], match[2], text.count("\n", 0, match.start()) + 1, prose, heading))
        end = match.end()
    return found


def examples() -> tuple[str, list]:
    """The setup code, and a pytest.param(code, expected output or None) for each other example."""
    found = blocks(GUIDE.read_text())
    python = [i for i, block in enumerate(found) if block[0] == "python"]
    params = []
    for i in python[1:]:
        _, code, line, _, heading = found[i]
        output = found[i + 1] if i + 1 < len(found) else None
        expected = output[1] if output and output[0] == "text" and not output[3].strip() else None
        slug = re.sub(r"[^a-z0-9]+", "-", heading.lower()).strip("-")
        marks = [pytest.mark.skip(reason=code.splitlines()[0][len(NOT_RUN):])] if code.startswith(NOT_RUN) else []
        params.append(pytest.param(code, expected, id=f"line{line}-{slug}", marks=marks))
    return found[python[0]][1], params


SETUP, EXAMPLES = examples()


def test_setup_runs_on_its_own():
    proc = run_python(SETUP)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""


@pytest.mark.parametrize(("code", "expected"), EXAMPLES)
def test_example_prints_what_the_guide_shows(code, expected):
    proc = run_python(SETUP + "\n" + code)
    assert proc.returncode == 0, proc.stderr
    if expected is not None:
        assert proc.stdout == expected


# --- a claim the guide's example only illustrates ----------------------------------------------------
# RenderStyle(override_bits=2, override_style=AssStyle()) renders as a libass renderer that was never
# given style settings, and RenderStyle() does not once font_scale != 1 and an event is positioned.


def libass_as_it_starts(doc: bytes, font: bytes, timestamp_ms: int, size: tuple[int, int], font_scale: float):
    """Layers of a plain libass renderer given fonts, sizes and a font scale, and nothing else."""
    lib = load_libass(quorvane.AssRenderer(doc, font_provider=0).library_path())
    library = lib.ass_library_init()
    lib.ass_add_font(library, FONT_NAME.encode(), font, len(font))
    track = lib.ass_read_memory(library, doc, len(doc), None)
    renderer = lib.ass_renderer_init(library)
    try:
        lib.ass_set_fonts(renderer, None, None, 0, None, 1)
        lib.ass_set_frame_size(renderer, *size)
        lib.ass_set_storage_size(renderer, *size)
        lib.ass_set_font_scale(renderer, font_scale)
        change = c_int(0)
        image = lib.ass_render_frame(renderer, track, timestamp_ms, byref(change))
        layers = []
        while image:
            i = image.contents
            layers.append((i.w, i.h, packed_bitmap(i), i.color, i.dst_x, i.dst_y, i.type))
            image = i.next
        return layers
    finally:
        lib.ass_renderer_done(renderer)
        lib.ass_free_track(track)
        lib.ass_library_done(library)


def module_layers(doc: bytes, font: bytes, timestamp_ms: int, size: tuple[int, int], style):
    renderer = quorvane.AssRenderer(doc, [(FONT_NAME, font)], font_provider=0)
    try:
        return [(layer.width, layer.height, layer.bitmap, layer.color, layer.dst_x, layer.dst_y, layer.image_type)
                for layer in renderer.render(timestamp_ms, size, size, style=style).layers]
    finally:
        renderer.close()


DIALOGUE = event("0:00:00.00", "0:00:05.00", "Plain dialogue line")
POSITIONED = {
    "pos": event("0:00:00.00", "0:00:05.00", r"{\pos(320,60)}Sign"),
    "move": event("0:00:00.00", "0:00:05.00", r"{\move(100,80,500,80)}Moving sign"),
    "clip": event("0:00:00.00", "0:00:05.00", r"{\clip(0,180,640,360)}Clipped"),
    "org": event("0:00:00.00", "0:00:05.00", r"{\org(0,0)\frz5}Turned"),
    "drawing": event("0:00:00.00", "0:00:05.00", r"{\p1}m 0 0 l 100 0 100 50 0 50{\p0} box"),
}


@pytest.mark.parametrize("font_scale", [0.6, 1.0, 1.5])
@pytest.mark.parametrize("positioned", POSITIONED)
def test_override_bits_2_render_as_libass_starts(font_bytes, positioned, font_scale):
    doc = document(DIALOGUE, POSITIONED[positioned])
    style = quorvane.RenderStyle(font_scale=font_scale, override_bits=2, override_style=quorvane.AssStyle())
    expected = libass_as_it_starts(doc, font_bytes, 1000, (640, 360), font_scale)
    assert len(expected) >= 2
    assert module_layers(doc, font_bytes, 1000, (640, 360), style) == expected


@pytest.mark.parametrize("positioned", POSITIONED)
def test_default_render_style_also_scales_positioned_events(font_bytes, positioned):
    scaled = quorvane.RenderStyle(font_scale=1.5)
    alone = document(DIALOGUE)
    assert module_layers(alone, font_bytes, 1000, (640, 360), scaled) == libass_as_it_starts(
        alone, font_bytes, 1000, (640, 360), 1.5)
    both = document(DIALOGUE, POSITIONED[positioned])
    assert module_layers(both, font_bytes, 1000, (640, 360), scaled) != libass_as_it_starts(
        both, font_bytes, 1000, (640, 360), 1.5)
