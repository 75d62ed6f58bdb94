"""--force-style: the script as libass reads it with ffmpeg's force_style, and the pictures ffmpeg draws with it."""

from __future__ import annotations

import ctypes
from ctypes import POINTER, Structure, c_char_p, c_double, c_int, c_size_t, c_uint32, c_void_p
from dataclasses import dataclass
from pathlib import Path

import av
import pytest

from burnlib import digests, ffmpeg, run_tool
from documents import DEFAULT_STYLE, STYLE_FORMAT, document, event
from quorvane_burn import force_style
from quorvane_burn.force_style import ForceStyleError


class AssStyle(Structure):
    _fields_ = [("Name", c_char_p), ("FontName", c_char_p), ("FontSize", c_double), ("PrimaryColour", c_uint32),
                ("SecondaryColour", c_uint32), ("OutlineColour", c_uint32), ("BackColour", c_uint32),
                ("Bold", c_int), ("Italic", c_int), ("Underline", c_int), ("StrikeOut", c_int),
                ("ScaleX", c_double), ("ScaleY", c_double), ("Spacing", c_double), ("Angle", c_double),
                ("BorderStyle", c_int), ("Outline", c_double), ("Shadow", c_double), ("Alignment", c_int),
                ("MarginL", c_int), ("MarginR", c_int), ("MarginV", c_int), ("Encoding", c_int),
                ("treat_fontname_as_pattern", c_int), ("Blur", c_double), ("Justify", c_int)]


class AssTrack(Structure):
    _fields_ = [("n_styles", c_int), ("max_styles", c_int), ("n_events", c_int), ("max_events", c_int),
                ("styles", POINTER(AssStyle)), ("events", c_void_p), ("style_format", c_char_p),
                ("event_format", c_char_p), ("track_type", c_int), ("PlayResX", c_int), ("PlayResY", c_int),
                ("Timer", c_double), ("WrapStyle", c_int), ("ScaledBorderAndShadow", c_int), ("Kerning", c_int),
                ("Language", c_char_p), ("YCbCrMatrix", c_int), ("default_style", c_int)]


TRACK_FIELDS = ("PlayResX", "PlayResY", "Timer", "WrapStyle", "ScaledBorderAndShadow", "Kerning", "YCbCrMatrix",
                "default_style", "n_styles")


@pytest.fixture(scope="module")
def libass():
    lib = ctypes.CDLL("libass.so.9")
    lib.ass_library_init.restype = c_void_p
    lib.ass_library_done.argtypes = [c_void_p]
    lib.ass_set_style_overrides.argtypes = [c_void_p, POINTER(c_char_p)]
    lib.ass_read_memory.restype = POINTER(AssTrack)
    lib.ass_read_memory.argtypes = [c_void_p, c_char_p, c_size_t, c_char_p]
    lib.ass_free_track.argtypes = [POINTER(AssTrack)]
    return lib


def read(libass, text: bytes, overrides: list[str] = ()) -> dict:
    """What libass holds after reading text with these style overrides: the script's keys and every style."""
    library = libass.ass_library_init()
    try:
        items = (c_char_p * (len(overrides) + 1))(*(item.encode() for item in overrides), None)
        libass.ass_set_style_overrides(library, items if overrides else None)
        track = libass.ass_read_memory(library, text, len(text), None)
        assert track, text
        try:
            held = {name: getattr(track.contents, name) for name in TRACK_FIELDS}
            held["styles"] = [{name: getattr(track.contents.styles[i], name) for name, _ in AssStyle._fields_}
                              for i in range(track.contents.n_styles)]
            return held
        finally:
            libass.ass_free_track(track)
    finally:
        libass.ass_library_done(library)


