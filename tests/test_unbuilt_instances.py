"""Instances that no constructor built, and the type references every instance holds.

Pure Python can replace a class's `__new__` and get a zero-filled instance whose
native state was never built; every method, property and deallocator must
cope. Replacing `__new__` changes the process-wide type object for good
(putting the old one back does not restore the slot), so that part runs in a
fresh interpreter.
"""

import sys
import textwrap
from pathlib import Path

import pytest

import quorvane
from documents import HELLO
from fakelib import LOG_ENV, Image
from support import SANITIZED, run_python

TESTS = Path(__file__).resolve().parent

PRELUDE = f"""
import gc, sys
sys.path.insert(0, {str(TESTS)!r})
from quorvane import AssImageLayer, AssRenderResult, AssRenderer, AssStyle, RenderStyle
from documents import FONT_NAME, FONT_PATH, HELLO
from value_fields import ASS_STYLE_FIELDS, RENDER_STYLE_FIELDS

def unbuilt(cls):
    cls.__new__ = lambda c, *a, **k: object.__new__(c)
    return cls()

def composites_to_nothing(layers):
    import quorvane_blend
    frame = bytearray(range(12))
    quorvane_blend.blend(layers, frame, "rgb24", frame_size=(2, 2))
    assert frame == bytearray(range(12)), frame
    assert tuple(quorvane_blend.overlay(layers, (2, 2))) == (0, 0, 0, 0, b"")

def refuses(call, exception, message):
    try:
        call()
    except exception as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(f"no {{exception.__name__}}: {{message}}")

# Every field reads as its kind's zero: a record tp_alloc filled, never a default.
def all_zero(instance, fields):
    zero = {{"text": "", "real": 0.0, "u32": 0, "i32": 0, "object": None}}
    for field in fields:
        value = getattr(instance, field.name)
        assert type(value) is type(zero[field.kind]) and value == zero[field.kind], (field.name, value)

def read_only(instance, names):
    for name in names:
        try:
            setattr(instance, name, 0)
        except AttributeError:
            pass
        else:
            raise AssertionError(f"{{name}} is writable")

# Built before any __new__ is replaced.
renderer = AssRenderer(HELLO, [(FONT_NAME, FONT_PATH.read_bytes())], font_provider=0)

def render(**kwargs):
    result = renderer.render(1000, (640, 360), (640, 360), **kwargs)
    assert type(result) is AssRenderResult
    return result
"""

SCENARIOS = {
    "AssRenderer": """
        r = unbuilt(AssRenderer)
        assert r.close() is None
        for call in (lambda: r.render(0, (8, 8), (8, 8)), lambda: r.set_document(HELLO),
                     r.library_version, r.library_path, r.unsupported_features):
            refuses(call, RuntimeError, "renderer is closed")
        assert r.close() is None
        # Arguments are still checked first.
        refuses(lambda: r.render(0, (0, 8), (8, 8)), ValueError, "frame_size must be positive")
        refuses(lambda: r.set_document("x"), TypeError, "a 'str' object cannot be taken as a sequence of items")
        keep = [r, unbuilt(AssRenderer)]
    """,
    "AssImageLayer": """
        layer = unbuilt(AssImageLayer)
        names = ["width", "height", "stride", "color", "dst_x", "dst_y", "image_type"]
        values = [getattr(layer, name) for name in names]
        assert values == [0] * 7 and all(type(v) is int for v in values), values
        try:
            layer.bitmap
        except AttributeError:
            pass
        else:
            raise AssertionError("an unset bitmap reads back")
        read_only(layer, names + ["bitmap"])
        composites_to_nothing([layer])
        keep = [layer, unbuilt(AssImageLayer)]
    """,
    "AssRenderResult": """
        result = unbuilt(AssRenderResult)
        assert result.layers == [] and result.layers is not result.layers
        assert result.detect_change == 0 and type(result.detect_change) is int
        read_only(result, ["layers", "detect_change"])
        composites_to_nothing(result)
        keep = [result, unbuilt(AssRenderResult)]
    """,
    "AssStyle": """
        style = unbuilt(AssStyle)
        all_zero(style, ASS_STYLE_FIELDS)
        read_only(style, [field.name for field in ASS_STYLE_FIELDS])
        # As a selective override: every single bit, then all of them at once.
        for bits in [1 << i for i in range(11)] + [-1]:
            render(style=RenderStyle(override_style=style, override_bits=bits))
        keep = [style, RenderStyle(override_style=style), unbuilt(AssStyle)]
    """,
    "RenderStyle": """
        style = unbuilt(RenderStyle)
        all_zero(style, RENDER_STYLE_FIELDS)
        read_only(style, [field.name for field in RENDER_STYLE_FIELDS])
        render(style=style)
        render(style=style)
        keep = [style, unbuilt(RenderStyle)]
    """,
}

EPILOGUE = """
del keep
gc.collect()
renderer.close()
print("ok")
"""


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_unbuilt_instance(name):
    code = PRELUDE + textwrap.dedent(SCENARIOS[name]) + EPILOGUE
    done = run_python(code, path=Path(quorvane.__file__).parent)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stderr}"
    assert done.stdout.splitlines()[-1:] == ["ok"], done.stdout


# ---------------------------------------------------------------- type references

# Fewer under the sanitizers; a leaked type reference per instance shows at any count.
COUNT = 10_000 if SANITIZED else 100_000
RENDERERS = 2_000 if SANITIZED else 10_000  # each one opens the library


@pytest.fixture
def quiet_fake(fake, monkeypatch):
    """The fake libass without its call log, which would dominate the time."""
    monkeypatch.delenv(LOG_ENV)
    return fake


def churn_layers(fake, n):
    per_render = min(n, 1_000)
    fake.script(images=[Image(1, 1, bitmap=7)] * per_render)
    renderer = quorvane.AssRenderer(b"", library_path=fake.path)
    for _ in range(n // per_render):
        renderer.render(0, (8, 8), (8, 8))
    renderer.close()


def churn_results(fake, n):
    # An instant far from every event: libass returns no images, quickly.
    renderer = quorvane.AssRenderer(HELLO, font_provider=0)
    for _ in range(n):
        renderer.render(10**9, (8, 8), (8, 8))
    renderer.close()


def churn_renderers(fake, n):
    fake.script()
    keep_loaded = quorvane.AssRenderer(b"", library_path=fake.path)
    for _ in range(n):
        quorvane.AssRenderer(b"", library_path=fake.path)
    keep_loaded.close()


def churn_ass_styles(fake, n):
    for _ in range(n):
        quorvane.AssStyle(name="x")


def churn_render_styles(fake, n):
    style = quorvane.AssStyle()
    for _ in range(n):
        quorvane.RenderStyle(override_style=style)


@pytest.mark.parametrize("name,churn,count", [
    ("AssImageLayer", churn_layers, COUNT),
    ("AssRenderResult", churn_results, COUNT),
    ("AssRenderer", churn_renderers, RENDERERS),
    ("AssStyle", churn_ass_styles, COUNT),
    ("RenderStyle", churn_render_styles, COUNT),
])
def test_dropped_instances_release_their_type(name, churn, count, quiet_fake):
    cls = getattr(quorvane, name)
    churn(quiet_fake, 10)  # first use may cache things of its own
    before = sys.getrefcount(cls)
    churn(quiet_fake, count)
    assert sys.getrefcount(cls) == before
