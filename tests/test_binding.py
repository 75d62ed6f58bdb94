"""Argument binding and conversion, exercised through the module's real callables."""

import pathlib
import re
import zlib
from collections import namedtuple
from types import SimpleNamespace

import numpy
import pytest

from documents import HELLO
from quorvane import AssRenderer, AssStyle, RenderStyle, library_version
from support import FloatLike, Index, PathLike, run_python

SIZE = (64, 36)
OUT_OF_RANGE = "out of range integral type conversion attempted"
TOO_BIG_FOR_LONG = "Python int too large to convert to C long"
STR_IS_NOT_A_SEQUENCE = re.compile(r".*'str'.*sequence.*")


@pytest.fixture
def t(fake, monkeypatch):
    """A renderer on the fake libass, and what the cases need to reach it."""
    fake.script()
    monkeypatch.setenv("QUORVANE_LIBRARY", str(fake.path))
    renderer = AssRenderer(HELLO, library_path=fake.path)

    def all_logged(entry):
        """Arguments of each logged call of `entry`, without handles."""
        return [tuple(a for a in call.args if not (isinstance(a, str) and "#" in a)) for call in fake.calls(entry)]

    def render(*args, **kwargs):
        return renderer.render(*(args or (0, SIZE, SIZE)), **kwargs)

    yield SimpleNamespace(renderer=renderer, render=render, lib=str(fake.path), fake=fake, all_logged=all_logged,
                          logged=lambda entry: all_logged(entry)[-1])
    renderer.close()


def assert_message(error, message):
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(error)), str(error)
    else:
        assert str(error) == message


# ---------------------------------------------------------------- binding

BINDING = [
    pytest.param(lambda t: AssRenderer(),
                 "AssRenderer.__new__() missing 1 required positional argument: 'ass'", id="new-missing-1"),
    pytest.param(lambda t: AssRenderer(fonts=[]),
                 "AssRenderer.__new__() missing 1 required positional argument: 'ass'", id="new-missing-1-kw"),
    pytest.param(lambda t: t.renderer.render(),
                 "AssRenderer.render() missing 3 required positional arguments: "
                 "'timestamp_ms', 'frame_size', and 'storage_size'", id="render-missing-3"),
    pytest.param(lambda t: t.renderer.render(0),
                 "AssRenderer.render() missing 2 required positional arguments: 'frame_size' and 'storage_size'",
                 id="render-missing-2"),
    pytest.param(lambda t: t.renderer.render(frame_size=SIZE),
                 "AssRenderer.render() missing 2 required positional arguments: 'timestamp_ms' and 'storage_size'",
                 id="render-missing-2-around-keyword"),
    pytest.param(lambda t: t.renderer.render(0, SIZE),
                 "AssRenderer.render() missing 1 required positional argument: 'storage_size'",
                 id="render-missing-1"),
    pytest.param(lambda t: t.renderer.set_document(features=[]),
                 "AssRenderer.set_document() missing 1 required positional argument: 'ass'",
                 id="set_document-missing-1"),
    pytest.param(lambda t: library_version("x"),
                 "library_version() takes 0 positional arguments but 1 was given", id="function-1-given"),
    pytest.param(lambda t: library_version("x", "y"),
                 "library_version() takes 0 positional arguments but 2 were given", id="function-2-given"),
    pytest.param(lambda t: AssRenderer(b"", [], 1),
                 "AssRenderer.__new__() takes from 1 to 2 positional arguments but 3 were given", id="new-3-given"),
    pytest.param(lambda t: t.renderer.set_document(b"", [], 1),
                 "AssRenderer.set_document() takes from 1 to 2 positional arguments but 3 were given",
                 id="set_document-3-given"),
    pytest.param(lambda t: t.renderer.render(0, SIZE, SIZE, None),
                 "AssRenderer.render() takes 3 positional arguments but 4 were given", id="render-4-given"),
    pytest.param(lambda t: RenderStyle(1.0),
                 "RenderStyle.__new__() takes 0 positional arguments but 1 was given", id="render_style-1-given"),
    pytest.param(lambda t: AssStyle("x", "y"),
                 "AssStyle.__new__() takes 0 positional arguments but 2 were given", id="ass_style-2-given"),
    pytest.param(lambda t: AssStyle(nam="x"),
                 "AssStyle.__new__() got an unexpected keyword argument 'nam'", id="ass_style-unexpected"),
    pytest.param(lambda t: library_version(path="x"),
                 "library_version() got an unexpected keyword argument 'path'", id="function-unexpected"),
    pytest.param(lambda t: t.renderer.render(0, SIZE, SIZE, self=1),
                 "AssRenderer.render() got an unexpected keyword argument 'self'", id="render-unexpected"),
    pytest.param(lambda t: t.renderer.set_document(b"", ass=b""),
                 "AssRenderer.set_document() got multiple values for argument 'ass'", id="set_document-multiple"),
    pytest.param(lambda t: AssRenderer(b"", [], fonts=[]),
                 "AssRenderer.__new__() got multiple values for argument 'fonts'", id="new-multiple"),
    pytest.param(lambda t: t.renderer.render(0, SIZE, SIZE, timestamp_ms=0),
                 "AssRenderer.render() got multiple values for argument 'timestamp_ms'", id="render-multiple"),
    # Order: too many positionals first, then keywords in the order given, then missing ones.
    pytest.param(lambda t: AssRenderer(b"", [], 1, bogus=1),
                 "AssRenderer.__new__() takes from 1 to 2 positional arguments but 3 were given",
                 id="too-many-before-unexpected"),
    pytest.param(lambda t: AssStyle(zzz=1, aaa=2),
                 "AssStyle.__new__() got an unexpected keyword argument 'zzz'", id="first-unexpected-wins"),
    pytest.param(lambda t: t.renderer.set_document(b"", bogus=1, ass=b""),
                 "AssRenderer.set_document() got an unexpected keyword argument 'bogus'",
                 id="unexpected-before-multiple"),
    pytest.param(lambda t: t.renderer.set_document(b"", ass=b"", bogus=1),
                 "AssRenderer.set_document() got multiple values for argument 'ass'",
                 id="multiple-before-unexpected"),
    pytest.param(lambda t: AssRenderer(bogus=1),
                 "AssRenderer.__new__() got an unexpected keyword argument 'bogus'", id="unexpected-before-missing"),
    pytest.param(lambda t: t.renderer.render(1, timestamp_ms=1),
                 "AssRenderer.render() got multiple values for argument 'timestamp_ms'",
                 id="multiple-before-missing"),
    # Binding is complete before any argument is converted.
    pytest.param(lambda t: AssRenderer("not bytes", bogus=1),
                 "AssRenderer.__new__() got an unexpected keyword argument 'bogus'", id="binding-before-conversion"),
]


