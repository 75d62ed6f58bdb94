"""The type stub: it names what the module has, with the module's signatures, and
mypy --strict accepts typed use of the whole API while rejecting misuse."""

from __future__ import annotations

import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvane
from documents import FONT_NAME, HELLO

STUB = Path(__file__).resolve().parent.parent / "stubs" / "quorvane.pyi"
USAGE = Path(__file__).with_name("typing_usage.py")

# Each of these must be a mypy error; each runs inside a function that has
# `renderer: quorvane.AssRenderer` and `result: quorvane.AssRenderResult`.
MISUSES = {
    "str-document": 'quorvane.AssRenderer("[Script Info]")',
    "font-as-list": 'quorvane.AssRenderer(b"", [["DejaVu Sans", b""]])',
    "font-name-bytes": 'quorvane.AssRenderer(b"", [(b"DejaVu Sans", b"")])',
    "constructor-keyword-by-position": 'quorvane.AssRenderer(b"", [], "libass.so.9")',
    "fonts-dir-path": 'quorvane.AssRenderer(b"", fonts_dir=Path("/fonts"))',
    "extract-fonts-int": 'quorvane.AssRenderer(b"", extract_fonts=1)',
    "feature-enabled-int": 'quorvane.AssRenderer(b"", features=[(1, 1)])',
    "frame-size-list": "renderer.render(0, [640, 360], (640, 360))",
    "frame-size-three": "renderer.render(0, (640, 360, 1), (640, 360))",
    "pixel-aspect-by-position": "renderer.render(0, (640, 360), (640, 360), 1.0)",
    "margins-two": "renderer.render(0, (640, 360), (640, 360), margins=(0, 0))",
    "style-wrong-class": "renderer.render(0, (640, 360), (640, 360), style=quorvane.AssStyle())",
    "render-unknown-keyword": "renderer.render(0, (640, 360), (640, 360), colour=1)",
    "render-style-by-position": "quorvane.RenderStyle(1.0)",
    "ass-style-unknown-keyword": "quorvane.AssStyle(colour=1)",
    "ass-style-name-bytes": 'quorvane.AssStyle(name=b"Default")',
    "override-style-wrong-class": "quorvane.RenderStyle(override_style=quorvane.RenderStyle())",
    "library-version-by-position": 'quorvane.library_version("libass.so.9")',
    "accessor-is-a-method": "renderer.library_path.upper()",
    "bitmap-is-bytes": "text: str = result.layers[0].bitmap",
    "layers-hold-layers": "style: quorvane.AssStyle = result.layers[0]",
    "read-only-property": "result.layers[0].width = 3",
    "set-document-feature-enabled-str": "renderer.set_document(b'', [(1, 'yes')])",
    "blend-planes-str": 'quorvane_blend.blend(result, "pixels", "rgb24")',
    "blend-layers-style": 'quorvane_blend.blend(quorvane.AssStyle(), bytearray(), "rgb24")',
    "blend-size-by-position": 'quorvane_blend.blend(result, bytearray(), "rgb24", (640, 360))',
    "blend-size-list": 'quorvane_blend.blend(result, bytearray(), "rgb24", frame_size=[640, 360])',
    "blend-strides-float": 'quorvane_blend.blend(result, bytearray(), "rgb24", strides=1920.0)',
    "blend-matrix-unknown": 'quorvane_blend.blend(result, [bytearray()], "nv12", matrix="bt2020")',
    "blend-returns-nothing": 'n: int = quorvane_blend.blend(result, bytearray(), "rgb24")',
    "overlay-crop-int": "quorvane_blend.overlay(result, (640, 360), 1)",
    "overlay-rgba-is-bytes": "text: str = quorvane_blend.overlay(result, (640, 360)).rgba",
    "blend-image-place-by-position": 'quorvane_blend.blend_image(b"", (1, 1), bytearray(), "rgb24", 3, 4)',
    "blend-image-size-list": 'quorvane_blend.blend_image(b"", [1, 1], bytearray(), "rgb24")',
}


def misuse_module() -> tuple[str, dict[str, int]]:
    lines = [
        "from pathlib import Path",
        "import quorvane",
        "import quorvane_blend",
        "",
        "def misuse(renderer: quorvane.AssRenderer, result: quorvane.AssRenderResult) -> None:",
    ]
    where = {}
    for case, code in MISUSES.items():
        where[case] = len(lines) + 1
        lines.append(f"    {code}")
    lines += ["", "class Derived(quorvane.AssStyle):", "    pass", ""]
    where["final-class"] = len(lines) - 2
    return "\n".join(lines), where


