"""What Python sees of quorvane_blend: its names, signatures, result class, and
the shared object (no GIL, one exported symbol, no libass)."""

from __future__ import annotations

import importlib
import inspect
import re
import sys
import textwrap
import types
from pathlib import Path

import pytest

import quorvane
import quorvane_blend
from support import FREE_THREADED, run_python

ROOT = Path(__file__).resolve().parent.parent

SIGNATURES = {
    "blend": "(layers, planes, pixel_format, *, frame_size=None, strides=None, matrix=None, color_range=None, "
             "process_alpha=False)",
    "overlay": "(layers, frame_size, crop=True, *, max_bytes=268435456)",
    "blend_image": "(rgba, image_size, planes, pixel_format, *, x=0, y=0, image_stride=None, frame_size=None, "
                   "strides=None, matrix=None, color_range=None)",
}


def test_module_names():
    assert quorvane_blend.__all__ == ["Overlay", "blend", "blend_image", "overlay", "pixel_formats"]
    assert quorvane_blend.__doc__
    for name, signature in SIGNATURES.items():
        function = getattr(quorvane_blend, name)
        assert isinstance(function, types.BuiltinFunctionType)
        assert (function.__module__, function.__self__) == ("quorvane_blend", quorvane_blend)
        assert function.__text_signature__ == signature
        inspect.signature(function)
        assert function.__doc__


def test_overlay_class_is_a_named_tuple_of_five():
    cls = quorvane_blend.Overlay
    assert (cls.__module__, cls.__name__) == ("quorvane_blend", "Overlay")
    assert issubclass(cls, tuple)
    assert (cls.n_fields, cls.n_sequence_fields) == (5, 5)
    overlay = quorvane_blend.overlay([], (4, 2))
    assert type(overlay) is cls
    assert (overlay.x, overlay.y, overlay.width, overlay.height, overlay.rgba) == tuple(overlay)


PLANE_KEYS = {"sample_bytes", "step", "depth", "bit_offset", "x_shift", "y_shift"}


def test_pixel_formats_describe_every_format_read_only():
    formats = quorvane_blend.pixel_formats
    for name, description in formats.items():
        assert set(description) == {"planes", "color_model", "has_alpha", "default_range"}, name
        assert all(set(plane) == PLANE_KEYS for plane in description["planes"]), name
        assert (description["default_range"] is None) == (description["color_model"] == "rgb"), name
    yuv10 = formats["yuv420p10le"]
    assert yuv10["planes"][1] == {"sample_bytes": 2, "step": 2, "depth": 10, "bit_offset": 0, "x_shift": 1,
                                  "y_shift": 1}
    assert [p["step"] for p in formats["p010le"]["planes"]] == [2, 4]
    assert formats["yuvj420p"]["default_range"] == "full"
    for mapping in (formats, yuv10, yuv10["planes"][0]):
        with pytest.raises(TypeError):
            mapping["depth"] = 8
    with pytest.raises(TypeError):
        yuv10["planes"][0] = {}


def test_the_refusal_and_the_documents_name_every_format():
    with pytest.raises(ValueError) as caught:
        quorvane_blend.blend([], bytearray(3), "no-such-format", frame_size=(1, 1))
    listed = str(caught.value).removeprefix("pixel_format must be one of ").split(", not ")[0].split(", ")
    assert listed == list(quorvane_blend.pixel_formats)
    for document in (ROOT / "stubs" / "quorvane_blend.pyi", ROOT / "docs" / "guide.md"):
        text = document.read_text()
        missing = [f for f in quorvane_blend.pixel_formats if f"`{f}`" not in text]
        assert not missing, f"{document.name} does not name {missing}"


def test_reimport_makes_a_module_with_its_own_state():
    old = quorvane_blend
    try:
        del sys.modules["quorvane_blend"]
        new = importlib.import_module("quorvane_blend")
        assert new is not old
        assert new.Overlay is not old.Overlay
        assert type(new.overlay([], (4, 2))) is new.Overlay
        assert type(old.overlay([], (4, 2))) is old.Overlay
    finally:
        sys.modules["quorvane_blend"] = old


@pytest.mark.parametrize("replace, exception, message", [
    (lambda m: m.setitem(sys.modules, "quorvane", None), ImportError, "import of quorvane halted"),
    (lambda m: m.delattr(quorvane, "AssRenderResult"), AttributeError, "AssRenderResult"),
    (lambda m: m.setattr(quorvane, "AssImageLayer", tuple()), ImportError, "quorvane.AssImageLayer is not a class"),
], ids=["no-quorvane", "class-missing", "not-a-class"])
def test_import_refuses_a_quorvane_without_its_classes(monkeypatch, replace, exception, message):
    monkeypatch.delitem(sys.modules, "quorvane_blend")
    replace(monkeypatch)
    with pytest.raises(exception, match=re.escape(message)):
        importlib.import_module("quorvane_blend")


def test_import_keeps_the_gil_off_and_opens_no_library():
    code = textwrap.dedent("""
        import sys, quorvane_blend
        maps = open("/proc/self/maps").read()
        print([line.split()[-1] for line in maps.splitlines() if "libass" in line])
        print(sys._is_gil_enabled(), "quorvane" in sys.modules)
    """)
    done = run_python(code, path=Path(quorvane_blend.__file__).parent)
    assert done.returncode == 0, done.stderr
    # The default build has its GIL whatever the module declares.
    assert done.stdout.split("\n")[:2] == ["[]", f"{not FREE_THREADED} True"]


# Stand-ins for quorvane's classes. Slots are 8 bytes each after the object
# header, laid out in the order of their sorted names: four make a record of
# AssImageLayer's size with the last at its bitmap's offset, and two one of
# AssRenderResult's size.
LAYOUTS = [
    pytest.param("class AssImageLayer:\n    bitmap = b''\n", "the size of AssImageLayer", id="size"),
    pytest.param("class AssImageLayer:\n    __slots__ = ('bitmap', 'x', 'y', 'z')\n", "AssImageLayer.bitmap",
                 id="bitmap-offset"),
    pytest.param("class AssImageLayer:\n    __slots__ = ('a0', 'a1', 'a2', 'bitmap')\n", "AssImageLayer.width",
                 id="field-not-a-property"),
]


@pytest.mark.parametrize("layer,refused", LAYOUTS)
def test_a_quorvane_of_another_layout_is_refused(tmp_path, layer, refused):
    # Layers are read through the record layout this module was built with.
    (tmp_path / "quorvane.py").write_text(layer + "class AssRenderResult:\n    __slots__ = ('layers', 'x')\n")
    code = "import quorvane_blend"
    done = run_python(code, path=tmp_path, env={"PYTHONPATH": str(Path(quorvane_blend.__file__).parent)})
    assert done.returncode != 0
    assert f"ImportError: quorvane_blend does not match the layout of quorvane's layers: {refused}\n" in done.stderr


# ---------------------------------------------------------------- the shared object

# Its exports and libraries are checked with quorvane's, in test_module_surface.py.

def test_built_for_this_interpreters_abi_beside_quorvane():
    path = Path(quorvane_blend.__file__)
    assert path.name == f"quorvane_blend.cpython-{'313t' if FREE_THREADED else '313'}-x86_64-linux-gnu.so"
    assert path.parent == Path(quorvane.__file__).parent
