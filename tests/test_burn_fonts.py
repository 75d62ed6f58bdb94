"""quorvane_burn.fonts: font substitutions read from libass's own messages."""

from __future__ import annotations

import base64
import os
import subprocess
import sys
from pathlib import Path

import pytest

from burnlib import digests, ffmpeg, run_tool
from documents import DEFAULT_STYLE, FONT_DIR, FONT_NAME, document, event
from fontlib import CJK_TEXT

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "examples"))
import make_clip  # noqa: E402
from quorvane_burn.fonts import FontNotices, embedded_fonts, font_names, names_in_font, system_font_names  # noqa: E402
from quorvane_burn.subtitles import Subtitles  # noqa: E402

RENDER_TWICE = """
import sys, quorvane
document, font = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
renderer = quorvane.AssRenderer(document, [("attached.ttf", font)], font_provider=1)
for ms in (100, 200):
    renderer.render(ms, (640, 360), (640, 360))
"""


def libass_messages(tmp_path: Path, doc: bytes) -> list[str]:
    """What libass writes on standard error while it draws doc twice."""
    font = make_clip.renamed_font((FONT_DIR / "DejaVuSerif.ttf").read_bytes(), "DejaVu Serif", "Quorvane Zqx")
    (tmp_path / "doc.ass").write_bytes(doc)
    (tmp_path / "font.ttf").write_bytes(font)
    proc = subprocess.run([sys.executable, "-c", RENDER_TWICE, str(tmp_path / "doc.ass"), str(tmp_path / "font.ttf")],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.returncode == 0, proc.stderr
    return proc.stderr.splitlines(keepends=True)


def test_each_substitution_once_from_real_messages(tmp_path):
    doc = document(event("0:00:00.00", "0:00:05.00",
                         r"{\fnOpen Sans}missing {\fnDejaVu Serif\b1}bold {\fndejavu sans mono}any case "
                         r"{\fnDejaVu Sans Bold}full name {\fnQuorvane Zqx}attached {\fn@DejaVu Sans}vertical "
                         r"{\fnOpen Sans\i1}missing italic {\fnNo Such Font}日本 {\fnDejaVu Sans}☃ Ω"))
    notices = []
    feeder = FontNotices()
    for line in libass_messages(tmp_path, doc):
        notices += feeder.feed(line)
    assert notices == [
        "font 'Open Sans' not found; using 'DejaVu Sans'",
        "font 'No Such Font' not found; using 'DejaVu Sans'",
        "no font has U+65E5 '日' for font 'No Such Font'; such characters are not drawn",
    ]


@pytest.fixture(scope="module")
def clip(tmp_path_factory) -> Path:
    """Two seconds of 64x48 video at 10 frames a second."""
    path = tmp_path_factory.mktemp("clip") / "clip.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-t", "2", "-c:v", "ffv1", path)
    return path


def notices_of(tmp_path: Path, clip: Path, subs: str, *args: object) -> list[str]:
    """What a run printed on standard error, which with --quiet is its notices; the inputs stay as they were."""
    inputs = digests([clip, tmp_path / subs])
    proc = run_tool(tmp_path, clip, "out.mkv", "--subs", subs, "--quiet", "--libass-log", "libass.log", *args)
    assert proc.returncode == 0, proc.stderr
    assert digests(inputs) == inputs
    return proc.stderr.splitlines()


def test_characters_from_another_font_are_no_substitution_at_four_threads(tmp_path, clip, fallback_font):
    # Each of the four renderers picks every family, and their messages interleave.
    styles = [r"\fnDejaVu Sans Mono", r"\fnDejaVu Serif\b1", r"\fnDejaVu Sans\i1", r"\fnDejaVu Sans Mono\b1\i1"]
    (tmp_path / "subs.ass").write_bytes(document(
        *(event(f"0:00:00.{10 * index:02}", "0:00:02.00", "{" + style + "}" + CJK_TEXT + " text")
          for index, style in enumerate(styles)),
        event("0:00:01.00", "0:00:02.00", r"{\an8\fnNo Such Family}" + CJK_TEXT + " missing"),
        play_res=(64, 48)))
    assert notices_of(tmp_path, clip, "subs.ass", "--threads", "4") == [
        "quorvane-burn: font 'No Such Family' not found; using 'DejaVu Sans'"]
    log = (tmp_path / "libass.log").read_text()
    # The characters did come from the fallback font, for each family.
    for family in ("DejaVu Sans Mono", "DejaVu Serif", "DejaVu Sans", "No Such Family"):
        assert f"Glyph 0x{ord(CJK_TEXT[0]):X} not found, selecting one more font for ({family}," in log, log
        assert f"fontselect: ({family}, " in log and f"-> {fallback_font}, 0," in log, log


@pytest.mark.parametrize(
    ("srt", "notices"),
    [
        ("1\n00:00:00,000 --> 00:00:01,500\nCaption " + CJK_TEXT + "\n", []),
        ('1\n00:00:00,000 --> 00:00:01,500\n<font face="No Such Face">Caption</font>\n',
         ["quorvane-burn: font 'No Such Face' not found; using 'DejaVu Sans'"]),
    ],
    ids=["decoder-default-style", "face-the-author-chose"],
)
def test_srt_notices_only_fonts_its_author_chose(tmp_path, clip, srt, notices):
    (tmp_path / "subs.srt").write_text(srt)
    assert notices_of(tmp_path, clip, "subs.srt", "--threads", "2") == notices


