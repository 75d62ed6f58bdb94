"""The module's layers against a plain libass host, byte for byte.

Each case renders one sequence of requests on one renderer on both sides: libass
keeps collision placements and the change state between frames, so only the
same sequence is comparable.
"""

from __future__ import annotations

import pytest

from documents import (BLUR, COLLIDING, DRAWING, FONT_DIR, KARAOKE, MISSING_FONT, MOTION, NON_ASCII, PLAIN,
                       ROTATED, STYLED)
from hostlib import HostAssStyle, HostStyle, Request, host_render

# From ass/ass.h.
OVERRIDE_STYLE = 1 << 0
OVERRIDE_SELECTIVE_FONT_SCALE = 1 << 1
OVERRIDE_FONT_SIZE_FIELDS = 1 << 2
OVERRIDE_FONT_NAME = 1 << 3
OVERRIDE_COLORS = 1 << 4
OVERRIDE_ATTRIBUTES = 1 << 5
OVERRIDE_BORDER = 1 << 6
OVERRIDE_ALIGNMENT = 1 << 7
OVERRIDE_MARGINS = 1 << 8
FEATURE_BIDI_BRACKETS = 1
FEATURE_WHOLE_TEXT_LAYOUT = 2

# No document below shows anything at these times.
NOTHING_VISIBLE = (-500, 9000)

FONT_FILES = ("DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSansMono.ttf")

def at(timestamp_ms, frame=(640, 360), storage=None, **options):
    """One request; storage defaults to the frame size."""
    return Request(timestamp_ms, frame, storage or frame, **options)


def blank(frame=(640, 360)):
    return [at(t, frame) for t in NOTHING_VISIBLE]


OWN_FONTS = {"font_provider": 0}

OVERRIDE = {
    "name": "Override",
    "font_name": "DejaVu Serif",
    "font_size": 30.0,
    "primary_color": 0xFFFF0000,
    "secondary_color": 0x0000FF00,
    "outline_color": 0x20202000,
    "back_color": 0x00000080,
    "bold": 1,
    "italic": 1,
    "scale_x": 1.1,
    "scale_y": 0.9,
    "spacing": 1.5,
    "border_style": 1,
    "outline": 2.5,
    "shadow": 1.5,
    "alignment": 8,
    "margin_l": 30,
    "margin_r": 10,
    "margin_v": 40,
    "blur": 0.5,
    "justify": 1,
}
ALL_PARTS = (OVERRIDE_FONT_SIZE_FIELDS | OVERRIDE_FONT_NAME | OVERRIDE_COLORS | OVERRIDE_ATTRIBUTES
             | OVERRIDE_BORDER | OVERRIDE_ALIGNMENT | OVERRIDE_MARGINS)


def style(**fields):
    """RenderStyle fields; an override_style is given as AssStyle fields."""
    return fields