def as_drawn(held: dict) -> dict:
    """held as the renderer uses it, without libass's own first style, which no document states.

    A style line keeps Bold, Italic, Underline and StrikeOut as 0 or 1, the override as given; the
    renderer reads the flags as true or false and the other two as font weight and slant.
    """
    styles = []
    for style in held["styles"][1:]:
        bold, italic = style["Bold"] & 0xFFFFFFFF, style["Italic"] & 0xFFFFFFFF
        styles.append({**style, "Bold": 700 if bold in (1, 0xFFFFFFFF) else 400 if bold == 0 else bold,
                       "Italic": 100 if italic == 1 else italic, "Underline": bool(style["Underline"]),
                       "StrikeOut": bool(style["StrikeOut"])})
    return {**held, "styles": styles}


def rewritten(text: bytes, style: str) -> bytes:
    document, _ = force_style.apply(text, force_style.parse(style))
    return document


ASS = document(event("0:00:00.00", "0:00:05.00", "Hi"), event("0:00:00.00", "0:00:05.00", "Sign", style="Sign"),
               play_res=(160, 90))
SHORT_STYLE = document(styles=("Style: Short,DejaVu Sans,20",))
SSA = (b"[Script Info]\nScriptType: v4.00\n\n[V4 Styles]\n"
       b"Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
       b"Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
       b"Style: Default,DejaVu Sans,20,16777215,255,0,0,0,0,1,2,2,2,10,10,10,0,1\n\n[Events]\n"
       b"Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
       b"Dialogue: Marked=0,0:00:00.00,0:00:05.00,Default,,0,0,0,,Hi\n")