SANS = str(FONT_DIR / "DejaVuSans.ttf")
SERIF = str(FONT_DIR / "DejaVuSerif.ttf")


@pytest.mark.parametrize(
    ("lines", "notices"),
    [
        ([f"fontselect: (Arial, 400, 0) -> {SANS}, 0, DejaVuSans\n"], ["font 'Arial' not found; using 'DejaVu Sans'"]),
        ([f"[ass] fontselect: (Arial, 700, 0) -> {SANS}, 0, DejaVuSans",
          f"[ass] fontselect: (arial, 400, 100) -> {SANS}, 0, DejaVuSans"], ["font 'Arial' not found; using 'DejaVu Sans'"]),
        ([f"fontselect: (DejaVuSans, 400, 0) -> {SANS}, 0, DejaVuSans"], []),
        # Characters the font lacks come from another font: not a substitution of the font.
        (["Glyph 0x3042 not found, selecting one more font for (DejaVu Sans, 400, 0)",
          f"fontselect: (DejaVu Sans, 400, 0) -> {FONT_DIR / 'DejaVuSerif.ttf'}, 0, DejaVuSerif"], []),
        (["fontselect: (Brand, 400, 0) -> Brand-Regular, 0, Brand-Regular"], []),
        ([f"fontselect: (Odd, Name, 400, 0) -> {SANS}, 0, DejaVuSans"], ["font 'Odd, Name' not found; using 'DejaVu Sans'"]),
        (["fontselect: (Gone, 400, 0) -> /nonexistent/font.ttf, 0, Gone"], []),
        (["Added subtitle file: <memory> (3 styles, 1 events)", "Using font provider fontconfig"], []),
        # Render threads write at once: a pick need not follow the glyph message it answers.
        (["Glyph 0x5B57 not found, selecting one more font for (DejaVu Sans Mono, 400, 0)",
          f"fontselect: (Open Sans, 400, 0) -> {SANS}, 0, DejaVuSans",
          f"fontselect: (DejaVu Sans Mono, 400, 0) -> {SERIF}, 0, DejaVuSerif"],
         ["font 'Open Sans' not found; using 'DejaVu Sans'"]),
        (["Glyph 0x5B57 not found, selecting one more font for (DejaVu Sans Mono, 400, 0)",
          "Glyph 0x5E55 not found, selecting one more font for (DejaVu Serif, 700, 0)",
          f"fontselect: (DejaVu Serif, 700, 0) -> {SANS}, 0, DejaVuSans",
          f"fontselect: (DejaVu Sans Mono, 400, 0) -> {SERIF}, 0, DejaVuSerif"], []),
        ([f"fontselect: (DejaVu Sans Mono, 400, 0) -> {SERIF}, 0, DejaVuSerif",
          "Glyph 0x5B57 not found, selecting one more font for (DejaVu Sans Mono, 400, 0)"], []),
        ([f"fontselect: (Open Sans, 400, 0) -> {SANS}, 0, DejaVuSans",
          "Glyph 0x5B57 not found, selecting one more font for (Open Sans, 400, 0)",
          f"fontselect: (Open Sans, 400, 0) -> {SERIF}, 0, DejaVuSerif"],
         ["font 'Open Sans' not found; using 'DejaVu Sans'"]),
    ],
    ids=["substitution", "once-per-family", "postscript-name", "glyph-fallback", "font-in-memory",
         "comma-in-family", "unreadable-font", "other-messages", "another-threads-pick-between",
         "two-threads-fall-back-at-once", "pick-before-its-glyph-message", "missing-family-then-its-characters"],
)
def test_feed(lines, notices):
    feeder = FontNotices()
    assert [notice for line in lines for notice in feeder.feed(line)] == notices


ZQX = make_clip.renamed_font(make_clip.renamed_font((FONT_DIR / "DejaVuSerif.ttf").read_bytes(), "DejaVu Serif",
                                                    "Quorvane Zqx"), "DejaVuSerif", "QuorvaneZqx")
# A pick for the font's family that another font answers: a fallback for characters the font lacks.
ZQX_FALLBACK = ["Glyph 0x5B57 not found, selecting one more font for (Quorvane Zqx, 400, 0)",
                f"fontselect: (Quorvane Zqx, 400, 0) -> {SANS}, 0, DejaVuSans"]
ARIAL_PICK = [f"fontselect: (Arial, 400, 0) -> {SANS}, 0, DejaVuSans"]
ARIAL_STYLES = (DEFAULT_STYLE.replace(FONT_NAME, "Arial"),)


def embedded(name: str, font: bytes) -> str:
    """A [Fonts] section holding font, encoded as libass and its authoring tools encode it."""
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    encoded = base64.b64encode(font).rstrip(b"=").translate(bytes.maketrans(alphabet, bytes(range(33, 97))))
    lines = [encoded[at : at + 80].decode() for at in range(0, len(encoded), 80)]
    return "\n".join(["[Fonts]", f"fontname: {name}", *lines, ""])


