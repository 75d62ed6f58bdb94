"""quorvane-burn's command line as the job receives it: one frozen Settings, every value converted once."""

from __future__ import annotations

import ast
import dataclasses
import subprocess
import sys
from pathlib import Path

import pytest

from burnlib import ROOT, tool_env
from quorvane_burn import force_style
from quorvane_burn.cli import build_parser
from quorvane_burn.settings import MetadataTag, Settings

PACKAGE = ROOT / "python" / "quorvane_burn"


def parsed(*arguments: str) -> Settings:
    return Settings.parsed(build_parser().parse_args(["in.mkv", "out.mp4", *arguments]))


def test_the_parser_and_the_settings_name_the_same_options():
    # An option the settings lack is refused when parsed; a field the parser lacks would keep its default silently.
    namespace = build_parser().parse_args(["in.mkv", "out.mp4"])
    assert set(vars(namespace)) == {field.name for field in dataclasses.fields(Settings)}


@pytest.mark.parametrize(("arguments", "expected"), [
    ((), dict(input=Path("in.mkv"), output=Path("out.mp4"), overwrite=None, audio=None, encoder_options=(),
              metadata=(), force_style=(), faststart=None, subtitle_tracks=True, autorotate=True, forced_only=False)),
    (("--encoder-option", "tune=film", "--encoder-option", "x264-params=ref=1"),
     dict(encoder_options=("tune=film", "x264-params=ref=1"))),
    (("--audio", "JPN", "--audio", "1"), dict(audio=("jpn", 1))),
    (("--metadata", "title=Episode", "--metadata", "s:a:1:language="),
     dict(metadata=(MetadataTag(None, "title", "Episode"), MetadataTag(("audio", 1), "language", "")))),
    (("--force-style", "FontSize=24,Default.Bold=1"),
     dict(force_style=force_style.parse("FontSize=24,Default.Bold=1"))),
    (("--subs", "a.srt", "--libass-log", "ass.log", "--progress", "-"),
     dict(subs=Path("a.srt"), libass_log=Path("ass.log"), progress="-")),
    (("--subs-track", "Forced", "-n", "--no-faststart", "--no-subtitle-tracks", "--no-autorotate"),
     dict(subs_track="forced", overwrite=False, faststart=False, subtitle_tracks=False, autorotate=False)),
    (("--original-size", "640x480", "--threads", "3", "--alpha", "--colors", "ffmpeg"),
     dict(original_size=(640, 480), threads=3, alpha=True, colors="ffmpeg")),
    (("-ss", "1:03.5", "-to", "75"), dict(start=63_500_000, end=75_000_000, duration=None)),
    (("--subs-track", "2", "--forced-only"), dict(subs_track=2, forced_only=True)),
], ids=["defaults", "repeated-encoder-options", "audio-selectors", "metadata-tags", "force-style", "paths",
        "flags", "drawing", "cut-in-microseconds", "forced-pictures"])
def test_options_arrive_converted(arguments, expected):
    settings = parsed(*arguments)
    assert {name: getattr(settings, name) for name in expected} == expected


def test_settings_cannot_change_on_the_way_down():
    settings = parsed("--encoder-option", "tune=film", "--metadata", "title=Episode")
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.threads = 2  # type: ignore[misc]
    # Repeatable options are tuples, not the parser's lists that a callee could append to.
    assert hash(settings) == hash(parsed("--encoder-option", "tune=film", "--metadata", "title=Episode"))


def test_only_the_entry_point_imports_the_command_line():
    importers = []
    for path in sorted(PACKAGE.glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module == "cli":
                importers.append(path.name)
    assert importers == ["__main__.py"]


@pytest.mark.parametrize(("arguments", "status", "out", "err"), [
    (["--help"], 0, "usage: quorvane-burn", ""),
    (["in.mkv", "out.mp4"], 1, "", "quorvane-burn: error: PyAV is not installed: pip install quorvane[burn]\n"),
], ids=["help", "run"])
def test_the_command_line_without_pyav(tmp_path, arguments, status, out, err):
    # None in sys.modules makes every import of av fail, as if PyAV were not installed.
    code = ("import sys; sys.modules['av'] = None; from quorvane_burn.cli import main; "
            f"sys.exit(main({arguments!r}))")
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env=tool_env())
    assert (proc.returncode, proc.stdout[:len(out)], proc.stderr) == (status, out, err)
