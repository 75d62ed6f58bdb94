"""AssRenderer.render: per-frame settings, the copy of libass's images, and the results."""

from __future__ import annotations

import json
import math
import os

import pytest

import quorvane
from fakelib import TESTS, Image
from support import frame, heap_in_use, layers, run_python
from value_fields import RENDER_STYLE_FIELDS, setter_arguments

R = "renderer#1"
# The settings calls of a RenderStyle without an override style, in list order.
def style_settings(**members):
    return [(field.libass, R, *setter_arguments(field, members.get(field.name, field.default)))
            for field in RENDER_STYLE_FIELDS if field.kind != "object"]


DEFAULT_SETTINGS = style_settings()

@pytest.fixture
def fr(fake):
    """A renderer on the fake libass, with an empty script."""
    fake.script()
    r = quorvane.AssRenderer(b"[Script Info]\n", library_path=str(fake.path))
    fake.clear_log()
    yield r
    r.close()


def render_images(fake, fr, images, *, change=0, **kwargs):
    fake.script(images=images, change=change)
    return fr.render(0, (100, 100), (100, 100), **kwargs)


def settings_log(fake) -> list[tuple]:
    """The calls of the last render up to and including ass_render_frame."""
    log = fake.log()
    return [tuple(c) for c in log[:[c.name for c in log].index("ass_render_frame") + 1]]


# ---------------------------------------------------------------- settings

OVERRIDE = quorvane.AssStyle(
    name="Ov\u00e9r", font_name="Font Name", font_size=31.5, primary_color=0xFF000001,
    secondary_color=2, outline_color=3, back_color=0x80000004, bold=-1, italic=1, underline=5,
    strike_out=6, scale_x=1.25, scale_y=0.75, spacing=-1.5, angle=12.0, border_style=3,
    outline=2.5, shadow=3.5, alignment=7, margin_l=11, margin_r=12, margin_v=13, encoding=0,
    blur=0.5, justify=2)
OVERRIDE_CALL = ("ass_set_selective_style_override", R, "Ov\u00e9r", "Font Name", 31.5,
                 0xFF000001, 2, 3, 0x80000004, -1, 1, 5, 6, 1.25, 0.75, -1.5, 12.0, 3, 2.5, 3.5,
                 7, 11, 12, 13, 0, 0, 0.5, 2)


@pytest.mark.parametrize("args, kwargs, expected", [
    pytest.param(
        (7, (640, 360), (1280, 720)), {},
        [("ass_set_frame_size", R, 640, 360), ("ass_set_storage_size", R, 1280, 720),
         ("ass_set_margins", R, 0, 0, 0, 0), ("ass_set_use_margins", R, 0),
         ("ass_set_pixel_aspect", R, 0.0), *DEFAULT_SETTINGS,
         ("ass_render_frame", R, "track#1", 7, "ptr")],
        id="defaults"),
    pytest.param(
        (-5, (1920, 1080), (3, 2)),
        dict(pixel_aspect=1, margins=(540, 539, 959, 960), use_margins=True, max_bitmap_bytes=9,
             style=quorvane.RenderStyle(font_scale=2, line_spacing=-5.0, line_position=100.0, hinting=3,
                                        shaper=0)),
        [("ass_set_frame_size", R, 1920, 1080), ("ass_set_storage_size", R, 3, 2),
         ("ass_set_margins", R, 540, 539, 959, 960), ("ass_set_use_margins", R, 1),
         ("ass_set_pixel_aspect", R, 1.0),
         *style_settings(font_scale=2.0, line_spacing=-5.0, line_position=100.0, hinting=3, shaper=0),
         ("ass_render_frame", R, "track#1", -5, "ptr")],
        id="style-without-override"),
    pytest.param(
        (2**63 - 1, (1, 1), (1, 1)),
        dict(pixel_aspect=5e-324, style=quorvane.RenderStyle(override_bits=-7, override_style=OVERRIDE)),
        [("ass_set_frame_size", R, 1, 1), ("ass_set_storage_size", R, 1, 1),
         ("ass_set_margins", R, 0, 0, 0, 0), ("ass_set_use_margins", R, 0),
         ("ass_set_pixel_aspect", R, 5e-324), *style_settings(override_bits=-7), OVERRIDE_CALL,
         ("ass_render_frame", R, "track#1", 2**63 - 1, "ptr")],
        id="override-style"),
])
def test_settings_calls_in_order(fake, fr, args, kwargs, expected):
    fr.render(*args, **kwargs)
    assert settings_log(fake) == expected


