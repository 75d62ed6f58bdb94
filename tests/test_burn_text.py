"""quorvane-burn and the text it is given: any encoding, the track ffmpeg's filter takes, times off the
centisecond grid, and names that are not plain text. Each picture is compared with ffmpeg's own filter,
losslessly on both sides."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import av
import pytest

from burnlib import digests, ffmpeg, run_tool
from documents import FONT_DIR, document, event

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import make_clip  # noqa: E402
from quorvane_burn.charsets import Text, to_utf8  # noqa: E402

SIZE = "128x72"
LOSSLESS = ["-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"]
# Five cues, each with letters outside ASCII: a Windows-1252 file burned as UTF-8 loses every one.
SPANISH = ["¿Dónde está la estación?", "No lo sé, lo siento.", "Está al lado del museo.",
           "¡Muchas gracias, hasta pronto!", "Muy bien, buen día."]
RUSSIAN = ["Привет, как дела?", "Это тест субтитров.", "Мы встретимся завтра.", "Не забудь зонт.", "До свидания!"]
MIXED = ["Plain one", SPANISH[0], "Plain two", SPANISH[3], "Plain three"]


def srt(lines: list[str]) -> str:
    return "".join(f"{n + 1}\r\n00:00:0{n // 2},{n % 2 * 5}00 --> 00:00:0{n // 2},{n % 2 * 5 + 4}00\r\n"
                   f"{line}\r\n\r\n" for n, line in enumerate(lines))


def ass(lines: list[str]) -> str:
    return document(*(event(f"0:00:0{n // 2}.{n % 2 * 5}0", f"0:00:0{n // 2}.{n % 2 * 5 + 4}0", line)
                      for n, line in enumerate(lines)), play_res=(128, 72)).decode()


def pictures(path: Path) -> list[bytes]:
    with av.open(str(path)) as container:
        return [b"".join(bytes(plane) for plane in frame.planes) for frame in container.decode(video=0)]


def theirs(folder: Path, source: Path, filter_: str) -> list[bytes]:
    """ffmpeg's filter on source, losslessly."""
    output = folder / "theirs.mkv"
    # Not burnlib's: ffmpeg's complaints quote the text it could not recode, in its own bytes.
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-vf", filter_, *LOSSLESS,
                           str(output)], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return pictures(output)


def ours(folder: Path, source: Path, *args: object) -> tuple[list[bytes], list[str]]:
    """The tool on source (relative to folder, or not), losslessly; its pictures and the lines it printed
    but the progress line and font substitutions (SRT's default style names Arial)."""
    before = digests(path for path in folder.rglob("*") if path.is_file())
    output = folder / f"ours{len(list(folder.glob('ours*.mkv')))}.mkv"
    proc = run_tool(folder, source, output, "--colors", "ffmpeg", "--encoder-option", "qp=0", "--preset",
                    "ultrafast", *args)
    assert proc.returncode == 0, proc.stderr
    assert digests(before) == before
    lines = [line for line in proc.stderr.splitlines()
             if not line.startswith(("burning ", "quorvane-burn: font '"))]
    return pictures(output), lines


def differing(a: list[bytes], b: list[bytes]) -> list[int]:
    assert len(a) == len(b)
    return [index for index, (x, y) in enumerate(zip(a, b)) if x != y]


