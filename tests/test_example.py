"""examples/render_frames.py: the pictures it writes and the errors it reports."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

from documents import FONT_NAME, FONT_PATH, document, event

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "render_frames.py"
SIZE = (320, 180)
# White dialogue and a yellow sign (the Sign style), both from 0 to 5 seconds.
TINY = document(
    event("0:00:00.00", "0:00:05.00", "Hello, world"),
    event("0:00:00.00", "0:00:05.00", r"{\pos(160,40)}SIGN", style="Sign"),
)


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("render_frames", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def tiny(tmp_path) -> Path:
    path = tmp_path / "tiny.ass"
    path.write_bytes(TINY)
    return path


def run(tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)


def render(tmp_path: Path, ass: Path, *args: str) -> subprocess.CompletedProcess[str]:
    proc = run(tmp_path, str(ass), *args, "--size", "x".join(map(str, SIZE)), "--font", f"{FONT_NAME}={FONT_PATH}",
               "--no-system-fonts", "--out", str(tmp_path / "out"))
    assert proc.returncode == 0, proc.stderr
    return proc


def pixels(path: Path) -> np.ndarray:
    with Image.open(path) as image:
        assert image.size == SIZE
        return np.asarray(image.convert("RGB")).astype(int)


def test_frames_show_the_subtitles_over_the_checkerboard(tmp_path, tiny, example):
    proc = render(tmp_path, tiny, "1000", "0:00:09.00")
    shown, empty = tmp_path / "out" / "tiny-1000ms.png", tmp_path / "out" / "tiny-9000ms.png"
    assert proc.stdout.split() == [str(shown), str(empty)]
    # Nothing is visible at nine seconds: the picture is the bare checkerboard.
    assert np.array_equal(pixels(empty), np.asarray(example.to_image(example.checkerboard(*SIZE))))
    frame = pixels(shown)
    r, g, b = frame[..., 0], frame[..., 1], frame[..., 2]
    assert np.any((r > 240) & (g > 240) & (b > 240)), "no white dialogue"
    assert np.any((r > 200) & (g > 200) & (b < 60)), "no yellow sign"
    assert not np.any((r < 60) & (g > 200) & (b > 200)), "cyan: colour bytes read in the wrong order"


def test_sheet_puts_every_time_into_one_picture(tmp_path, tiny):
    proc = render(tmp_path, tiny, "500", "1500", "0:00:02.50", "--sheet")
    files = sorted((tmp_path / "out").iterdir())
    assert files == [tmp_path / "out" / "tiny-sheet.png"]
    with Image.open(files[0]) as sheet:
        assert sheet.width > 2 * SIZE[0] and sheet.height > SIZE[1]
    assert "rendering 3/3" in proc.stderr


def test_background_replaces_the_checkerboard(tmp_path, tiny):
    Image.new("RGB", (64, 64), (0, 0, 255)).save(tmp_path / "blue.png")
    render(tmp_path, tiny, "9000", "--background", str(tmp_path / "blue.png"))
    assert np.all(pixels(tmp_path / "out" / "tiny-9000ms.png") == [0, 0, 255])


@pytest.mark.parametrize(
    ("text", "ms"),
    [("0", 0), ("15000", 15000), ("0:00:12.50", 12500), ("1:02:03.04", 3723040), ("02:03", 123000),
     ("0:00:01.5", 1500), ("0:00:01.125", 1125)],
    ids=["zero", "millis", "centis", "hours", "no-hours", "one-digit-fraction", "millis-fraction"],
)
def test_times(example, text, ms):
    assert example.parse_time(text) == ms


# Layers are (width, height, coverage byte, colour, dst_x, dst_y), drawn on a black 4x4 canvas.
@pytest.mark.parametrize(
    ("layers", "pixel", "expected"),
    [
        ([(4, 4, 255, 0xFF000000, 0, 0)], (1, 1), (255, 0, 0)),
        ([(4, 4, 255, 0x00FF0000, 0, 0)], (1, 1), (0, 255, 0)),
        ([(4, 4, 255, 0x0000FF00, 0, 0)], (1, 1), (0, 0, 255)),
        ([(4, 4, 255, 0xFFFFFFFF, 0, 0)], (1, 1), (0, 0, 0)),
        ([(4, 4, 255, 0xFFFFFF80, 0, 0)], (1, 1), (127, 127, 127)),
        ([(4, 4, 51, 0xFFFFFF00, 0, 0)], (1, 1), (51, 51, 51)),
        ([(4, 4, 255, 0xFF000000, 0, 0), (4, 4, 255, 0x0000FF00, 0, 0)], (1, 1), (0, 0, 255)),
        ([(2, 2, 255, 0xFFFFFF00, 3, 3)], (3, 3), (255, 255, 255)),
        ([(2, 2, 255, 0xFFFFFF00, -1, -1)], (0, 0), (255, 255, 255)),
        ([(2, 2, 255, 0xFFFFFF00, 0, 0)], (2, 2), (0, 0, 0)),
    ],
    ids=["red", "green", "blue", "fully-transparent", "half-transparent", "partial-coverage", "later-on-top",
         "clipped-right-bottom", "clipped-left-top", "outside-the-layer"],
)
def test_composite(example, layers, pixel, expected):
    canvas = np.zeros((4, 4, 3), np.float32)
    example.composite(canvas, [
        SimpleNamespace(width=w, height=h, bitmap=bytes([cover]) * (w * h), color=color, dst_x=x, dst_y=y)
        for w, h, cover, color, x, y in layers
    ])
    y, x = pixel
    assert tuple(np.asarray(example.to_image(canvas))[y, x]) == expected


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.ass", "1000"], "cannot read subtitles 'missing.ass'"),
        (["{tiny}", "1:75:00"], "bad time '1:75:00'"),
        (["{tiny}", "12.5"], "bad time '12.5'"),
        (["{tiny}", "soon"], "bad time 'soon'"),
        (["{tiny}", "0", "--size", "1280*720"], "bad frame size '1280*720'"),
        (["{tiny}", "0", "--size", "0x720"], "bad frame size '0x720'"),
        (["{tiny}", "0", "--font", "DejaVuSans.ttf"], "bad --font 'DejaVuSans.ttf'"),
        (["{tiny}", "0", "--font", "DejaVu Sans=missing.ttf"], "cannot read font 'missing.ttf'"),
        (["{tiny}", "0", "--font", "DejaVu Sans={tiny}"], "not a TrueType, OpenType or WOFF file"),
        (["{tiny}", "0", "--fonts-dir", "missing"], "cannot read fonts folder 'missing'"),
        (["{tiny}", "0", "--background", "missing.png"], "cannot read background 'missing.png'"),
        (["{empty}", "0"], "libass rejected the ASS document"),
    ],
    ids=["missing-file", "minutes-over-59", "fraction-without-colon", "words", "size-separator", "size-zero",
         "font-without-name", "missing-font", "not-a-font", "missing-fonts-dir", "missing-background",
         "rejected-document"],
)
def test_errors_exit_2_with_one_line(tmp_path, tiny, args, message):
    (tmp_path / "empty.ass").write_bytes(b"")
    args = [a.format(tiny=tiny, empty=tmp_path / "empty.ass") for a in args]
    proc = run(tmp_path, *args, "--out", "out")
    assert proc.returncode == 2
    lines = [line for line in proc.stderr.splitlines() if not line.startswith("[ass]")]
    assert len(lines) == 1 and message in lines[0], proc.stderr
    assert not (tmp_path / "out").exists()
