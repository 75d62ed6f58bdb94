"""Hostile documents through the real libass.

Truncated and random bytes, huge fields, deep nesting and a 50 MB document:
each is either refused with "libass rejected the ASS document" or accepted,
rendering it gives results or the budget refusal, the renderer keeps working
afterwards, and memory does not grow from one round to the next.
"""

from __future__ import annotations

import os
import random

import pytest

import quorvane
from documents import DEFAULT_STYLE, FONT_NAME, HELLO, SIGN_STYLE, document, event
from support import SANITIZED, heap_in_use, layers, packed_layers, run_python

REJECTED = "libass rejected the ASS document"
BUDGET = 16 << 20
FRAME = (640, 360)
MB = 1 << 20

# Text at 0 and 2.5 s in most documents below; nothing at 10 s.
TIMES = (0, 2500, 10_000)

# libass's own work is not bounded by the budget (it rasterises before the
# copy), so nothing here asks it for glyphs of thousands of pixels: a \fs of
# 100000 alone costs it gigabytes.


def visible(text, style="Default"):
    return event("0:00:00.00", "0:00:05.00", text, style=style)


def exercise(r, times=TIMES):
    """Renders a few frames; each gives a result or the budget refusal."""
    for t in times:
        try:
            result = r.render(t, FRAME, FRAME, max_bitmap_bytes=BUDGET)
        except RuntimeError as e:
            assert str(e).startswith("libass bitmap budget exceeded: "), e
            continue
        packed_layers(result)


def load(r, doc) -> bool:
    """set_document: True when libass took it, False when it refused it."""
    try:
        r.set_document(doc)
    except ValueError as e:
        assert str(e) == REJECTED
        return False
    return True


@pytest.fixture(scope="module")
def hello_frame(fonts):
    r = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
    frame = layers(r.render(1000, FRAME, FRAME))
    r.close()
    return frame


def still_works(r, hello_frame):
    r.set_document(HELLO)
    assert layers(r.render(1000, FRAME, FRAME)) == hello_frame


# ---------------------------------------------------------------- huge and deep

def _huge_name(field):
    name = "N" * MB
    if field == "style":
        return document(visible("in a style with a long name", style=name),
                        styles=(DEFAULT_STYLE, DEFAULT_STYLE.replace("Default", name, 1)))
    return document(visible("in a font nobody has"), styles=(DEFAULT_STYLE.replace(FONT_NAME, name),))


