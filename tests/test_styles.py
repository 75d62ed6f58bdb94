"""AssStyle and RenderStyle: what they store, what they refuse, what they own,
and what a render hands to libass from them."""

import gc
import inspect
import math
import os
import sys
from pathlib import Path

import pytest

from quorvane import AssRenderer, AssStyle, RenderStyle
from support import SANITIZED, FloatLike, Index, run_python
from value_fields import ASS_STYLE_FIELDS, RENDER_STYLE_FIELDS, defaults, setter_arguments


NAN, INF = math.nan, math.inf
RANGE = "out of range integral type conversion attempted"
TESTS = Path(__file__).resolve().parent

ASS_DEFAULTS = defaults(ASS_STYLE_FIELDS)
RENDER_DEFAULTS = defaults(RENDER_STYLE_FIELDS)

# Every field away from its default, with the values most easily mangled on
# the way through: sign bits, NaN, infinities, the extremes of each width.
DISTINCT = {
    "name": "Ünï 100% 🎬", "font_name": "DejaVu Sans", "font_size": -12.5,
    "primary_color": 0xFFFFFFFF, "secondary_color": 0x80000000,
    "outline_color": 0x00FF00FF, "back_color": 0x12345678,
    "bold": -1, "italic": 2**31 - 1, "underline": -(2**31), "strike_out": 7,
    "scale_x": 5e-324, "scale_y": sys.float_info.max, "spacing": -INF, "angle": NAN,
    "border_style": -3, "outline": INF, "shadow": -0.0, "alignment": 99,
    "margin_l": -5, "margin_r": 2**31 - 1, "margin_v": -(2**31), "encoding": -1,
    "blur": NAN, "justify": -7,
}


def exact(value):
    """A form that tells 0.0 from -0.0, NaN from NaN-less, and 1 from 1.0."""
    return (type(value).__name__, repr(value))


def read_back(obj, fields):
    return {name: exact(getattr(obj, name)) for name in fields}


class Text(str):
    pass


def raises_exactly(call, kind, message, note):
    """`message` None: the interpreter's own text, not fixed here."""
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


# ---------------------------------------------------------------- AssStyle values


@pytest.mark.parametrize("given, stored", [
    pytest.param({}, {}, id="defaults"),
    pytest.param(DISTINCT, DISTINCT, id="distinct"),
    pytest.param({"primary_color": 0xFFFFFFFF, "back_color": 0x80000000},
                 {"primary_color": 0xFFFFFFFF, "back_color": 0x80000000}, id="colours-unsigned"),
    pytest.param({"font_size": -3.0, "blur": NAN, "angle": -0.0, "outline": -INF},
                 {"font_size": -3.0, "blur": NAN, "angle": -0.0, "outline": -INF}, id="floats-unchecked"),
    pytest.param({"bold": -1, "alignment": 99, "encoding": -(2**31), "margin_v": 2**31 - 1},
                 {"bold": -1, "alignment": 99, "encoding": -(2**31), "margin_v": 2**31 - 1}, id="ints-unchecked"),
    pytest.param({"scale_x": 5e-324, "scale_y": 2.2250738585072014e-308},
                 {"scale_x": 5e-324, "scale_y": 2.2250738585072014e-308}, id="tiny-scales"),
    pytest.param({"name": "", "font_name": ""}, {"name": "", "font_name": ""}, id="empty-texts"),
    pytest.param({"name": Text("sub"), "font_name": "Ωmega ✓"}, {"name": "sub", "font_name": "Ωmega ✓"},
                 id="str-subclass-and-unicode"),
    pytest.param({"font_size": 12, "spacing": FloatLike(), "angle": Index(-4), "bold": True, "italic": Index(5)},
                 {"font_size": 12.0, "spacing": 2.5, "angle": -4.0, "bold": 1, "italic": 5}, id="conversions"),
])
def test_ass_style_reads_back(given, stored):
    assert read_back(AssStyle(**given), ASS_DEFAULTS) == {
        name: exact(stored.get(name, default)) for name, default in ASS_DEFAULTS.items()}


