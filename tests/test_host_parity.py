"""The module's layers against a plain libass host, byte for byte.

Each case renders one sequence of requests on one renderer on both sides: libass
keeps collision placements and the change state between frames, so only the
same sequence is comparable.
"""

from __future__ import annotations

import pytest

from documents import DEFAULT_STYLE, FONT_DIR, SIGN_STYLE, document, event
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