def test_every_render_sets_everything_again(fake, fr):
    fr.render(0, (10, 10), (10, 10), margins=(1, 1, 1, 1), use_margins=True,
              style=quorvane.RenderStyle(override_bits=1, override_style=OVERRIDE))
    fake.clear_log()
    fr.render(3, (10, 10), (10, 10))
    assert settings_log(fake)[2:-1] == [("ass_set_margins", R, 0, 0, 0, 0), ("ass_set_use_margins", R, 0),
                                        ("ass_set_pixel_aspect", R, 0.0), *DEFAULT_SETTINGS]


def test_no_style_is_the_default_style(fake, fr):
    fr.render(1, (20, 10), (20, 10))
    without = fake.log()
    fake.clear_log()
    fr.render(1, (20, 10), (20, 10), style=quorvane.RenderStyle())
    assert fake.log() == without


# ---------------------------------------------------------------- validation

@pytest.mark.parametrize("kwargs, message", [
    pytest.param(dict(frame_size=(0, 1080)), "frame_size must be positive", id="frame-width-0"),
    pytest.param(dict(frame_size=(1920, -1)), "frame_size must be positive", id="frame-height-negative"),
    pytest.param(dict(storage_size=(1, 0)), "storage_size must be positive", id="storage-height-0"),
    pytest.param(dict(storage_size=(-2**31, 1)), "storage_size must be positive", id="storage-width-min"),
    *(pytest.param(dict(pixel_aspect=v), "pixel_aspect must be finite and positive", id=f"pixel_aspect-{v}")
      for v in (0.0, -0.0, -1.0, math.inf, -math.inf, math.nan)),
    pytest.param(dict(margins=(0, 0, -1, 0)), "margins must be non-negative", id="margin-negative"),
    pytest.param(dict(margins=(540, 540, 0, 0)), "margins must leave a positive video rectangle",
                 id="margins-fill-height"),
    pytest.param(dict(margins=(0, 0, 960, 960)), "margins must leave a positive video rectangle",
                 id="margins-fill-width"),
    pytest.param(dict(margins=(0, 0, 2**31 - 1, 2**31 - 1)), "margins must leave a positive video rectangle",
                 id="margins-sum-past-int32"),
    pytest.param(dict(margins=(540, 540, 0, 0), use_margins=True), "margins must leave a positive video rectangle",
                 id="margins-used"),
    pytest.param(dict(max_bitmap_bytes=0), "max_bitmap_bytes must be positive", id="budget-0"),
    # The first failing check is reported.
    pytest.param(dict(frame_size=(0, 0), storage_size=(0, 0), pixel_aspect=math.nan), "frame_size must be positive",
                 id="frame-first"),
    pytest.param(dict(storage_size=(0, 1), pixel_aspect=-1.0), "storage_size must be positive",
                 id="storage-before-aspect"),
    pytest.param(dict(pixel_aspect=0.0, margins=(-1, 0, 0, 0)), "pixel_aspect must be finite and positive",
                 id="aspect-before-margins"),
    pytest.param(dict(margins=(2000, -1, 0, 0)), "margins must be non-negative", id="sign-before-rectangle"),
    pytest.param(dict(margins=(1080, 0, 0, 0), max_bitmap_bytes=0), "margins must leave a positive video rectangle",
                 id="rectangle-before-budget"),
])
@pytest.mark.parametrize("state", ["open", "closed"])
def test_validation_comes_before_the_renderer(fake, fr, state, kwargs, message):
    if state == "closed":
        fr.close()
        fake.clear_log()
    call = dict(timestamp_ms=0, frame_size=(1920, 1080), storage_size=(1920, 1080)) | kwargs
    with pytest.raises(ValueError) as raised:
        fr.render(**call)
    assert raised.value.args == (message,)
    assert fake.log() == []


