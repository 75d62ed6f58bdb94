"""Rendering from several threads at once: in parallel on the free-threaded
interpreter, and with the interpreter released inside `render` on the default one."""

from __future__ import annotations

import functools
import sys
from pathlib import Path

import pytest

from documents import document, event
from hostlib import Request, host_render
from support import FREE_THREADED, frame, layers, run_python, run_threads

THREADS = 4
WAIT = 60  # seconds; bounds every barrier and join

BUSY = document(
    event("0:00:00.00", "0:00:03.00", r"{\fad(300,300)}First line"),
    event("0:00:02.50", "0:00:05.00", r"{\blur2}Second line"),
    event("0:00:03.00", "0:00:06.00", r"{\k40}Third {\k40}line"),
    event("0:00:00.00", "0:00:06.00", r"{\move(40,300,600,60)\frz20}Moving", style="Sign"),
    event("0:00:01.00", "0:00:05.00", r"{\p1\pos(20,20)}m 0 0 l 80 0 80 40 0 40", layer=1),
)

# Only one event at a time is placed by libass; the rest carry their own
# position and take no part in collision handling.
NO_COLLISIONS = document(
    event("0:00:00.00", "0:00:02.00", "Grüße – Привет"),
    event("0:00:02.00", "0:00:04.00", r"{\blur1}Second line"),
    event("0:00:00.00", "0:00:04.00", r"{\an7\pos(30,30)\frz10}Sign in the corner", style="Sign"),
    event("0:00:01.00", "0:00:04.00", r"{\p1\pos(500,40)\bord2}m 0 0 l 80 0 80 40 0 40"),
    event("0:00:00.00", "0:00:04.00", r"{\move(40,200,600,200)}Moving"),
)

# Overlapping dialogue that libass stacks, so placements depend on history.
OVERLAPPING = document(
    event("0:00:00.00", "0:00:03.00", "First line"),
    event("0:00:02.50", "0:00:05.00", "Second line"),
    event("0:00:03.00", "0:00:06.00", "Third line"),
)


def _style(**fields):
    import quorvane

    return quorvane.RenderStyle(**fields)


def _sequence():
    """(timestamp_ms, frame_size, storage_size, keyword arguments) per frame."""
    return [
        (500, (640, 360), (640, 360), {}),
        (2750, (640, 360), (640, 360), {}),
        (3250, (1280, 720), (640, 360), {"style": _style(font_scale=1.3)}),
        (2750, (640, 360), (640, 360), {}),
        (2750, (640, 360), (640, 360), {}),
        (4000, (800, 600), (800, 600), {"margins": (60, 60, 0, 0), "use_margins": True}),
        (9000, (640, 360), (640, 360), {}),
        (1200, (1920, 1080), (1440, 1080), {"style": _style(hinting=1, shaper=0)}),
    ]


def _renderer(doc, fonts):
    import quorvane

    return quorvane.AssRenderer(doc, fonts, font_provider=0)


def _run_threads(work):
    """Runs work(index) on THREADS threads released together; returns their results."""
    import quorvane  # noqa: F401  (importing must not turn the GIL back on)

    assert sys._is_gil_enabled() is not FREE_THREADED
    return run_threads([functools.partial(work, index) for index in range(THREADS)], timeout=WAIT)


def test_own_renderers_give_the_single_threaded_frames(fonts):
    # Each thread starts the sequence at another frame, so neighbours render
    # different things at the same moment.
    sequences = [(_sequence()[i:] + _sequence()[:i]) * 2 for i in range(THREADS)]

    def render_all(sequence):
        renderer = _renderer(BUSY, fonts)
        try:
            return [frame(renderer.render(t, size, storage, **options))
                    for t, size, storage, options in sequence]
        finally:
            renderer.close()

    expected = [render_all(sequence) for sequence in sequences]
    got = _run_threads(lambda index: render_all(sequences[index]))

    for index in range(THREADS):
        for number, (a, b) in enumerate(zip(got[index], expected[index], strict=True)):
            assert a == b, f"thread {index}, frame {number} ({sequences[index][number][:3]})"


def test_shared_renderer_applies_each_callers_settings(fonts):
    calls = [
        (500, (640, 360), (640, 360), {}),
        (1500, (1280, 720), (640, 360), {"style": _style(font_scale=1.4, line_position=30.0)}),
        (2500, (800, 600), (800, 600), {"margins": (50, 50, 10, 10), "use_margins": True}),
        (3500, (1920, 1080), (1440, 1080), {"pixel_aspect": 1.0, "style": _style(hinting=2, shaper=0)}),
    ]

    def render_once(renderer, index):
        t, size, storage, options = calls[index]
        return layers(renderer.render(t, size, storage, **options))

    expected = []
    for index in range(THREADS):
        fresh = _renderer(NO_COLLISIONS, fonts)
        expected.append(render_once(fresh, index))
        fresh.close()
    # Otherwise a thread given another's settings could go unnoticed.
    assert len(set(expected)) == THREADS
    assert all(expected)

    shared = _renderer(NO_COLLISIONS, fonts)
    try:
        got = _run_threads(lambda index: [render_once(shared, index) for _ in range(10)])
    finally:
        shared.close()

    # detect_change compares with whichever call ran just before, so only the
    # layers are a function of the caller's own arguments.
    for index, rounds in enumerate(got):
        for round_, rendered in enumerate(rounds):
            assert rendered == expected[index], f"thread {index} ({calls[index][:3]}), round {round_}"


