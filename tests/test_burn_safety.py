"""quorvane-burn and the files around it: what appears meanwhile, whose folder it is, signals, names, standard error."""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import av
import pytest

from burnlib import burn_command, digests, probe, tool_env
from documents import document, event
from test_burn_tool import media, planes_of  # noqa: F401 (media is a fixture)

WAIT = 60  # seconds any wait for the tool is bounded by


def partials(folder: Path) -> list[Path]:
    return [path for path in folder.iterdir() if ".partial-" in path.name]


def wait_for(child: subprocess.Popen, ready, what: str) -> None:
    """Polls until ready() holds; the child must still be running meanwhile."""
    deadline = time.monotonic() + WAIT
    while not ready():
        assert child.poll() is None, f"the tool ended before {what}: {child.communicate()}"
        assert time.monotonic() < deadline, f"no {what} after {WAIT} s"


def start(folder: Path, *args: object) -> subprocess.Popen:
    return subprocess.Popen(burn_command(*args), cwd=folder, env=tool_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def frame_count(path: Path) -> int:
    with av.open(str(path)) as container:
        return sum(1 for _ in container.decode(video=0))


LONG_FRAMES = 3000
FAST = ("--preset", "ultrafast", "--crf", "40", "--quiet")


# --- the output is never replaced unasked --------------------------------------------------------------


@pytest.mark.parametrize("flag", [None, "-n", "-y"], ids=["no-flag", "n", "y"])
def test_an_output_that_appears_meanwhile_is_replaced_only_with_y(tmp_path, media, flag):
    child = start(tmp_path, media.long, "out.mp4", "--subs", media.subs, *FAST, *([flag] if flag else []))
    try:
        wait_for(child, lambda: partials(tmp_path), "partial file")
        # Stopped, so that what appears is there before the burned video is put into place.
        child.send_signal(signal.SIGSTOP)
        try:
            with open(tmp_path / "out.mp4", "xb") as theirs:
                theirs.write(b"someone else's")
            appeared = True
        except FileExistsError:
            appeared = False  # the tool was quicker: nothing was there to replace
        child.send_signal(signal.SIGCONT)
        _, stderr = child.communicate(timeout=WAIT)
    finally:
        child.kill()
    assert "Exception" not in stderr
    if not appeared or flag == "-y":
        assert child.returncode == 0 and stderr == "", stderr
        assert {p.name for p in tmp_path.iterdir()} == {"out.mp4"}
        assert frame_count(tmp_path / "out.mp4") == LONG_FRAMES
        return
    assert child.returncode == 1
    kept = re.fullmatch(r"quorvane-burn: error: the output 'out.mp4' appeared meanwhile and is left as it is; "
                        r"the burned video is kept as '(out\.burned-\w{8}\.mp4)'\n", stderr)
    assert kept, stderr
    assert (tmp_path / "out.mp4").read_bytes() == b"someone else's"
    assert {p.name for p in tmp_path.iterdir()} == {"out.mp4", kept[1]}
    assert frame_count(tmp_path / kept[1]) == LONG_FRAMES


def test_two_n_runs_at_once_never_replace_each_others_output(tmp_path, media):
    first = start(tmp_path, media.long, "out.mp4", "--subs", media.subs, *FAST, "-n")
    second = None
    try:
        wait_for(first, lambda: partials(tmp_path), "partial file of the first run")
        # Held until the second run has passed its own check that nothing is at out.mp4 yet.
        first.send_signal(signal.SIGSTOP)
        second = start(tmp_path, media.long, "out.mp4", "--subs", media.subs, *FAST, "-n")
        deadline = time.monotonic() + WAIT
        while len(partials(tmp_path)) < 2 and second.poll() is None:
            assert time.monotonic() < deadline
        first.send_signal(signal.SIGCONT)
        ended = [child.communicate(timeout=WAIT)[1] for child in (first, second)]
    finally:
        for child in (first, second):
            if child is not None:
                child.kill()
    statuses = [first.returncode, second.returncode]
    assert sorted(statuses) == [0, 1], ended
    loser = ended[statuses.index(1)]
    kept = re.fullmatch(r"quorvane-burn: error: the output 'out.mp4' appeared meanwhile and is left as it is; "
                        r"the burned video is kept as '(out\.burned-\w{8}\.mp4)'\n", loser)
    # The second run refuses quietly only if the first was already done when it started.
    assert kept or loser == "", loser
    assert ended[statuses.index(0)] == ""
    assert {p.name for p in tmp_path.iterdir()} == {"out.mp4", *([kept[1]] if kept else [])}
    assert all(frame_count(tmp_path / name) == LONG_FRAMES for name in ("out.mp4", *([kept[1]] if kept else [])))


# --- checked before the work ---------------------------------------------------------------------------


def as_another_user() -> tuple[list[str], dict]:
    """A command prefix and subprocess arguments that run the tool as nobody, where permission bits apply.

    Its Python may be in root's home: setpriv lets it read and search anything, but
    not write anything it does not own."""
    if os.geteuid() != 0:
        return [], {}  # the bits apply already
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return [], {"user": 65534, "group": 65534, "extra_groups": []}
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_read_search",
            "--ambient-caps=+dac_read_search", "--"], {}