@pytest.fixture(scope="module")
def video(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("video") / "video.mkv"
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=10", "-t", "2.5", *LOSSLESS, path)
    return path


# --- encodings ---------------------------------------------------------------------------------------


def test_utf8_stays_byte_for_byte():
    for data in ("Café".encode(), "\ufeffCafé".encode()):
        assert to_utf8(data) == Text(data) and to_utf8(data).data is data


def _in_mkv(folder: Path, video: Path, name: str, text: bytes) -> Path:
    # Stream copy keeps the subtitle file's bytes as the track's packets, whatever their encoding.
    (folder / "track.srt").write_bytes(text)
    ffmpeg("-i", video, "-i", folder / "track.srt", "-map", "0", "-map", "1", "-c", "copy", folder / name)
    return folder / name


ENCODINGS = [
    # id, file, its text, how it is saved, options, the filter drawing the same text from UTF-8, the notice
    ("cp1252-srt", "ep.srt", srt(SPANISH), "cp1252", [], "subtitles",
     "quorvane-burn: subtitles 'ep.srt' are not UTF-8: read as cp1252 (detected; --charenc chooses)"),
    ("utf16-srt", "ep.srt", srt(SPANISH), "utf-16", [], "subtitles", None),
    ("utf16be-srt", "ep.srt", srt(SPANISH), "utf-16-be-bom", [], "subtitles", None),
    ("utf32-srt", "ep.srt", srt(RUSSIAN), "utf-32", [], "subtitles", None),
    ("utf8-bom-srt", "ep.srt", srt(SPANISH), "utf-8-sig", [], "subtitles", None),
    ("koi8-r-srt-charenc", "ep.srt", srt(RUSSIAN), "koi8-r", ["--charenc", "koi8-r"], "subtitles", None),
    ("cp1252-ass", "ep.ass", ass(SPANISH), "cp1252", [], "ass",
     "quorvane-burn: subtitles 'ep.ass' are not UTF-8: read as cp1252 (detected; --charenc chooses)"),
    ("utf32-ass", "ep.ass", ass(RUSSIAN), "utf-32", [], "ass", None),
    ("cp1252-mkv-track", "ep.mkv", srt(SPANISH), "cp1252", [], "subtitles",
     "quorvane-burn: subtitle track 0 of '{folder}/ep.mkv' is not UTF-8: read as cp1252 (detected; --charenc chooses)"),
    ("mixed-mkv-track", "ep.mkv", srt(MIXED), "cp1252", [], "subtitles",
     "quorvane-burn: subtitle track 0 of '{folder}/ep.mkv' is not UTF-8: read as cp1252 (detected; --charenc chooses)"),
    ("koi8-r-mkv-track-charenc", "ep.mkv", srt(RUSSIAN), "koi8-r", ["--charenc", "koi8_r"], "subtitles", None),
]


def _saved(text: str, encoding: str) -> bytes:
    if encoding == "utf-16-be-bom":
        return "\ufeff".encode("utf-16-be") + text.encode("utf-16-be")
    return text.encode(encoding)


@pytest.mark.parametrize(("name", "text", "encoding", "args", "filter_", "notice"), [row[1:] for row in ENCODINGS],
                         ids=[row[0] for row in ENCODINGS])
def test_text_in_any_encoding_is_burned_whole(tmp_path, video, name, text, encoding, args, filter_, notice):
    (tmp_path / "utf8.txt").write_text(text)
    if name.endswith(".mkv"):
        source = _in_mkv(tmp_path, video, name, _saved(text, encoding))
        reference = _in_mkv(tmp_path, video, "utf8.mkv", text.encode())
        options = []
    else:
        (tmp_path / name).write_bytes(_saved(text, encoding))
        source, reference, options = video, tmp_path / "utf8.txt", ["--subs", name]
    mine, lines = ours(tmp_path, source, *args, *options)
    drawn = theirs(tmp_path, reference if name.endswith(".mkv") else video, f"{filter_}={reference}")
    assert differing(mine, drawn) == []
    assert len(differing(mine, pictures(video))) >= 20  # every cue is there
    burning = "quorvane-burn: burning " + ("subtitle track 0 (subrip)" if name.endswith(".mkv")
                                           else f"subtitles '{name}'")
    assert lines == [*([notice.format(folder=tmp_path)] if notice else []), burning]


def test_packets_that_cannot_be_decoded_are_counted(tmp_path, video):
    # Two of the five cues are not ASCII.
    source = _in_mkv(tmp_path, video, "ep.mkv", srt(MIXED).encode("cp1252"))
    mine, lines = ours(tmp_path, source, "--charenc", "ascii", "--quiet")
    assert lines == [f"quorvane-burn: 2 subtitle packets of subtitle track 0 of {str(source)!r} could not be "
                     "decoded and were skipped"]
    assert differing(mine, theirs(tmp_path, source, f"subtitles={source}:charenc=ascii")) == []


@pytest.mark.parametrize(
    ("data", "args", "message"),
    [
        (srt(SPANISH).encode("cp1252"), ["--charenc", "nonesuch"], "unknown --charenc 'nonesuch'"),
        (srt(SPANISH).encode("cp1252"), ["--charenc", "ascii"],
         "cannot read subtitles 'ep.srt' as ascii: byte 0xbf at offset 34 is not ascii"),
        (b"\xef\xbb\xbf" + srt(SPANISH).encode("cp1252"), [],
         "cannot read subtitles 'ep.srt': byte 0xbf at offset 37 is not utf-8"),
        (srt(SPANISH).encode("utf-16") + b"\x00\xd8", [],
         "cannot read subtitles 'ep.srt': byte 0x00 at offset "),
    ],
    ids=["unknown-encoding", "not-the-encoding-given", "not-the-byte-order-marks", "lone-surrogate"],
)
def test_text_that_cannot_be_read_is_refused_in_one_line(tmp_path, video, data, args, message):
    (tmp_path / "ep.srt").write_bytes(data)
    before = digests([tmp_path / "ep.srt", video])
    proc = run_tool(tmp_path, video, tmp_path / "out.mkv", "--subs", "ep.srt", *args)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [proc.stderr.splitlines()[0]] and message in proc.stderr, proc.stderr
    assert digests(before) == before and not (tmp_path / "out.mkv").exists()


# --- which track -------------------------------------------------------------------------------------

FULL = document(event("0:00:00.00", "0:00:05.00", "Full"), play_res=(128, 72))
SIGNS = document(event("0:00:00.00", "0:00:05.00", r"{\an8}Signs"), play_res=(128, 72))
SRT_TRACK = "1\n00:00:00,000 --> 00:00:05,000\nSRT\n"
TRACKS = [
    # id, dispositions of the SRT, "Signs & Songs" and "Full" tracks, the track the filter burns, its line
    ("full-is-default", ["0", "forced", "default"], "burning subtitle track 2 (ass, eng, 'Full')"),
    ("none-flagged", ["0", "0", "0"], "burning subtitle track 0 (subrip)"),
    ("two-defaults", ["0", "default", "default"], "burning subtitle track 1 (ass, 'Signs & Songs')"),
    ("default-for-hearing-impaired", ["0", "default", "default+hearing_impaired"],
     "burning subtitle track 1 (ass, 'Signs & Songs')"),
    ("srt-is-default", ["default", "forced", "0"], "burning subtitle track 0 (subrip)"),
]


@pytest.fixture(scope="module")
def tracks(tmp_path_factory, video) -> Path:
    folder = tmp_path_factory.mktemp("tracks")
    (folder / "full.ass").write_bytes(FULL)
    (folder / "signs.ass").write_bytes(SIGNS)
    (folder / "s.srt").write_text(SRT_TRACK)
    for name, dispositions, _ in TRACKS:
        ffmpeg("-i", video, "-i", folder / "s.srt", "-i", folder / "signs.ass", "-i", folder / "full.ass",
               "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "copy", "-c:s:0", "srt", "-c:s:1", "ass",
               "-c:s:2", "ass", "-metadata:s:s:1", "title=Signs & Songs", "-metadata:s:s:2", "title=Full",
               "-metadata:s:s:2", "language=eng",
               *(arg for n, value in enumerate(dispositions) for arg in (f"-disposition:s:{n}", value)),
               folder / f"{name}.mkv")
    return folder


@pytest.mark.parametrize(("name", "line"), [(row[0], row[2]) for row in TRACKS], ids=[row[0] for row in TRACKS])
@pytest.mark.parametrize("where", ["input", "subs"])
def test_the_track_burned_is_the_one_ffmpegs_filter_takes(tmp_path, video, tracks, name, line, where):
    episode = tracks / f"{name}.mkv"
    if where == "input":
        mine, lines = ours(tmp_path, episode)
    else:
        mine, lines = ours(tmp_path, video, "--subs", episode)
        line += f" of {str(episode)!r}"
    assert lines == ["quorvane-burn: " + line]
    assert differing(mine, theirs(tmp_path, episode if where == "input" else video, f"subtitles={episode}")) == []


@pytest.mark.parametrize(
    ("selector", "number", "line"),
    [("1", 1, "burning subtitle track 1 (ass, 'Signs & Songs')"),
     ("ENG", 2, "burning subtitle track 2 (ass, eng, 'Full')"),
     ("default", 2, "burning subtitle track 2 (ass, eng, 'Full')"),
     ("forced", 1, "burning subtitle track 1 (ass, 'Signs & Songs')")],
    ids=["number", "language", "default", "forced"],
)
def test_a_track_is_chosen_by_number_language_or_flag(tmp_path, tracks, selector, number, line):
    episode = tracks / "full-is-default.mkv"
    proc = run_tool(tmp_path, episode, "out.mkv", "--subs-track", selector, "--colors", "ffmpeg", "--encoder-option",
                    "qp=0", "--preset", "ultrafast")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines()[0] == "quorvane-burn: " + line
    assert differing(pictures(tmp_path / "out.mkv"), theirs(tmp_path, episode, f"subtitles={episode}:si={number}")) == []


LISTED = "its tracks: 0 (subrip), 1 (ass, 'Signs & Songs', forced), 2 (ass, eng, 'Full', default)"


@pytest.mark.parametrize(
    ("selector", "message"),
    [("jpn", "no 'jpn' subtitle track in input '{episode}'; " + LISTED),
     ("3", "no subtitle track 3 in input '{episode}': it has 3 subtitle tracks, counted from 0; " + LISTED),
     ("fr_FR", "argument --subs-track: 'fr_FR' is not a track number, a language, 'default' or 'forced'")],
    ids=["no-such-language", "out-of-range", "not-a-selector"],
)
def test_a_track_that_is_not_there_is_refused_listing_the_tracks(tmp_path, tracks, selector, message):
    episode = tracks / "full-is-default.mkv"
    proc = run_tool(tmp_path, episode, "out.mkv", "--subs-track", selector)
    assert proc.returncode == (2 if selector == "fr_FR" else 1)
    assert proc.stderr.splitlines()[-1].endswith("error: " + message.format(episode=episode))
    assert not (tmp_path / "out.mkv").exists()


def test_a_picture_track_the_filter_would_take_is_burned_as_pictures(tmp_path, video):
    # A PGS stream of one display set that only ends: enough to be a default-flagged picture track.
    (tmp_path / "pictures.sup").write_bytes(b"PG" + (90000).to_bytes(4) + bytes(4) + b"\x80\x00\x00")
    (tmp_path / "s.srt").write_text(SRT_TRACK)
    episode = tmp_path / "episode.mkv"
    ffmpeg("-i", video, "-i", tmp_path / "pictures.sup", "-i", tmp_path / "s.srt", "-map", "0", "-map", "1",
           "-map", "2", "-c:v", "copy", "-c:s:0", "copy", "-c:s:1", "srt", "-disposition:s:0", "default",
           "-disposition:s:1", "0", episode)
    # The subtitles filter refuses it; the overlay filter draws it, and so does the tool.
    filtered = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(episode), "-vf", f"subtitles={episode}",
                               "-f", "null", "-"], capture_output=True, timeout=120)
    assert filtered.returncode != 0
    proc = run_tool(tmp_path, episode, "out.mkv", "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out.mkv").exists()
    assert ours(tmp_path, episode, "--subs-track", "0")[1] == ["quorvane-burn: burning subtitle track 0 "
                                                               "(hdmv_pgs_subtitle)"]
    assert ours(tmp_path, episode, "--subs-track", "1")[1] == ["quorvane-burn: burning subtitle track 1 (subrip)"]


