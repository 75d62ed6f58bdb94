"""Many threads misusing renderers at once: seeded, bounded in time, watched.

QUORVANE_STRESS_SECONDS lengthens a run (default 1.5 s per scenario) and
QUORVANE_STRESS_SEED replays one. Every call must end in a valid result or in
one of the documented exceptions; a crash ends the process and a stuck thread
fails the watchdog.
"""

from __future__ import annotations

import functools
import os
import queue
import random
import threading
import time

import pytest

import quorvane
from documents import DEFAULT_STYLE, FONT_NAME, FONT_PATH, SIGN_STYLE, document, event
from support import packed_layers, run_threads

SECONDS = float(os.environ.get("QUORVANE_STRESS_SECONDS", "1.5"))
SEED = int(os.environ.get("QUORVANE_STRESS_SEED", "8"))
THREADS = 8
WATCHDOG = 60.0  # seconds past the deadline before a thread counts as stuck
MIN_STEPS = 20  # per thread of the private-renderer run

FONTS = [(FONT_NAME, FONT_PATH.read_bytes())]

# At most one event is visible at any time, so libass never places one event
# around another and a frame depends only on the document and the call.
SEQUENTIAL = document(
    event("0:00:00.00", "0:00:01.00", "One at a time"),
    event("0:00:01.00", "0:00:02.00", r"{\blur1}Second {\b1}line"),
    event("0:00:02.00", "0:00:03.00", r"{\an7\pos(30,30)\frz10}Corner", style="Sign"),
)
SIGNS = document(
    event("0:00:00.00", "0:00:03.00", r"{\move(40,200,600,200)}Moving", style="Sign"),
    event("0:00:03.00", "0:00:04.00", r"{\p1\pos(100,100)}m 0 0 l 80 0 80 40 0 40"),
)
# Overlapping dialogue: placements depend on what the renderer drew before.
COLLIDING = document(
    event("0:00:00.00", "0:00:03.00", "First line"),
    event("0:00:00.50", "0:00:02.50", "Second line"),
    event("0:00:01.00", "0:00:04.00", "Third line"),
    styles=(DEFAULT_STYLE, SIGN_STYLE),
)
REJECTED = (b"", b"not a subtitle document", SEQUENTIAL[:10], b"[Events]\n")

# WRAP_UNICODE may be missing from this build and 99 is unknown to libass.
# BIDI_BRACKETS (1, also part of 0) is left out: libass 0.17.1 crashes when a
# track turns it on for a renderer that has already shaped text without it.
FEATURE_SETS = ((), ((2, True), (3, True), (99, False)))

TIMESTAMPS = (-100, 0, 400, 1500, 2500, 3500, 9000)


def _valid_calls():
    """(args, kwargs) of render calls that convert and validate."""
    override = quorvane.AssStyle(font_name=FONT_NAME, font_size=30.0, primary_color=0x00FF0000, outline=3.0)
    styles = (None, quorvane.RenderStyle(font_scale=1.4, hinting=1),
              quorvane.RenderStyle(override_bits=1 << 4, override_style=override))
    geometries = (((640, 360), (640, 360)), ((320, 180), (640, 360)), ((1280, 720), (1280, 720)))
    options = ({}, {"margins": (20, 20, 10, 10), "use_margins": True}, {"pixel_aspect": 1.25},
               {"max_bitmap_bytes": 64}, {"max_bitmap_bytes": 10**9})
    calls = []
    for t in TIMESTAMPS:
        for frame, storage in geometries:
            for style in styles:
                extra = dict(options[len(calls) % len(options)])
                if style is not None:
                    extra["style"] = style
                calls.append(((t, frame, storage), extra))
    return calls


# Arguments that every renderer refuses before touching its state, open or not.
INVALID_CALLS = (
    ((0, (0, 360), (640, 360)), {}),
    ((0, (640, 360), (640, -1)), {}),
    ((0, [640, 360], (640, 360)), {}),
    ((0, (640, 360, 1), (640, 360)), {}),
    ((2**63, (640, 360), (640, 360)), {}),
    ((0, (640, 2**31), (640, 360)), {}),
    ((0, (640, 360), (640, 360)), {"pixel_aspect": float("nan")}),
    ((0, (640, 360), (640, 360)), {"pixel_aspect": "wide"}),
    ((0, (640, 360), (640, 360)), {"margins": (180, 180, 0, 0)}),
    ((0, (640, 360), (640, 360)), {"margins": (0, 0, -1, 0)}),
    ((0, (640, 360), (640, 360)), {"use_margins": 1}),
    ((0, (640, 360), (640, 360)), {"max_bitmap_bytes": 0}),
    ((0, (640, 360), (640, 360)), {"max_bitmap_bytes": -1}),
    ((0, (640, 360), (640, 360)), {"style": "bold"}),
    ((0, (640, 360)), {}),
    ((0, (640, 360), (640, 360)), {"colour": 1}),
)

