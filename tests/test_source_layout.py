"""The folders of src/ form layers: a file includes from its own folder or from
a lower layer, never from a higher one or from a folder of its own layer, so
that the include graph stays acyclic and readable from the folder names. The
bottom layer is plain C++: no interpreter header."""

from __future__ import annotations

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src"

# Lowest first.
LAYERS = [
    {"libass", "blend"},  # plain C++: the libass binding and the compositing kernels
    {"module"},  # the toolkit both extensions share
    {"style"},
    {"render"},
    {"renderer"},
    {"quorvane_module", "blend_module"},  # the two module definitions
]
PLAIN = LAYERS[0]
RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp"})


def test_every_folder_has_a_layer():
    assert {p.parent.name for p in sources()} <= set(RANK)


def test_includes_run_down_the_layers():
    wrong = []
    for path in sources():
        folder = path.parent.name
        for quote, name in INCLUDE.findall(path.read_text()):
            if quote == "<":
                upward = folder in PLAIN and name == "Python.h"
            else:
                target = name.split("/")[0]
                upward = target != folder and RANK.get(target, len(LAYERS)) >= RANK[folder]
            if upward:
                wrong.append(f"{path.relative_to(SRC)}: {name}")
    assert not wrong