@pytest.mark.parametrize("call,message", BINDING)
def test_binding_failures(t, call, message):
    with pytest.raises(TypeError) as caught:
        call(t)
    assert_message(caught.value, message)
    assert not hasattr(caught.value, "__notes__")


def test_positional_parameters_by_keyword(t):
    renderer = AssRenderer(ass=HELLO, fonts=[], library_path=t.lib)
    renderer.set_document(ass=HELLO, features=[])
    result = renderer.render(timestamp_ms=5, storage_size=SIZE, frame_size=(32, 18))
    assert result.layers == []
    assert t.logged("ass_render_frame")[0] == 5
    assert t.logged("ass_set_frame_size") == (32, 18)


# ---------------------------------------------------------------- conversions


class Holder:
    class Inner:
        """Its qualified name, not its bare name, appears in messages."""


class Broken:
    """A sequence whose second item cannot be read."""

    def __init__(self, item=65):
        self.item = item

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 1:
            raise ZeroDivisionError("item 1")
        if index >= 3:
            raise IndexError(index)
        return self.item


class NoLength:
    """A sequence whose length cannot be read, but whose items can."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        if index >= len(HELLO):
            raise IndexError(index)
        return HELLO[index]


class MisstatedLength:
    """A sequence whose length is wrong; its items are what counts."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return HELLO[index]

    def __iter__(self):
        return iter(HELLO)


class NotIterable(Broken):
    """A sequence by its item access that refuses to be iterated."""

    __iter__ = None


class BytesSub(bytes):
    pass


class ByteArraySub(bytearray):
    pass


class StrSub(str):
    pass


Size = namedtuple("Size", "width height")

# What numpy's boolean looks like to the module, and an impostor of another module.
NumpyLikeBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
ForeignBool = type("bool_", (), {"__module__": "notnumpy", "__bool__": lambda self: True})


def _refuse_truth(self):
    raise ZeroDivisionError("no truth")


# Classes whose module cannot be read as a name, and a numpy-like boolean
# that cannot say whether it is true.
UnnamedModuleBool = type("bool_", (), {"__module__": 7})
UnreadableModuleBool = type("ModuleRaises", (type,), {
    "__module__": property(lambda cls: _refuse_truth(cls))})("bool_", (), {})
TruthlessNumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": _refuse_truth})
# A class whose qualified name cannot be encoded: messages fall back to its name.
UnencodableName = type("UnencodableName", (), {"__qualname__": "\ud800"})


def new(t, ass=HELLO, *args, **kwargs):
    return AssRenderer(ass, *args, library_path=t.lib, **kwargs)


def rendered(t, entry, *args, **kwargs):
    """What the fake libass received in the last `entry` call of a render."""
    t.render(*args, **kwargs)
    return t.logged(entry)


def constructed(t, entry, *args, **kwargs):
    """What the fake libass received in every `entry` call of a construction."""
    new(t, *args, **kwargs)
    return t.all_logged(entry)


# (call, exception type, message, parameter named by the note)
REFUSED = [
    # boolean
    pytest.param(lambda t: t.render(use_margins=1), TypeError, "'int' object is not an instance of 'bool'",
                 "use_margins", id="bool-one"),
    pytest.param(lambda t: t.render(use_margins=0), TypeError, "'int' object is not an instance of 'bool'",
                 "use_margins", id="bool-zero"),
    pytest.param(lambda t: t.render(use_margins=None), TypeError, "'None' is not an instance of 'bool'",
                 "use_margins", id="bool-none"),
    pytest.param(lambda t: t.render(use_margins=numpy.int64(1)), TypeError,
                 "'int64' object is not an instance of 'bool'", "use_margins", id="bool-numpy-int"),
    pytest.param(lambda t: t.render(use_margins=ForeignBool()), TypeError,
                 "'bool_' object is not an instance of 'bool'", "use_margins", id="bool-not-numpy"),
    pytest.param(lambda t: t.render(use_margins=UnnamedModuleBool()), TypeError,
                 "'bool_' object is not an instance of 'bool'", "use_margins", id="bool-module-not-str"),
    pytest.param(lambda t: t.render(use_margins=UnreadableModuleBool()), TypeError,
                 "'bool_' object is not an instance of 'bool'", "use_margins", id="bool-module-raises"),
    pytest.param(lambda t: t.render(use_margins=TruthlessNumpyBool()), ZeroDivisionError, "no truth", "use_margins",
                 id="bool-numpy-truth-raises"),
    pytest.param(lambda t: new(t, extract_fonts=1), TypeError, "'int' object is not an instance of 'bool'",
                 "extract_fonts", id="bool-extract_fonts"),
    pytest.param(lambda t: new(t, features=[(1, 1)]), TypeError, "'int' object is not an instance of 'bool'",
                 "features", id="bool-feature-item"),
    # signed 32-bit
    pytest.param(lambda t: AssStyle(bold=2**31), OverflowError, OUT_OF_RANGE, "bold", id="i32-above"),
    pytest.param(lambda t: AssStyle(bold=-2**31 - 1), OverflowError, OUT_OF_RANGE, "bold", id="i32-below"),
    pytest.param(lambda t: AssStyle(bold=2**63), OverflowError, TOO_BIG_FOR_LONG, "bold", id="i32-beyond-long"),
    pytest.param(lambda t: AssStyle(bold=1.0), TypeError, "'float' object cannot be interpreted as an integer",
                 "bold", id="i32-float"),
    pytest.param(lambda t: AssStyle(bold=None), TypeError, "'NoneType' object cannot be interpreted as an integer",
                 "bold", id="i32-none"),
    pytest.param(lambda t: RenderStyle(hinting=2**31), OverflowError, OUT_OF_RANGE, "hinting",
                 id="i32-render_style"),
    pytest.param(lambda t: new(t, font_provider=None), TypeError,
                 "'NoneType' object cannot be interpreted as an integer", "font_provider", id="i32-none-not-absent"),
    pytest.param(lambda t: t.render(0, (2**31, 1), SIZE), OverflowError, OUT_OF_RANGE, "frame_size",
                 id="i32-tuple-item"),
    # unsigned 32-bit
    pytest.param(lambda t: AssStyle(primary_color=-1), OverflowError, OUT_OF_RANGE, "primary_color",
                 id="u32-negative"),
    pytest.param(lambda t: AssStyle(back_color=2**32), OverflowError, OUT_OF_RANGE, "back_color", id="u32-above"),
    # unsigned 8-bit, as items of a byte buffer
    pytest.param(lambda t: new(t, [91, 300]), OverflowError, OUT_OF_RANGE, "ass", id="u8-above"),
    pytest.param(lambda t: new(t, [91, -1]), OverflowError, OUT_OF_RANGE, "ass", id="u8-negative"),
    pytest.param(lambda t: new(t, [91, 1.0]), TypeError, "'float' object cannot be interpreted as an integer",
                 "ass", id="u8-float"),
    # signed 64-bit
    pytest.param(lambda t: t.render(2**63, SIZE, SIZE), OverflowError, TOO_BIG_FOR_LONG, "timestamp_ms",
                 id="i64-above"),
    pytest.param(lambda t: t.render(0.5, SIZE, SIZE), TypeError, "'float' object cannot be interpreted as an integer",
                 "timestamp_ms", id="i64-float"),
    # unsigned 64-bit
    pytest.param(lambda t: t.render(max_bitmap_bytes=-1), OverflowError, "can't convert negative int to unsigned",
                 "max_bitmap_bytes", id="u64-negative"),
    pytest.param(lambda t: t.render(max_bitmap_bytes=2**64), OverflowError, "int too big to convert",
                 "max_bitmap_bytes", id="u64-above"),
    pytest.param(lambda t: t.render(max_bitmap_bytes=1.0), TypeError,
                 "'float' object cannot be interpreted as an integer", "max_bitmap_bytes", id="u64-float"),
    # floating point
    pytest.param(lambda t: AssStyle(font_size="1"), TypeError, "must be real number, not str", "font_size",
                 id="float-str"),
    pytest.param(lambda t: AssStyle(font_size=None), TypeError, "must be real number, not NoneType", "font_size",
                 id="float-none"),
    pytest.param(lambda t: t.render(pixel_aspect="x"), TypeError, "must be real number, not str", "pixel_aspect",
                 id="float-pixel_aspect"),
    # text
    pytest.param(lambda t: AssStyle(name=b"x"), TypeError, "'bytes' object is not an instance of 'str'", "name",
                 id="text-bytes"),
    pytest.param(lambda t: AssStyle(font_name=None), TypeError, "'None' is not an instance of 'str'", "font_name",
                 id="text-none"),
    pytest.param(lambda t: AssStyle(name=Holder.Inner()), TypeError,
                 "'Holder.Inner' object is not an instance of 'str'", "name", id="text-qualified-type-name"),
    pytest.param(lambda t: AssStyle(name=UnencodableName()), TypeError,
                 "'UnencodableName' object is not an instance of 'str'", "name", id="text-unencodable-type-name"),
    pytest.param(lambda t: AssStyle(name="a\ud800"), UnicodeEncodeError,
                 "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed", "name",
                 id="text-lone-surrogate"),
    pytest.param(lambda t: new(t, fonts_dir=1), TypeError, "'int' object is not an instance of 'str'", "fonts_dir",
                 id="text-fonts_dir"),
    pytest.param(lambda t: new(t, fonts=[(b"name", b"data")]), TypeError,
                 "'bytes' object is not an instance of 'str'", "fonts", id="text-font-name"),
    # path
    pytest.param(lambda t: library_version(library_path=b"/x"), TypeError,
                 "'bytes' object is not an instance of 'str'", "library_path", id="path-bytes"),
    pytest.param(lambda t: library_version(library_path=PathLike(b"/x")), TypeError,
                 "'bytes' object is not an instance of 'str'", "library_path", id="path-like-bytes"),
    pytest.param(lambda t: library_version(library_path=1), TypeError,
                 "expected str, bytes or os.PathLike object, not int", "library_path", id="path-int"),
    pytest.param(lambda t: AssRenderer(HELLO, library_path=b"/x"), TypeError,
                 "'bytes' object is not an instance of 'str'", "library_path", id="path-constructor"),
    pytest.param(lambda t: library_version(library_path="/x\ud800"), UnicodeEncodeError,
                 "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed",
                 "library_path", id="path-unencodable"),
    # byte buffer
    pytest.param(lambda t: new(t, "[Script Info]"), TypeError, STR_IS_NOT_A_SEQUENCE, "ass", id="bytes-str"),
    pytest.param(lambda t: new(t, StrSub("x")), TypeError, STR_IS_NOT_A_SEQUENCE, "ass", id="bytes-str-subclass"),
    pytest.param(lambda t: new(t, None), TypeError, "'None' is not an instance of 'Sequence'", "ass",
                 id="bytes-none"),
    pytest.param(lambda t: new(t, 5), TypeError, "'int' object is not an instance of 'Sequence'", "ass",
                 id="bytes-int"),
    pytest.param(lambda t: new(t, (b for b in HELLO)), TypeError,
                 "'generator' object is not an instance of 'Sequence'", "ass", id="bytes-generator"),
    pytest.param(lambda t: new(t, iter(HELLO)), TypeError,
                 "'bytes_iterator' object is not an instance of 'Sequence'", "ass", id="bytes-iterator"),
    pytest.param(lambda t: new(t, Broken()), ZeroDivisionError, "item 1", "ass", id="bytes-iteration-raises"),
    pytest.param(lambda t: t.renderer.set_document([91, 256]), OverflowError, OUT_OF_RANGE, "ass",
                 id="bytes-set_document"),
    # sequence of items
    pytest.param(lambda t: new(t, fonts=None), TypeError, "'None' is not an instance of 'Sequence'", "fonts",
                 id="sequence-none"),
    pytest.param(lambda t: new(t, features={1: True}), TypeError, "'dict' object is not an instance of 'Sequence'",
                 "features", id="sequence-dict"),
    pytest.param(lambda t: new(t, features="ab"), TypeError, STR_IS_NOT_A_SEQUENCE, "features", id="sequence-str"),
    pytest.param(lambda t: new(t, features=Broken((1, True))), ZeroDivisionError, "item 1", "features",
                 id="sequence-iteration-raises"),
    pytest.param(lambda t: new(t, features=NotIterable((1, True))), TypeError,
                 "'NotIterable' object is not iterable", "features", id="sequence-not-iterable"),
    pytest.param(lambda t: t.renderer.set_document(HELLO, None), TypeError,
                 "'None' is not an instance of 'Sequence'", "features", id="sequence-set_document"),
    # fixed-size tuple
    pytest.param(lambda t: t.render(0, [1, 2], (1, 2)), TypeError, "'list' object is not an instance of 'tuple'",
                 "frame_size", id="tuple-list"),
    pytest.param(lambda t: t.render(0, (1, 2, 3), (1, 2)), ValueError,
                 "expected tuple of length 2, but got tuple of length 3", "frame_size", id="tuple-longer"),
    pytest.param(lambda t: t.render(0, (1, 2), (1,)), ValueError,
                 "expected tuple of length 2, but got tuple of length 1", "storage_size", id="tuple-shorter"),
    pytest.param(lambda t: t.render(margins=(0, 0, 0)), ValueError,
                 "expected tuple of length 4, but got tuple of length 3", "margins", id="tuple-margins"),
    pytest.param(lambda t: t.render(margins=None), TypeError, "'None' is not an instance of 'tuple'", "margins",
                 id="tuple-none-not-absent"),
    pytest.param(lambda t: new(t, features=[[1, True]]), TypeError, "'list' object is not an instance of 'tuple'",
                 "features", id="tuple-feature-item"),
    pytest.param(lambda t: new(t, fonts=[("name",)]), ValueError,
                 "expected tuple of length 2, but got tuple of length 1", "fonts", id="tuple-font-item"),
    pytest.param(lambda t: new(t, fonts=[("name", 5)]), TypeError, "'int' object is not an instance of 'Sequence'",
                 "fonts", id="bytes-font-data"),
    # instance of a class of the module
    pytest.param(lambda t: RenderStyle(override_style=RenderStyle()), TypeError,
                 "'RenderStyle' object is not an instance of 'AssStyle'", "override_style", id="instance-other-class"),
    pytest.param(lambda t: t.render(style=AssStyle()), TypeError,
                 "'AssStyle' object is not an instance of 'RenderStyle'", "style", id="instance-style"),
    pytest.param(lambda t: t.render(style=1), TypeError, "'int' object is not an instance of 'RenderStyle'", "style",
                 id="instance-int"),
]