VALUE_CLASSES = ("AssStyle", "RenderStyle")


def every_keyword_module() -> str:
    """Each value class called with every keyword the module takes, each given
    the value an empty call stores: the stub must type every one of them."""
    lines = ["import quorvane", "", "", "def every_keyword() -> list[object]:", "    return ["]
    for name in VALUE_CLASSES:
        cls = getattr(quorvane, name)
        empty = cls()
        given = ", ".join(f"{keyword}={getattr(empty, keyword)!r}" for keyword in inspect.signature(cls).parameters)
        lines.append(f"        quorvane.{name}({given}),")
    return "\n".join([*lines, "    ]", ""])


@pytest.fixture(scope="session")
def mypy_run(tmp_path_factory):
    """One mypy --strict run over the typed usage files and the misuse file."""
    tmp = tmp_path_factory.mktemp("mypy")
    source, where = misuse_module()
    (tmp / "misuse.py").write_text(source)
    (tmp / "every_keyword.py").write_text(every_keyword_module())
    (tmp / "mypy.ini").write_text("[mypy]\n")
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    # mypy never loads the extension, so a sanitizer runtime would only slow it down.
    env.pop("LD_PRELOAD", None)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "--no-error-summary",
         "--show-error-codes", str(USAGE), "every_keyword.py", "misuse.py"],
        cwd=tmp, env=env, capture_output=True, text=True, timeout=600,
    )
    errors: dict[str, dict[int, str]] = {}
    for line in proc.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: (.*)", line)
        if match:
            errors.setdefault(Path(match[1]).name, {})[int(match[2])] = match[3]
    assert not proc.stderr.strip(), proc.stderr
    return errors, where, proc.stdout


@pytest.mark.parametrize("typed_use", [USAGE.name, "every_keyword.py"])
def test_typed_use_passes_strict_checking(mypy_run, typed_use):
    errors, _, output = mypy_run
    assert typed_use not in errors, output


def test_every_keyword_runs():
    namespace: dict[str, object] = {}
    exec(every_keyword_module(), namespace)
    made = namespace["every_keyword"]()
    assert [type(value).__name__ for value in made] == list(VALUE_CLASSES)


@pytest.mark.parametrize("case", [*MISUSES, "final-class"])
def test_misuse_is_a_type_error(mypy_run, case):
    errors, where, output = mypy_run
    assert where[case] in errors.get("misuse.py", {}), f"mypy accepted {case}:\n{output}"


def test_misuse_file_has_no_other_errors(mypy_run):
    errors, where, output = mypy_run
    assert set(errors.get("misuse.py", {})) <= set(where.values()), output


def test_typed_usage_runs(font_bytes):
    import typing_usage

    bitmaps = typing_usage.use_everything(HELLO, FONT_NAME, font_bytes)
    assert bitmaps and all(isinstance(b, bytes) for b in bitmaps)
    renderer = quorvane.AssRenderer(HELLO, [(FONT_NAME, font_bytes)], font_provider=0)
    frames = typing_usage.use_blend(renderer.render(1000, (640, 360), (640, 360)))
    renderer.close()
    assert frames and all(isinstance(f, bytes) for f in frames)


# --- the stub against the module at run time -------------------------------------------------------

TREE = ast.parse(STUB.read_text())
CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


def stub_all() -> list[str]:
    for node in TREE.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def decorators(node: ast.FunctionDef | ast.ClassDef) -> set[str]:
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def test_stub_names_exactly_the_module_names():
    assert stub_all() == quorvane.__all__
    public = {name for name in [*CLASSES, *FUNCTIONS] if not name.startswith("_")}
    assert public == set(quorvane.__all__)


@pytest.mark.parametrize("name", [n for n in quorvane.__all__ if isinstance(getattr(quorvane, n), type)])
def test_stub_class_has_the_runtime_members(name):
    cls = getattr(quorvane, name)
    node = CLASSES[name]
    assert "final" in decorators(node)
    members = [m for m in node.body if isinstance(m, ast.FunctionDef)]
    stub_properties = {m.name for m in members if "property" in decorators(m)}
    stub_methods = {m.name for m in members if "property" not in decorators(m) and not m.name.startswith("_")}
    runtime = {key: value for key, value in vars(cls).items() if not key.startswith("_")}
    assert stub_properties == {k for k, v in runtime.items() if inspect.isdatadescriptor(v)}
    assert stub_methods == {k for k, v in runtime.items() if callable(v)}
    # No __new__ in the stub exactly when Python code cannot make one.
    constructible = any(m.name == "__new__" for m in members)
    if not constructible:
        with pytest.raises(TypeError):
            cls()


