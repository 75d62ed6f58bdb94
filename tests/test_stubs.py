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
}


def misuse_module() -> tuple[str, dict[str, int]]:
    lines = [
        "from pathlib import Path",
        "import quorvane",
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


@pytest.fixture(scope="session")
def mypy_run(tmp_path_factory):
    """One mypy --strict run over the typed usage file and the misuse file."""
    tmp = tmp_path_factory.mktemp("mypy")
    source, where = misuse_module()
    (tmp / "misuse.py").write_text(source)
    (tmp / "mypy.ini").write_text("[mypy]\n")
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    # mypy never loads the extension, so a sanitizer runtime would only slow it down.
    env.pop("LD_PRELOAD", None)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "--no-error-summary",
         "--show-error-codes", str(USAGE), "misuse.py"],
        cwd=tmp, env=env, capture_output=True, text=True, timeout=600,
    )
    errors: dict[str, dict[int, str]] = {}
    for line in proc.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: (.*)", line)
        if match:
            errors.setdefault(Path(match[1]).name, {})[int(match[2])] = match[3]
    assert not proc.stderr.strip(), proc.stderr
    return errors, where, proc.stdout


def test_typed_use_passes_strict_checking(mypy_run):
    errors, _, output = mypy_run
    assert USAGE.name not in errors, output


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
