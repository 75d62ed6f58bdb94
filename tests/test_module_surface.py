"""What Python sees of the module: registration, the shape of the five classes,
their docstrings, and the shared objects themselves (quorvane_blend's too)."""

import array
import collections
import importlib
import importlib.metadata
import importlib.util
import inspect
import re
import shutil
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import pytest

import quorvane
import quorvane_blend
from documents import HELLO
from fakelib import Image
from support import FREE_THREADED, run_python
from value_fields import ASS_STYLE_FIELDS, RENDER_STYLE_FIELDS

ALL = ["AssImageLayer", "AssRenderResult", "AssRenderer", "AssStyle", "RenderStyle", "library_version"]
CLASS_NAMES = ALL[:5]
CONSTRUCTIBLE = {"AssRenderer", "AssStyle", "RenderStyle"}

PROPERTIES = {
    "AssImageLayer": ["width", "height", "stride", "color", "dst_x", "dst_y", "image_type"],
    "AssRenderResult": ["layers", "detect_change"],
    "AssRenderer": [],
    "AssStyle": [field.name for field in ASS_STYLE_FIELDS],
    "RenderStyle": [field.name for field in RENDER_STYLE_FIELDS],
}
MEMBERS = {"AssImageLayer": ["bitmap"]}
METHODS = {"AssRenderer": ["set_document", "render", "close", "library_version", "library_path",
                           "unsupported_features"]}

# Type flag bits (Include/object.h).
DISALLOW_INSTANTIATION = 1 << 7
IMMUTABLETYPE = 1 << 8
HEAPTYPE = 1 << 9
BASETYPE = 1 << 10
HAVE_GC = 1 << 14

by_class = pytest.mark.parametrize("name", CLASS_NAMES)


def attributes(name):
    return PROPERTIES[name] + MEMBERS.get(name, [])


@pytest.fixture
def make(fake):
    """A factory of fresh instances per class; the result classes come from renders on the fake."""
    fake.script(images=[Image(2, 1, color=0x11223344, dst_x=3, dst_y=4, bitmap=b"\x01\x02")])
    renderer = quorvane.AssRenderer(HELLO, library_path=fake.path)

    def render():
        return renderer.render(0, (64, 36), (64, 36))

    factories = {
        "AssImageLayer": lambda: render().layers[0],
        "AssRenderResult": render,
        "AssRenderer": lambda: quorvane.AssRenderer(HELLO, library_path=fake.path),
        "AssStyle": quorvane.AssStyle,
        "RenderStyle": quorvane.RenderStyle,
    }
    yield lambda name: factories[name]()
    renderer.close()


# ---------------------------------------------------------------- registration

def test_module_registration():
    assert quorvane.__all__ == ALL
    assert quorvane.__doc__ == ""
    assert all(hasattr(quorvane, name) for name in ALL)
    assert quorvane.library_version.__module__ == "quorvane"
    assert quorvane.library_version.__self__ is quorvane
    assert isinstance(quorvane.library_version, types.BuiltinFunctionType)


