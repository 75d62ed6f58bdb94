"""AssRenderer construction, document swap, accessors, close and teardown."""

from __future__ import annotations

import functools
import json
import os
import random
import threading
import time
from zlib import crc32 as crc

import pytest

import quorvane
from documents import FONT_DIR, FONT_PATH, HELLO, document, event
from support import SANITIZED, layers, resident_bytes, run_python, run_threads

MISSING_LIBRARY = "/nonexistent/quorvane-test/libass.so.9"
FRAME = dict(timestamp_ms=1000, frame_size=(640, 360), storage_size=(640, 360))
OTHER = document(event("0:00:00.00", "0:00:05.00", "Something else entirely"))
WRAP_UNICODE = 3  # ASS_FEATURE_WRAP_UNICODE: refused by Debian's libass, built without libunibreak


def picture(renderer) -> tuple[tuple, ...]:
    return layers(renderer.render(**FRAME))


def construct_on(fake, ass=b"[Script Info]\n", fonts=(), **kwargs):
    return quorvane.AssRenderer(ass, list(fonts), library_path=str(fake.path), **kwargs)


def assert_nothing_open(fake):
    assert fake.loads == fake.unloads
    assert fake.live_handles() == []


# ---------------------------------------------------------------- real libass

@pytest.mark.parametrize("font_source", [
    pytest.param(lambda fonts: {"fonts": fonts}, id="fonts"),
    pytest.param(lambda fonts: {"fonts_dir": str(FONT_DIR)}, id="fonts_dir"),
    pytest.param(lambda fonts: {"default_font": str(FONT_PATH)}, id="default_font"),
])
def test_every_font_source_draws_the_same_text(font_source, fonts):
    # Without a font provider the text can only come from the source under test.
    with_source = quorvane.AssRenderer(HELLO, font_provider=0, **font_source(fonts))
    reference = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
    bare = quorvane.AssRenderer(HELLO, font_provider=0)
    try:
        assert picture(bare) == ()
        assert picture(with_source) == picture(reference) != ()
    finally:
        for r in (with_source, reference, bare):
            r.close()


def test_refused_features_are_recorded_in_request_order_with_repeats(fonts):
    r = quorvane.AssRenderer(HELLO, fonts, font_provider=0,
                             features=[(WRAP_UNICODE, True), (WRAP_UNICODE, True)])
    try:
        assert r.unsupported_features() == [WRAP_UNICODE, WRAP_UNICODE]
        assert picture(r) != ()
    finally:
        r.close()


@pytest.mark.parametrize("ass", [b"", b"garbage", b"\x00\xff" * 64, b"[Events]\n"],
                         ids=["empty", "text", "binary", "no-script-info"])
def test_real_libass_rejects_a_document_that_is_not_ass(ass, fonts):
    with pytest.raises(ValueError, match="^libass rejected the ASS document$"):
        quorvane.AssRenderer(ass, fonts, font_provider=0)


