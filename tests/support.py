"""Helpers shared by several test modules."""

import ctypes
import faulthandler
import os
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

# The suite runs against the AddressSanitizer build (scripts/test.sh --sanitize):
# freed memory sits in quarantine and every call is slower.
SANITIZED = os.environ.get("QUORVANE_SANITIZED") == "1"

# The suite runs on both builds of CPython 3.13; this one is free-threaded.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def run_python(code: str, *, env: dict | None = None, path: Path | None = None, timeout: float = 120):
    """Runs `code` in a fresh interpreter of this venv; returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    if path is not None:
        full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(path), full_env.get("PYTHONPATH")]))
    # errors="replace": libass echoes bytes of hostile documents to stderr.
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          errors="replace", timeout=timeout)


# ---------------------------------------------------------------- layers

LAYER_FIELDS = ("width", "height", "stride", "bitmap", "color", "dst_x", "dst_y", "image_type")


def layers(result) -> tuple[tuple, ...]:
    """Every field of every layer, as tuples that compare by value. Takes the
    module's results and the host program's frames alike."""
    return tuple(tuple(getattr(layer, name) for name in LAYER_FIELDS) for layer in result.layers)


def packed_layers(result) -> tuple[tuple, ...]:
    """layers(result), checking first what holds for every layer the module
    makes: rows packed, a known image type, a 32-bit colour."""
    fields = layers(result)
    for width, height, stride, bitmap, color, _, _, image_type in fields:
        assert stride == width and len(bitmap) == width * height
        assert 0 <= image_type <= 2 and 0 <= color <= 0xFFFFFFFF
    return fields


def frame(result) -> tuple:
    """The change state and the layers of a render."""
    return result.detect_change, layers(result)


# ---------------------------------------------------------------- process

def resident_bytes() -> int:
    """This process's resident memory."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use() -> int:
    """Bytes of the C heap (libass's and the module's own allocations) handed
    out and not yet freed. Unlike the resident size it does not depend on how
    the allocator keeps freed memory, and under the sanitizers freed blocks
    waiting in ASan's quarantine do not count."""
    process = ctypes.CDLL(None)
    if SANITIZED:
        count = process.__sanitizer_get_current_allocated_bytes
        count.restype = ctypes.c_size_t
        return count()
    process.mallinfo2.restype = _Mallinfo2
    info = process.mallinfo2()
    return info.uordblks + info.hblkhd


# ---------------------------------------------------------------- threads

def run_threads(targets, *, timeout: float = 60.0) -> list:
    """Runs every target on its own thread, released together by a barrier;
    returns their results in order.

    A thread still running after `timeout` seconds fails the test, after
    dumping every thread's stack. An exception in a thread releases the others
    from the barrier and is raised here, the first by thread order.
    """
    targets = list(targets)
    start = threading.Barrier(len(targets), timeout=timeout)
    results: list = [None] * len(targets)
    errors: list = [None] * len(targets)

    def body(index):
        try:
            start.wait()
            results[index] = targets[index]()
        except BaseException as error:  # noqa: BLE001 - raised in the test's thread below
            errors[index] = error
            start.abort()

    threads = [threading.Thread(target=body, args=(i,), daemon=True, name=f"worker-{i}")
               for i in range(len(targets))]
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    stuck = [thread.name for thread in threads if thread.is_alive()]
    if stuck:
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        pytest.fail(f"threads still running after {timeout:g} s: {stuck}")
    raised = [error for error in errors if error is not None]
    # A barrier broken by the thread that failed is not news.
    first = next((e for e in raised if not isinstance(e, threading.BrokenBarrierError)), None)
    if first is not None:
        raise first
    if raised:
        raise raised[0]
    return results


# ---------------------------------------------------------------- stand-ins

class Index:
    """An integer known to Python only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatLike:
    """A number known to Python only through __float__."""

    def __init__(self, value=2.5):
        self.value = value

    def __float__(self):
        return self.value


class PathLike:
    """An os.PathLike returning whatever it was given."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path