DOCUMENTED = (ValueError, RuntimeError, TypeError, OverflowError)
CLOSED = ("RuntimeError", "renderer is closed", ())


def outcome(call, *args, **kwargs):
    """What a call did, in a form that compares across runs."""
    try:
        value = call(*args, **kwargs)
    except DOCUMENTED as e:
        return type(e).__name__, str(e), tuple(getattr(e, "__notes__", ()))
    if isinstance(value, quorvane.AssRenderResult):
        return "result", value.detect_change, packed_layers(value)
    return "value", value


def without_change(result_outcome):
    """A render outcome with the change state left out (it depends on history)."""
    if result_outcome[0] == "result":
        assert result_outcome[1] in (0, 1, 2)
        return "result", result_outcome[2]
    return result_outcome


def new_renderer(doc, features=()):
    return quorvane.AssRenderer(doc, FONTS, font_provider=0, features=list(features))


def run_watched(work):
    """Runs work(index, deadline) on THREADS threads; fails if one gets stuck."""
    deadline = time.monotonic() + SECONDS
    return run_threads([functools.partial(work, index, deadline) for index in range(THREADS)],
                       timeout=SECONDS + WATCHDOG)


@pytest.fixture(scope="module")
def valid_calls():
    return _valid_calls()


@pytest.fixture(scope="module")
def library_facts():
    """What the accessors of any renderer on this libass report."""
    r = new_renderer(SEQUENTIAL, FEATURE_SETS[1])
    facts = r.library_version(), r.library_path(), r.unsupported_features()
    r.close()
    return facts


@pytest.fixture(scope="module")
def invalid_outcomes():
    """Each invalid call's outcome, taken once on a closed renderer."""
    r = new_renderer(SEQUENTIAL)
    r.close()
    outcomes = [outcome(r.render, *args, **kwargs) for args, kwargs in INVALID_CALLS]
    for o in outcomes:
        assert o[0] in ("ValueError", "TypeError", "OverflowError"), o
    return outcomes


@pytest.fixture(scope="module")
def shared_references(valid_calls):
    """For each document a renderer may hold, the outcome of every valid call."""
    references = {}
    for doc in (SEQUENTIAL, SIGNS):
        r = new_renderer(doc)
        references[doc] = [without_change(outcome(r.render, *a, **k)) for a, k in valid_calls]
        r.close()
    kinds = {o[0] for outcomes in references.values() for o in outcomes}
    assert kinds == {"result", "RuntimeError"}  # some budgets are too small
    return references