@pytest.mark.parametrize("kwargs, kind, message, note", [
    *(pytest.param({field: value}, ValueError, f"{field} must be finite and positive", None, id=f"{field}={value}")
      for field in ("scale_x", "scale_y") for value in (0.0, -0.0, -1.0, -5e-324, INF, -INF, NAN)),
    pytest.param({"name": "a\0b"}, ValueError, "name contains a NUL byte", None, id="name-inner-nul"),
    pytest.param({"name": "end\0"}, ValueError, "name contains a NUL byte", None, id="name-trailing-nul"),
    pytest.param({"font_name": "\0"}, ValueError, "font_name contains a NUL byte", None, id="font_name-nul"),
    pytest.param({"primary_color": -1}, OverflowError, RANGE, "primary_color", id="colour-negative"),
    pytest.param({"back_color": 2**32}, OverflowError, RANGE, "back_color", id="colour-too-big"),
    pytest.param({"outline_color": 2**64}, OverflowError, None, "outline_color", id="colour-beyond-long"),
    pytest.param({"bold": 2**31}, OverflowError, RANGE, "bold", id="int-too-big"),
    pytest.param({"justify": -(2**31) - 1}, OverflowError, RANGE, "justify", id="int-too-small"),
    pytest.param({"margin_l": 1.0}, TypeError, None, "margin_l", id="int-given-float"),
    pytest.param({"encoding": None}, TypeError, None, "encoding", id="int-given-none"),
    pytest.param({"font_size": "1"}, TypeError, None, "font_size", id="float-given-str"),
    pytest.param({"blur": None}, TypeError, None, "blur", id="float-given-none"),
    pytest.param({"shadow": 10**400}, OverflowError, None, "shadow", id="float-too-big"),
    pytest.param({"name": b"x"}, TypeError, "'bytes' object is not an instance of 'str'", "name", id="name-bytes"),
    pytest.param({"font_name": None}, TypeError, "'None' is not an instance of 'str'", "font_name", id="font-none"),
    pytest.param({"name": 1}, TypeError, "'int' object is not an instance of 'str'", "name", id="name-int"),
    pytest.param({"name": "\ud800"}, UnicodeEncodeError, None, "name", id="name-surrogate"),
    pytest.param({"nam": "x"}, TypeError, "AssStyle.__new__() got an unexpected keyword argument 'nam'", None,
                 id="unknown-keyword"),
])
def test_ass_style_refused(kwargs, kind, message, note):
    raises_exactly(lambda: AssStyle(**kwargs), kind, message, note)


def test_ass_style_takes_no_positional_arguments():
    raises_exactly(lambda: AssStyle("x"), TypeError, "AssStyle.__new__() takes 0 positional arguments but 1 was given",
                   None)


# ---------------------------------------------------------------- RenderStyle values


@pytest.mark.parametrize("given, stored", [
    pytest.param({}, {}, id="defaults"),
    pytest.param({"font_scale": 5e-324}, {"font_scale": 5e-324}, id="smallest-font_scale"),
    pytest.param({"font_scale": 2}, {"font_scale": 2.0}, id="int-font_scale"),
    pytest.param({"line_spacing": -5.0}, {"line_spacing": -5.0}, id="negative-spacing"),
    pytest.param({"line_spacing": INF}, {"line_spacing": INF}, id="infinite-spacing"),
    pytest.param({"line_spacing": NAN}, {"line_spacing": NAN}, id="nan-spacing"),
    pytest.param({"line_position": 100.0}, {"line_position": 100.0}, id="position-top"),
    pytest.param({"line_position": -0.0}, {"line_position": -0.0}, id="position-negative-zero"),
    pytest.param({"line_position": Index(50)}, {"line_position": 50.0}, id="position-index"),
    pytest.param({"hinting": 3, "shaper": 0}, {"hinting": 3, "shaper": 0}, id="enum-bounds"),
    pytest.param({"hinting": True}, {"hinting": 1}, id="bool-hinting"),
    pytest.param({"override_style": None}, {}, id="override_style-none"),
])
def test_render_style_reads_back(given, stored):
    assert read_back(RenderStyle(**given), RENDER_DEFAULTS) == {
        name: exact(stored.get(name, default)) for name, default in RENDER_DEFAULTS.items()}