def parameters(node: ast.FunctionDef) -> list[tuple[str, str, bool]]:
    """(name, kind, has default) for each parameter after self/cls."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
    found = [(a.arg, "POSITIONAL_OR_KEYWORD", d) for a, d in zip(positional, defaults)]
    found += [(a.arg, "KEYWORD_ONLY", d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return found[1:] if found and found[0][0] in ("self", "cls") else found


def runtime_parameters(target) -> list[tuple[str, str, bool]]:
    params = list(inspect.signature(target).parameters.values())
    if params and params[0].name in ("self", "cls") and not isinstance(target, type):
        params = params[1:]
    return [(p.name, p.kind.name, p.default is not inspect.Parameter.empty) for p in params]


def signature_cases():
    for name, node in CLASSES.items():
        for member in node.body:
            if isinstance(member, ast.FunctionDef) and "property" not in decorators(member):
                if member.name == "__new__":
                    yield pytest.param(getattr(quorvane, name), member, id=name)
                else:
                    yield pytest.param(getattr(getattr(quorvane, name), member.name), member,
                                       id=f"{name}.{member.name}")
    for name, node in FUNCTIONS.items():
        yield pytest.param(getattr(quorvane, name), node, id=name)


@pytest.mark.parametrize(("target", "node"), list(signature_cases()))
def test_stub_signature_matches_runtime(target, node):
    assert parameters(node) == runtime_parameters(target)


# --- docstrings: what an editor shows on hover -----------------------------------------------------

# Module name -> its stub. Each module's public names at run time must be the stub's documented names.
STUBS = {"quorvane": STUB, "quorvane_blend": STUB.with_name("quorvane_blend.pyi")}
LIBASS_HEADER = Path("/usr/include/ass/ass.h")


def attribute_docstrings(body: list[ast.stmt]) -> dict[str, str | None]:
    """Annotated attributes (`n_fields: ClassVar[int]`) with the string that follows each, which
    editors show as the attribute's docstring."""
    found = {}
    for statement, following in zip(body, [*body[1:], None]):
        if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name):
            text = following.value.value if isinstance(following, ast.Expr) and isinstance(
                following.value, ast.Constant) and isinstance(following.value.value, str) else None
            found[statement.target.id] = inspect.cleandoc(text) if text else None
    return found


def documented(tree: ast.Module) -> dict[str, tuple[ast.AST | None, str | None]]:
    """Dotted name -> (function node or None, docstring): the module itself (""), every public
    class, function and attribute, and every public method, property, attribute and constructor
    (`__new__`) of those classes."""
    found: dict[str, tuple[ast.AST | None, str | None]] = {"": (None, ast.get_docstring(tree))}
    found |= {name: (None, doc) for name, doc in attribute_docstrings(tree.body).items() if not name.startswith("_")}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_"):
            found[node.name] = (node if isinstance(node, ast.FunctionDef) else None, ast.get_docstring(node))
            if isinstance(node, ast.ClassDef):
                for member in node.body:
                    if isinstance(member, ast.FunctionDef) and (member.name == "__new__" or not member.name.startswith("_")):
                        found[f"{node.name}.{member.name}"] = (member, ast.get_docstring(member))
                found |= {f"{node.name}.{name}": (None, doc)
                          for name, doc in attribute_docstrings(node.body).items() if not name.startswith("_")}
    return found


# Class attributes every struct sequence has; no stub lists them.
STRUCT_SEQUENCE_COUNTS = {"n_fields", "n_sequence_fields", "n_unnamed_fields"}


def runtime_names(module) -> set[str]:
    """The same dotted names, read from the imported module."""
    names = {""}
    for name in module.__all__:
        names.add(name)
        value = getattr(module, name)
        if isinstance(value, type):
            names |= {f"{name}.{key}" for key in vars(value) if (key == "__new__" or not key.startswith("_"))
                      and key not in STRUCT_SEQUENCE_COUNTS}
    return names


def stub_docs(module_name: str) -> dict[str, tuple[ast.AST | None, str | None]]:
    return documented(ast.parse(STUBS[module_name].read_text()))


def documented_cases(functions_only: bool = False):
    for module_name in STUBS:
        for name, (node, doc) in stub_docs(module_name).items():
            if node is not None or not functions_only:
                yield pytest.param(node, doc, id=f"{module_name}.{name}".rstrip("."))


@pytest.mark.parametrize("module_name", list(STUBS))
def test_stub_documents_exactly_the_runtime_names(module_name):
    module = __import__(module_name)
    names = set(stub_docs(module_name))
    assert sorted(runtime_names(module) - names) == [], "public at run time, missing from the stub"
    assert sorted(names - runtime_names(module)) == [], "in the stub, missing at run time"


