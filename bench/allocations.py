"""Counts the heap allocations a render call makes from the extension's own code.

The count comes from alloc_count.cpp, preloaded into a child interpreter: it
attributes each malloc/calloc/realloc/operator new call to its caller, so the
frame buffer that the module keeps per thread shows up as allocations on the
first frame only.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from buildlib import build_program

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "alloc_count.cpp"

# Runs in the child. Reads its own memory map to find the extension's code.
PROBE = r"""
import ctypes, json, sys
sys.path.insert(0, sys.argv[1])
import quorvane
from workloads import BUSY, FRAME, STILL_TIMES, load_fonts

counter = ctypes.CDLL(None)
counter.alloc_count_watch.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
spans = []
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split()
        if len(fields) >= 6 and fields[5] == quorvane.__file__ and "x" in fields[1]:
            spans.append([int(part, 16) for part in fields[0].split("-")])
if len(spans) != 1:
    sys.exit(f"expected one code mapping of {quorvane.__file__}, found {len(spans)}")
counter.alloc_count_watch(*spans[0])

def read():
    out = (ctypes.c_ulonglong * 3)()
    counter.alloc_count_read(out)
    return list(out)

renderer = quorvane.AssRenderer(BUSY, load_fonts(), font_provider=0)
frames = int(sys.argv[2])
before = read()
renderer.render(STILL_TIMES[0], FRAME, FRAME)
first = read()
for _ in range(frames):
    renderer.render(STILL_TIMES[0], FRAME, FRAME)
after = read()
renderer.close()
print(json.dumps({"before": before, "first": first, "after": after}))
"""


@dataclass(frozen=True)
class Allocations:
    first_frame_calls: int  # from the extension's code
    first_frame_bytes: int
    later_calls_per_frame: float  # from the extension's code
    later_bytes_per_frame: float
    process_calls_per_frame: float  # by anyone, libass included


def build_counter() -> Path:
    # It defines malloc and its kin, which the compiler must not treat as the builtins it knows.
    return build_program("alloc_count", [SOURCE], shared=True, flags=("-O2", "-fno-builtin"))


def count_allocations(frames: int) -> Allocations:
    env = dict(os.environ, LD_PRELOAD=str(build_counter()))
    proc = subprocess.run([sys.executable, "-c", PROBE, str(HERE), str(frames)], env=env,
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"allocation probe failed: {proc.stderr.strip()[-2000:]}")
    data = json.loads(proc.stdout.splitlines()[-1])
    before, first, after = data["before"], data["first"], data["after"]
    return Allocations(
        first_frame_calls=first[1] - before[1],
        first_frame_bytes=first[2] - before[2],
        later_calls_per_frame=(after[1] - first[1]) / frames,
        later_bytes_per_frame=(after[2] - first[2]) / frames,
        process_calls_per_frame=(after[0] - first[0]) / frames,
    )
