"""The compositing kernels' own checks (tests/kernels/blend_kernels_test.cpp),
run from the build this test run uses: every instruction set against the
scalar kernels, clipping, the formats against each other, YUV colours against
a floating-point reference and overlay() against blend(); blend_image()'s rows and clipping likewise."""

import os
import subprocess
from pathlib import Path

import pytest

from support import SANITIZED

ROOT = Path(__file__).resolve().parent.parent


def kernel_test_program() -> Path:
    if SANITIZED:
        folder = ROOT / "build" / "sanitize"
    elif os.environ.get("QUORVANE_FAULTS_BUILD"):
        folder = Path(os.environ["QUORVANE_FAULTS_BUILD"])
    else:
        folder = ROOT / "build" / "dev"
    program = folder / "blend_kernels_test"
    if not program.exists():
        pytest.skip(f"{program} is built by scripts/test.sh (or scripts/build.sh dev)")
    return program


CHECKS = ["known_colours", "nothing_drawn", "isas_agree", "clipping", "formats_agree", "float_reference",
          "overlay_single_layer", "overlay_stacks",
          "image_isas_agree", "image_clipping"]


@pytest.mark.parametrize("seed", [12, 4242])
@pytest.mark.parametrize("check", CHECKS)
def test_kernel_checks_pass(check, seed):
    proc = subprocess.run([str(kernel_test_program()), check, str(seed)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_every_check_is_run():
    # The program names its checks when asked for none.
    proc = subprocess.run([str(kernel_test_program())], capture_output=True, text=True, timeout=60)
    assert proc.stdout.split("checks:", 1)[1].split() == CHECKS