@pytest.mark.parametrize(("node", "doc"), list(documented_cases()))
def test_every_documented_name_has_a_docstring(node, doc):
    assert doc and doc.strip(), "no docstring"
    assert doc.splitlines()[0].strip(), "the first line (the hover summary) is empty"


def args_section(doc: str) -> list[str]:
    """Names described under an `Args:` heading, in order."""
    lines = doc.splitlines()
    if "Args:" not in lines:
        return []
    start = lines.index("Args:") + 1
    names = []
    for line in lines[start:]:
        if line and not line.startswith(" "):
            break  # the next heading
        match = re.match(r"    (\w+): \S", line)
        if match:
            names.append(match[1])
    return names


@pytest.mark.parametrize(("node", "doc"), list(documented_cases(functions_only=True)))
def test_every_parameter_is_described(node, doc):
    assert args_section(doc or "") == [name for name, _, _ in parameters(node)]


def libass_enums() -> dict[str, dict[str, int]]:
    """The enumerations of libass's public header: type name -> {member: value}.

    The anonymous enumeration of ASS_Image's `type` field is listed as "ASS_Image.type";
    deprecated aliases are left out.
    """
    text = re.sub(r"/\*.*?\*/|//[^\n]*", "", LIBASS_HEADER.read_text(), flags=re.S)
    blocks = [(m[2], m[1]) for m in re.finditer(r"typedef enum\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S)]
    blocks += [("ASS_Image.type", m[1]) for m in re.finditer(r"enum\s*\{(.*?)\}\s*type\s*;", text, re.S)]
    enums = {}
    for type_name, body in blocks:
        members, value = {}, -1
        for entry in filter(None, (e.strip() for e in body.split(","))):
            name, _, expression = (part.strip() for part in entry.partition("="))
            value = value + 1 if not expression else int(eval(expression, {"__builtins__": {}}))  # `1 << 3`
            if "DEPRECATED" not in name:
                members[name] = value
        enums[type_name] = members
    return enums


# Where each of libass's small integer settings is documented, value by value.
ENUM_DOCS = {
    "ASS_Hinting": ["quorvane:RenderStyle.__new__", "quorvane:RenderStyle.hinting"],
    "ASS_ShapingLevel": ["quorvane:RenderStyle.__new__", "quorvane:RenderStyle.shaper"],
    "ASS_OverrideBits": ["quorvane:RenderStyle.__new__"],
    "ASS_DefaultFontProvider": ["quorvane:AssRenderer.__new__"],
    "ASS_Feature": ["quorvane:AssRenderer.__new__"],
    "ASS_Image.type": ["quorvane:AssImageLayer.image_type"],
}


@pytest.mark.parametrize(("enum", "place"), [(e, p) for e, places in ENUM_DOCS.items() for p in places])
def test_libass_settings_are_documented_value_by_value(enum, place):
    members = libass_enums()[enum]
    assert members, f"{enum} not found in {LIBASS_HEADER}"
    module_name, name = place.split(":")
    doc = stub_docs(module_name)[name][1] or ""
    # Each value as "<number> `<libass name>`", where the list has one item per value.
    listed = {m[2]: int(m[1]) for m in re.finditer(r"(\d+) `([A-Z_]+)`", doc)}
    assert {name: listed.get(name) for name in members} == members


# --- the stub of quorvane_blend against that module --------------------------------------------------

BLEND_STUB = STUBS["quorvane_blend"]
BLEND_TREE = ast.parse(BLEND_STUB.read_text())


def test_blend_stub_names_and_signatures_match_the_module():
    import quorvane_blend

    names = {node.name: node for node in BLEND_TREE.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    declared = next(ast.literal_eval(node.value) for node in BLEND_TREE.body if isinstance(node, ast.Assign)
                    and any(getattr(t, "id", None) == "__all__" for t in node.targets))
    assert declared == quorvane_blend.__all__
    variables = {node.target.id for node in BLEND_TREE.body if isinstance(node, ast.AnnAssign)}
    assert {n for n in (*names, *variables) if not n.startswith("_")} == set(quorvane_blend.__all__)
    for name in ("blend", "blend_image", "overlay"):
        assert parameters(names[name]) == runtime_parameters(getattr(quorvane_blend, name)), name
    overlay = names["Overlay"]
    fields = [m.name for m in overlay.body if isinstance(m, ast.FunctionDef) and "property" in decorators(m)]
    assert tuple(fields) == quorvane_blend.Overlay.__match_args__
    assert "final" in decorators(overlay)

