"""Picture subtitles burned by quorvane-burn against Debian ffmpeg 5.1's `overlay` filter.

The tracks are made here (see picturelib): a Blu-ray-like PGS track written segment by segment, and a
DVD-like VobSub track, that PGS track through ffmpeg's `dvdsub` encoder. Both sit in a tiny FFV1 clip, and
both sides encode losslessly, so the frames compare sample by sample. The bounds are blend_image's against
the filter (see test_blend_image.py): luma within 1, and 4:2:0 chroma within 7 on these white, black and
yellow pictures; when the canvas is scaled to the frame, within 24 at the pictures' scaled edges, where
the filter scales the canvas in YUV and blend_image's caller in RGBA (both with libswscale's bicubic).
A picture shown on a frame where ffmpeg shows none, or the reverse, is off by far more.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

import av
import numpy as np
import pytest

import picturelib as pl
from burnlib import digests, ffmpeg, run_tool

W, H = 64, 48
# A clear screen first, so that both tools start from nothing; then one picture, then two of which the
# first is forced, then a clear screen again. Times fall between frames (25 per second).
DISPLAY_SETS = [
    pl.DisplaySet(0),
    pl.DisplaySet(130, (pl.Picture(4, 32, pl.text_like(55, 11, 1)),)),
    pl.DisplaySet(290, (pl.Picture(9, 5, pl.text_like(31, 9, 2), forced=True),
                        pl.Picture(7, 20, pl.text_like(21, 7, 3)))),
    pl.DisplaySet(450),
]


def scaled_sets(factor: float) -> list[pl.DisplaySet]:
    return [pl.DisplaySet(ds.ms, tuple(pl.Picture(round(p.x * factor), round(p.y * factor),
                                                  pl.text_like(round(len(p.rows[0]) * factor),
                                                               round(len(p.rows) * factor), n), p.forced)
                                       for n, p in enumerate(ds.pictures)))
            for ds in DISPLAY_SETS]


@pytest.fixture(scope="module")
def clips(tmp_path_factory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("pictures")
    video = folder / "video.mkv"
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=s={W}x{H}:r=25:d=0.6,format=yuv420p", "-c:v", "ffv1", video)
    (folder / "same.sup").write_bytes(pl.sup(DISPLAY_SETS, (W, H)))
    # A track made for a larger picture than the encode: its canvas is scaled down to the frame.
    (folder / "larger.sup").write_bytes(pl.sup(scaled_sets(1.5), (W * 3 // 2, H * 3 // 2)))
    # Above 576 lines a PGS palette is BT.709, below BT.601: a narrow, tall clip has the former.
    tall = folder / "tall.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=48x592:r=25:d=0.6,format=yuv420p", "-c:v", "ffv1", tall)
    (folder / "tall.sup").write_bytes(pl.sup(scaled_sets(0.7), (48, 592)))
    made = {"video": video, "sup": folder / "same.sup"}
    for name, source, sup, codec in [("pgs", video, "same.sup", "copy"), ("vobsub", video, "same.sup", "dvdsub"),
                                     ("pgs-larger-canvas", video, "larger.sup", "copy"),
                                     ("pgs-tall", tall, "tall.sup", "copy")]:
        made[name] = folder / f"{name}.mkv"
        ffmpeg("-i", source, "-i", folder / sup, "-map", "0:v", "-map", "1:s", "-c:v", "copy", "-c:s", codec,
               made[name])
    return made


def frames_of(path: Path) -> list[list[np.ndarray]]:
    with av.open(str(path)) as container:
        return [[np.frombuffer(bytes(plane), np.uint8).reshape(-1, plane.line_size)[:, :plane.width].astype(int)
                 for plane in frame.planes] for frame in container.decode(video=0)]


def overlaid(tmp_path: Path, clip: Path, scaled: bool, forced_only: bool) -> list[list[np.ndarray]]:
    graph = "[0:s:0][0:v]scale2ref[s][v];[v][s]overlay" if scaled else "[0:v][0:s:0]overlay"
    decoder = ["-forced_subs_only", "1"] if forced_only else []
    # One output frame per input frame, as the tool writes them: no frame repeated to fill the subtitles' time.
    ffmpeg(*decoder, "-i", clip, "-filter_complex", graph, "-fps_mode", "passthrough", "-c:v", "ffv1",
           tmp_path / "theirs.mkv")
    # ffmpeg also writes one last frame at the end time of a picture that has none (2^32 ms): not the clip's.
    return frames_of(tmp_path / "theirs.mkv")[:15]


# (clip, options, bound on luma, bound on chroma)
CASES = [
    ("pgs", [], 1, 7),
    ("vobsub", [], 1, 7),
    ("pgs-larger-canvas", [], 24, 24),
    ("pgs-tall", [], 1, 7),
    ("pgs", ["--forced-only"], 1, 7),
    ("vobsub", ["--forced-only"], 1, 7),
]


@pytest.mark.parametrize("clip, options, luma_bound, chroma_bound", CASES,
                         ids=["pgs", "vobsub", "canvas-differs", "bt709-palette", "pgs-forced-only", "vobsub-forced-only"])
def test_pictures_are_burned_as_the_overlay_filter_draws_them(tmp_path, clips, clip, options, luma_bound,
                                                              chroma_bound):
    source = clips[clip]
    before = digests([source])
    proc = run_tool(tmp_path, source, "ours.mkv", "--codec", "ffv1", "--colors", "ffmpeg", *options)
    assert proc.returncode == 0, proc.stderr
    assert digests([source]) == before
    ours = frames_of(tmp_path / "ours.mkv")
    theirs = overlaid(tmp_path, source, clip == "pgs-larger-canvas", "--forced-only" in options)
    plain = frames_of(source)
    assert len(ours) == len(theirs) == len(plain) == 15
    drawn = []
    for index, (mine, filtered, original) in enumerate(zip(ours, theirs, plain)):
        for plane, (a, b) in enumerate(zip(mine, filtered)):
            worst = int(np.abs(a - b).max())
            assert worst <= (luma_bound if plane == 0 else chroma_bound), f"frame {index} plane {plane}: {worst}"
        drawn.append(any((a != o).any() for a, o in zip(mine, original)))
    # Frames 4 to 7 show the first set (at 130 ms), 8 to 11 the second, and the clear screen from 450 ms;
    # a VobSub picture lasts until the next, the encoder having no clear screen to write. Forced only:
    # the second set's forced picture alone, which a VobSub track keeps to its own end.
    expected = {
        ("pgs", False): [4, 5, 6, 7, 8, 9, 10, 11],
        ("vobsub", False): list(range(4, 15)),
        ("pgs-larger-canvas", False): [4, 5, 6, 7, 8, 9, 10, 11],
        ("pgs-tall", False): [4, 5, 6, 7, 8, 9, 10, 11],
        ("pgs", True): [8, 9, 10, 11],
        ("vobsub", True): list(range(8, 15)),
    }[clip, bool(options)]
    assert [i for i, changed in enumerate(drawn) if changed] == expected


def test_a_sup_file_is_burned_as_a_second_input_of_the_overlay_filter(tmp_path, clips):
    before = digests([clips["video"], clips["sup"]])
    proc = run_tool(tmp_path, clips["video"], "ours.mkv", "--subs", clips["sup"], "--codec", "ffv1", "--colors",
                    "ffmpeg")
    assert proc.returncode == 0, proc.stderr
    assert digests([clips["video"], clips["sup"]]) == before
    ffmpeg("-i", clips["video"], "-i", clips["sup"], "-filter_complex", "[0:v][1:s]overlay", "-fps_mode",
           "passthrough", "-c:v", "ffv1", tmp_path / "theirs.mkv")
    ours, theirs = frames_of(tmp_path / "ours.mkv"), frames_of(tmp_path / "theirs.mkv")[:15]
    assert len(ours) == len(theirs) == 15
    worst = [max(int(np.abs(a - b).max()) for a, b in zip(mine, filtered)) for mine, filtered in zip(ours, theirs)]
    assert max(worst) <= 7
    assert f"burning subtitle track 0 (hdmv_pgs_subtitle) of '{clips['sup']}'" in proc.stderr


def test_the_forced_picture_alone_is_burned(tmp_path, clips):
    """Forced only, the unforced picture of the second set is gone and the forced one stays where it was."""
    proc = run_tool(tmp_path, clips["pgs"], "forced.mkv", "--codec", "ffv1", "--forced-only", "--quiet")
    assert proc.returncode == 0, proc.stderr
    proc = run_tool(tmp_path, clips["pgs"], "all.mkv", "--codec", "ffv1", "--quiet")
    assert proc.returncode == 0, proc.stderr
    forced, everything = frames_of(tmp_path / "forced.mkv")[9][0], frames_of(tmp_path / "all.mkv")[9][0]
    # The forced picture covers rows 5 to 13, the other one rows 20 to 26.
    np.testing.assert_array_equal(forced[:16], everything[:16])
    assert (forced[20:27] != everything[20:27]).any()


def test_the_console_names_the_picture_track(tmp_path, clips):
    proc = run_tool(tmp_path, clips["vobsub"], "out.mkv", "--codec", "ffv1")
    assert proc.returncode == 0, proc.stderr
    assert "quorvane-burn: burning subtitle track 0 (dvd_subtitle)" in proc.stderr.splitlines()


@pytest.mark.parametrize("options, message", [
    (["--force-style", "FontSize=30"], "--force-style restyles text, and PGS track #0 of pgs.mkv holds pictures"),
    (["--forced-only", "--subs", "{srt}"],
     "--forced-only applies to picture subtitles (PGS, VobSub); SRT track #0 of s.srt is text"),
], ids=["force-style", "forced-only-on-text"])
def test_options_that_do_not_apply_to_the_track_are_refused(tmp_path, clips, options, message):
    (tmp_path / "s.srt").write_text("1\n00:00:00,000 --> 00:00:01,000\nHi\n")
    options = [option.format(srt=tmp_path / "s.srt") for option in options]
    proc = run_tool(tmp_path, clips["pgs"], "out.mkv", *options)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == f"quorvane-burn: error: {message}"
    assert not (tmp_path / "out.mkv").exists()


def first_commands(spu: bytes) -> list[int]:
    """The commands of a DVD picture's first control sequence."""
    at = int.from_bytes(spu[2:4], "big") + 4
    sizes = {3: 2, 4: 2, 5: 6, 6: 4}
    commands = []
    while spu[at] != 0xFF:
        commands.append(spu[at])
        at += 1 + sizes.get(spu[at], 0)
    return commands