@pytest.mark.parametrize("bits", [-1, 0, 1, 2**31 - 1, -(2**31)])
def test_override_bits_read_back_with_a_style(bits):
    style = AssStyle()
    render_style = RenderStyle(override_bits=bits, override_style=style)
    assert exact(render_style.override_bits) == exact(bits)
    assert render_style.override_style is style


@pytest.mark.parametrize("kwargs, kind, message, note", [
    *(pytest.param({"font_scale": value}, ValueError, "font_scale must be finite and positive", None,
                   id=f"font_scale={value}") for value in (0.0, -0.0, -1.0, -5e-324, INF, NAN)),
    *(pytest.param({"line_position": value}, ValueError, "line_position must be between 0 and 100", None,
                   id=f"line_position={value}") for value in (100.5, -0.1, -INF, INF, NAN)),
    pytest.param({"hinting": 4}, ValueError, "hinting must be between 0 and 3", None, id="hinting=4"),
    pytest.param({"hinting": -1}, ValueError, "hinting must be between 0 and 3", None, id="hinting=-1"),
    pytest.param({"shaper": 2}, ValueError, "shaper must be between 0 and 1", None, id="shaper=2"),
    pytest.param({"shaper": -1}, ValueError, "shaper must be between 0 and 1", None, id="shaper=-1"),
    pytest.param({"override_bits": -1}, ValueError, "override_bits requires an override_style", None,
                 id="bits-without-style"),
    pytest.param({"override_bits": 4, "override_style": None}, ValueError,
                 "override_bits requires an override_style", None, id="bits-with-none"),
    pytest.param({"hinting": 2**31}, OverflowError, RANGE, "hinting", id="hinting-too-big"),
    pytest.param({"override_bits": -(2**31) - 1}, OverflowError, RANGE, "override_bits", id="bits-too-small"),
    pytest.param({"shaper": 2**63}, OverflowError, None, "shaper", id="shaper-beyond-long"),
    pytest.param({"hinting": 1.0}, TypeError, None, "hinting", id="hinting-float"),
    pytest.param({"font_scale": None}, TypeError, None, "font_scale", id="font_scale-none"),
    pytest.param({"override_style": RenderStyle()}, TypeError, "'RenderStyle' object is not an instance of 'AssStyle'",
                 "override_style", id="style-render-style"),
    pytest.param({"override_style": 1}, TypeError, "'int' object is not an instance of 'AssStyle'",
                 "override_style", id="style-int"),
    pytest.param({"scale": 1.0}, TypeError, "RenderStyle.__new__() got an unexpected keyword argument 'scale'", None,
                 id="unknown-keyword"),
])
def test_render_style_refused(kwargs, kind, message, note):
    raises_exactly(lambda: RenderStyle(**kwargs), kind, message, note)


def test_render_style_takes_no_positional_arguments():
    raises_exactly(lambda: RenderStyle(1.0), TypeError,
                   "RenderStyle.__new__() takes 0 positional arguments but 1 was given", None)


# ---------------------------------------------------------------- order of checks