# ---------------------------------------------------------------- copy phase

BUDGET_IMAGES = [Image(10, 10, bitmap=1), Image(10, 20, bitmap=2), Image(15, 20, bitmap=3)]


@pytest.mark.parametrize("images, kwargs, message", [
    pytest.param([Image(-1, 1, stride=0)], {}, "libass returned invalid image dimensions", id="width-negative"),
    pytest.param([Image(1, -1, bitmap="tiny")], {}, "libass returned invalid image dimensions", id="height-negative"),
    pytest.param([Image(4, 2, stride=3, bitmap="tiny")], {}, "libass returned invalid image dimensions",
                 id="stride-below-width"),
    pytest.param([Image(0, 1, stride=-1)], {}, "libass returned invalid image dimensions", id="stride-negative"),
    pytest.param([Image(1, 1, type=3, bitmap=b"\x01")], {}, "libass returned an unknown image type", id="type-3"),
    pytest.param([Image(1, 1, type=-1, bitmap=b"\x01")], {}, "libass returned an unknown image type", id="type--1"),
    pytest.param([Image(2, 2, bitmap=None)], {}, "libass returned a null bitmap", id="null-bitmap"),
    pytest.param([Image(1, 2, bitmap=7)], dict(max_bitmap_bytes=1), "libass bitmap budget exceeded: 2 > 1",
                 id="budget-1"),
    pytest.param(BUDGET_IMAGES, dict(max_bitmap_bytes=599), "libass bitmap budget exceeded: 600 > 599",
                 id="budget-599"),
    pytest.param(BUDGET_IMAGES, dict(max_bitmap_bytes=250), "libass bitmap budget exceeded: 300 > 250",
                 id="budget-250"),
    # Each image is checked in a fixed order, and a later bad image spoils the frame.
    pytest.param([Image(-1, 1, stride=0, type=9)], {}, "libass returned invalid image dimensions",
                 id="dimensions-before-type"),
    pytest.param([Image(10, 10, type=5, bitmap=None)], dict(max_bitmap_bytes=1),
                 "libass returned an unknown image type", id="type-before-budget"),
    pytest.param([Image(10, 10, bitmap=None)], dict(max_bitmap_bytes=50), "libass bitmap budget exceeded: 100 > 50",
                 id="budget-before-null-bitmap"),
    pytest.param([Image(2, 2, bitmap=1), Image(3, 3, type=2, bitmap=None)], {}, "libass returned a null bitmap",
                 id="bad-second-image"),
])
def test_copy_phase_failures_leave_the_renderer_usable(fake, fr, images, kwargs, message):
    with pytest.raises(RuntimeError) as raised:
        render_images(fake, fr, images, **kwargs)
    assert raised.value.args == (message,)
    again = render_images(fake, fr, [Image(2, 1, bitmap=b"\x05\x06")])
    assert [l.bitmap for l in again.layers] == [b"\x05\x06"]


@pytest.mark.parametrize("budget", [600, 601, 2**64 - 1, None])
def test_budget_that_holds_the_frame(fake, fr, budget):
    result = render_images(fake, fr, BUDGET_IMAGES, max_bitmap_bytes=budget)
    assert [l.bitmap for l in result.layers] == [bytes([1]) * 100, bytes([2]) * 200, bytes([3]) * 300]


@pytest.mark.parametrize("change", [3, -1, 2**31 - 1])
def test_invalid_change_state(fake, fr, change):
    # The images are not looked at: they would fail too.
    with pytest.raises(RuntimeError) as raised:
        render_images(fake, fr, [Image(2, 2, type=7)], change=change)
    assert raised.value.args == ("libass returned an invalid change state",)
    assert render_images(fake, fr, [], change=1).detect_change == 1


@pytest.mark.parametrize("change", [0, 1, 2])
def test_change_state_is_reported(fake, fr, change):
    assert render_images(fake, fr, [], change=change).detect_change == change


