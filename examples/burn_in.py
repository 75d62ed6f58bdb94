"""The burn-in example grew into a command: `quorvane-burn`, installed with the package
(`pip install quorvane[burn]`; `python -m quorvane_burn` works too).

    quorvane-burn input.mp4 output.mp4 --subs episode.ass [--fonts-dir DIR] [--threads N]

This file only hands its command line to it, for scripts that still call it here.
"""

import sys
from pathlib import Path

# A checkout whose wheel is not installed still finds the package.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from quorvane_burn.cli import main  # noqa: E402

sys.exit(main())