# --- times off the centisecond grid ------------------------------------------------------------------

GRID_SRT = ("1\n00:00:00,100 --> 00:00:00,500\nOne\n\n2\n00:00:00,500 --> 00:00:01,230\nTwo\n\n"
            "3\n00:00:01,300 --> 00:00:02,100\nThree\n")


@pytest.mark.parametrize(
    ("offset", "codec", "rate"),
    [("0", "ass", 25), ("0.021", "ass", 25), ("0.021", "srt", 25), ("0.037", "ass", 30), ("-0.013", "ass", 25)],
    ids=["on-the-grid", "aac-priming", "srt-track", "ntsc-rate", "early"],
)
def test_off_grid_track_times_equal_ffmpegs_filter(tmp_path, offset, codec, rate):
    (tmp_path / "grid.srt").write_text(GRID_SRT)
    episode = tmp_path / "episode.mkv"
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={rate}:duration=2.5", "-itsoffset", offset,
           "-i", tmp_path / "grid.srt", "-map", "0", "-map", "1", *LOSSLESS, "-c:s", codec, episode)
    mine, _ = ours(tmp_path, episode, "--quiet")
    assert differing(mine, theirs(tmp_path, episode, f"subtitles={episode}")) == []


# --- names -------------------------------------------------------------------------------------------

