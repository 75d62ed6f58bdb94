"""Random and hostile arguments for every callable, and random image lists.

Whatever a caller passes, a call ends in a valid object or in one of the
documented exceptions: TypeError, ValueError or OverflowError from conversion
and validation, RuntimeError from the renderer, MemoryError, or the caller's
own exception raised from inside a conversion, carrying the note that names
the argument. QUORVANE_PROPERTIES_SCALE multiplies the example counts;
QUORVANE_PROPERTIES_RANDOM=1 draws fresh examples instead of the fixed ones.
"""

from __future__ import annotations

import math
import operator
import os
import re
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import quorvane
from fakelib import Image
from support import FREE_THREADED, FloatLike, Index, PathLike, packed_layers
from value_fields import ASS_STYLE_FIELDS, RENDER_STYLE_FIELDS

SCALE = float(os.environ.get("QUORVANE_PROPERTIES_SCALE", "1"))
RANDOM = os.environ.get("QUORVANE_PROPERTIES_RANDOM") == "1"


def examples(n: int):
    return settings(max_examples=max(1, int(n * SCALE)), deadline=None, database=None, derandomize=not RANDOM,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                           HealthCheck.data_too_large])


# ---------------------------------------------------------------- hostile values

class Boom(Exception):
    """Raised from inside a conversion by the objects below."""


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class RaisingFspath:
    def __fspath__(self):
        raise Boom("__fspath__")


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class Seq:
    """A sequence whose __len__ may lie or raise and whose items may raise."""

    def __init__(self, items, raise_at=None, length=None):
        self.items, self.raise_at, self.length = list(items), raise_at, length

    def __len__(self):
        if self.length == "raise":
            raise Boom("__len__")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.raise_at:
            raise Boom("__getitem__")
        return self.items[i]


EXTREME_INTS = (0, 1, -1, 255, 256, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32,
                2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**40, -10**40)

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.sampled_from(EXTREME_INTS),
    st.floats(), st.sampled_from((math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e308)),
    st.text(max_size=6), st.sampled_from(("", "a\0b", "\ud800", "é")), st.builds(StrSub, st.text(max_size=4)),
    st.binary(max_size=6), st.builds(bytearray, st.binary(max_size=6)),
    st.builds(RaisingIndex), st.builds(RaisingFloat), st.builds(RaisingFspath),
    st.builds(Index, st.sampled_from(EXTREME_INTS)), st.builds(FloatLike, st.floats()),
    st.sampled_from((np.bool_(True), np.bool_(False), np.int64(3), np.float64(1.5))),
    st.builds(object), st.builds(dict),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4).map(tuple),
        st.lists(children, max_size=4).map(TupleSub),
        st.lists(children, max_size=4),
        st.builds(Seq, st.lists(children, max_size=4), raise_at=st.none() | st.integers(0, 4),
                  length=st.none() | st.just("raise") | st.sampled_from((0, 2**40, sys.maxsize))),
    )


hostile = st.recursive(scalars, containers, max_leaves=10)


OMIT = object()  # the argument is left out


def param(valid, weight_valid=3):
    """A parameter's value: usually plausible, sometimes anything, sometimes left out."""
    return st.one_of(*([valid] * weight_valid), hostile, st.just(OMIT))


def keyword_arguments(draw, plan, required=()):
    """Plausible values for the parameters in `plan` (the optional ones
    sometimes left out), and anything at all for a few of them."""
    wild = set(draw(st.permutations(sorted(plan)))[:draw(st.sampled_from((0, 0, 0, 1, 1, 2, 3)))])
    chosen = {}
    for name, valid in plan.items():
        if name in wild:
            chosen[name] = draw(hostile)
        elif name in required:
            chosen[name] = draw(valid)
        else:
            chosen[name] = draw(st.one_of(valid, valid, valid, st.just(OMIT)))
    return chosen


NOTE = re.compile(r"while processing '(\w+)'")
ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, MemoryError, Boom)