def test_collision_history_is_the_hosts_too(fonts):
    """Placement of colliding events depends on what the renderer drew before,
    in libass itself; the module keeps that rather than resetting per call."""
    geometry = ((640, 360), (640, 360))
    renderer = _renderer(OVERLAPPING, fonts)
    renderer.render(3250, *geometry)
    after_3250 = frame(renderer.render(2750, *geometry))
    renderer.close()
    fresh = _renderer(OVERLAPPING, fonts)
    on_fresh = frame(fresh.render(2750, *geometry))
    fresh.close()

    assert after_3250[1] != on_fresh[1]
    host_after, host_fresh = (
        host_render(OVERLAPPING, [Request(t, *geometry) for t in times], fonts=fonts, font_provider=0)[-1]
        for times in ((3250, 2750), (2750,))
    )
    assert after_3250 == (host_after.detect_change, layers(host_after))
    assert on_fresh == (host_fresh.detect_change, layers(host_fresh))


# ---------------------------------------------------------------- inside libass at the same time

@pytest.mark.parametrize("renderers, meeting, handles", [
    # Each call waits in the fake until the other arrives: only calls that
    # are inside libass at the same time get through without giving up.
    pytest.param(2, (2, WAIT), ["renderer#1", "renderer#2"], id="own-renderers-overlap"),
    # The renderer lock keeps the second call out until the first gave up waiting.
    pytest.param(1, (2, 0.5), ["renderer#1", "renderer#1"], id="shared-renderer-serialises"),
])
def test_libass_calls_overlap_only_across_renderers(fake, renderers, meeting, handles):
    import quorvane

    fake.script(meet=meeting)
    made = [quorvane.AssRenderer(b"[Script Info]\n", library_path=fake.path) for _ in range(renderers)]
    try:
        results = run_threads([functools.partial(made[i % renderers].render, 0, (8, 8), (8, 8)) for i in range(2)],
                              timeout=2 * meeting[1] + WAIT)
    finally:
        for renderer in made:
            renderer.close()
    assert all(type(result) is quorvane.AssRenderResult for result in results)
    met = fake.calls("met")
    assert sorted(call.args[0] for call in met) == handles
    assert [call.ret for call in met] == [int(renderers > 1)] * 2


# ---------------------------------------------------------------- exit while inside the module

# Daemon threads that are inside the module when the process exits: each
# re-attaches while the interpreter finalizes, which on 3.13 ends the thread
# by unwinding its stack through the module.
EXIT_WHILE_BUSY = """
import os, threading, time
import quorvane
from documents import FONT_NAME, FONT_PATH, HELLO, document, event

FRAME = (640, 360)
LONG = document(*[event("0:00:00.00", "0:00:05.00", f"Line {{i}}") for i in range(10_000)])


class WaitingIndex:
    def __index__(self):
        time.sleep(0.01)
        return 1000


def swap(r):  # parses detached, holding the renderer lock
    while True:
        r.set_document(LONG)


def render(r):
    while True:
        r.render(10_000, FRAME, FRAME)


def ask(r):  # waits for the lock attached
    while True:
        r.library_version()


def convert(r):  # runs Python code that detaches, inside a conversion
    while True:
        r.render(WaitingIndex(), FRAME, FRAME)


class UntilWorkersSettle:
    # Cleared late in finalization, once no other thread can attach: waits
    # until every worker has tried, that is until none has run for a while.
    # Modules are being emptied by then, so it brings what it uses.
    def __del__(self, main=str(os.getpid()), listdir=os.listdir, sleep=time.sleep, now=time.monotonic,
                open=open, gone=FileNotFoundError):
        def run_times():
            times = {{}}
            for task in listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{task}}/schedstat") as f:
                        times[task] = f.read().split()[0]
                except gone:
                    pass
            times.pop(main, None)
            return times

        deadline, times, settled = now() + 30, None, now()
        while now() < deadline and now() - settled < 0.2:
            sleep(0.02)
            if times != (times := run_times()):
                settled = now()


shared = quorvane.AssRenderer(HELLO, [(FONT_NAME, FONT_PATH.read_bytes())], font_provider=0)
workers = [{workers}]
started = threading.Barrier(len(workers) + 1, timeout=60)


def run(work):
    started.wait()
    work(shared)


for work in workers:
    threading.Thread(target=run, args=(work,), daemon=True).start()
started.wait()
time.sleep(0.1)
keeper = UntilWorkersSettle()
"""


@pytest.mark.parametrize("workers", [
    pytest.param("swap", id="after-libass-work"),
    pytest.param("swap, render", id="after-waiting-for-the-lock-detached"),
    pytest.param("swap, ask", id="while-waiting-for-the-lock-attached"),
    pytest.param("convert", id="inside-a-conversion"),
])
def test_process_exits_while_daemon_threads_are_inside_the_module(workers):
    for _ in range(2):
        result = run_python(EXIT_WHILE_BUSY.format(workers=workers), path=Path(__file__).parent)
        assert result.returncode == 0, result.stderr[-2000:]
        assert "Exception ignored" not in result.stderr, result.stderr[-2000:]