HOSTILE = {
    "style-name-1MB": lambda: _huge_name("style"),
    "font-name-1MB": lambda: _huge_name("font"),
    "dialogue-10MB-override-block": lambda: document(visible("{" + "x" * (10 * MB) + "}shown")),
    "dialogue-10MB-of-tags": lambda: document(visible("{" + r"\b1\i0" * (10 * MB // 6) + "}shown")),
    # Visible text of that size takes libass seconds a frame; this one is
    # parsed and skipped until it starts.
    "dialogue-10MB-text-later": lambda: document(
        visible("short"), event("0:00:20.00", "0:00:30.00", "word " * (2 * MB))),
    "dialogue-100KB-text": lambda: document(visible("word " * 20_000)),
    "nested-transforms": lambda: document(visible("{" + r"\t(" * 10_000 + r"\b1" + ")" * 10_000 + "}x")),
    "nested-braces": lambda: document(visible("{" * 100_000 + "x" + "}" * 100_000)),
    "unclosed-blocks": lambda: document(visible(r"{\b1{\i1{\fs30" * 5_000)),
    "many-blocks": lambda: document(visible(r"{\b1}x{\b0}" * 50_000)),
    "many-events": lambda: document(*[visible(f"line {i}") for i in range(3000)]),
    "karaoke-syllables": lambda: document(visible(r"{\k1}a" * 50_000)),
    "drawing-100k-segments": lambda: document(visible(r"{\p1}m 0 0 " + "l 10 10 20 0 " * 100_000)),
    "drawing-huge-coordinates": lambda: document(
        visible(r"{\p1}m 0 0 l 1000000000 0 1000000000 1000000000 0 1000000000"),
        visible(r"{\p1}m -2147483648 -2147483648 l 2147483647 2147483647 b 1e300 -1e300 nan inf 0 0")),
    "vector-clip-50k": lambda: document(visible(r"{\clip(m 0 0 " + "l 5 5 0 10 " * 50_000 + ")}clip")),
    "extreme-effects": lambda: document(
        visible(r"{\blur100000\be100000}blur"), visible(r"{\bord100000\shad100000}border"),
        visible(r"{\frx89.99\fry89.99\frz1e30\fax1e-9}turned"), visible(r"{\fs-5\fscx-100\fsp-1e9}negative"),
        visible(r"{\fs1e-300\fscx0\fscy0}vanishing"), visible(r"{\alpha&HZZ&\c&HGGGGGG&\1a&H1FF&}colours")),
    "extreme-positions": lambda: document(
        visible(r"{\pos(2147483647,-2147483648)}corner"), visible(r"{\move(-1e9,1e9,1e9,-1e9,0,1)}far"),
        visible(r"{\org(1e30,1e30)\frz45}origin"), visible(r"{\pos(nan,inf)}not numbers")),
    "extreme-times": lambda: document(
        event("9:99:99.99", "0:00:00.00", "ends before it starts"),
        event("0:00:00.00", "999999:00:00.00", "forever"),
        event("-0:00:01.00", "0:00:05.00", "negative start"),
        event("0:00:00.00", "0:00:05.00", r"{\t(-1000000,1000000000,\fs30)\fad(999999999,999999999)}slow")),
    "extreme-play-res": lambda: document(visible("x"), play_res=(1, 2**31 - 1)),
    "zero-play-res": lambda: document(visible("x"), play_res=(0, -5)),
    "broken-format-lines": lambda: (
        b"[Script Info]\nScriptType: v4.00+\n[V4+ Styles]\nFormat: Name\nStyle: A\nStyle: ,,,,,,,,,,,,,\n"
        b"Format:\n[Events]\nFormat: Text, Text, Start\nDialogue: x,y,z\nDialogue:\nDialogue: 0,0:00:00.00\n"
        b"Format: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:05.00,Nope,shown\n"),
    "binary-in-text": lambda: document(visible("\x01")).replace(b"\x01", bytes(range(1, 256))),
    "nul-bytes": lambda: HELLO.replace(b"Hello", b"He\0llo").replace(b"[Events]", b"[Ev\0ents]"),
    "utf16-bom": lambda: "\ufeff".encode("utf-16-le") + HELLO.decode().encode("utf-16-le"),
    "carriage-returns-only": lambda: HELLO.replace(b"\n", b"\r"),
    "no-newline-at-all": lambda: HELLO.replace(b"\n", b" "),
    "repeated-sections": lambda: HELLO + HELLO + b"[V4+ Styles]\n[Script Info]\nPlayResX: -1\n" + HELLO,
    "garbage-embedded-font": lambda: HELLO + b"[Fonts]\nfontname: evil.ttf\n" + b"!" * 80 + b"\n" + b"M" * 8000 + b"\n",
}


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_document(fonts, hello_frame, make):
    doc = make()
    # Construction and the swap parse the same way; both must hold.
    try:
        r = quorvane.AssRenderer(doc, fonts, font_provider=0, extract_fonts=True)
    except ValueError as e:
        assert str(e) == REJECTED
        r = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
        assert not load(r, doc)
    else:
        exercise(r)
        assert load(r, doc)
    exercise(r)
    still_works(r, hello_frame)
    r.close()


# ---------------------------------------------------------------- truncated and random bytes

RICH = document(
    visible(r"{\an8\b1\i1\u1\s1}Every {\c&H00FF00&\3c&H0000FF&}kind {\k20}of {\kf30}tag"),
    visible(r"{\pos(100,100)\frz30\blur2\bord3\shad2}Positioned and blurred"),
    visible(r"{\p1\pos(300,200)}m 0 0 l 80 0 80 40 0 40 b 40 60 20 60 0 40"),
    visible(r"{\clip(10,10,300,200)\move(0,0,600,300)\fad(200,200)}Moving and clipped", style="Sign"),
    event("0:00:02.00", "0:00:04.00", "Grüße – Привет – ﬁn ½"),
    styles=(DEFAULT_STYLE, SIGN_STYLE),
)


def truncations():
    step = max(1, len(RICH) // 90)
    cuts = set(range(0, len(RICH), step))
    # Around every line end, where libass switches state.
    cuts |= {i + d for i, b in enumerate(RICH) if b == 0x0A for d in (-1, 0, 1)}
    return sorted(c for c in cuts if 0 <= c < len(RICH))


def random_documents(seed=8, count=120):
    rng = random.Random(seed)
    lines = RICH.split(b"\n")
    docs = []
    for i in range(count):
        kind = i % 4
        if kind == 0:
            docs.append(rng.randbytes(rng.randrange(0, 4096)))
        elif kind == 1:
            docs.append(b"[Script Info]\nScriptType: v4.00+\n" + rng.randbytes(rng.randrange(0, 4096)))
        elif kind == 2:
            flipped = bytearray(RICH)
            for _ in range(rng.randrange(1, 40)):
                flipped[rng.randrange(len(flipped))] = rng.randrange(256)
            docs.append(bytes(flipped))
        else:
            docs.append(b"\n".join(rng.choice(lines) for _ in range(rng.randrange(1, 60))))
    return docs


@pytest.mark.parametrize("source", ["truncated", "random"])
def test_damaged_documents(renderer, hello_frame, source):
    docs = [RICH[:cut] for cut in truncations()] if source == "truncated" else random_documents()
    accepted = 0
    for doc in docs:
        if load(renderer, doc):
            accepted += 1
            exercise(renderer, times=(0, 2500))
    # Both outcomes occur, so both paths were taken.
    assert 0 < accepted < len(docs)
    still_works(renderer, hello_frame)
    print(f"{source}: {len(docs)} documents, {accepted} accepted")


# ---------------------------------------------------------------- size and memory

def large_document(size: int) -> bytes:
    """Short events one after another, `size` bytes in all."""
    events, total, i = [], 0, 0
    while total < size:
        start = i * 10  # centiseconds
        line = event(f"{start // 360000}:{start // 6000 % 60:02d}:{start // 100 % 60:02d}.{start % 100:02d}",
                     f"{(start + 9) // 360000}:{(start + 9) // 6000 % 60:02d}:{(start + 9) // 100 % 60:02d}."
                     f"{(start + 9) % 100:02d}",
                     rf"Line {i} {{\b1}}of a very long document{{\b0}} that goes on")
        events.append(line)
        total += len(line) + 1
        i += 1
    return document(*events)


# Memory is measured as the C heap in use, where libass and the module keep
# documents: exact, and unaffected by ASan's quarantine.

def test_50mb_document(fonts):
    doc = large_document((5 if SANITIZED else 50) * MB)

    def cycle():
        r = quorvane.AssRenderer(doc, fonts, font_provider=0)
        exercise(r, times=(0, 1000, 60_000, 10**9))
        peak = heap_in_use()
        assert load(r, doc)
        exercise(r, times=(123_450,))
        r.close()
        return peak

    before = heap_in_use()
    peak = cycle()
    assert peak - before < 20 * len(doc), "libass holds a parsed document in a few times its size"
    settled = heap_in_use()
    for _ in range(2):
        cycle()
    # A leaked copy of the document would add its size at every parse.
    assert heap_in_use() - settled < len(doc)


def test_hostile_rounds_do_not_grow_memory(fonts):
    docs = [make() for name, make in HOSTILE.items() if "10MB" not in name]
    docs += random_documents(seed=9, count=40)

    def round_():
        r = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
        for doc in docs:
            if load(r, doc):
                exercise(r, times=(0,))
        r.close()

    round_()
    settled = heap_in_use()
    for _ in range(2):
        round_()
    assert heap_in_use() - settled < MB


# ---------------------------------------------------------------- bracket pairing turned on later

# libass sizes its bracket buffer only while bracket pairing is on; turning it
# on for a renderer that already shaped text without it used to crash, so the
# module gives such a swap a new libass renderer. Its frames are those of a
# renderer built with the feature.
BRACKETS_LATER = """
import quorvane
from documents import FONT_NAME, FONT_PATH, document, event

FONTS = [(FONT_NAME, FONT_PATH.read_bytes())]
SHORT = document(event("0:00:00.00", "0:00:05.00", "(a)"))
LONG = document(event("0:00:00.00", "0:00:05.00", "abc (\u05e9\u05dc\u05d5\u05dd [\u05e2\u05d5\u05dc\u05dd]) "
                      + "and a good deal more text after the brackets " * 4))


def frame(r):
    return [(l.dst_x, l.dst_y, l.width, l.height, l.color, l.bitmap) for l in r.render(1000, {frame}, {frame}).layers]


r = quorvane.AssRenderer({built}, FONTS, font_provider=0, features={built_with})
for doc, features in {swaps}:
    frame(r)
    r.set_document(doc, features)
fresh = quorvane.AssRenderer(doc, FONTS, font_provider=0, features=features)
assert frame(r) == frame(fresh)
"""


@pytest.mark.parametrize("built,built_with,swaps", [
    pytest.param("LONG", [], "[(LONG, [(1, True)])]", id="feature-1"),
    pytest.param("LONG", [], "[(LONG, [(0, True)])]", id="feature-0"),
    pytest.param("SHORT", [(1, True)], "[(LONG, []), (SHORT, [(1, True)])]", id="on-then-longer-text-off-then-on"),
])
def test_turning_on_bracket_pairing_in_a_later_document(built, built_with, swaps):
    code = BRACKETS_LATER.format(built=built, built_with=built_with, swaps=swaps, frame=FRAME)
    result = run_python(code, path=os.path.dirname(__file__))
    assert result.returncode == 0, result.stderr[-2000:]