NO_INFO = b"[V4+ Styles]\n" + STYLE_FORMAT.encode() + b"\n" + DEFAULT_STYLE.encode() + b"\n"
NARROW_FORMAT = (b"[Script Info]\nPlayResX: 160\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                 b"Style: Default,DejaVu Sans,20\nStyle: *Other,DejaVu Sans,10,extra\n")


@pytest.mark.parametrize(("text", "style"), [
    (ASS, "FontName=DejaVu Serif,FontSize=24.5,PrimaryColour=&H00FFFF&"),
    (ASS, "fontname=DejaVu Serif,FONTSIZE=12,primarycolour=255"),
    (ASS, "OutlineColour=&HFF00FF00,SecondaryColour=-1,BackColour=0x80112233"),
    (ASS, "BorderStyle=3,Outline=1.25,Shadow=0,Spacing=0.5,Angle=-12"),
    (ASS, "Alignment=1,Sign.Alignment=7,MarginL=3,MarginR=4,MarginV=5"),
    (ASS, "Alignment=10,sign.Alignment=5"),
    (ASS, "ScaleX=1.5,ScaleY=0.8,Encoding=128"),
    (ASS, "Bold=1,Italic=1,Underline=1,StrikeOut=7,Sign.Bold=0"),
    (ASS, "Bold=-1,Italic=100,Sign.Underline=-3"),
    (ASS, "Sign.FontSize=8,FontSize=9,Sign.FontSize=10"),
    (ASS, "PlayResX=320,PlayResY=180,WrapStyle=2,Timer=100.5"),
    (ASS, "ScaledBorderAndShadow=no,Kerning=yes,YCbCr Matrix=TV.709"),
    (ASS, "ScaledBorderAndShadow=1,YCbCr Matrix= pc.601 "),
    (ASS, "MarginL=12abc,FontSize= 14x,PrimaryColour=&Hzz"),
    (NO_INFO, "PlayResX=100,Kerning=no"),
    (SHORT_STYLE, "MarginV=7,ScaleY=2"),
    (NARROW_FORMAT, "Outline=3,Other.PrimaryColour=&H000000FF"),
    (SSA, "Underline=1,ScaleX=2,Alignment=9"),
    (SSA, "FontSize=33,PrimaryColour=&H0000FF00"),
], ids=["font-size-colour", "any-case", "colour-forms", "box-and-border", "alignment", "middle-alignment",
        "scale-fraction", "flags", "true-as-minus-one", "last-wins", "play-res-and-timer",
        "booleans-and-matrix", "bool-number-and-padded-matrix", "leading-numbers-only", "no-script-info",
        "short-style-line", "field-missing-from-format", "ssa-field-missing", "ssa"])
def test_the_rewritten_script_holds_what_libass_forces(libass, text, style):
    expected = read(libass, text, style.split(","))
    assert expected != read(libass, text)  # the case forces something
    assert as_drawn(read(libass, rewritten(text, style))) == as_drawn(expected)


@pytest.mark.parametrize(("style", "message"), [
    ("FontSize", "'FontSize' is not Field=Value or Style.Field=Value"),
    ("Size=20", "'Size=20': unknown field 'Size'; fields are FontName, "),
    ("Default.PlayResX=20", "'Default.PlayResX=20': unknown field 'PlayResX' (after the style name 'Default')"),
    (" FontSize=20", "'FontSize=20': unknown field ' FontSize'"),
    ("FontName=a=b", "'FontName=a=b': unknown field 'FontName=a'"),
    ("Blur=2", "'Blur=2': Blur cannot be forced: libass reads it from no style line; use the \\blur tag"),
    ("Justify=1", "'Justify=1': Justify cannot be forced: libass reads it from no style line; use the \\q tag"),
], ids=["no-equals", "unknown-field", "script-key-with-style", "space-before-field", "last-equals", "blur", "justify"])
def test_items_libass_would_ignore_are_refused(style, message):
    with pytest.raises(ForceStyleError) as raised:
        force_style.parse(style)
    assert str(raised.value).replace("' FontSize=20'", "'FontSize=20'").startswith(message)


@pytest.mark.parametrize(("text", "style", "message"), [
    (ASS, "Shadow=-2", "'Shadow=-2': a negative Shadow cannot be written into a style; a style line holds 0 or more"),
    (ASS, "Spacing=-1", "'Spacing=-1': a negative Spacing cannot be written into a style"),
    (ASS, "Bold=600", "'Bold=600': a style holds Bold 0 or 1 (or -1), not weight 600"),
    (ASS, "Italic=-1", "'Italic=-1': a style holds Italic 0 or 1, not -1"),
    (ASS, "Alignment=8", "'Alignment=8': force_style's Alignment takes libass's legacy numbers: 1-3 bottom, "
                         "5-7 top, 9-11 middle (left, centre, right)"),
    (ASS, "FontName= DejaVu Serif", "'FontName= DejaVu Serif': spaces around a font name cannot be written"),
    (SSA, "BackColour=&H00FF0000", "'BackColour=&H00FF0000': an SSA ([V4 Styles]) style cannot be given its own "
                                   "BackColour"),
], ids=["negative-shadow", "negative-spacing", "font-weight", "italic-minus-one", "alignment-numpad-8",
        "spaced-font-name", "ssa-back-colour"])
def test_values_no_style_line_can_state_are_refused(text, style, message):
    with pytest.raises(ForceStyleError) as raised:
        force_style.apply(text, force_style.parse(style))
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(("style", "notices"), [
    ("Sign.FontSize=3,Default.FontSize=4", []),
    ("Title.FontSize=3,*.Bold=1,Sign.Title.Bold=1",
     ["--force-style 'Title.FontSize=3': the subtitles have no style named 'Title'",
      "--force-style '*.Bold=1': the subtitles have no style named '*'",
      "--force-style 'Sign.Title.Bold=1': the subtitles have no style named 'Sign.Title'"]),
], ids=["styles-it-has", "styles-it-lacks"])
def test_a_style_name_the_script_lacks_is_noticed(style, notices):
    assert force_style.apply(ASS, force_style.parse(style))[1] == notices


# --- pictures --------------------------------------------------------------------------------

SIZE = "160x90"
SRT = "1\n00:00:00,000 --> 00:00:01,000\nHi\n"


@dataclass(frozen=True)
class Media:
    source: Path  # lossless H.264, 5 frames
    srt: Path
    ass: Path
    release: Path  # the source with ASS muxed in as its subtitle track


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Media:
    folder = tmp_path_factory.mktemp("force-style")
    (folder / "hi.srt").write_text(SRT)
    (folder / "hi.ass").write_bytes(ASS)
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=10", "-frames:v", "5", "-c:v", "libx264", "-qp", "0",
           "-pix_fmt", "yuv420p", folder / "source.mkv")
    ffmpeg("-i", folder / "source.mkv", "-i", folder / "hi.ass", "-map", "0", "-map", "1", "-c:v", "copy",
           "-c:s", "ass", folder / "release.mkv")
    return Media(folder / "source.mkv", folder / "hi.srt", folder / "hi.ass", folder / "release.mkv")


