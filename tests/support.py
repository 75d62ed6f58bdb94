"""Helpers shared by several test modules."""

import os
import subprocess
import sys
from pathlib import Path


def run_python(code: str, *, env: dict | None = None, path: Path | None = None, timeout: float = 120):
    """Runs `code` in a fresh interpreter of this venv; returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    if path is not None:
        full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(path), full_env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          timeout=timeout)