def test_real_libass_is_unmapped_after_every_way_out(fonts):
    # A fresh interpreter, so that no other renderer keeps libass mapped.
    code = f"""
import gc, json, quorvane
font = open({str(FONT_PATH)!r}, "rb").read()
def mapped():
    return any("libass" in line for line in open("/proc/self/maps"))
seen = {{}}
try:
    quorvane.AssRenderer(b"garbage", [("f", font)], font_provider=0)
except ValueError:
    seen["rejected"] = mapped()
r = quorvane.AssRenderer({HELLO!r}, [("f", font)], font_provider=0)
r.render(1000, (64, 36), (64, 36))
seen["open"] = mapped()
r.close()
seen["closed"] = mapped()
r = quorvane.AssRenderer({HELLO!r}, [("f", font)], font_provider=0)
del r
gc.collect()
seen["dropped"] = mapped()
print(json.dumps(seen))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "rejected": False, "open": True, "closed": False, "dropped": False}


def test_set_document_renders_the_new_document(fonts):
    r = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
    fresh = quorvane.AssRenderer(OTHER, fonts, font_provider=0)
    try:
        hello = picture(r)
        assert r.set_document(OTHER) is None
        assert picture(r) == picture(fresh) != hello
        r.set_document(HELLO)
        assert picture(r) == hello
    finally:
        r.close()
        fresh.close()


@pytest.mark.parametrize("ass", [b"", b"garbage"], ids=["empty", "text"])
def test_rejected_swap_keeps_the_old_track_and_features(ass, fonts):
    r = quorvane.AssRenderer(HELLO, fonts, font_provider=0, features=[(WRAP_UNICODE, True)])
    try:
        before = picture(r)
        with pytest.raises(ValueError, match="^libass rejected the ASS document$"):
            r.set_document(ass, features=[])
        assert picture(r) == before != ()
        assert r.unsupported_features() == [WRAP_UNICODE]
    finally:
        r.close()


# ---------------------------------------------------------------- fake libass: construction

def test_construction_with_defaults_makes_only_the_required_calls(fake):
    fake.script()
    doc = b"[Script Info]\nminimal"
    r = construct_on(fake, doc)
    assert fake.log() == [
        ("load",),
        ("ass_library_version",),
        ("ass_library_init",),
        ("ass_set_extract_fonts", "library#1", 0),
        ("ass_read_memory", "library#1", len(doc), crc(doc), None),
        ("ass_renderer_init", "library#1"),
        ("ass_set_fonts", "renderer#1", None, None, 1, None, 1),
    ]
    assert r.unsupported_features() == []
    r.close()


def test_construction_passes_every_argument_in_order(fake):
    fake.script(refused_features=[7])
    doc = b"[Script Info]\nfull"
    fonts = [("A", b"one"), ("B\u00e9 %2", b"\x00two\xff")]
    r = construct_on(fake, doc, fonts, fonts_dir="/fonts dir", extract_fonts=True,
                     default_font="/x/default.ttf", default_family="Fam \u00fc", font_provider=2,
                     fontconfig_config="/etc/fc.conf", features=[(3, True), (7, False), (7, True)])
    assert fake.log() == [
        ("load",),
        ("ass_library_version",),
        ("ass_library_init",),
        ("ass_set_fonts_dir", "library#1", "/fonts dir"),
        ("ass_set_extract_fonts", "library#1", 1),
        ("ass_add_font", "library#1", "A", 3, crc(b"one")),
        ("ass_add_font", "library#1", "B\u00e9 %2", 5, crc(b"\x00two\xff")),
        ("ass_read_memory", "library#1", len(doc), crc(doc), None),
        ("ass_track_set_feature", "track#1", 3, 1),
        ("ass_track_set_feature", "track#1", 7, 0),
        ("ass_track_set_feature", "track#1", 7, 1),
        ("ass_renderer_init", "library#1"),
        ("ass_set_fonts", "renderer#1", "/x/default.ttf", "Fam \u00fc", 2, "/etc/fc.conf", 1),
    ]
    assert r.unsupported_features() == [7, 7]
    assert r.library_path() == str(fake.path)
    r.close()


DOC = b"[Script Info]\nrows"
OPENED = [("load",), ("ass_library_version",)]
UP_TO_TRACK = [*OPENED, ("ass_library_init",), ("ass_set_extract_fonts", "library#1", 0),
               ("ass_add_font", "library#1", "f", 4, crc(b"font")),
               ("ass_read_memory", "library#1", len(DOC), crc(DOC), None)]


@pytest.mark.parametrize("script, omit, error, message, log", [
    pytest.param(dict(version=0x01700000), (), RuntimeError, "^unsupported libass ABI ",
                 [*OPENED, ("unload",)], id="abi-refused"),
    pytest.param({}, ("ass_set_shaper",), RuntimeError, "ass_set_shaper",
                 [("load",), ("unload",)], id="entry-point-missing"),
    pytest.param(dict(library_init_null=True), (), RuntimeError, "^ass_library_init failed$",
                 [*OPENED, ("ass_library_init",), ("unload",)], id="library-init-null"),
    pytest.param(dict(read_memory_null=True), (), ValueError, "^libass rejected the ASS document$",
                 [*UP_TO_TRACK, ("ass_library_done", "library#1"), ("unload",)], id="read-memory-null"),
    pytest.param(dict(renderer_init_null=True, refused_features=[5]), (), RuntimeError,
                 "^ass_renderer_init failed$",
                 [*UP_TO_TRACK, ("ass_track_set_feature", "track#1", 5, 1),
                  ("ass_renderer_init", "library#1"), ("ass_free_track", "track#1"),
                  ("ass_library_done", "library#1"), ("unload",)], id="renderer-init-null"),
])
def test_failed_construction_releases_what_it_built_in_order(fake, script, omit, error, message, log):
    fake.script(**script)
    path = fake.variant(*omit) if omit else fake.path
    with pytest.raises(error, match=message):
        quorvane.AssRenderer(DOC, [("f", b"font")], library_path=str(path), features=[(5, True)])
    assert fake.log() == log
    assert_nothing_open(fake)


@pytest.mark.parametrize("ending", ["close", "drop"])
def test_teardown_order(fake, ending):
    fake.script()
    r = construct_on(fake)
    fake.clear_log()
    if ending == "close":
        assert r.close() is None
    else:
        del r
    assert fake.log() == [("ass_free_track", "track#1"), ("ass_renderer_done", "renderer#1"),
                          ("ass_library_done", "library#1"), ("unload",)]


def test_closed_renderer_releases_nothing_more(fake):
    fake.script()
    r = construct_on(fake)
    r.close()
    fake.clear_log()
    assert r.close() is None
    del r
    assert fake.log() == []


# ---------------------------------------------------------------- fake libass: swap and accessors

def test_set_document_swaps_only_the_track(fake):
    fake.script(refused_features=[3])
    r = construct_on(fake, fonts=[("f", b"font")], default_font="d", features=[(4, True)])
    fake.clear_log()
    doc = b"[Script Info]\nsecond"
    r.set_document(doc, features=[(3, True), (4, False)])
    assert fake.log() == [
        ("ass_read_memory", "library#1", len(doc), crc(doc), None),
        ("ass_track_set_feature", "track#2", 3, 1),
        ("ass_track_set_feature", "track#2", 4, 0),
        ("ass_free_track", "track#1"),
    ]
    assert fake.calls("ass_read_memory")[0].ret == "track#2"
    fake.clear_log()
    r.render(0, (1, 1), (1, 1))
    assert fake.calls("ass_render_frame")[0].args[:2] == ("renderer#1", "track#2")
    r.close()


# libass sizes its shaper's bracket buffer only while bracket pairing is on, so
# a swap that turns it on (feature 1, or 0 which includes it) for a renderer
# that rendered without it gets a new renderer, configured as the first.
RENEWED = [
    ("ass_renderer_init", "library#1"),
    ("ass_set_fonts", "renderer#2", "d", "f", 0, "c", 1),
    ("ass_renderer_done", "renderer#1"),
]


@pytest.mark.parametrize("built_with,steps,renewed", [
    pytest.param([], ["render", [(1, True)]], True, id="brackets-on-after-rendering-without"),
    pytest.param([], ["render", [(0, True)]], True, id="all-extensions-on-after-rendering-without"),
    pytest.param([(1, True)], ["render", [], "render", [(1, True)]], True, id="on-off-rendered-on"),
    pytest.param([], [[(1, True)]], False, id="nothing-rendered-yet"),
    pytest.param([(1, True)], ["render", [(1, True)]], False, id="rendered-with-brackets-on"),
    pytest.param([], ["render", [(1, True), (1, False)]], False, id="turned-off-again"),
    pytest.param([], ["render", [(0, True), (1, False)]], False, id="brackets-off-after-all-on"),
    pytest.param([(1, True)], ["render", [], [(1, True)]], False, id="off-but-not-rendered"),
])
def test_swap_renews_the_renderer_only_where_brackets_turn_on(fake, built_with, steps, renewed):
    fake.script()
    r = construct_on(fake, default_font="d", default_family="f", font_provider=0, fontconfig_config="c",
                     features=built_with)
    doc = b"[Script Info]\nnext"
    for step in steps:
        fake.clear_log()
        if step == "render":
            r.render(0, (1, 1), (1, 1))
        else:
            r.set_document(doc, step)
    swap = fake.log()
    assert [c.name for c in swap][0] == "ass_read_memory"
    new_track = swap[0].ret
    expected = [swap[0], *[("ass_track_set_feature", new_track, f, int(on)) for f, on in steps[-1]]]
    if renewed:
        expected += RENEWED
    expected.append(("ass_free_track", swap[-1].args[0]))
    assert swap == expected
    current = "renderer#2" if renewed else "renderer#1"
    fake.clear_log()
    r.render(0, (1, 1), (1, 1))
    assert fake.calls("ass_render_frame")[0].args[:2] == (current, new_track)
    fake.clear_log()
    r.close()
    assert fake.log() == [("ass_free_track", new_track), ("ass_renderer_done", current),
                          ("ass_library_done", "library#1"), ("unload",)]


def test_refused_renewal_changes_nothing(fake):
    fake.script()
    r = construct_on(fake)
    r.render(0, (1, 1), (1, 1))
    fake.script(renderer_init_null=True)
    fake.clear_log()
    with pytest.raises(RuntimeError, match="^ass_renderer_init failed$"):
        r.set_document(b"x", [(1, True), (3, True)])
    assert fake.names() == ["ass_read_memory", "ass_track_set_feature", "ass_track_set_feature",
                            "ass_renderer_init", "ass_free_track"]
    assert fake.calls("ass_free_track")[0].args == ("track#2",)
    assert r.unsupported_features() == []
    fake.clear_log()
    r.render(0, (1, 1), (1, 1))
    assert fake.calls("ass_render_frame")[0].args[:2] == ("renderer#1", "track#1")
    r.close()


def test_rejected_swap_changes_nothing(fake):
    fake.script(refused_features=[3])
    r = construct_on(fake, features=[(3, True)])
    fake.clear_log()
    with pytest.raises(ValueError, match="^libass rejected the ASS document$"):
        r.set_document(b"REJECT this", features=[(3, True)])
    assert fake.names() == ["ass_read_memory"]
    assert r.unsupported_features() == [3]
    fake.clear_log()
    r.render(0, (1, 1), (1, 1))
    assert fake.calls("ass_render_frame")[0].args[:2] == ("renderer#1", "track#1")
    r.close()


def test_unsupported_features_are_replaced_on_every_swap(fake):
    fake.script(refused_features=[3, 5])
    r = construct_on(fake, features=[(3, True)])
    assert r.unsupported_features() == [3]
    r.set_document(b"x", features=[(5, True), (4, True), (3, False)])
    assert r.unsupported_features() == [5, 3]
    r.set_document(b"x")
    assert r.unsupported_features() == []
    r.set_document(b"x", features=[(3, True)])
    assert r.unsupported_features() == [3]
    r.close()


def test_unsupported_features_is_a_new_list_each_call(fake):
    fake.script(refused_features=[3])
    r = construct_on(fake, features=[(3, True)])
    first = r.unsupported_features()
    first.append(99)
    assert r.unsupported_features() == [3]
    assert r.unsupported_features() is not r.unsupported_features()
    r.close()


def test_library_version_asks_libass_every_call(fake):
    fake.script(version=0x01701000)
    r = construct_on(fake)
    assert r.library_version() == 0x01701000
    fake.script(version=0x01705000)
    assert r.library_version() == 0x01705000
    r.close()


@pytest.mark.parametrize("call", [
    pytest.param(lambda r: r.library_version(), id="library_version"),
    pytest.param(lambda r: r.library_path(), id="library_path"),
    pytest.param(lambda r: r.unsupported_features(), id="unsupported_features"),
    pytest.param(lambda r: r.set_document(b"[Script Info]\n"), id="set_document"),
    pytest.param(lambda r: r.render(0, (1, 1), (1, 1)), id="render"),
])
def test_closed_renderer_refuses_every_use(fake, call):
    fake.script()
    r = construct_on(fake)
    r.close()
    fake.clear_log()
    with pytest.raises(RuntimeError, match="^renderer is closed$"):
        call(r)
    assert fake.log() == []


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param(dict(font_provider=5), ValueError, "^font_provider must be between 0 and 4$", id="provider-5"),
    pytest.param(dict(font_provider=-1), ValueError, "^font_provider must be between 0 and 4$", id="provider--1"),
    pytest.param(dict(font_provider=2**31), OverflowError, None, id="provider-2**31"),
    pytest.param(dict(fonts_dir="a\0b"), ValueError, "^fonts_dir contains a NUL byte$", id="fonts_dir-nul"),
    pytest.param(dict(default_font="\0"), ValueError, "^default_font contains a NUL byte$", id="default_font-nul"),
    pytest.param(dict(default_family="x\0"), ValueError, "^default_family contains a NUL byte$",
                 id="default_family-nul"),
    pytest.param(dict(fontconfig_config="\0c"), ValueError, "^fontconfig_config contains a NUL byte$",
                 id="fontconfig_config-nul"),
    pytest.param(dict(fonts=[("f\0", b"x")]), ValueError, "^font name contains a NUL byte$", id="font-name-nul"),
    pytest.param(dict(fonts=[("ok", b"x"), ("\0", b"y")]), ValueError, "^font name contains a NUL byte$",
                 id="second-font-name-nul"),
    # When two arguments are wrong, the one checked first is reported.
    pytest.param(dict(font_provider=5, fonts_dir="\0"), ValueError, "^font_provider must", id="provider-first"),
    pytest.param(dict(fonts_dir="\0", default_font="\0"), ValueError, "^fonts_dir contains", id="fonts_dir-first"),
    pytest.param(dict(default_font="\0", default_family="\0"), ValueError, "^default_font contains",
                 id="default_font-first"),
    pytest.param(dict(default_family="\0", fontconfig_config="\0"), ValueError, "^default_family contains",
                 id="default_family-first"),
    pytest.param(dict(fontconfig_config="\0", fonts=[("\0", b"")]), ValueError, "^fontconfig_config contains",
                 id="texts-before-fonts"),
    # Control: valid arguments get as far as loading, which fails.
    pytest.param({}, RuntimeError, "^could not load libass", id="valid-arguments-reach-the-loader"),
])
def test_argument_errors_come_before_loading(kwargs, error, message):
    kwargs.setdefault("fonts", [])
    with pytest.raises(error, match=message):
        quorvane.AssRenderer(HELLO, library_path=MISSING_LIBRARY, **kwargs)


@pytest.mark.skipif(SANITIZED, reason="needs several GiB and minutes under the sanitizers")
def test_font_over_two_gib_is_too_large():
    # The module copies the argument, so this costs about 4 GiB. The passing
    # side of the limit (2147483647 bytes) would cost as much again for the
    # one-byte difference, so it is left to the comparison in the code.
    data = bytes(2**31)
    with pytest.raises(ValueError, match="^font is too large$"):
        quorvane.AssRenderer(HELLO, [("big", data)], library_path=MISSING_LIBRARY)


# ---------------------------------------------------------------- threads

JOIN_TIMEOUT = 60
CLOSED = "renderer is closed"
CALLS = {
    "library_version": lambda r: r.library_version(),
    "library_path": lambda r: r.library_path(),
    "unsupported_features": lambda r: r.unsupported_features(),
    "set_document": lambda r: r.set_document(HELLO, features=[(WRAP_UNICODE, True)]),
    "render": lambda r: r.render(1000, (64, 36), (64, 36)).__class__,
}


def race_close(r, expected: dict) -> list[str]:
    """Runs every call in a loop on its own thread while two threads close `r`;
    returns what went wrong."""
    problems: list[str] = []

    def use(name, call):
        # Bounded by time, not by calls: on a loaded machine the closers may
        # get their first turn only after many thousands of quick calls.
        deadline = time.monotonic() + JOIN_TIMEOUT / 2
        while time.monotonic() < deadline:
            try:
                value = call(r)
            except RuntimeError as e:
                if str(e) != CLOSED:
                    problems.append(f"{name}: {e!r}")
                return
            except BaseException as e:  # noqa: BLE001 - reported by the caller
                problems.append(f"{name}: {e!r}")
                return
            if value != expected[name]:
                problems.append(f"{name} returned {value!r}")
        problems.append(f"{name} never saw the renderer closed")

    def close(spin):
        for _ in range(spin):
            try:
                r.unsupported_features()
            except RuntimeError as e:  # the other closer was quicker
                if str(e) != CLOSED:
                    problems.append(f"close: {e!r}")
                break
        if r.close() is not None:
            problems.append("close returned a value")

    users = [functools.partial(use, name, call) for name, call in CALLS.items()]
    # Two closers: close must also be safe against itself.
    closers = [functools.partial(close, random.randrange(40)) for _ in range(2)]
    run_threads(users + closers, timeout=JOIN_TIMEOUT)
    return problems


def test_close_while_other_threads_use_the_renderer(fonts):
    for _ in range(20 if SANITIZED else 100):
        r = quorvane.AssRenderer(HELLO, fonts, font_provider=0, features=[(WRAP_UNICODE, True)])
        expected = {
            "library_version": r.library_version(),
            "library_path": r.library_path(),
            "unsupported_features": [WRAP_UNICODE],
            "set_document": None,
            "render": quorvane.AssRenderResult,
        }
        assert race_close(r, expected) == []
        for call in CALLS.values():
            with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
                call(r)


def test_close_waits_for_a_render_in_progress(fake):
    # The render waits inside ass_render_frame for a partner that never comes,
    # until the script lets it go.
    fake.script(meet=(2, JOIN_TIMEOUT))
    r = construct_on(fake)
    fake.clear_log()
    closing, closed = threading.Event(), threading.Event()

    def render():
        return r.render(0, (8, 8), (8, 8))

    def close():
        deadline = time.monotonic() + JOIN_TIMEOUT
        while "meet" not in fake.names():
            assert time.monotonic() < deadline, "the render never reached libass"
            time.sleep(0.01)
        closing.set()
        r.close()
        closed.set()

    def release():
        assert closing.wait(JOIN_TIMEOUT)
        # Long enough for a close that does not wait to have finished.
        returned_early = closed.wait(0.5)
        fake.script()
        return returned_early

    result, _, returned_early = run_threads([render, close, release], timeout=2 * JOIN_TIMEOUT)
    assert not returned_early, "close returned while the render was inside libass"
    assert type(result) is quorvane.AssRenderResult
    names = fake.names()
    assert names[names.index("meet"):] == ["meet", "met", "ass_render_frame", "ass_free_track", "ass_renderer_done",
                                           "ass_library_done", "unload"]
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        render()


# ---------------------------------------------------------------- leaks

def mapped_files() -> int:
    with open("/proc/self/maps") as maps:
        return sum(1 for line in maps if len(line.split()) > 5 and line.split()[5].startswith("/"))


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_construct_close_cycles_leave_resources_flat(fonts):
    cycles = 200 if SANITIZED else 2000

    def cycle():
        r = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
        r.render(1000, (64, 36), (64, 36))
        r.close()

    # Warm up: some of libass's dependencies stay loaded once loaded.
    for _ in range(50):
        cycle()
    files, descriptors, resident = mapped_files(), open_descriptors(), resident_bytes()
    for _ in range(cycles):
        cycle()
    assert (mapped_files(), open_descriptors()) == (files, descriptors)
    if not SANITIZED:
        # Losing the font copy alone would cost 750 kB per cycle.
        assert resident_bytes() - resident < 32 << 20