@pytest.mark.parametrize("call,exception,message,name", REFUSED)
def test_conversion_refused(t, call, exception, message, name):
    with pytest.raises(exception) as caught:
        call(t)
    assert type(caught.value) is exception
    assert_message(caught.value, message)
    assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_a_failure_that_takes_no_note_still_propagates(t):
    class Unnoted:
        def __index__(self):
            error = LookupError("from __index__")
            error.__notes__ = "not a list"
            raise error

    with pytest.raises(LookupError) as caught:
        t.render(Unnoted(), SIZE, SIZE)
    assert (str(caught.value), caught.value.__notes__) == ("from __index__", "not a list")
    # Nothing was left raised behind the error.
    assert t.render().layers == []


# (call, expected): values as the module or the fake libass received them.
ACCEPTED = [
    # boolean
    pytest.param(lambda t: rendered(t, "ass_set_use_margins", use_margins=True), (1,), id="bool-true"),
    pytest.param(lambda t: rendered(t, "ass_set_use_margins", use_margins=numpy.bool_(True)), (1,),
                 id="bool-numpy-true"),
    pytest.param(lambda t: rendered(t, "ass_set_use_margins", use_margins=numpy.bool_(False)), (0,),
                 id="bool-numpy-false"),
    pytest.param(lambda t: rendered(t, "ass_set_use_margins", use_margins=NumpyLikeBool()), (1,),
                 id="bool-numpy-by-name"),
    pytest.param(lambda t: constructed(t, "ass_track_set_feature", features=[(7, numpy.bool_(True))]),
                 [(7, 1)], id="bool-numpy-feature-item"),
    # integers
    pytest.param(lambda t: AssStyle(bold=True).bold, 1, id="i32-from-bool"),
    pytest.param(lambda t: AssStyle(bold=Index(-7)).bold, -7, id="i32-from-index"),
    pytest.param(lambda t: (AssStyle(bold=2**31 - 1).bold, AssStyle(bold=-2**31).bold), (2**31 - 1, -2**31),
                 id="i32-bounds"),
    pytest.param(lambda t: AssStyle(primary_color=2**32 - 1).primary_color, 2**32 - 1, id="u32-top"),
    pytest.param(lambda t: rendered(t, "ass_render_frame", True, SIZE, SIZE)[0], 1, id="i64-from-bool"),
    pytest.param(lambda t: rendered(t, "ass_render_frame", -2**63, SIZE, SIZE)[0], -2**63, id="i64-bottom"),
    pytest.param(lambda t: t.render(max_bitmap_bytes=Index(2**64 - 1)).layers, [], id="u64-top-from-index"),
    # floating point
    pytest.param(lambda t: AssStyle(font_size=3).font_size, 3.0, id="float-from-int"),
    pytest.param(lambda t: AssStyle(font_size=-1).font_size, -1.0, id="float-minus-one-from-int"),
    pytest.param(lambda t: AssStyle(font_size=FloatLike()).font_size, 2.5, id="float-from-__float__"),
    pytest.param(lambda t: AssStyle(font_size=Index(4)).font_size, 4.0, id="float-from-__index__"),
    pytest.param(lambda t: rendered(t, "ass_set_pixel_aspect", pixel_aspect=2), (2.0,), id="float-pixel_aspect"),
    # text
    pytest.param(lambda t: AssStyle(name=StrSub("é")).name, "é", id="text-subclass"),
    pytest.param(lambda t: constructed(t, "ass_add_font", fonts=[("ф", b"abc")]),
                 [("ф", 3, zlib.crc32(b"abc"))], id="text-font-name"),
    # path
    pytest.param(lambda t: library_version(library_path=t.lib), 0x01701000, id="path-str"),
    pytest.param(lambda t: library_version(library_path=pathlib.Path(t.lib)), 0x01701000, id="path-pathlib"),
    pytest.param(lambda t: library_version(library_path=PathLike(t.lib)), 0x01701000, id="path-like-str"),
    pytest.param(lambda t: library_version(library_path=None), 0x01701000, id="path-none-is-absent"),
    # fixed-size tuples
    pytest.param(lambda t: (rendered(t, "ass_set_frame_size", 0, Size(64, 36), Size(32, 18)),
                            t.logged("ass_set_storage_size")), ((64, 36), (32, 18)), id="tuple-subclass"),
    pytest.param(lambda t: rendered(t, "ass_set_margins", margins=(1, 2, 3, 4)), (1, 2, 3, 4),
                 id="tuple-margins"),
    # sequence of 2-tuples, an item being a tuple subclass
    pytest.param(lambda t: constructed(t, "ass_track_set_feature", features=((3, False), Size(4, True))),
                 [(3, 0), (4, 1)], id="sequence-features"),
]