def call(function, args=(), kwargs=None, names=()):
    """Calls function; returns (value, None) or (None, exception), checking the
    exception's kind and that a note names an argument that was passed
    (`names` are those of the positional ones)."""
    kwargs = {k: v for k, v in (kwargs or {}).items() if v is not OMIT}
    try:
        value = function(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - the kind is what is checked
        event(f"raised {type(e).__name__}")
        assert isinstance(e, ALLOWED), f"undocumented {type(e).__mro__}: {e}"
        notes = getattr(e, "__notes__", [])
        assert len(notes) <= 1, notes
        for note in notes:
            match = NOTE.fullmatch(note)
            assert match and (match[1] in kwargs or match[1] in names), note
        if isinstance(e, Boom):
            assert len(notes) == 1, "a conversion failure lost its argument note"
        return None, e
    event("returned")
    return value, None


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


# ---------------------------------------------------------------- value classes

floats = st.one_of(st.floats(0.01, 1000), st.floats(0.01, 1000), st.floats(), st.integers(-10**6, 10**6),
                   st.builds(FloatLike, st.floats()), st.builds(Index, st.integers(1, 100)))
int32s = st.one_of(st.integers(-2**31, 2**31 - 1), st.integers(-5, 5),
                   st.builds(Index, st.integers(-2**31, 2**31 - 1)))
uint32s = st.one_of(st.integers(0, 2**32 - 1), st.builds(Index, st.integers(0, 2**32 - 1)))


def readback(kind, value):
    """What a property returns for a value that converted."""
    if kind == "text":
        return str(value)
    if kind == "float":
        return float(value)
    return operator.index(value)


def check_fields(obj, kwargs, kinds):
    for name, kind in kinds.items():
        got = getattr(obj, name)
        assert type(got) is {"text": str, "float": float, "int": int}[kind]
        if kwargs.get(name, OMIT) is not OMIT:
            assert same(got, readback(kind, kwargs[name])), (name, kwargs[name], got)


def kinds(fields):
    """Field name -> what its property returns, for check_fields."""
    returned = {"text": "text", "real": "float", "u32": "int", "i32": "int"}
    return {field.name: returned[field.kind] for field in fields if field.kind in returned}


def field_values(field):
    """Plausible values of a field: any of its kind, often ones its check takes."""
    if field.kind == "object":
        return st.sampled_from((None, OVERRIDE_STYLE, OVERRIDE_STYLE))
    if field.kind == "text":
        return st.text(max_size=8)
    values = {"real": floats, "i32": int32s, "u32": uint32s}[field.kind]
    if field.bounds:
        low, high = field.bounds
        return st.one_of(st.floats(low, high) if field.kind == "real" else st.integers(low, high), values)
    return st.one_of(st.just(0), values) if field.check == "needs" else values


def assert_checks_hold(obj, fields):
    """A value class stores only what its checks take."""
    for field in fields:
        value = getattr(obj, field.name)
        if field.kind == "text":
            assert "\0" not in value, field.name
        if field.check == "finite_positive":
            assert 0 < value < math.inf, field.name
        if field.bounds:
            assert field.bounds[0] <= value <= field.bounds[1], field.name


ASS_STYLE_KINDS = kinds(ASS_STYLE_FIELDS)


@st.composite
def ass_style_kwargs(draw):
    return keyword_arguments(draw, {field.name: field_values(field) for field in ASS_STYLE_FIELDS})


@examples(200)
@given(ass_style_kwargs())
def test_ass_style_constructor(kwargs):
    style, error = call(quorvane.AssStyle, kwargs=kwargs)
    if error is None:
        check_fields(style, kwargs, ASS_STYLE_KINDS)
        assert_checks_hold(style, ASS_STYLE_FIELDS)


RENDER_STYLE_KINDS = kinds(RENDER_STYLE_FIELDS)


@st.composite
def render_style_kwargs(draw):
    return keyword_arguments(draw, {field.name: field_values(field) for field in RENDER_STYLE_FIELDS})


OVERRIDE_STYLE = quorvane.AssStyle(name="Override", font_size=20.0)


@examples(200)
@given(render_style_kwargs())
def test_render_style_constructor(kwargs):
    style, error = call(quorvane.RenderStyle, kwargs=kwargs)
    if error is None:
        check_fields(style, kwargs, RENDER_STYLE_KINDS)
        given_style = kwargs["override_style"]
        assert style.override_style is (None if given_style is OMIT else given_style)
        assert_checks_hold(style, RENDER_STYLE_FIELDS)


# ---------------------------------------------------------------- renderer calls on the fake

documents = st.one_of(st.binary(max_size=40), st.builds(bytearray, st.binary(max_size=40)),
                      st.lists(st.integers(0, 255), max_size=40), st.just(b"REJECT this document"))
fonts = st.lists(st.tuples(st.text(max_size=6), st.binary(max_size=16)), max_size=3)
features = st.lists(st.tuples(st.integers(-2**31, 2**31 - 1), st.booleans()), max_size=3)
optional_text = st.one_of(st.none(), st.text(max_size=6))


@pytest.fixture
def fake_path(fake):
    fake.script(refused_features=(7,))
    return str(fake.path)


@examples(200)
@given(data=st.data())
def test_renderer_constructor(fake, fake_path, data):
    library_paths = st.one_of(st.just(fake_path), st.just(Path(fake_path)), st.just(PathLike(fake_path)),
                              st.just("/nonexistent/libass.so"), st.just(PathLike(fake_path.encode())))
    kwargs = keyword_arguments(data.draw, {
        "ass": documents, "fonts": fonts, "fonts_dir": optional_text, "extract_fonts": st.booleans(),
        "default_font": optional_text, "default_family": optional_text,
        "font_provider": st.integers(0, 4) | st.integers(-1, 5), "fontconfig_config": optional_text,
        "features": features,
    }, required=("ass",))
    # Never None or text: that would load the real libass or some other library.
    kwargs["library_path"] = data.draw(st.one_of(
        *[st.just(fake_path)] * 4, library_paths, hostile.filter(lambda v: v is not None and not isinstance(v, str))))
    fake.clear_log()
    renderer, error = call(quorvane.AssRenderer, (kwargs.pop("ass"),), kwargs, names=("ass",))
    if error is None:
        assert renderer.library_path() == fake_path
        requested = kwargs["features"]
        expected = [] if requested is OMIT else [7 for f, _ in requested if operator.index(f) == 7]
        assert renderer.unsupported_features() == expected
        assert renderer.close() is None
    del renderer
    # Whatever happened, every libass object made on the way was released.
    assert fake.live_handles() == []


@st.composite
def render_arguments(draw):
    size = st.one_of(*[st.integers(1, 4000)] * 4, st.integers(-2**31, 2**31 - 1))
    sizes = st.tuples(size, size)
    kwargs = keyword_arguments(draw, {
        "timestamp_ms": st.integers(-10**6, 10**6) | st.integers(-2**63, 2**63 - 1),
        "frame_size": sizes,
        "storage_size": sizes,
        "pixel_aspect": st.one_of(st.none(), floats),
        "margins": st.tuples(*[st.one_of(*[st.integers(0, 40)] * 3, st.integers(-2**31, 2**31 - 1))] * 4),
        "use_margins": st.booleans(),
        "max_bitmap_bytes": st.one_of(st.none(), st.integers(1, 40), st.integers(0, 2**64 - 1)),
        "style": st.sampled_from((None, RENDER_STYLE, quorvane.RenderStyle())),
    }, required=("timestamp_ms", "frame_size", "storage_size"))
    # Some of the leading three go by position.
    names = ("timestamp_ms", "frame_size", "storage_size")
    positional = [kwargs.pop(name) for name in names[:draw(st.integers(0, 3))]]
    return positional, kwargs


RENDER_STYLE = quorvane.RenderStyle(font_scale=1.5, override_bits=3, override_style=OVERRIDE_STYLE)
SCRIPTED = (Image(3, 2, stride=5, type=1, color=0xFFFFFF00, dst_x=-4, dst_y=7, bitmap=bytes(range(10))),
            Image(0, 9, bitmap=None), Image(2, 2, type=2, bitmap=b"wxyz"))
SCRIPTED_LAYERS = ((3, 2, 3, bytes([0, 1, 2, 5, 6, 7]), 0xFFFFFF00, -4, 7, 1), (0, 9, 0, b"", 0, 0, 0, 0),
                   (2, 2, 2, b"wxyz", 0, 0, 0, 2))
SCRIPTED_TOTALS = (6, 6, 10)  # bitmap bytes counted after each image


@pytest.fixture
def scripted_renderer(fake):
    fake.script(change=1, images=SCRIPTED)
    r = quorvane.AssRenderer(b"[Script Info]\n", library_path=str(fake.path))
    yield r
    r.close()


@examples(300)
@given(render_arguments())
def test_render_arguments(scripted_renderer, arguments):
    args, kwargs = arguments
    result, error = call(scripted_renderer.render, args, kwargs,
                         names=("timestamp_ms", "frame_size", "storage_size")[:len(args)])
    if error is not None and not isinstance(error, RuntimeError):
        return
    # The budget converted, so it reads back through __index__.
    budget = kwargs["max_bitmap_bytes"]
    budget = None if budget is OMIT or budget is None else operator.index(budget)
    if budget is not None and budget < SCRIPTED_TOTALS[-1]:
        # The running total at the first image that does not fit.
        total = next(t for t in SCRIPTED_TOTALS if t > budget)
        assert str(error) == f"libass bitmap budget exceeded: {total} > {budget}"
    else:
        assert error is None, error
        assert result.detect_change == 1 and packed_layers(result) == SCRIPTED_LAYERS


@examples(150)
@given(st.one_of(documents, documents, hostile), param(features))
def test_set_document_arguments(fake, scripted_renderer, ass, requested):
    before = scripted_renderer.unsupported_features()
    outcome, error = call(scripted_renderer.set_document, (ass,), {"features": requested}, names=("ass",))
    if error is None:
        assert outcome is None
    else:
        # A refused call changes nothing.
        assert scripted_renderer.unsupported_features() == before
    assert packed_layers(scripted_renderer.render(0, (8, 8), (8, 8))) == SCRIPTED_LAYERS


@examples(100)
@given(st.one_of(st.just(OMIT), hostile.filter(lambda v: not isinstance(v, str))))
def test_library_version_argument(fake, fake_path, library_path):
    version, error = call(quorvane.library_version, kwargs={"library_path": library_path})
    if error is None:
        assert isinstance(version, int) and 0x01701000 <= version <= 0x01705000


@pytest.mark.parametrize("length", [2**40, sys.maxsize], ids=["terabyte", "maxsize"])
@pytest.mark.parametrize("where", ["ass", "fonts", "features", "set_document-ass", "set_document-features"])
def test_overstated_length_is_only_a_hint(fake_path, where, length):
    """A __len__ far above the real item count must not size an allocation."""
    def lying(items):
        return Seq(items, length=length)

    r = quorvane.AssRenderer(lying(list(b"[Script Info]")) if where == "ass" else b"[Script Info]",
                             lying([("name", b"data")]) if where == "fonts" else [],
                             library_path=fake_path,
                             features=lying([(7, True)]) if where == "features" else [(7, True)])
    assert r.unsupported_features() == [7]
    if where.startswith("set_document"):
        r.set_document(lying(list(b"[Script Info]")) if where == "set_document-ass" else b"[Script Info]",
                       lying([(7, False), (7, True)]) if where == "set_document-features" else [])
        assert r.unsupported_features() == ([7, 7] if where == "set_document-features" else [])
    r.close()


# ---------------------------------------------------------------- adversarial image lists

SMALL = st.integers(0, 12)


@st.composite
def adversarial_image(draw):
    if draw(st.integers(0, 9)) == 0:
        # Dimensions libass never produces; the bitmap behind them is tiny.
        w = draw(st.sampled_from((-1, -2**31, 2**31 - 1, 2**20)) | SMALL)
        h = draw(st.sampled_from((-1, 2**31 - 1, 2**20)) | SMALL)
        stride = draw(st.sampled_from((w, w - 1, 2**31 - 1, -5)) if w > -2**31 else st.just(w))
        bitmap = draw(st.sampled_from(("tiny", None)))
    else:
        w, h = draw(SMALL), draw(SMALL)
        stride = w + draw(st.sampled_from((0, 0, 0, 1, 7, -1)))
        fill = draw(st.sampled_from(("bytes", "bytes", "fill", "fill", "fill", "null")))
        if fill == "null" or stride < 0:
            bitmap = None
        elif fill == "fill":
            bitmap = draw(st.integers(0, 255))
        else:
            bitmap = draw(st.binary(min_size=max(0, stride * h), max_size=max(0, stride * h)))
    image_type = draw(st.sampled_from((0, 1, 2) * 6 + (3, -1, 2**31 - 1)))
    return Image(w, h, stride=stride, type=image_type, color=draw(st.integers(0, 2**32 - 1)),
                 dst_x=draw(st.integers(-2**31, 2**31 - 1)), dst_y=draw(st.integers(-5, 5)), bitmap=bitmap)


def expected_copy(images, budget, change):
    """The error message a frame must fail with, or its layers as packed_layers gives them."""
    if not 0 <= change <= 2:
        return "libass returned an invalid change state"
    total, layers = 0, []
    for im in images:
        if im.w < 0 or im.h < 0 or im.stride < im.w:
            return "libass returned invalid image dimensions"
        if not 0 <= im.type <= 2:
            return "libass returned an unknown image type"
        total += im.w * im.h
        if total >= 2**64:
            return "libass bitmap size overflow"
        if budget is not None and total > budget:
            return f"libass bitmap budget exceeded: {total} > {budget}"
        if im.w * im.h and im.bitmap is None:
            return "libass returned a null bitmap"
        if im.bitmap is None or im.w * im.h == 0:
            packed = b""
        else:
            source = bytes([im.bitmap]) * (im.stride * im.h) if isinstance(im.bitmap, int) else im.bitmap
            packed = b"".join(source[r * im.stride:r * im.stride + im.w] for r in range(im.h))
        layers.append((im.w, im.h, im.w, packed, im.color, im.dst_x, im.dst_y, im.type))
    return tuple(layers)


def never_read_tiny(images, budget, change):
    """Replaces a tiny bitmap that the copy would read past with a null one."""
    safe = list(images)
    for i, im in enumerate(safe):
        if im.bitmap == "tiny" and im.w * im.h > 0:
            outcome = expected_copy([*safe[:i], Image(im.w, im.h, im.stride, im.type, bitmap=b"")], budget, change)
            if isinstance(outcome, tuple) or outcome == "libass returned a null bitmap":
                safe[i] = Image(im.w, im.h, im.stride, im.type, im.color, im.dst_x, im.dst_y, None)
    return safe


@examples(300)
@given(st.lists(adversarial_image(), max_size=6),
       st.one_of(st.none(), st.just(1), st.integers(1, 400), st.just(2**64 - 1)),
       st.sampled_from((0, 1, 2, 0, 1, 2, 3, -1)))
def test_adversarial_image_lists(fake, scripted_renderer, images, budget, change):
    images = never_read_tiny(images, budget, change)
    expected = expected_copy(images, budget, change)
    fake.script(change=change, images=images)
    result, error = call(scripted_renderer.render, (0, (64, 64), (64, 64)), {"max_bitmap_bytes": budget})
    if isinstance(expected, str):
        assert isinstance(error, RuntimeError) and str(error) == expected
    else:
        assert error is None, error
        assert result.detect_change == change and packed_layers(result) == expected
    # Refusing a frame is an ordinary failure: the renderer goes on.
    fake.script(change=0, images=SCRIPTED)
    assert packed_layers(scripted_renderer.render(0, (8, 8), (8, 8))) == SCRIPTED_LAYERS


# ---------------------------------------------------------------- a bytearray changing under the copy

@pytest.mark.parametrize("resize", [
    pytest.param(False, id="rewritten-in-place"),
    # With the GIL, nothing runs while the module copies; without it, only
    # 3.14's bytearray takes its critical section for its own resizes.
    pytest.param(True, id="resized", marks=pytest.mark.skipif(
        FREE_THREADED and sys.version_info < (3, 14),
        reason="free-threaded 3.13's bytearray takes no lock for its own resizes")),
])
def test_bytearray_changed_by_another_thread(fake, fake_path, resize):
    document = bytearray(b"[Script Info]\n" * 64)
    stop = threading.Event()

    def mutate():
        i = 0
        while not stop.is_set():
            i += 1
            if resize:
                document.extend(b"x" * 512) if i % 2 else document.__delitem__(slice(-512, None))
            else:
                document[i % len(document)] = i & 0xFF

    thread = threading.Thread(target=mutate, daemon=True)
    thread.start()
    try:
        r = quorvane.AssRenderer(document, [("font", document)], library_path=fake_path)
        for _ in range(200):
            assert r.set_document(document, [(7, True)]) is None
        r.close()
    finally:
        stop.set()
        thread.join(timeout=30)
    assert not thread.is_alive()
    # Every copy handed to libass was one consistent length the bytearray had.
    sizes = {c.args[1] for c in fake.calls("ass_read_memory")}
    assert sizes <= {64 * 14, 64 * 14 + 512}
