"""Blended frames against ffmpeg's `ass` filter, byte for byte.

Each case renders one document at a few timestamps, on one renderer in order
as the filter does, with the filter's renderer settings (the fonts folder,
embedded fonts extracted, the default font provider, storage size = frame
size). The same random frames go through ffmpeg in each pixel format, in one
ffmpeg run per case, and through `quorvane_blend.blend`; every byte must
agree. The filter's `alpha=1` is `process_alpha=True`.

The formats are the module's own list, which must be the list of formats the
filter draws on without converting (ffmpeg is asked). Every format runs on
every document at an odd size, half the frames through PyAV frames with their
padded rows; the large frames run on a few formats, one of each kind.
"""

from __future__ import annotations

import dataclasses
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest
import quorvane_blend

from blendlib import as_bytes, plane_shapes, random_samples, sample_type
from documents import (BLUR, COLLIDING, DRAWING, FONT_DIR, FONT_PATH, KARAOKE, MISSING_FONT, MOTION, NON_ASCII, PLAIN,
                       ROTATED, STYLED)

av = pytest.importorskip("av")

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = (ROOT / "examples" / "sample.ass").read_bytes()
FORMATS = quorvane_blend.pixel_formats


@dataclasses.dataclass(frozen=True)
class Setting:
    pixel_format: str
    process_alpha: bool = False

    @property
    def name(self) -> str:
        return self.pixel_format + ("-alpha" if self.process_alpha else "")


def settings_of(formats) -> list[Setting]:
    return [*(Setting(f) for f in formats), *(Setting(f, True) for f in formats if FORMATS[f]["has_alpha"])]


EVERY_SETTING = settings_of(FORMATS)
# For the large frames: one format of each kind of plane the kernels have
# (packed three and four bytes, planar 4:2:0, interleaved chroma, each in 8
# and 16 bits), so that every vector body meets real pictures.
LARGE_FRAME_SETTINGS = settings_of(["rgb24", "bgra", "yuv420p", "nv12", "yuv420p10le", "p010le", "gray16le"])

# Timestamps go to the filter as frame times in tenths of a second.
TICKS_PER_SECOND = 10


def filter_time_ms(ticks: int) -> int:
    """The time the filter hands libass for a frame at `ticks`: pts * time base * 1000, truncated."""
    return int(ticks * (1 / TICKS_PER_SECOND) * 1000)


def frame_bytes(pixel_format: str, width: int, height: int) -> int:
    item = np.dtype(sample_type(pixel_format)).itemsize
    return sum(rows * pixels * samples * item for rows, pixels, samples in plane_shapes(pixel_format, width, height))