@pytest.mark.parametrize("call,expected", ACCEPTED)
def test_conversion_accepted(t, call, expected):
    assert call(t) == expected


@pytest.mark.parametrize("ass", [
    pytest.param(HELLO, id="bytes"),
    pytest.param(BytesSub(HELLO), id="bytes-subclass"),
    pytest.param(bytearray(HELLO), id="bytearray"),
    pytest.param(ByteArraySub(HELLO), id="bytearray-subclass"),
    pytest.param(list(HELLO), id="list-of-ints"),
    pytest.param(tuple(HELLO), id="tuple-of-ints"),
    pytest.param(memoryview(HELLO), id="memoryview"),
    pytest.param([Index(b) for b in HELLO], id="index-items"),
    pytest.param(NoLength(), id="length-unreadable"),
    pytest.param(MisstatedLength(1), id="length-understated"),
    pytest.param(MisstatedLength(10 * len(HELLO)), id="length-overstated"),
])
def test_byte_buffer_accepted(t, ass):
    new(t, ass)
    assert t.logged("ass_read_memory") == (len(HELLO), zlib.crc32(HELLO), None)


def test_none_is_absent_where_the_default_is_none(t):
    new(t, fonts_dir=None, default_font=None, default_family=None, fontconfig_config=None)
    t.render(pixel_aspect=None, max_bitmap_bytes=None, style=None)
    assert t.logged("ass_set_pixel_aspect") == (0.0,)
    assert RenderStyle(override_style=None).override_style is None