@pytest.mark.parametrize(
    ("subtitles", "lines", "notices"),
    [
        (lambda folder: Subtitles(document(), fonts=(("zqx.ttf", ZQX),)), ZQX_FALLBACK, []),
        (lambda folder: Subtitles(document(), fonts_dir=str(folder)), ZQX_FALLBACK, []),
        (lambda folder: Subtitles(document() + embedded("zqx_0.ttf", ZQX).encode()), ZQX_FALLBACK, []),
        (lambda folder: Subtitles(document()), ZQX_FALLBACK[1:],
         ["font 'Quorvane Zqx' not found; using 'DejaVu Sans'"]),
        (lambda folder: Subtitles(document(styles=ARIAL_STYLES), decoder_styles=True), ARIAL_PICK, []),
        (lambda folder: Subtitles(document(styles=ARIAL_STYLES)), ARIAL_PICK,
         ["font 'Arial' not found; using 'DejaVu Sans'"]),
    ],
    ids=["attached-font-falls-back", "fonts-dir-font-falls-back", "embedded-font-falls-back",
         "not-given-to-libass", "decoder-default-style", "author-chose-the-font"],
)
def test_feed_knowing_the_subtitles(tmp_path, subtitles, lines, notices):
    (tmp_path / "zqx.ttf").write_bytes(ZQX)
    feeder = FontNotices()
    feeder.know(subtitles(tmp_path))
    assert [notice for line in lines for notice in feeder.feed(line)] == notices


def test_embedded_fonts_decode_to_their_bytes():
    doc = document() + (embedded("a.ttf", b"font one") + embedded("b.ttf", b"2") + "[Events]\n").encode()
    assert list(embedded_fonts(doc)) == [b"font one", b"2"]


def test_fontconfig_lists_the_tests_fonts_and_no_other(fallback_font):
    # Whatever fonts the machine has: the suite's pictures and notices must not depend on them.
    allowed = set()
    for path in [*FONT_DIR.iterdir(), fallback_font]:
        with path.open("rb") as file:
            allowed |= names_in_font(file)
    seen = system_font_names()
    assert {"dejavu sans", "dejavuserif-bold", "quorvane jp"} <= seen and seen <= allowed, seen - allowed


def test_font_names_of_a_collection_face_and_of_garbage(tmp_path):
    face = (FONT_DIR / "DejaVuSans-Bold.ttf").read_bytes()
    # A collection of two faces: the second is the bold one.
    header = b"ttcf" + (0x00010000).to_bytes(4, "big") + (2).to_bytes(4, "big")
    first = len(header) + 8
    serif = (FONT_DIR / "DejaVuSerif.ttf").read_bytes()
    # Offsets inside each face's directory are from the file's start: shift them by where the face lands.
    collection = header + first.to_bytes(4, "big") + (first + len(serif)).to_bytes(4, "big")
    collection += shifted(serif, first) + shifted(face, first + len(serif))
    (tmp_path / "two.ttc").write_bytes(collection)
    names, shown = font_names(str(tmp_path / "two.ttc"), 1)
    assert shown == "DejaVu Sans" and "dejavu sans bold" in names and "dejavusans-bold" in names
    assert font_names(str(tmp_path / "two.ttc"), 2) is None
    (tmp_path / "garbage.ttf").write_bytes(b"\0\1\0\0" + b"\xff" * 10)
    assert font_names(str(tmp_path / "garbage.ttf")) is None


def shifted(font: bytes, by: int) -> bytes:
    """The font with each table offset moved by `by` bytes, for a place later in a file."""
    tables = int.from_bytes(font[4:6], "big")
    out = bytearray(font)
    for entry in range(tables):
        at = 12 + 16 * entry + 8
        out[at : at + 4] = (int.from_bytes(font[at : at + 4], "big") + by).to_bytes(4, "big")
    return bytes(out)


def test_libass_is_still_drained_when_reading_a_message_fails(tmp_path):
    import io
    import socket
    import threading

    from quorvane_burn.console import Console
    from quorvane_burn.messages import _read

    class Broken(FontNotices):
        def feed(self, line: str) -> list[str]:
            raise LookupError("no codec")

    reading, writing = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    log = os.open(tmp_path / "libass.log", os.O_WRONLY | os.O_CREAT)
    out = io.StringIO()
    reader = threading.Thread(target=_read, args=(reading, log, Console(out, "quorvane-burn"), Broken()))
    reader.start()
    # Far more than the socket holds: a reader that stopped would leave these sends blocked.
    lines = [b"[ass] fontselect: line %d\n" % n for n in range(20000)]
    writing.settimeout(30)
    with writing:
        for line in lines:
            writing.sendall(line)
    reader.join(timeout=60)
    os.close(log)
    assert not reader.is_alive()
    assert (tmp_path / "libass.log").read_bytes().count(b"\n") == len(lines)
    assert out.getvalue() == "quorvane-burn: font substitutions are no longer reported (LookupError: no codec)\n"
