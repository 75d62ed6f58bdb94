"""The helper that builds the test programs: once per digest, whole or not at all."""

from __future__ import annotations

import os
import subprocess
import sys
import threading

import pytest

import buildlib

PROGRAM = '#include "answer.hpp"\n#include <cstdio>\nint main() { std::printf("%d\\n", ANSWER); }\n'


@pytest.fixture
def sources(tmp_path, monkeypatch):
    """A program and the header it includes, built into a folder of the test's own."""
    monkeypatch.setattr(buildlib, "BUILD_DIR", tmp_path / "out")
    (tmp_path / "answer.hpp").write_text("#define ANSWER 42\n")
    (tmp_path / "answer.cpp").write_text(PROGRAM)
    return tmp_path


def output(program) -> str:
    return subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout.strip()


def test_builders_at_once_share_one_whole_program(sources):
    source = sources / "answer.cpp"
    # Another process asks while threads of this one do.
    other = subprocess.Popen(
        [sys.executable, "-c", "import sys, buildlib, pathlib; buildlib.BUILD_DIR = pathlib.Path(sys.argv[1]); "
         "print(buildlib.build_program('answer', [sys.argv[2]]))", str(buildlib.BUILD_DIR), str(source)],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=str(buildlib.ROOT / "tests")))
    barrier = threading.Barrier(4, timeout=30)
    paths = []

    def build():
        barrier.wait()
        paths.append(buildlib.build_program("answer", [source]))

    threads = [threading.Thread(target=build) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    theirs, _ = other.communicate(timeout=120)

    assert len(paths) == 4 and {*paths, buildlib.Path(theirs.strip())} == {paths[0]}
    assert output(paths[0]) == "42"
    assert sorted(p.name for p in buildlib.BUILD_DIR.iterdir()) == [paths[0].name]


def test_an_included_header_is_part_of_the_digest(sources):
    first = buildlib.build_program("answer", [sources / "answer.cpp"])
    assert buildlib.build_program("answer", [sources / "answer.cpp"]) == first
    (sources / "answer.hpp").write_text("#define ANSWER 7\n")
    second = buildlib.build_program("answer", [sources / "answer.cpp"])
    assert second != first and output(second) == "7" and output(first) == "42"


def test_a_refused_build_leaves_nothing_behind(sources):
    (sources / "answer.hpp").write_text("#define ANSWER missing_name\n")
    with pytest.raises(buildlib.BuildError, match="building answer failed(.|\n)*missing_name"):
        buildlib.build_program("answer", [sources / "answer.cpp"])
    assert list(buildlib.BUILD_DIR.iterdir()) == []