def test_one_shared_renderer(valid_calls, invalid_outcomes, shared_references, library_facts):
    version, path, refused = library_facts
    allowed = [{refs[i] for refs in shared_references.values()} | {CLOSED} for i in range(len(valid_calls))]
    slot = [new_renderer(SEQUENTIAL)]
    slot_lock = threading.Lock()
    handoff: queue.Queue = queue.Queue(maxsize=4)
    counts = [0] * THREADS

    def current():
        with slot_lock:
            return slot[0]

    def work(index, deadline):
        rng = random.Random(SEED * 1000 + index)
        while time.monotonic() < deadline:
            counts[index] += 1
            r = current()
            roll = rng.random()
            if roll < 0.45:
                i = rng.randrange(len(valid_calls))
                args, kwargs = valid_calls[i]
                got = without_change(outcome(r.render, *args, **kwargs))
                assert got in allowed[i], (args, kwargs, got)
            elif roll < 0.55:
                i = rng.randrange(len(INVALID_CALLS))
                args, kwargs = INVALID_CALLS[i]
                assert outcome(r.render, *args, **kwargs) == invalid_outcomes[i]
            elif roll < 0.65:
                doc = rng.choice((SEQUENTIAL, SIGNS))
                got = outcome(r.set_document, doc, rng.choice(FEATURE_SETS))
                assert got in (("value", None), CLOSED)
            elif roll < 0.70:
                got = outcome(r.set_document, rng.choice(REJECTED))
                assert got in (("ValueError", "libass rejected the ASS document", ()), CLOSED)
            elif roll < 0.72:
                got = outcome(r.set_document, "a str is not a document")
                assert got[0] == "TypeError" and got[2] == ("while processing 'ass'",)
            elif roll < 0.82:
                assert outcome(r.library_version) in (("value", version), CLOSED)
                assert outcome(r.library_path) in (("value", path), CLOSED)
                assert outcome(r.unsupported_features) in (("value", []), ("value", refused), CLOSED)
            elif roll < 0.85:
                assert r.close() is None
            elif roll < 0.90:
                # A fresh renderer takes the slot; the old one dies on
                # whichever thread drops it last.
                fresh = new_renderer(rng.choice((SEQUENTIAL, SIGNS)))
                with slot_lock:
                    slot[0] = fresh
                del fresh
            elif roll < 0.95:
                try:
                    handoff.put_nowait(new_renderer(SIGNS))
                except queue.Full:
                    pass
            else:
                try:
                    other = handoff.get_nowait()
                except queue.Empty:
                    continue
                # This thread holds the only reference now: rendering and the
                # deallocation both happen here, not where it was made.
                i = rng.randrange(len(valid_calls))
                args, kwargs = valid_calls[i]
                assert without_change(outcome(other.render, *args, **kwargs)) == shared_references[SIGNS][i]
                del other
            del r

    run_watched(work)
    slot.clear()
    print(f"shared renderer: {THREADS} threads x {SECONDS:g} s, {sum(counts)} calls")


def private_work(valid_calls, rng, deadline=None, plan=None):
    """Runs a random sequence (until `deadline`) or replays `plan`.

    Returns (plan, outcomes); renderers are made, closed and dropped as part
    of the sequence, so the replay goes through the same states.
    """
    docs = (SEQUENTIAL, SIGNS, COLLIDING)
    steps = plan if plan is not None else []
    outcomes = []
    r = new_renderer(COLLIDING)
    i = 0
    while True:
        if plan is not None:
            if i == len(plan):
                break
            step = plan[i]
        else:
            # A few steps however late: on a loaded machine a thread may get
            # its first turn only after the deadline.
            if time.monotonic() >= deadline and i >= MIN_STEPS:
                break
            roll = rng.random()
            if roll < 0.6:
                step = ("render", rng.randrange(len(valid_calls)))
            elif roll < 0.7:
                step = ("invalid", rng.randrange(len(INVALID_CALLS)))
            elif roll < 0.8:
                step = ("document", rng.randrange(len(docs)), rng.randrange(len(FEATURE_SETS)))
            elif roll < 0.85:
                step = ("rejected", rng.randrange(len(REJECTED)))
            elif roll < 0.93:
                step = ("accessors",)
            elif roll < 0.96:
                step = ("close",)
            else:
                step = ("new", rng.randrange(len(docs)))
            steps.append(step)
        i += 1
        kind = step[0]
        if kind == "render":
            args, kwargs = valid_calls[step[1]]
            outcomes.append(outcome(r.render, *args, **kwargs))
        elif kind == "invalid":
            args, kwargs = INVALID_CALLS[step[1]]
            outcomes.append(outcome(r.render, *args, **kwargs))
        elif kind == "document":
            outcomes.append(outcome(r.set_document, docs[step[1]], FEATURE_SETS[step[2]]))
        elif kind == "rejected":
            outcomes.append(outcome(r.set_document, REJECTED[step[1]]))
        elif kind == "accessors":
            outcomes.append((outcome(r.library_version), outcome(r.library_path),
                             outcome(r.unsupported_features)))
        elif kind == "close":
            outcomes.append(outcome(r.close))
        else:
            r = new_renderer(docs[step[1]])
    return steps, outcomes


def test_private_renderers_match_single_threaded_replay(valid_calls):
    def work(index, deadline):
        return private_work(valid_calls, random.Random(SEED * 1000 + 100 + index), deadline=deadline)

    runs = run_watched(work)
    for plan, outcomes in runs:
        _, replayed = private_work(valid_calls, None, plan=plan)
        assert outcomes == replayed
    kinds = {o[0] for _, outcomes in runs for o in outcomes if isinstance(o[0], str)}
    assert "result" in kinds
    print(f"private renderers: {THREADS} threads x {SECONDS:g} s, {sum(len(p) for p, _ in runs)} calls")