def random_frames(rng: np.random.Generator, pixel_format: str, size: tuple[int, int], count: int) -> bytes:
    """`count` raw frames of random samples, with the bits a format does not use clear."""
    item = np.dtype(sample_type(pixel_format)).itemsize
    return random_samples(rng, pixel_format, frame_bytes(pixel_format, *size) // item * count).tobytes()


def run_ffmpeg(tmp: Path, document: bytes, size: tuple[int, int], ticks: list[int], settings: list[Setting],
               inputs: dict[str, bytes], fonts_dir: Path = FONT_DIR) -> dict[str, bytes]:
    """Every setting's frames through the filter, in one ffmpeg run; raw output per setting name."""
    doc = tmp / "document.ass"
    doc.write_bytes(document)
    width, height = size
    # Frame n gets its time; afterwards the frames are renumbered, since the
    # times need not increase.
    times = "0"
    for index, tick in reversed(list(enumerate(ticks))):
        times = f"if(eq(N\\,{index})\\,{tick}\\,{times})"
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    chains, outputs = [], []
    for number, setting in enumerate(settings):
        raw = tmp / f"in-{setting.name}.raw"
        raw.write_bytes(inputs[setting.name])
        args += ["-f", "rawvideo", "-pix_fmt", setting.pixel_format, "-s", f"{width}x{height}",
                 "-framerate", str(TICKS_PER_SECOND), "-i", str(raw)]
        chains.append(f"[{number}:v]settb=1/{TICKS_PER_SECOND},setpts={times},"
                      f"ass=filename={doc}:fontsdir={fonts_dir}:alpha={int(setting.process_alpha)},"
                      f"setpts=N[out{number}]")
        outputs += ["-map", f"[out{number}]", "-fps_mode", "passthrough", "-f", "rawvideo",
                    "-pix_fmt", setting.pixel_format, str(tmp / f"out-{setting.name}.raw")]
    subprocess.run([*args, "-filter_complex", ";".join(chains), *outputs], check=True, timeout=300,
                   capture_output=True)
    return {s.name: (tmp / f"out-{s.name}.raw").read_bytes() for s in settings}


def render_like_the_filter(document: bytes, size: tuple[int, int], ticks: list[int], fonts_dir: Path = FONT_DIR):
    import quorvane

    renderer = quorvane.AssRenderer(document, [], fonts_dir=str(fonts_dir), extract_fonts=True, font_provider=1)
    try:
        return [renderer.render(filter_time_ms(t), size, size) for t in ticks]
    finally:
        renderer.close()


def numpy_frame(pixel_format: str, size: tuple[int, int], frame: np.ndarray) -> list[np.ndarray]:
    """The planes of one raw frame, as arrays of samples over its bytes."""
    planes, offset = [], 0
    item = np.dtype(sample_type(pixel_format)).itemsize
    for rows, pixels, samples in plane_shapes(pixel_format, *size):
        count = rows * pixels * samples * item
        shape = (rows, pixels, samples) if samples > 1 else (rows, pixels)
        planes.append(frame[offset:offset + count].view(sample_type(pixel_format)).reshape(shape))
        offset += count
    return planes


def blend_through_pyav(setting: Setting, size: tuple[int, int], planes: list[np.ndarray], result) -> None:
    """Blends into a PyAV frame holding `planes`, rows padded to its line size, and copies the pixels back."""
    frame = av.VideoFrame(*size, setting.pixel_format)
    grids = [np.frombuffer(p, np.uint8).reshape(p.height, p.line_size) for p in frame.planes]
    for grid, plane in zip(grids, planes):
        grid[:, :as_bytes(plane).shape[1]] = as_bytes(plane)
    quorvane_blend.blend(result, frame.planes, setting.pixel_format, frame_size=size,
                         strides=[p.line_size for p in frame.planes], process_alpha=setting.process_alpha)
    for grid, plane in zip(grids, planes):
        as_bytes(plane)[...] = grid[:, :as_bytes(plane).shape[1]]


def blend_frames(setting: Setting, size: tuple[int, int], raw: bytes, results, pyav_every: int = 0) -> bytes:
    """`results` blended into the raw frames; every `pyav_every`-th frame (from the second) goes
    through a PyAV frame instead of numpy arrays."""
    per_frame = frame_bytes(setting.pixel_format, *size)
    out = np.frombuffer(bytearray(raw), np.uint8)
    for index, result in enumerate(results):
        planes = numpy_frame(setting.pixel_format, size, out[index * per_frame:(index + 1) * per_frame])
        if pyav_every and index % pyav_every == 1 % pyav_every:
            blend_through_pyav(setting, size, planes, result)
        elif len(planes) == 1:
            quorvane_blend.blend(result, planes[0], setting.pixel_format, process_alpha=setting.process_alpha)
        else:
            quorvane_blend.blend(result, planes, setting.pixel_format, process_alpha=setting.process_alpha)
    return out.tobytes()


def first_difference(setting: Setting, size: tuple[int, int], ticks: list[int], mine: bytes, theirs: bytes) -> str:
    width, height = size
    per_frame = frame_bytes(setting.pixel_format, width, height)
    a, b = np.frombuffer(mine, np.uint8), np.frombuffer(theirs, np.uint8)
    where = np.flatnonzero(a != b)
    frame, offset = divmod(int(where[0]), per_frame)
    return (f"{setting.name}: {where.size} bytes differ; first in the frame at {filter_time_ms(ticks[frame])} ms, "
            f"byte {offset} of the frame: {a[where[0]]} vs ffmpeg's {b[where[0]]}")


def compare_with_ffmpeg(tmp: Path, document: bytes, size: tuple[int, int], ticks: list[int],
                        settings: list[Setting], pyav_every: int = 0, fonts_dir: Path = FONT_DIR) -> list[str]:
    """What differs from the filter, setting by setting; empty when every byte agrees."""
    rng = np.random.default_rng(list(size) + ticks)
    inputs = {s.name: random_frames(rng, s.pixel_format, size, len(ticks)) for s in settings}
    theirs = run_ffmpeg(tmp, document, size, ticks, settings, inputs, fonts_dir)
    results = render_like_the_filter(document, size, ticks, fonts_dir)
    assert any(r.layers for r in results), "the case shows nothing"
    problems = []
    for setting in settings:
        # A filter that changed nothing would make the comparison empty.
        assert theirs[setting.name] != inputs[setting.name], setting.name
        mine = blend_frames(setting, size, inputs[setting.name], results, pyav_every)
        if mine != theirs[setting.name]:
            problems.append(first_difference(setting, size, ticks, mine, theirs[setting.name]))
    return problems


CASES = [
    pytest.param(SAMPLE, (1280, 720), [10, 25, 41, 60, 85, 100], id="sample-720p"),
    pytest.param(SAMPLE, (853, 479), [30, 85], id="sample-odd-size"),
    pytest.param(PLAIN, (640, 360), [10], id="plain"),
    pytest.param(STYLED, (640, 360), [20], id="styled"),
    pytest.param(STYLED, (321, 181), [20], id="styled-odd-size"),
    pytest.param(MOTION, (640, 360), [2, 20, 38], id="motion"),
    pytest.param(MOTION, (333, 187), [20, 33], id="motion-odd-size"),
    pytest.param(KARAOKE, (640, 360), [3, 11, 25], id="karaoke"),
    pytest.param(BLUR, (640, 360), [10], id="blur"),
    pytest.param(BLUR, (1281, 719), [10], id="blur-odd-size"),
    pytest.param(DRAWING, (640, 360), [10], id="drawing-clip"),
    pytest.param(ROTATED, (640, 360), [7, 29], id="rotation"),
    pytest.param(NON_ASCII, (640, 360), [10], id="non-ascii"),
    pytest.param(COLLIDING, (640, 360), [27, 32, 27, 15], id="collisions"),
    pytest.param(MISSING_FONT, (640, 360), [10], id="missing-font"),
]


@pytest.mark.parametrize(("document", "size", "ticks"), CASES)
def test_blend_matches_ffmpeg(document, size, ticks, tmp_path):
    problems = compare_with_ffmpeg(tmp_path, document, size, ticks, LARGE_FRAME_SETTINGS)
    assert not problems, "\n".join(problems)


# Each document of the cases once, at an odd size, at no more than two of its times.
ODD_SIZE = (203, 117)
CORPUS = {}
for case in CASES:
    document, _, ticks = case.values
    name = case.id.removesuffix("-odd-size").removesuffix("-720p")
    CORPUS.setdefault(name, (document, ticks[:2]))


def corpus_settings(name: str) -> list[Setting]:
    """Every setting on the sample, and each setting on two of the other documents: each ass
    filter instance costs ffmpeg tens of milliseconds to set up, and the arithmetic does
    not depend on the document."""
    if name == "sample":
        return EVERY_SETTING
    others = [n for n in CORPUS if n != "sample"]
    index = others.index(name)
    return [s for k, s in enumerate(EVERY_SETTING) if k % len(others) in (index, (index + 1) % len(others))]


@pytest.fixture(scope="module")
def fonts_dir(tmp_path_factory) -> Path:
    """A fonts folder of one font: the filter loads the whole folder once per instance, and
    what it lacks both sides find through fontconfig alike."""
    folder = tmp_path_factory.mktemp("fonts")
    (folder / FONT_PATH.name).symlink_to(FONT_PATH)
    return folder


@pytest.mark.parametrize("name", CORPUS)
def test_every_format_matches_ffmpeg(name, fonts_dir, tmp_path):
    document, ticks = CORPUS[name]
    problems = compare_with_ffmpeg(tmp_path, document, ODD_SIZE, ticks, corpus_settings(name), pyav_every=2,
                                   fonts_dir=fonts_dir)
    assert not problems, "\n".join(problems)


def test_every_setting_meets_the_sample_and_two_other_documents():
    seen = [s for name in CORPUS for s in corpus_settings(name)]
    assert all(seen.count(s) == 3 for s in EVERY_SETTING)


SCALAR_RUN = """
import sys
from pathlib import Path
sys.path.insert(0, {tests!r})
import quorvane_blend, test_blend_ffmpeg as t
assert Path(quorvane_blend.__file__).parent == Path({build!r}), quorvane_blend.__file__
problems = []
for name in {names!r}:
    document, ticks = t.CORPUS[name]
    problems += t.compare_with_ffmpeg(Path({tmp!r}), document, t.ODD_SIZE, ticks, t.corpus_settings(name),
                                      pyav_every=2, fonts_dir=Path({fonts!r}))
print("\\n".join(problems))
sys.exit(1 if problems else 0)
"""


def test_every_format_matches_ffmpeg_on_the_scalar_kernels(faults_build, fonts_dir, tmp_path):
    # The test build takes QUORVANE_BLEND_KERNELS=scalar, so the scalar code
    # that defines the numbers is itself held to the filter's output.
    from support import run_python

    code = SCALAR_RUN.format(tests=str(ROOT / "tests"), build=str(faults_build), names=["sample"],
                             tmp=str(tmp_path), fonts=str(fonts_dir))
    proc = run_python(code, env={"QUORVANE_BLEND_KERNELS": "scalar"}, path=faults_build, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def ffmpeg_native_formats(folder: Path) -> list[str]:
    """The formats the filter draws on without converting: the filter on one frame of each
    format ffmpeg reads and writes, all in one run, keeping those before which
    `-v debug` shows no scaler inserted."""
    listing = subprocess.run(["ffmpeg", "-hide_banner", "-pix_fmts"], capture_output=True, text=True, check=True)
    candidates = [line.split()[1] for line in listing.stdout.splitlines() if re.match(r"IO\S* ", line)]
    zeros, document = folder / "zeros.raw", folder / "probe.ass"
    zeros.write_bytes(bytes(16 * 16 * 16))  # enough for one 16x16 frame of any format
    document.write_bytes(PLAIN)
    args, chains, outputs = ["ffmpeg", "-nostdin", "-v", "debug"], [], []
    for index, name in enumerate(candidates):
        args += ["-f", "rawvideo", "-pix_fmt", name, "-s", "16x16", "-i", str(zeros)]
        chains.append(f"[{index}:v]ass=filename={document}[out{index}]")
        outputs += ["-map", f"[out{index}]", "-frames:v", "1", "-f", "null", os.devnull]
    log = subprocess.run([*args, "-filter_complex", ";".join(chains), *outputs], capture_output=True, text=True,
                         check=True, timeout=300).stderr
    converted = {int(m) for m in re.findall(
        r"auto-inserting filter '[^']*' between the filter 'graph 0 input from stream (\d+):0' "
        r"and the filter 'Parsed_ass_", log)}
    return [name for index, name in enumerate(candidates) if index not in converted]


def test_the_formats_are_those_the_filter_draws_on(request, tmp_path):
    # Asked of ffmpeg once per ffmpeg build; the answer is kept in pytest's cache.
    version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True, check=True).stdout.split("\n")[0]
    key = "quorvane/ffmpeg-native-formats/" + re.sub(r"\W+", "-", version)
    native = request.config.cache.get(key, None)
    if native is None:
        native = ffmpeg_native_formats(tmp_path)
        request.config.cache.set(key, native)
    # xyz12le is refused on purpose: sRGB colours do not blend into XYZ samples.
    assert "xyz12le" in native
    assert list(FORMATS) == [name for name in native if name != "xyz12le"]

