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