def planes_of(path: Path) -> list[bytes]:
    with av.open(str(path)) as container:
        return [b"".join(bytes(plane) for plane in frame.planes) for frame in container.decode(video=0)]


def theirs(tmp_path: Path, source: Path, subs: Path, style: str | None, name: str) -> list[bytes]:
    option = f":force_style='{style}'" if style is not None else ""
    ffmpeg("-i", source, "-vf", f"subtitles={subs}{option}", "-c:v", "libx264", "-qp", "0", tmp_path / name)
    return planes_of(tmp_path / name)


def burned_with(tmp_path: Path, media: Media, kind: str, style: str) -> list[bytes]:
    source, subs = (media.release, []) if kind == "mkv" else (media.source, ["--subs", getattr(media, kind)])
    inputs = [source, *subs[1:]]
    before = digests(inputs)
    proc = run_tool(tmp_path, source, "ours.mkv", *subs, "--force-style", style, "--colors", "ffmpeg", "--quiet",
                    "--encoder-option", "qp=0")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert digests(inputs) == before
    return planes_of(tmp_path / "ours.mkv")


@pytest.mark.parametrize(("kind", "style"), [
    ("srt", "FontName=DejaVu Serif"),
    ("srt", "FontSize=30"),
    ("srt", "PrimaryColour=&H00FFFF&"),
    ("srt", "OutlineColour=&H00FF0000,Outline=3"),
    ("srt", "BorderStyle=3,BackColour=&H800000FF"),
    ("srt", "MarginL=60,MarginV=2"),
    ("srt", "Alignment=6"),
    ("srt", "Default.FontSize=28,default.Bold=1"),
    ("srt", "PlayResX=160,PlayResY=90"),
    ("srt", "ScaleX=1.5"),
    ("ass", "FontName=DejaVu Serif,FontSize=20"),
    ("ass", "Sign.PrimaryColour=&H000000FF,Sign.Alignment=9"),
    ("ass", "PlayResY=180,Outline=0"),
    ("mkv", "FontSize=16,BorderStyle=3"),
    ("mkv", "Sign.FontName=DejaVu Serif,Alignment=5"),
], ids=["srt-font", "srt-size", "srt-primary", "srt-outline", "srt-box", "srt-margins", "srt-alignment",
        "srt-named-style", "srt-play-res", "srt-scale", "ass-font", "ass-named-style", "ass-play-res", "mkv-box",
        "mkv-alignment"])
def test_lossless_pictures_equal_ffmpegs_force_style(tmp_path, media, kind, style):
    subs = media.release if kind == "mkv" else getattr(media, kind)
    source = media.release if kind == "mkv" else media.source
    ours = burned_with(tmp_path, media, kind, style)
    expected = theirs(tmp_path, source, subs, style, "theirs.mkv")
    assert len(ours) == len(expected) == 5
    assert [index for index, (a, b) in enumerate(zip(ours, expected)) if a != b] == []
    assert ours != theirs(tmp_path, source, subs, None, "unstyled.mkv")


def test_a_refusal_is_one_line_before_any_output(tmp_path, media):
    proc = run_tool(tmp_path, media.source, "ours.mkv", "--subs", media.srt, "--force-style", "Shadow=-1")
    assert proc.returncode == 1
    assert proc.stderr == ("quorvane-burn: error: --force-style 'Shadow=-1': a negative Shadow cannot be written "
                           "into a style; a style line holds 0 or more\n")
    assert list(tmp_path.iterdir()) == []