# ---------------------------------------------------------------- order of conversion and validation

# (call, exception type, message, note or None): arguments convert in parameter
# order before anything is validated; validation failures carry no note.
FIRST_FAILURE = [
    pytest.param(lambda t: AssStyle(justify="x", name=1), TypeError, "'int' object is not an instance of 'str'",
                 "name", id="parameter-order-not-keyword-order"),
    pytest.param(lambda t: RenderStyle(font_scale=0, hinting="x"), TypeError,
                 "'str' object cannot be interpreted as an integer", "hinting", id="conversion-before-validation"),
    pytest.param(lambda t: t.render(0, (0, 0), [1, 1]), TypeError, "'list' object is not an instance of 'tuple'",
                 "storage_size", id="render-conversion-before-validation"),
    pytest.param(lambda t: new(t, "doc", fonts=None), TypeError, STR_IS_NOT_A_SEQUENCE, "ass",
                 id="first-parameter-first"),
    pytest.param(lambda t: t.render(0, (0, 1), SIZE), ValueError, "frame_size must be positive", None,
                 id="validator-positive"),
    pytest.param(lambda t: RenderStyle(hinting=4), ValueError, "hinting must be between 0 and 3", None,
                 id="validator-range"),
    pytest.param(lambda t: AssStyle(name="a\0"), ValueError, "name contains a NUL byte", None,
                 id="validator-nul"),
    pytest.param(lambda t: RenderStyle(font_scale=float("nan")), ValueError, "font_scale must be finite and positive",
                 None, id="validator-finite"),
]