LATIN1 = os.fsdecode(b"caf\xe9")  # not UTF-8: Python hands it on surrogate-escaped
FAMILY = "Quorvane Zqx"


@pytest.mark.parametrize(
    ("input_name", "subs_name", "fonts_name"),
    [
        ("video.mkv", "ep1:part.srt", None),
        ("ep1:part.mkv", None, None),
        ("video.mkv", f"{LATIN1}.srt", None),
        ("video.mkv", f"{LATIN1}.ass", None),
        (f"{LATIN1}.mkv", None, None),
        ("video.mkv", "ep.ass", f"fonts-{LATIN1}"),
        ("video.mkv", "ep.ass", "fonts:colon"),
    ],
    ids=["colon-in-subs", "colon-in-input", "latin1-srt", "latin1-ass", "latin1-input", "latin1-fonts-dir",
         "colon-in-fonts-dir"],
)
def test_names_are_only_names(tmp_path, video, input_name, subs_name, fonts_name):
    # Plain names for ffmpeg, which takes them in a filter's arguments.
    plain = tmp_path / "plain"
    plain.mkdir()
    serif = (FONT_DIR / "DejaVuSerif.ttf").read_bytes()
    (plain / "zqx.ttf").write_bytes(make_clip.renamed_font(make_clip.renamed_font(serif, "DejaVu Serif", FAMILY),
                                                          "DejaVuSerif", FAMILY.replace(" ", "")))
    shown = ass(["Hello", "World", r"{\fn" + FAMILY + "}Serif", "Again", "Done"])
    (plain / "ep.srt").write_text(srt(["Hello", "World", "Serif", "Again", "Done"]))
    (plain / "ep.ass").write_text(shown)
    args: list[object] = []
    if subs_name is not None:
        shutil.copy(plain / ("ep" + Path(subs_name).suffix), tmp_path / subs_name)
        args += ["--subs", subs_name]
        filter_ = f"{'ass' if subs_name.endswith('.ass') else 'subtitles'}={plain}/ep{Path(subs_name).suffix}"
    else:
        ffmpeg("-i", video, "-i", plain / "ep.srt", "-map", "0", "-map", "1", "-c", "copy", plain / "episode.mkv")
        shutil.copy(plain / "episode.mkv", tmp_path / input_name)
        filter_ = f"subtitles={plain}/episode.mkv"
    if fonts_name is not None:
        shutil.copytree(plain, tmp_path / fonts_name)
        args += ["--fonts-dir", fonts_name]
        filter_ += f":fontsdir={plain}"
    source = Path(input_name) if subs_name is None else video
    mine, lines = ours(tmp_path, source, "--quiet", *args)
    assert lines == []
    assert differing(mine, theirs(tmp_path, plain / "episode.mkv" if subs_name is None else video, filter_)) == []
    if fonts_name is not None:
        # The font from the folder is the one drawn.
        assert differing(mine, ours(tmp_path, video, "--quiet", "--subs", subs_name)[0])