def test_rows_are_packed_when_the_stride_is_wider(fake, fr):
    # The last row is not padded to the stride, as in libass.
    source = bytes([1, 2, 3, 0xE1, 0xE2, 4, 5, 6, 0xE3, 0xE4, 7, 8, 9])
    [layer] = render_images(fake, fr, [Image(3, 3, stride=5, bitmap=source)]).layers
    assert (layer.width, layer.height, layer.stride) == (3, 3, 3)
    assert layer.bitmap == bytes([1, 2, 3, 4, 5, 6, 7, 8, 9])


@pytest.mark.parametrize("w, h", [(0, 5), (7, 0), (0, 0)])
def test_empty_image_with_a_null_bitmap(fake, fr, w, h):
    # An empty image adds nothing to the budget, so the next one still fits.
    images = [Image(w, h, stride=w + 3, bitmap=None), Image(2, 2, bitmap=9)]
    first, second = render_images(fake, fr, images, max_bitmap_bytes=4).layers
    assert (first.width, first.height, first.stride, first.bitmap) == (w, h, w, b"")
    assert second.bitmap == bytes([9]) * 4


def test_layer_fields_pass_through(fake, fr):
    images = [Image(1, 1, type=0, color=0xFFFFFF00, dst_x=-5, dst_y=2**31 - 1, bitmap=b"\x80"),
              Image(2, 1, type=1, color=0x7FFFFFFF, dst_x=-(2**31), dst_y=-1, bitmap=b"\x00\xff"),
              Image(1, 2, type=2, color=0, dst_x=3, dst_y=4, bitmap=b"\x01\x02")]
    result = render_images(fake, fr, images)
    assert layers(result) == (
        (1, 1, 1, b"\x80", 4294967040, -5, 2**31 - 1, 0),
        (2, 1, 2, b"\x00\xff", 0x7FFFFFFF, -(2**31), -1, 1),
        (1, 2, 1, b"\x01\x02", 0, 3, 4, 2),
    )


def test_huge_image_is_an_ordinary_out_of_memory(fake):
    # In a child, so that a sanitizer's allocator may return null here.
    fake.script(images=[Image(2**31 - 1, 2**31 - 1, bitmap="tiny")])
    code = f"""
import json, sys
sys.path.insert(0, {str(TESTS)!r})
import quorvane
from fakelib import Fake, Image
fake = Fake({str(fake.script_path.parent)!r})
r = quorvane.AssRenderer(b"[Script Info]\\n", library_path=str(fake.path))
seen = {{}}
try:
    r.render(0, (1, 1), (1, 1))
except MemoryError as e:
    seen["first"] = "MemoryError"
fake.script(images=[Image(2, 1, bitmap=b"ab")])
seen["next"] = r.render(0, (1, 1), (1, 1)).layers[0].bitmap.decode()
r.close()
seen["closed"] = True
print(json.dumps(seen))
"""
    options = os.environ.get("ASAN_OPTIONS", "")
    done = run_python(code, env={"ASAN_OPTIONS": f"{options}:allocator_may_return_null=1".lstrip(":")})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"first": "MemoryError", "next": "ab", "closed": True}


def test_a_huge_frame_gives_its_memory_back(fake, fr):
    busy = [Image(200, 100, bitmap=1)] * 30
    render_images(fake, fr, busy)
    before = heap_in_use()
    result = render_images(fake, fr, [Image(8000, 6250, bitmap=2)])
    assert len(result.layers[0].bitmap) == 50_000_000
    del result
    # The fake frees the last frame's bitmaps when it renders the next one.
    render_images(fake, fr, busy)
    assert heap_in_use() - before < 1 << 20


# ---------------------------------------------------------------- results

def test_result_outlives_the_renderers_later_work(fake, fr):
    result = render_images(fake, fr, [Image(2, 2, stride=3, color=0x11223344, bitmap=b"abcdefg"),
                                      Image(1, 1, type=2, bitmap=b"z")], change=2)
    before = frame(result)
    assert before == (2, ((2, 2, 2, b"abde", 0x11223344, 0, 0, 0), (1, 1, 1, b"z", 0, 0, 0, 2)))
    render_images(fake, fr, [Image(2, 2, stride=3, bitmap=b"XXXXXXX")], change=1)
    assert frame(result) == before
    fr.set_document(b"[Script Info]\nother")
    assert frame(result) == before
    fr.close()
    assert frame(result) == before