@pytest.mark.parametrize("call,exception,message,note", FIRST_FAILURE)
def test_first_failure_ends_the_call(t, call, exception, message, note):
    with pytest.raises(exception) as caught:
        call(t)
    assert_message(caught.value, message)
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


# (call, exception type, message or None) on a closed renderer: each argument
# error is reported before the renderer's state is looked at.
BEFORE_CLOSED = [
    pytest.param(lambda t: t.render(0, [1, 1], SIZE), TypeError, "'list' object is not an instance of 'tuple'",
                 id="conversion"),
    pytest.param(lambda t: t.render(margins=None), TypeError, None, id="margins-none"),
    pytest.param(lambda t: t.render(margins=[0, 0, 0, 0]), TypeError, None, id="margins-list"),
    pytest.param(lambda t: t.render(margins=(0, 0, 0)), ValueError, None, id="margins-three"),
    pytest.param(lambda t: t.render(use_margins=1), TypeError, None, id="use_margins-int"),
    pytest.param(lambda t: t.render(0, (1920, 2**31), SIZE), OverflowError, None, id="frame-past-int32"),
    pytest.param(lambda t: t.render(max_bitmap_bytes=-1), OverflowError, None, id="budget-negative"),
    pytest.param(lambda t: t.render(style=AssStyle()), TypeError, None, id="style-wrong-type"),
    pytest.param(lambda t: t.render(0, (0, 0), SIZE, style=1), TypeError, None, id="conversion-before-validation"),
    pytest.param(lambda t: t.render(0, (0, 1), SIZE), ValueError, "frame_size must be positive", id="validation"),
    pytest.param(lambda t: t.renderer.set_document("doc"), TypeError, STR_IS_NOT_A_SEQUENCE, id="set_document-str"),
    pytest.param(lambda t: t.renderer.set_document(b"[Script Info]\n", features=[(3, 1)]), TypeError, None,
                 id="set_document-int-enabled"),
    pytest.param(lambda t: t.renderer.set_document(b"[Script Info]\n", features=None), TypeError, None,
                 id="set_document-features-none"),
    pytest.param(lambda t: t.renderer.set_document(b"[Script Info]\n", [[3, True]]), TypeError, None,
                 id="set_document-feature-list-not-tuple"),
    # Control: valid arguments get as far as the closed check.
    pytest.param(lambda t: t.render(0, (1, 1), (1, 1)), RuntimeError, "renderer is closed",
                 id="valid-arguments-reach-the-closed-check"),
]