@by_class
def test_class_names(name):
    cls = getattr(quorvane, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert cls.__bases__ == (object,)


def test_reimport_registers_the_same_types(monkeypatch):
    old = quorvane
    monkeypatch.delitem(sys.modules, "quorvane")
    new = importlib.import_module("quorvane")
    assert new is not old
    assert new.__all__ == ALL
    for name in CLASS_NAMES:
        assert getattr(new, name) is getattr(old, name), name
    assert new.library_version.__self__ is new


@pytest.mark.parametrize("main_first", [True, False], ids=["imported-in-main-first", "first-import"])
def test_subinterpreters_are_refused(main_first):
    # A legacy subinterpreter would share the main interpreter's classes, which
    # its own type caches cannot tell from its classes.
    code = textwrap.dedent(f"""
        import _interpreters
        if {main_first}:
            import quorvane
        for module in ("quorvane", "quorvane_blend"):
            sub = _interpreters.create("legacy")
            failure = _interpreters.exec(sub, "import " + module)
            _interpreters.destroy(sub)
            print(failure.formatted if failure else "imported")
        import quorvane
        print(quorvane.AssRenderer.__module__)
    """)
    done = run_python(code)
    refusal = ("ImportError: quorvane can only be imported in the main interpreter: "
               "its classes are shared by the whole process")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [refusal, refusal, "builtins"]


def exec_into(prepare):
    """Runs the module's exec step on a new module object that `prepare` set up first."""
    spec = importlib.util.find_spec("quorvane")
    module = importlib.util.module_from_spec(spec)
    prepare(module)
    spec.loader.exec_module(module)
    return module


def test_exec_extends_an_existing_all_list():
    module = exec_into(lambda m: setattr(m, "__all__", ["first"]))
    assert module.__all__ == ["first", *ALL]
    assert module.AssRenderer is quorvane.AssRenderer


def test_exec_passes_on_a_failure_to_read_all():
    def missing(name):
        raise LookupError(name)

    with pytest.raises(LookupError, match="^__all__$"):
        exec_into(lambda m: setattr(m, "__getattr__", missing))


@pytest.mark.parametrize("value,name", [
    pytest.param(("first",), "tuple", id="tuple"),
    pytest.param(array.array("i"), "array", id="array.array"),
    pytest.param(collections.deque(), "deque", id="collections.deque"),
    pytest.param(collections.UserList(), "UserList", id="class-from-another-module"),
])
def test_exec_refuses_an_all_that_is_not_a_list(value, name):
    with pytest.raises(TypeError) as caught:
        exec_into(lambda m: setattr(m, "__all__", value))
    assert str(caught.value) == f"'{name}' object is not an instance of 'list'"


def test_import_opens_no_library_and_keeps_the_gil_off(fake):
    # The variable names a library that must not be opened before it is asked for.
    code = textwrap.dedent("""
        import sys, quorvane
        maps = open("/proc/self/maps").read()
        print([line.split()[-1] for line in maps.splitlines() if "libass" in line])
        print(sys._is_gil_enabled())
    """)
    done = run_python(code, env={"QUORVANE_LIBRARY": str(fake.path)}, path=Path(quorvane.__file__).parent)
    assert done.returncode == 0, done.stderr
    # The default build has its GIL whatever the module declares.
    assert done.stdout.split("\n")[:2] == ["[]", str(not FREE_THREADED)]
    assert fake.loads == 0


# ---------------------------------------------------------------- shape of the classes

@by_class
def test_type_flags(name):
    flags = getattr(quorvane, name).__flags__
    assert flags & HEAPTYPE
    assert not flags & (BASETYPE | HAVE_GC | IMMUTABLETYPE)
    assert bool(flags & DISALLOW_INSTANTIATION) == (name not in CONSTRUCTIBLE)


@by_class
def test_class_dictionary_holds_only_the_listed_entries(name):
    cls = getattr(quorvane, name)
    expected = {"__doc__", "__module__", *attributes(name), *METHODS.get(name, [])}
    if name in CONSTRUCTIBLE:
        expected.add("__new__")
    # No repr, hash, comparison, call, number, sequence, mapping or buffer slot shows up here.
    assert set(vars(cls)) == expected


@by_class
def test_attribute_descriptors(name):
    entries = vars(getattr(quorvane, name))
    getsets = [n for n, v in entries.items() if isinstance(v, types.GetSetDescriptorType)]
    members = [n for n, v in entries.items() if isinstance(v, types.MemberDescriptorType)]
    methods = [n for n, v in entries.items() if isinstance(v, types.MethodDescriptorType)]
    assert getsets == PROPERTIES[name]
    assert members == MEMBERS.get(name, [])
    assert methods == METHODS.get(name, [])
    assert all(entries[n].__doc__ is None for n in getsets + members)


@by_class
def test_not_subclassable(name):
    with pytest.raises(TypeError, match=f"type 'builtins.{name}' is not an acceptable base type"):
        type("Sub", (getattr(quorvane, name),), {})


@pytest.mark.parametrize("name", ["AssImageLayer", "AssRenderResult"])
def test_result_classes_not_instantiable(name):
    cls = getattr(quorvane, name)
    with pytest.raises(TypeError, match=f"cannot create 'builtins.{name}' instances"):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_type_objects_accept_attribute_assignment():
    cls = quorvane.AssStyle
    cls.marker = 1
    try:
        assert quorvane.AssStyle().marker == 1
    finally:
        del cls.marker


@by_class
def test_instances_have_no_dict_and_no_weakref(name, make):
    instance = make(name)
    cls = type(instance)
    assert (cls.__dictoffset__, cls.__weakrefoffset__) == (0, 0)
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.new_attribute = 1
    with pytest.raises(AttributeError):
        del instance.new_attribute


@pytest.mark.parametrize("name,attribute", [(n, a) for n in CLASS_NAMES for a in attributes(n)])
def test_attributes_read_only(name, attribute, make):
    instance = make(name)
    before = getattr(instance, attribute)
    with pytest.raises(AttributeError):
        setattr(instance, attribute, before)
    with pytest.raises(AttributeError):
        delattr(instance, attribute)
    assert getattr(instance, attribute) == before


@by_class
def test_identity_equality_hash_and_repr(name, make):
    a, b = make(name), make(name)
    assert a == a and not a != a
    assert a != b and not a == b
    assert hash(a) == object.__hash__(a)
    assert repr(a) == object.__repr__(a) and str(a) == repr(a)
    assert repr(a).startswith(f"<builtins.{name} object at 0x")


# ---------------------------------------------------------------- docstrings

SET_DOCUMENT_BODY = (
    "Render a different document from here on, keeping the library and the glyph cache.\n"
    "\n"
    "The document is the only per-cue handle libass has; rebuilding a whole renderer to change\n"
    "it discards the font cache built for the very same fonts. `features` are re-applied because\n"
    "libass stores them on the track, so they do not survive the swap."
)
UNSUPPORTED_FEATURES_BODY = (
    "Requested track features this libass build could not apply \u2014 `ASS_FEATURE_WRAP_UNICODE`\n"
    "without libunibreak, for instance. Reported rather than raised: the host's libass is the\n"
    "same build, so the same feature is missing on its side too, and the layouts still agree."
)
RENDER_STYLE_BODY = (
    "Renderer state libass keeps between frames, gathered so a caller sets it as one consistent set.\n"
    "It travels with `render` rather than the constructor because every member of it is a function of\n"
    "the display geometry, which changes under a live track."
)
ASS_STYLE_BODY = (
    "The `ASS_Style` a caller hands to selective style override. Named after the ASS format's own\n"
    "fields so a port of a host's style table reads as a transcription."
)

# (callable, __text_signature__, __doc__): the interpreter splits the text
# signature off; an empty body reads as "" on a class and None on a function.
DOCSTRINGS = [
    pytest.param(lambda: quorvane.library_version, "(*, library_path=None)", None, id="library_version"),
    pytest.param(lambda: quorvane.AssRenderer,
                 "(ass, fonts=..., *, library_path=None, fonts_dir=None, extract_fonts=False, default_font=None, "
                 "default_family=None, font_provider=1, fontconfig_config=None, features=...)", "",
                 id="AssRenderer"),
    pytest.param(lambda: quorvane.AssRenderer.set_document, "($self, ass, features=...)", SET_DOCUMENT_BODY,
                 id="AssRenderer.set_document"),
    pytest.param(lambda: quorvane.AssRenderer.render,
                 "($self, timestamp_ms, frame_size, storage_size, *, pixel_aspect=None, margins=..., "
                 "use_margins=False, max_bitmap_bytes=None, style=None)", None, id="AssRenderer.render"),
    pytest.param(lambda: quorvane.AssRenderer.close, "($self)", None, id="AssRenderer.close"),
    pytest.param(lambda: quorvane.AssRenderer.library_version, "($self)", None, id="AssRenderer.library_version"),
    pytest.param(lambda: quorvane.AssRenderer.library_path, "($self)", None, id="AssRenderer.library_path"),
    pytest.param(lambda: quorvane.AssRenderer.unsupported_features, "($self)", UNSUPPORTED_FEATURES_BODY,
                 id="AssRenderer.unsupported_features"),
    pytest.param(lambda: quorvane.RenderStyle,
                 "(*, font_scale=1.0, line_spacing=0.0, line_position=0.0, hinting=0, shaper=1, override_bits=0, "
                 "override_style=None)", RENDER_STYLE_BODY, id="RenderStyle"),
    pytest.param(lambda: quorvane.AssStyle,
                 "(*, name=..., font_name=..., font_size=0.0, primary_color=0, secondary_color=0, outline_color=0, "
                 "back_color=0, bold=0, italic=0, underline=0, strike_out=0, scale_x=1.0, scale_y=1.0, spacing=0.0, "
                 "angle=0.0, border_style=1, outline=0.0, shadow=0.0, alignment=2, margin_l=0, margin_r=0, "
                 "margin_v=0, encoding=1, blur=0.0, justify=0)", ASS_STYLE_BODY, id="AssStyle"),
    pytest.param(lambda: quorvane.AssImageLayer, None, None, id="AssImageLayer"),
    pytest.param(lambda: quorvane.AssRenderResult, None, None, id="AssRenderResult"),
]


@pytest.mark.parametrize("get,signature,doc", DOCSTRINGS)
def test_docstrings(get, signature, doc):
    target = get()
    assert target.__text_signature__ == signature
    assert target.__doc__ == doc
    if signature is not None:
        inspect.signature(target)  # the signature line must also parse


@pytest.mark.parametrize("method", METHODS["AssRenderer"][2:])
def test_no_argument_methods_refuse_arguments(method, make):
    bound = getattr(make("AssRenderer"), method)
    with pytest.raises(TypeError, match=re.escape(f"AssRenderer.{method}() takes no arguments (1 given)")):
        bound(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        bound(x=1)


# ---------------------------------------------------------------- the shared object

def readelf(module, *args):
    tool = shutil.which("readelf")
    if tool is None:
        pytest.skip("readelf (binutils) is not installed")
    return subprocess.run([tool, *args, module.__file__], capture_output=True, text=True, check=True).stdout


BOTH_MODULES = pytest.mark.parametrize("module", [quorvane, quorvane_blend], ids=lambda m: m.__name__)


@BOTH_MODULES
def test_exports_only_the_init_function(module):
    defined = []
    for line in readelf(module, "--dyn-syms", "-W").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] != "UND" and fields[4] != "LOCAL":
            defined.append(fields[7])
    assert defined == [f"PyInit_{module.__name__}"]


@BOTH_MODULES
def test_libass_is_not_linked(module):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", readelf(module, "-d"))
    assert needed, "readelf output not understood"
    assert not [lib for lib in needed if "libass" in lib]


def test_extension_is_built_for_this_interpreters_abi():
    abi = "cp313t" if FREE_THREADED else "cp313"
    suffix = f".cpython-{abi[2:]}-x86_64-linux-gnu.so"
    assert Path(quorvane.__file__).name == "quorvane" + suffix
    try:
        dist = importlib.metadata.distribution("quorvane")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("no installed wheel")
    libraries = sorted(f.name for f in dist.files if f.suffix == ".so")
    assert libraries == ["quorvane" + suffix, "quorvane_blend" + suffix]
    assert f"Tag: cp313-{abi}-linux_x86_64" in dist.read_text("WHEEL").splitlines()