def sticky_folder_with_another_users_output(folder: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("a file of another user is made as root")
    folder.chmod(0o1777)
    (folder / "out.mkv").write_bytes(b"someone else's")


def read_only_folder(folder: Path) -> None:
    folder.chmod(0o555)


@pytest.mark.parametrize(
    ("prepare", "args", "message"),
    [
        (sticky_folder_with_another_users_output, ["-y"],
         "cannot replace output 'out.mkv': it belongs to another user and its folder is sticky"),
        (read_only_folder, [], "cannot write output 'out.mkv': Permission denied"),
    ],
    ids=["sticky-folder-another-users-output", "read-only-folder"],
)
def test_an_output_it_may_not_write_is_refused_before_the_subtitles_are_read(tmp_path, media, prepare, args,
                                                                              message):
    folder = tmp_path / "folder"
    folder.mkdir()
    shutil.copy(media.rich, folder / "in.mkv")
    prepare(folder)
    before = digests(p for p in folder.iterdir())
    prefix, options = as_another_user()
    # Subtitles that cannot be read: had they been looked at first, the message would name them.
    proc = subprocess.run([*prefix, *burn_command("in.mkv", "out.mkv", "--subs", "missing.ass", "--quiet", *args)],
                          cwd=folder, env=tool_env(), capture_output=True, text=True, timeout=WAIT, **options)
    folder.chmod(0o755)
    assert proc.returncode == 1
    assert proc.stderr == f"quorvane-burn: error: {message}\n"
    assert digests(before) == before and sorted(folder.iterdir()) == sorted(before)


# --- signals -------------------------------------------------------------------------------------------


def test_a_signal_taken_by_another_thread_during_a_deferred_step_acts_at_its_end():
    from quorvane_burn.signals import Interrupted, deferred, interruptible

    made: list[str] = []
    cleaned: list[list[str]] = []
    go = threading.Event()
    # Like libav's and the message reader's threads, it does not block the signal, so it may be the one to take it.
    sender = threading.Thread(target=lambda: go.wait(WAIT) and os.kill(os.getpid(), signal.SIGTERM))
    sender.start()
    # Python's own handler writes here once the signal is taken, in whichever thread.
    taken, writing = socket.socketpair()
    writing.setblocking(False)
    taken.settimeout(WAIT)
    previous = signal.set_wakeup_fd(writing.fileno(), warn_on_full_buffer=False)
    try:
        with pytest.raises(Interrupted) as raised:
            with interruptible(lambda: cleaned.append(list(made))):
                with deferred():
                    go.set()
                    assert taken.recv(1) == bytes([signal.SIGTERM])
                    made.append("partial file")
                pytest.fail("the deferred step ended without the signal acting")
    finally:
        signal.set_wakeup_fd(previous)
        sender.join(WAIT)
        taken.close()
        writing.close()
    assert raised.value.signum == signal.SIGTERM
    assert cleaned[0] == ["partial file"]


def test_a_signal_whose_interruption_is_lost_in_a_finalizer_is_still_seen(monkeypatch):
    from quorvane_burn.signals import Interrupted, check, interruptible

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    cleaned = []

    class Held:
        pass

    with interruptible(lambda: cleaned.append(True)) as interrupts:
        held = Held()
        finalizer = weakref.ref(held, lambda _: signal.raise_signal(signal.SIGTERM))
        del held  # the handler's Interrupted is raised inside the finalizer, which cannot pass it on
        assert finalizer() is None and cleaned
        with pytest.raises(Interrupted):
            check()
    assert interrupts.received is not None and interrupts.received.signum == signal.SIGTERM
    assert reported == []  # nothing printed as "Exception ignored"



def signal_before(step: int, interrupts, watched: set[str]):
    """A trace that runs the signal handler before the step-th bytecode run in the watched files, as CPython
    runs a handler between two bytecodes; it counts them in .steps."""
    def each(frame, event, _arg):
        if event == "opcode":
            trace.steps += 1
            if trace.steps - 1 == step:
                interrupts.handler(signal.SIGTERM, frame)
        return each

    def trace(frame, _event, _arg):
        if frame.f_code.co_filename not in watched:
            return None
        # In this order: CPython 3.13 turns the opcode events on only for a frame that already has its trace.
        frame.f_trace = each
        frame.f_trace_opcodes = True
        return each

    trace.steps = 0
    return trace


def held_back_then_acted_on(partial, interrupts) -> None:
    """A first signal that arrives during a step that holds signals back, and the discard it makes at its end."""
    from quorvane_burn.signals import deferred

    with deferred():
        interrupts.handler(signal.SIGTERM, None)


ENDINGS = {
    "close": lambda partial, _: partial.close(),
    "discard": lambda partial, _: partial.discard(),
    "discard-for-a-held-signal": held_back_then_acted_on,
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_signal_anywhere_in_closing_the_partial_file_closes_its_descriptor_once(tmp_path, monkeypatch, ending):
    from quorvane_burn import files, signals
    from quorvane_burn.files import PartialOutput
    from quorvane_burn.signals import Interrupted, interruptible

    closed: list[int] = []
    real_close = os.close

    def recording_close(fd: int) -> None:
        closed.append(fd)
        real_close(fd)

    monkeypatch.setattr(os, "close", recording_close)
    watched = {files.__file__, signals.__file__, contextlib.__file__}

    def end(step: int) -> tuple[int, tuple[int, str | None]]:
        """How many bytecodes the ending ran; how often it closed the descriptor, and why it failed if it did."""
        closed.clear()
        partial = PartialOutput(tmp_path / "out.mkv", tmp_path / "out.mkv", None)
        fd, failure = partial.fd, None
        with interruptible(partial.discard) as interrupts:
            trace = signal_before(step, interrupts, watched)
            sys.settrace(trace)
            try:
                ending(partial, interrupts)
            except Interrupted:
                pass
            except OSError as error:  # the second close of a number nothing has opened again
                failure = error.strerror
            finally:
                sys.settrace(None)
        partial.discard()
        return trace.steps, (closed.count(fd), failure)

    steps, _ = end(-1)
    assert steps > 1
    wrong = {step: result for step in range(steps) if (result := end(step)[1]) != (1, None)}
    assert wrong == {}
    assert not partials(tmp_path)


def stop_as_the_partial_file_appears(folder: Path, child: subprocess.Popen) -> bool:
    wait_for(child, lambda: partials(folder), "partial file")
    return True


def stop_as_the_output_appears(folder: Path, child: subprocess.Popen) -> bool:
    deadline = time.monotonic() + WAIT
    while not (folder / "out.mkv").exists() and child.poll() is None:
        assert time.monotonic() < deadline
    child.send_signal(signal.SIGSTOP)
    try:
        with open(f"/proc/{child.pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "T"  # stopped, not yet gone
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("moment", [stop_as_the_partial_file_appears, stop_as_the_output_appears],
                         ids=["as-the-partial-file-appears", "as-the-output-appears"])
def test_an_interrupted_run_never_exits_0_and_says_what_it_wrote(tmp_path, media, moment):
    source = media.long if moment is stop_as_the_partial_file_appears else media.rich
    child = start(tmp_path, source, "out.mkv", "--subs", media.subs, *FAST)
    try:
        signalled = moment(tmp_path, child)
        if signalled:
            child.send_signal(signal.SIGTERM)
        child.send_signal(signal.SIGCONT)
        _, stderr = child.communicate(timeout=WAIT)
    finally:
        child.kill()
    assert "Exception" not in stderr and "Traceback" not in stderr, stderr
    assert not partials(tmp_path)
    written = (tmp_path / "out.mkv").exists()
    if not signalled:
        assert child.returncode == 0 and written
        return
    # Killed by the signal itself only once the run has reported how it ended.
    assert child.returncode in (128 + signal.SIGTERM, -signal.SIGTERM), stderr
    if child.returncode > 0:
        said = stderr.splitlines()[-1]
        assert said == ("quorvane-burn: error: interrupted by SIGTERM; "
                        + ("'out.mkv' was complete and is written" if written else "no output written"))
    if written:
        assert frame_count(tmp_path / "out.mkv") == frame_count(source)


# --- names ---------------------------------------------------------------------------------------------


NAMES = [
    # id, input, output
    ("colon", "./ep01:v2.mkv", "./ep01:v2 burned.mkv"),
    ("protocol-prefix", "concat:in.mkv", "pipe:1.mkv"),
    ("255-bytes", "i" * 251 + ".mkv", "o" * 251 + ".mkv"),
    ("not-utf-8", os.fsdecode(b"\xff\xfein.mkv"), os.fsdecode(b"out\xe9.mkv")),
    ("leading-dash", "-in.mkv", "-out.mkv"),
    ("spaces", " in put .mkv", "out put.mkv"),
    ("newline", "in\nput.mkv", "out\nput.mkv"),
]


@pytest.fixture(scope="module")
def plainly_named(media, tmp_path_factory) -> list[bytes]:
    folder = tmp_path_factory.mktemp("plain")
    proc = subprocess.run(burn_command(media.release, "out.mkv", "--quiet"), cwd=folder, env=tool_env(),
                          capture_output=True, text=True, timeout=WAIT)
    assert proc.returncode == 0, proc.stderr
    return planes_of(folder / "out.mkv")


@pytest.mark.parametrize(("source", "output"), [row[1:] for row in NAMES], ids=[row[0] for row in NAMES])
def test_any_name_the_file_system_takes_works_for_input_and_output(tmp_path, media, plainly_named, source, output):
    # The subtitles come from the input's own track, so that they are read through its name too.
    shutil.copy(media.release, tmp_path / source)
    before = digests([tmp_path / source])
    proc = subprocess.run(burn_command("--quiet", "--", source, output), cwd=tmp_path, env=tool_env(),
                          capture_output=True, timeout=WAIT)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    assert digests(before) == before
    assert sorted(os.listdir(tmp_path)) == sorted({Path(source).name, Path(output).name})
    assert planes_of(tmp_path / output) == plainly_named


@pytest.mark.parametrize(
    ("source", "output", "message"),
    [
        (os.fsdecode(b"in\xe9.mkv"), "out.mkv", r"cannot read input 'in\xe9.mkv': no such file"),
        ("in.mkv", "missing/out\nput.mkv", r"cannot write output 'missing/out\nput.mkv': no folder '"),
    ],
    ids=["not-utf-8", "newline"],
)
def test_a_refusal_names_the_argument_in_one_line(tmp_path, media, source, output, message):
    shutil.copy(media.rich, tmp_path / "in.mkv")
    proc = subprocess.run(burn_command("--subs", media.subs, "--", source, output), cwd=tmp_path, env=tool_env(),
                          capture_output=True, timeout=WAIT)
    assert proc.returncode == 1
    said = proc.stderr.decode()
    assert said.startswith(f"quorvane-burn: error: {message}") and said.count("\n") == 1, said


# --- standard error ------------------------------------------------------------------------------------


def run_with_stderr(folder: Path, command: list[str], how: str) -> subprocess.CompletedProcess:
    if how == "pipe-without-reader":
        reading, writing = os.pipe()
        os.close(reading)
        try:
            return subprocess.run(command, cwd=folder, env=tool_env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=writing, timeout=WAIT)
        finally:
            os.close(writing)
    fds = {"closed": (2,), "all-standard-closed": (0, 1, 2)}[how]
    return subprocess.run(command, cwd=folder, env=tool_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, preexec_fn=lambda: [os.close(fd) for fd in fds], timeout=WAIT)


@pytest.mark.parametrize("how", ["closed", "all-standard-closed", "pipe-without-reader"])
def test_burns_whatever_standard_error_is(tmp_path, media, how):
    # Something to say all along: a font substitution, the progress line and libass's own messages.
    (tmp_path / "subs.ass").write_bytes(document(event("0:00:00.00", "0:00:05.00", r"{\fnNo Such Family}Hi"),
                                                 play_res=(64, 48)))
    common = [media.rich, "--subs", "subs.ass", "--threads", "3", "--libass-log"]
    reference = subprocess.run(burn_command(*common, "reference.log", "--", "reference.mkv"), cwd=tmp_path,
                               env=tool_env(), capture_output=True, text=True, timeout=WAIT)
    assert reference.returncode == 0 and "not found; using" in reference.stderr, reference.stderr
    proc = run_with_stderr(tmp_path, burn_command(*common, "libass.log", "--", "out.mkv"), how)
    assert proc.returncode == 0
    assert planes_of(tmp_path / "out.mkv") == planes_of(tmp_path / "reference.mkv")
    assert [s["codec_type"] for s in probe(tmp_path / "out.mkv")["streams"]] == \
        [s["codec_type"] for s in probe(tmp_path / "reference.mkv")["streams"]]
    log = (tmp_path / "libass.log").read_text().splitlines()
    assert log and all(line.startswith("[ass] ") for line in log)
    assert not partials(tmp_path)