@pytest.mark.parametrize("make, kwargs, kind, message, note", [
    pytest.param(AssStyle, {"scale_x": 0, "scale_y": 0}, ValueError, "scale_x must be finite and positive", None,
                 id="scale_x-before-scale_y"),
    pytest.param(AssStyle, {"name": "a\0", "scale_y": NAN}, ValueError, "scale_y must be finite and positive", None,
                 id="scale-before-nul"),
    pytest.param(AssStyle, {"font_name": "b\0", "name": "a\0"}, ValueError, "name contains a NUL byte", None,
                 id="name-before-font_name"),
    pytest.param(AssStyle, {"scale_x": 0, "justify": "x"}, TypeError, None, "justify",
                 id="last-conversion-before-validation"),
    pytest.param(AssStyle, {"justify": "x", "name": b"x"}, TypeError, "'bytes' object is not an instance of 'str'",
                 "name", id="signature-order-not-keyword-order"),
    pytest.param(AssStyle, {"bold": 2**40, "primary_color": -1}, OverflowError, RANGE, "primary_color",
                 id="first-conversion-wins"),
    pytest.param(RenderStyle, {"font_scale": 0, "hinting": 9, "line_position": 200}, ValueError,
                 "font_scale must be finite and positive", None, id="font_scale-first"),
    pytest.param(RenderStyle, {"override_bits": 1, "line_position": NAN, "shaper": 5, "hinting": 9}, ValueError,
                 "hinting must be between 0 and 3", None, id="hinting-before-shaper"),
    pytest.param(RenderStyle, {"override_bits": 1, "line_position": NAN, "shaper": 5}, ValueError,
                 "shaper must be between 0 and 1", None, id="shaper-before-position"),
    pytest.param(RenderStyle, {"override_bits": 1, "line_position": NAN}, ValueError,
                 "line_position must be between 0 and 100", None, id="position-before-bits"),
    pytest.param(RenderStyle, {"font_scale": 0, "hinting": "x"}, TypeError, None, "hinting",
                 id="conversion-before-validation"),
    pytest.param(RenderStyle, {"override_style": 1, "font_scale": 0}, TypeError,
                 "'int' object is not an instance of 'AssStyle'", "override_style", id="style-converted-first"),
    pytest.param(RenderStyle, {"override_style": 1, "shaper": "x"}, TypeError, None, "shaper",
                 id="style-converted-last"),
])
def test_validation_order(make, kwargs, kind, message, note):
    raises_exactly(lambda: make(**kwargs), kind, message, note)


# ---------------------------------------------------------------- ownership


def test_render_style_holds_its_ass_style():
    style = AssStyle(name="held")
    before = sys.getrefcount(style)
    first = RenderStyle(override_style=style)
    second = RenderStyle(override_bits=3, override_style=style)
    assert sys.getrefcount(style) == before + 2
    assert first.override_style is style and first.override_style is first.override_style
    del first
    assert sys.getrefcount(style) == before + 1
    del second
    assert sys.getrefcount(style) == before


@pytest.mark.parametrize("kwargs", [{"font_scale": 0.0}, {"line_position": NAN}, {"shaper": 7}],
                         ids=["font_scale", "line_position", "shaper"])
def test_refused_render_style_releases_its_ass_style(kwargs):
    style = AssStyle()
    before = sys.getrefcount(style)
    with pytest.raises(ValueError):
        RenderStyle(override_style=style, **kwargs)
    assert sys.getrefcount(style) == before


def test_ass_style_lives_as_long_as_its_render_style():
    render_style = RenderStyle(override_style=AssStyle(name="only here", bold=5))
    gc.collect()
    assert (render_style.override_style.name, render_style.override_style.bold) == ("only here", 5)


# ---------------------------------------------------------------- signatures


@pytest.mark.parametrize("cls, fields", [(AssStyle, ASS_DEFAULTS), (RenderStyle, RENDER_DEFAULTS)],
                         ids=["AssStyle", "RenderStyle"])
def test_signature_matches_defaults(cls, fields):
    # The text signature a caller sees agrees with what an empty call stores.
    params = inspect.signature(cls).parameters
    assert list(params) == list(fields)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    shown = {name: p.default for name, p in params.items() if name not in ("name", "font_name")}
    assert shown == {name: value for name, value in fields.items() if name in shown}


# ---------------------------------------------------------------- what a render hands to libass

STYLE_CALLS = tuple(field.libass for field in RENDER_STYLE_FIELDS)

@pytest.fixture
def fake_renderer(fake):
    renderer = AssRenderer(b"[Script Info]\n", library_path=str(fake.path))
    yield renderer
    renderer.close()


def render(renderer, **style):
    return renderer.render(0, (64, 48), (64, 48), **style)


def style_calls_per_render(fake):
    """The style calls each render made, in order, without the renderer handle."""
    renders, current = [], []
    for call in fake.log():
        if call.name in STYLE_CALLS:
            current.append((call.name, *map(exact, call.args[1:])))
        elif call.name == "ass_render_frame":
            renders.append(current)
            current = []
    return renders


def libass_fields(style: dict):
    """The ASS_Style the fake logs for an AssStyle with these fields."""
    values = [style.get(field.name, field.default) for field in ASS_STYLE_FIELDS]
    blur = [field.libass for field in ASS_STYLE_FIELDS].index("Blur")
    return [*values[:blur], 0, *values[blur:]]  # treat_fontname_as_pattern sits before Blur