@pytest.mark.parametrize("call,exception,message", BEFORE_CLOSED)
def test_argument_errors_come_before_the_closed_state(t, call, exception, message):
    t.renderer.close()
    with pytest.raises(exception) as caught:
        call(t)
    if message is not None:
        assert_message(caught.value, message)


# ---------------------------------------------------------------- byte buffers are copied at once

class Mutating:
    """A sequence argument that, once read, changes another argument of the same call."""

    def __init__(self, victim: bytearray, items=()):
        self.victim, self.items = victim, list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        self.victim[:] = b"REJECT this document"
        return iter(self.items)


@pytest.mark.parametrize("call", [
    pytest.param(lambda t, ass, later: new(t, ass, later), id="constructor-fonts"),
    pytest.param(lambda t, ass, later: t.renderer.set_document(ass, later), id="set_document-features"),
])
def test_bytearray_is_copied_as_it_was_when_the_call_began(t, call):
    ass = bytearray(HELLO)
    call(t, ass, Mutating(ass))
    assert ass.startswith(b"REJECT")  # the later argument did run
    assert t.logged("ass_read_memory") == (len(HELLO), zlib.crc32(HELLO), None)


def test_bytearray_changed_after_the_call_does_not_reach_libass(t):
    ass = bytearray(HELLO)
    t.renderer.set_document(ass)
    ass[:] = b"REJECT"
    t.render()
    assert t.logged("ass_read_memory") == (len(HELLO), zlib.crc32(HELLO), None)
    assert t.fake.names().count("ass_read_memory") == 2


# ---------------------------------------------------------------- keyword arguments outlive their dict

# A conversion may run Python code that empties the keyword dict of the call;
# the arguments bound from it must stay alive. The debug allocator overwrites
# freed memory, so reading a freed argument crashes or reads garbage.
KEYWORD_DICT_EMPTIED = """
import gc
import quorvane
from documents import HELLO


class Emptying:
    def __init__(self, value):
        self.value = value

    def _empty_my_dicts(self):
        for referrer in gc.get_referrers(self):
            if isinstance(referrer, dict):
                referrer.clear()

    def __index__(self):
        self._empty_my_dicts()
        return self.value

    def __float__(self):
        self._empty_my_dicts()
        return float(self.value)


def fresh(text):  # held by nothing but the dict it is put in
    return "".join([text, "\\u00e9"])


{case}
"""


@pytest.mark.parametrize("case", [
    pytest.param("""
r = quorvane.AssRenderer(HELLO, **{"font_provider": Emptying(0), "fontconfig_config": fresh("config"),
                                   "features": [(1000 + i, i % 2 == 0) for i in range(40)]})
assert r.unsupported_features() == list(range(1000, 1040)), r.unsupported_features()
""", id="AssRenderer"),
    pytest.param("""
s = quorvane.RenderStyle(**{"font_scale": Emptying(2), "line_position": float(len("abc")) + 0.5,
                            "override_style": quorvane.AssStyle(name=fresh("name"))})
assert (s.font_scale, s.line_position, s.override_style.name) == (2.0, 3.5, "name\\u00e9")
""", id="RenderStyle"),
    pytest.param("""
s = quorvane.AssStyle(**{"font_size": Emptying(20), "scale_x": float(len("abc")) + 0.25,
                         "encoding": Emptying(3), "justify": 10**3 + len("abc")})
assert (s.font_size, s.scale_x, s.encoding, s.justify) == (20.0, 3.25, 3, 1003)
""", id="AssStyle"),
])
def test_keyword_arguments_outlive_an_emptied_dict(case):
    done = run_python(KEYWORD_DICT_EMPTIED.format(case=case), env={"PYTHONMALLOC": "debug"},
                      path=pathlib.Path(__file__).parent)
    assert done.returncode == 0, done.stderr[-2000:]