def test_layers_and_bitmap_identity(fake, fr):
    result = render_images(fake, fr, [Image(1, 1, bitmap=b"a"), Image(1, 1, bitmap=b"b")])
    first = result.layers
    assert type(first) is list
    assert result.layers is not first
    assert all(a is b for a, b in zip(result.layers, first))
    first.clear()
    assert len(result.layers) == 2
    layer = result.layers[0]
    assert type(layer.bitmap) is bytes
    assert layer.bitmap is layer.bitmap


def test_no_images_gives_no_layers(fake, fr):
    assert render_images(fake, fr, []).layers == []


# ---------------------------------------------------------------- real libass

def test_invisible_timestamp_gives_no_layers(renderer):
    assert renderer.render(1000, (640, 360), (640, 360)).layers != []
    for timestamp in (5000, 60_000, -1):
        result = renderer.render(timestamp, (640, 360), (640, 360))
        assert result.layers == []
        assert result.detect_change in (0, 1, 2)


# ---------------------------------------------------------------- broken renderer

def test_internal_failure_breaks_the_renderer_for_good(fake, faults_build):
    fake.script(images=[Image(1, 1, bitmap=b"a")])
    code = f"""
import json, os, quorvane
assert quorvane.__file__.startswith({str(faults_build)!r}), quorvane.__file__
def outcome(call):
    try:
        call()
        return "ok"
    except BaseException as e:
        return [type(e).__name__, *e.args]
rounds, classes = [], []
# Twice: the class of the failure is made once and reused.
for _ in range(2):
    r = quorvane.AssRenderer(b"[Script Info]\\n", library_path={str(fake.path)!r})
    os.environ["QUORVANE_INJECT_FAULT"] = "1"
    try:
        r.render(0, (1, 1), (1, 1))
    except Exception as e:
        raise SystemExit(f"caught as an Exception: {{e!r}}")
    except BaseException as e:
        classes.append(type(e))
        seen = {{"first": [len(e.args) == 1 and isinstance(e.args[0], str) and e.args[0] != ""]}}
    del os.environ["QUORVANE_INJECT_FAULT"]
    seen["render"] = outcome(lambda: r.render(0, (1, 1), (1, 1)))
    seen["invalid render"] = outcome(lambda: r.render(0, (0, 1), (1, 1)))
    seen["set_document"] = outcome(lambda: r.set_document(b"x"))
    for name in ("library_version", "library_path", "unsupported_features", "close"):
        seen[name] = outcome(getattr(r, name))
    seen["close again"] = outcome(r.close)
    rounds.append(seen)
    open(os.environ["QUORVANE_FAKE_LOG"], "a").write("dropping\\n")
    del r
cls = classes[0]
print(json.dumps({{
    "rounds": rounds,
    "same class": classes[1] is cls,
    "mro": [c.__name__ for c in cls.__mro__[1:]],
    "exported": any(getattr(quorvane, n) is cls for n in dir(quorvane)),
}}))
"""
    done = run_python(code, path=faults_build)
    assert done.returncode == 0, done.stdout + done.stderr
    poisoned = ["RuntimeError", "renderer lock poisoned"]
    after_failure = {
        "first": [True],
        "render": poisoned,
        "invalid render": ["ValueError", "frame_size must be positive"],
        "set_document": poisoned,
        "library_version": poisoned,
        "library_path": poisoned,
        "unsupported_features": poisoned,
        "close": poisoned,
        "close again": poisoned,
    }
    # A private class derived directly from BaseException, so `except Exception` does not swallow it.
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "rounds": [after_failure, after_failure], "same class": True, "mro": ["BaseException", "object"],
        "exported": False}
    names = fake.names()
    # Nothing reached libass after the failure, and deallocation still tore everything down.
    renders = [i for i, name in enumerate(names) if name == "ass_render_frame"]
    assert len(renders) == 2
    for i in renders:
        assert names[i + 1:i + 6] == [
            "dropping", "ass_free_track", "ass_renderer_done", "ass_library_done", "unload"]