def test_the_ffmpeg_built_tracks_hold_what_the_tests_rely_on(clips):
    """ffmpeg's dvdsub encoder keeps the forced flag (a "forced start" command, 0x00) and drops the clear
    screen; the PGS track keeps its sets."""
    with av.open(str(clips["vobsub"])) as container:
        payloads = [bytes(p) for p in container.demux(subtitles=0) if p.size]
    assert len(payloads) == 2
    assert [first_commands(p) for p in payloads] == [[3, 4, 5, 6, 1], [3, 4, 5, 6, 0]]
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "s", "-show_entries", "packet=pts",
                           "-of", "csv=p=0", str(clips["pgs"])], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["0", "130", "290", "450"]


def test_other_picture_tracks_are_refused_naming_what_is_burned(tmp_path, clips):
    # DVB pictures, made by ffmpeg's own encoder from the PGS track; with a text track beside them.
    (tmp_path / "s.srt").write_text("1\n00:00:00,000 --> 00:00:01,000\nHi\n")
    episode = tmp_path / "dvb.mkv"
    ffmpeg("-i", clips["pgs"], "-i", tmp_path / "s.srt", "-map", "0:v", "-map", "0:s", "-map", "1", "-c:v", "copy",
           "-c:s:0", "dvbsub", "-c:s:1", "srt", "-disposition:s:0", "default", "-disposition:s:1", "0", episode)
    before = digests([episode])
    proc = run_tool(tmp_path, episode, "out.mkv")
    assert proc.returncode == 1
    assert proc.stderr == ("quorvane-burn: error: cannot use dvbsub track #0 of dvb.mkv: of picture subtitles, "
                           "PGS and VobSub are burned, not dvbsub; choose another track with --subs-track N\n")
    assert not (tmp_path / "out.mkv").exists()
    assert digests([episode]) == before
