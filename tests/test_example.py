"""examples/render_frames.py and contact_sheet.py: the pictures they write and the errors they report."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from documents import FONT_NAME, FONT_PATH, document, event

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SCRIPT = EXAMPLES / "render_frames.py"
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


def test_contact_sheet_shows_the_frame_on_screen_at_each_time(tmp_path, example):
    sys.path.insert(0, str(EXAMPLES))
    import make_clip

    clip = tmp_path / "clip.mp4"
    make_clip.write_clip(clip, (160, 90), 1.0, 25, audio=False)
    proc = subprocess.run([sys.executable, str(EXAMPLES / "contact_sheet.py"), str(clip), "sheet.png", "0", "500",
                           "0:00:00.99"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    # At 25 frames a second the frames on screen then start at 0, 480 and 960 ms.
    import av

    with av.open(str(clip)) as container:
        frames = {round(f.pts * f.time_base * 1000): f.to_image() for f in container.decode(video=0)}
    expected = example.contact_sheet([example.thumbnail(frames[ms]) for ms in (0, 480, 960)],
                                     ["0:00:00.00", "0:00:00.48", "0:00:00.96"])
    with Image.open(tmp_path / "sheet.png") as sheet:
        assert np.array_equal(np.asarray(sheet.convert("RGB")), np.asarray(expected))

    missing = subprocess.run([sys.executable, str(EXAMPLES / "contact_sheet.py"), "missing.mp4", "sheet2.png", "0"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert missing.returncode == 1
    assert missing.stderr.splitlines() == ["contact_sheet.py: error: cannot read video 'missing.mp4': "
                                           "No such file or directory"]
    assert not (tmp_path / "sheet2.png").exists()