CASES = [
    pytest.param(PLAIN, [at(1000), at(1000), *blank(), at(4999)], OWN_FONTS, id="plain"),
    pytest.param(STYLED, [at(2000), at(2500, (1280, 720))], OWN_FONTS, id="outline-shadow-box"),
    pytest.param(MOTION, [at(200), at(2000), at(3800), at(4500)], OWN_FONTS, id="pos-move-fad"),
    pytest.param(KARAOKE, [at(300), at(1100), at(2500), at(4000)], OWN_FONTS, id="karaoke"),
    pytest.param(BLUR, [at(1000), at(1000, (1280, 720))], OWN_FONTS, id="blur-be"),
    pytest.param(DRAWING, [at(1000), at(1000, (960, 540), (640, 360))], OWN_FONTS, id="drawing-clip"),
    pytest.param(ROTATED, [at(700), at(1500), at(2900)], OWN_FONTS, id="rotation"),
    pytest.param(NON_ASCII, [at(1000, style=style(shaper=0)), at(1000, style=style(shaper=1))],
                 OWN_FONTS, id="non-ascii"),
    pytest.param(COLLIDING, [at(2750), at(3250), at(2750), at(1500), at(4200), *blank(), at(2750)],
                 OWN_FONTS, id="collisions"),
    pytest.param(COLLIDING, [at(3250), at(2750), at(2750, (1280, 720))], OWN_FONTS,
                 id="collision-history"),
    # Geometry.
    pytest.param(STYLED, [at(1000, (1280, 720), (640, 360)), at(1000, (640, 360), (1280, 720))],
                 OWN_FONTS, id="frame-and-storage-differ"),
    pytest.param(MOTION, [at(2000, (800, 600)), at(2000, (333, 187))], OWN_FONTS, id="odd-frames"),
    pytest.param(ROTATED, [at(1500, (1920, 1080), (1440, 1080), pixel_aspect=1.0),
                           at(1500, (1920, 1080), (1440, 1080)),
                           at(1500, (720, 480), pixel_aspect=0.75)],
                 OWN_FONTS, id="pixel-aspect"),
    pytest.param(COLLIDING, [at(2750, (640, 480), (640, 360), margins=(60, 60, 0, 0), use_margins=use)
                             for use in (True, False)]
                 + [at(2750, (800, 450), margins=(10, 30, 80, 40), use_margins=True)],
                 OWN_FONTS, id="margins"),
    pytest.param(STYLED, [at(1000, (640, 480), margins=(60, 60, 0, 0), use_margins=True,
                             style=style(line_position=50.0))],
                 OWN_FONTS, id="margins-line-position"),
    # Render styles.
    pytest.param(PLAIN, [at(1000, style=style(font_scale=1.5)), at(1000, style=style(font_scale=0.6)),
                         at(1000)],
                 OWN_FONTS, id="font-scale"),
    pytest.param(PLAIN, [at(1000, style=style(line_spacing=12.0)),
                         at(1000, style=style(line_spacing=-5.0))],
                 OWN_FONTS, id="line-spacing"),
    pytest.param(STYLED, [at(1000, style=style(line_position=40.0)),
                          at(1000, style=style(line_position=100.0))],
                 OWN_FONTS, id="line-position"),
    *(pytest.param(NON_ASCII, [at(1000, style=style(hinting=hinting)),
                               at(1000, (1280, 720), style=style(hinting=hinting, shaper=0))],
                   OWN_FONTS, id=f"hinting-{hinting}")
      for hinting in range(4)),
    pytest.param(STYLED, [at(1000, style=style(shaper=0)), at(1000, style=style(shaper=1))],
                 OWN_FONTS, id="shaper"),
    # Selective style override.
    pytest.param(STYLED, [at(1000, style=style(
        font_scale=1.3, override_bits=OVERRIDE_STYLE | OVERRIDE_SELECTIVE_FONT_SCALE,
        override_style=OVERRIDE))],
                 OWN_FONTS, id="override-style-font-scale"),
    pytest.param(KARAOKE, [at(1100, style=style(override_bits=ALL_PARTS, override_style=OVERRIDE))],
                 OWN_FONTS, id="override-parts"),
    # A later style without an override leaves the stored one unconsulted.
    pytest.param(COLLIDING, [at(2750, style=style(override_bits=OVERRIDE_STYLE, override_style=OVERRIDE)),
                             at(2750, style=style(font_scale=1.2)),
                             at(2750),
                             at(2750, style=style(override_bits=OVERRIDE_COLORS | OVERRIDE_BORDER,
                                                  override_style={**OVERRIDE, "outline": 0.0}))],
                 OWN_FONTS, id="override-then-none"),
    # Construction.
    pytest.param(STYLED, [at(1000), *blank()], {"fonts": (), "fonts_dir": str(FONT_DIR), "font_provider": 0},
                 id="fonts-dir"),
    pytest.param(NON_ASCII, [at(1000)], {}, id="default-provider"),
    pytest.param(MISSING_FONT, [at(1000)],
                 {"font_provider": 0, "default_font": str(FONT_DIR / "DejaVuSansMono.ttf"),
                  "default_family": "DejaVu Sans Mono"},
                 id="default-font"),
    pytest.param(NON_ASCII, [at(1000), at(1000, (1280, 720))],
                 {"font_provider": 0, "features": [(FEATURE_WHOLE_TEXT_LAYOUT, True),
                                                   (FEATURE_BIDI_BRACKETS, True)]},
                 id="features"),
]

