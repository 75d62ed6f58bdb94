"""A value class's field list is checked when it compiles: a row no
constructor could serve is refused with the reason, not built into a class
that misbehaves."""

from __future__ import annotations

import subprocess

import pytest

import buildlib
from value_fields import RENDER_STYLE_FIELDS

SRC = buildlib.ROOT / "src"

FIXTURE = """
#include "module/field_rows.hpp"
#include <array>

struct Type {{}};
constexpr Type some_class{{}};

#define FIELDS(X) {rows}
constexpr auto rows = std::array{{FIELDS(QUORVANE_FIELD_ROW)}};
QUORVANE_ASSERT_FIELD_ROWS(rows);
"""

GOOD = ('X(scale, real, 1.0, ass_set_font_scale, finite_positive) X(level, i32, 0, ass_set_hinting, between, 0, 3) '
        'X(bits, i32, 0, ass_set_bits, needs, "style") X(style, object, nullptr, ass_set_style, instance_of, &some_class)')


def compile_rows(rows: str, tmp_path) -> subprocess.CompletedProcess:
    source = tmp_path / "rows.cpp"
    source.write_text(FIXTURE.format(rows=rows))
    return subprocess.run([buildlib.CXX, buildlib.language_standard(), *buildlib.WARNINGS, f"-I{SRC}",
                           "-fsyntax-only", str(source)], capture_output=True, text=True, timeout=120)


def test_a_good_list_compiles(tmp_path):
    result = compile_rows(GOOD, tmp_path)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("rows, reason", [
    # Shown as "scale=1" in the text signature, where a float is meant.
    pytest.param("X(scale, real, 1, ass_set_font_scale)", "a default is not written as its field's kind",
                 id="real-default-written-as-integer"),
    pytest.param('X(name, text, nullptr, Name)', "a default is not written as its field's kind",
                 id="text-default-null"),
    pytest.param("X(scale, real, 0.0, ass_set_font_scale, finite_positive)", "a default fails its own check",
                 id="default-refused-by-its-check"),
    pytest.param("X(level, i32, 4, ass_set_hinting, between, 0, 3)", "a default fails its own check",
                 id="default-out-of-range"),
    pytest.param('X(name, text, "x", Name, between, 0, 3)', "a check does not fit its field",
                 id="range-on-text"),
    pytest.param("X(level, i32, 0, ass_set_hinting, between, 3, 0)", "a check does not fit its field",
                 id="empty-range"),
    pytest.param('X(bits, i32, 0, ass_set_bits, needs, "style")', "a check does not fit its field",
                 id="needs-a-missing-field"),
    pytest.param("X(style, object, nullptr, ass_set_style)", "a check does not fit its field",
                 id="object-without-its-class"),
    pytest.param("X(scale, real, 1.0, ass_set_font_scale) X(scale, i32, 0, ass_set_hinting)",
                 "two fields share a name", id="name-twice"),
])
def test_a_bad_row_does_not_compile(tmp_path, rows, reason):
    result = compile_rows(rows, tmp_path)
    assert result.returncode != 0
    assert reason in result.stderr, result.stderr


def test_the_render_style_list_is_read_as_the_module_reads_it(tmp_path):
    # The module's own list passes the same checks in the fixture: the test
    # table and the compiler see the same rows.
    rows = " ".join(f"X({f.name}, {f.kind}, {'nullptr' if f.default is None else repr(f.default)}, {f.libass}"
                    + (f", {f.check}" if f.check and f.check != "instance_of" else "")
                    + (", instance_of, &some_class" if f.check == "instance_of" else "")
                    + "".join(f", {a}" for a in f.arguments if f.check != "instance_of") + ")"
                    for f in RENDER_STYLE_FIELDS)
    result = compile_rows(rows, tmp_path)
    assert result.returncode == 0, result.stderr