def expected_calls(**settings):
    """The style calls of one render, in list order; an override style is its ASS_Style record, or no call."""
    calls = []
    for field in RENDER_STYLE_FIELDS:
        value = settings.get(field.name, field.default)
        if field.kind != "object":
            calls.append((field.libass, *setter_arguments(field, value)))
        elif value is not None:
            calls.append((field.libass, *libass_fields(value)))
    return [(name, *map(exact, args)) for name, *args in calls]


def away_from_default(field):
    """A value of `field` that its check takes and that differs from its default."""
    if field.bounds:
        low, high = field.bounds
        value = high if high != field.default else low
        return float(value) if field.kind == "real" else value
    return {"real": 2.5, "i32": -7, "u32": 7}[field.kind]


def test_renders_without_style_apply_the_fallbacks(fake, fake_renderer):
    render(fake_renderer)
    render(fake_renderer, style=None)
    render(fake_renderer, style=RenderStyle())
    assert style_calls_per_render(fake) == [expected_calls()] * 3


@pytest.mark.parametrize("settings, override", [
    pytest.param({"font_scale": 5e-324, "line_spacing": NAN, "line_position": 100.0, "hinting": 3, "shaper": 0},
                 None, id="settings"),
    pytest.param({"line_spacing": -INF, "line_position": -0.0}, {}, id="default-override-no-bits"),
    pytest.param({"override_bits": -1}, DISTINCT, id="distinct-override"),
    pytest.param({"font_scale": 3.5, "override_bits": 0x3FF}, {"name": "", "font_name": "", "blur": -0.0},
                 id="empty-texts"),
])
def test_render_hands_the_style_to_libass_unchanged(fake, fake_renderer, settings, override):
    style = RenderStyle(**settings, override_style=None if override is None else AssStyle(**override))
    render(fake_renderer, style=style)
    render(fake_renderer, style=style)
    # A later render without an override style switches the override off.
    render(fake_renderer)
    expected = expected_calls(**settings, override_style=override)
    assert style_calls_per_render(fake) == [expected, expected, expected_calls()]



@pytest.mark.parametrize("field", [f for f in RENDER_STYLE_FIELDS if f.kind != "object"], ids=lambda f: f.name)
def test_each_member_reaches_its_own_setter(fake, fake_renderer, field):
    # Only this member away from its default: a member handed to another's
    # setter, or dropped, shows up here.
    settings = {field.name: away_from_default(field)}
    needed = {field.arguments[0].strip('"'): {}} if field.check == "needs" else {}
    render(fake_renderer, style=RenderStyle(**settings, **{name: AssStyle() for name in needed}))
    assert style_calls_per_render(fake) == [expected_calls(**settings, **needed)]

# ---------------------------------------------------------------- memory

MEMORY_CHILD = """
from quorvane import AssStyle, RenderStyle
from support import resident_bytes

TEXT = "x" * 1000

def make():
    if KIND == "AssStyle":
        AssStyle(name=TEXT, font_name=TEXT, bold=3)
    elif KIND == "RenderStyle":
        RenderStyle(override_bits=1, override_style=AssStyle(name=TEXT, font_name=TEXT))
    elif KIND == "refused AssStyle":
        try:
            AssStyle(name=TEXT, font_name=TEXT, scale_y=0.0)
        except ValueError:
            pass
    elif KIND == "refused RenderStyle":
        try:
            RenderStyle(override_style=AssStyle(name=TEXT, font_name=TEXT), line_position=-1.0)
        except ValueError:
            pass

for _ in range(COUNT // 10):
    make()
before = resident_bytes()
for _ in range(COUNT):
    make()
print(resident_bytes() - before)
"""


@pytest.mark.parametrize("kind", ["AssStyle", "RenderStyle", "refused AssStyle", "refused RenderStyle"])
def test_creating_and_dropping_styles_keeps_memory_flat(kind):
    env = {}
    if SANITIZED:
        # Freed blocks would otherwise sit in quarantine and look like growth.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    count = 20_000 if SANITIZED else 200_000
    result = run_python(f"KIND, COUNT = {kind!r}, {count}\n" + MEMORY_CHILD, env=env, path=TESTS)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 4 * 2**20