LAYER_FIELDS = ("width", "height", "stride", "bitmap", "color", "dst_x", "dst_y", "image_type")


@pytest.fixture(scope="module")
def dejavu():
    return [(name, (FONT_DIR / name).read_bytes()) for name in FONT_FILES]


def _module_style(spec):
    import quorvane

    if spec is None:
        return None
    fields = dict(spec)
    override = fields.pop("override_style", None)
    return quorvane.RenderStyle(**fields, override_style=quorvane.AssStyle(**override) if override else None)


def _host_style(spec):
    # Built from the same plain values, not from the module's objects, so a
    # field the module stores wrongly cannot reach both sides.
    if spec is None:
        return None
    fields = dict(spec)
    override = fields.pop("override_style", None)
    return HostStyle(**fields, override_style=HostAssStyle(**override) if override else None)


def _render_module(doc, requests, fonts, construction):
    import quorvane

    renderer = quorvane.AssRenderer(doc, fonts, **construction)
    try:
        return [
            renderer.render(q.timestamp_ms, q.frame_size, q.storage_size, pixel_aspect=q.pixel_aspect,
                            margins=q.margins, use_margins=q.use_margins, style=_module_style(q.style))
            for q in requests
        ]
    finally:
        renderer.close()


def _render_host(doc, requests, fonts, construction):
    construction = dict(construction)
    construction["features"] = [(feature, int(on)) for feature, on in construction.get("features", ())]
    requests = [Request(q.timestamp_ms, q.frame_size, q.storage_size, q.pixel_aspect, q.margins,
                        q.use_margins, _host_style(q.style)) for q in requests]
    return host_render(doc, requests, fonts=fonts, **construction)


def _layer_difference(mine, theirs):
    """One line naming every field that differs, or None."""
    parts = []
    for name in LAYER_FIELDS:
        a, b = getattr(mine, name), getattr(theirs, name)
        if a == b:
            continue
        if name == "bitmap" and len(a) == len(b):
            first = next(i for i, (x, y) in enumerate(zip(a, b)) if x != y)
            count = sum(x != y for x, y in zip(a, b))
            parts.append(f"bitmap differs in {count} of {len(a)} bytes, "
                         f"first at {first} ({a[first]} vs {b[first]})")
        elif name == "bitmap":
            parts.append(f"bitmap has {len(a)} bytes vs {len(b)}")
        else:
            parts.append(f"{name} {a!r} vs {b!r}")
    return ", ".join(parts) or None


def _frame_differences(index, request, mine, theirs):
    where = f"frame {index} (t={request.timestamp_ms} ms, frame_size {request.frame_size})"
    out = []
    if mine.detect_change != theirs.detect_change:
        out.append(f"{where}: detect_change {mine.detect_change} vs {theirs.detect_change}")
    mine_layers = mine.layers
    if len(mine_layers) != len(theirs.layers):
        out.append(f"{where}: {len(mine_layers)} layers vs {len(theirs.layers)}")
    for number, (a, b) in enumerate(zip(mine_layers, theirs.layers)):
        difference = _layer_difference(a, b)
        if difference:
            out.append(f"{where} layer {number}: {difference}")
    return out


@pytest.mark.parametrize(("doc", "requests", "construction"), CASES)
def test_layers_match_the_host(doc, requests, construction, dejavu):
    construction = dict(construction)
    fonts = construction.pop("fonts", dejavu)

    mine = _render_module(doc, requests, fonts, construction)
    theirs = _render_host(doc, requests, fonts, construction)

    problems = [problem for index, (q, a, b) in enumerate(zip(requests, mine, theirs))
                for problem in _frame_differences(index, q, a, b)]
    assert not problems, "module vs host:\n" + "\n".join(problems[:20])
    # Guards against a case that compares nothing with nothing.
    for index, (q, frame) in enumerate(zip(requests, mine)):
        shows_something = q.timestamp_ms not in NOTHING_VISIBLE
        assert bool(frame.layers) == shows_something, f"frame {index} (t={q.timestamp_ms} ms)"
