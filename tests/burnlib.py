"""Running quorvane-burn in a child process, and reading what it wrote with ffprobe."""

from __future__ import annotations

import hashlib
import importlib.util
import json
import os
import subprocess
import sys
from collections.abc import Iterable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def tool_env() -> dict[str, str]:
    """The environment of a child running the tool: the package this test process imports."""
    env = dict(os.environ)
    found = importlib.util.find_spec("quorvane_burn")
    folder = Path(found.origin).parent.parent if found and found.origin else ROOT / "python"
    # Absolute, since the child runs in another folder.
    inherited = [os.path.abspath(entry) for entry in env.get("PYTHONPATH", "").split(os.pathsep) if entry]
    env["PYTHONPATH"] = os.pathsep.join([str(folder), *inherited])
    return env


def burn_command(*args: object) -> list[str]:
    return [sys.executable, "-m", "quorvane_burn", *(str(arg) for arg in args)]


def run_tool(cwd: Path, *args: object, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    return subprocess.run(burn_command(*args), cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env=tool_env())


def ffmpeg(*args: object) -> None:
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *(str(arg) for arg in args)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def probe(path: Path) -> dict:
    done = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                           "-show_chapters", str(path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def digests(paths: Iterable[Path]) -> dict[Path, str]:
    return {path: hashlib.sha256(path.read_bytes()).hexdigest() for path in paths}
