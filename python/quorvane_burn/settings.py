"""What a run is asked to do, as the command line said it: the only thing the job is handed.

Every value is already converted here (paths, track selectors, --force-style's overrides, --metadata's
tags); what can be checked only with PyAV or the files at hand is checked by the job, once."""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path

from .force_style import Override

PROGRAM = "quorvane-burn"


@dataclass(frozen=True)
class MetadataTag:
    """One --metadata: a key of the container (stream None) or of the N-th output stream of a kind."""

    stream: tuple[str, int] | None  # ("video" | "audio" | "subtitle", N)
    key: str
    value: str  # empty: the key is removed

    def __str__(self) -> str:
        where = f"s:{self.stream[0][0]}:{self.stream[1]}:" if self.stream else ""
        return f"{where}{self.key}={self.value}"


@dataclass(frozen=True, kw_only=True)
class Settings:
    """The options of one run, by the parser's names for them; see cli.build_parser for what each means."""

    input: Path
    output: Path
    subs: Path | None = None
    subs_track: int | str | None = None
    forced_only: bool = False
    charenc: str | None = None
    fonts_dir: str | None = None
    force_style: tuple[Override, ...] = ()
    # Microseconds into the input, as ffmpeg reads -ss, -to and -t; checked against each other by the job.
    start: int | None = None
    end: int | None = None
    duration: int | None = None
    codec: str | None = None
    crf: str | None = None
    bitrate: str | None = None
    preset: str | None = None
    pix_fmt: str | None = None
    encoder_options: tuple[str, ...] = ()  # KEY=VALUE
    audio: tuple[int | str, ...] | None = None  # None: every audio track
    audio_codec: str = "copy"
    audio_bitrate: str | None = None
    subtitle_tracks: bool = True
    convert_subtitle_tracks: bool = False
    attachments: bool = True
    overwrite: bool | None = None  # -y True, -n False, else asked of nobody: refused
    threads: int | None = None
    colors: str = "auto"
    original_size: tuple[int, int] | None = None
    alpha: bool = False
    autorotate: bool = True
    format: str | None = None
    faststart: bool | None = None
    metadata: tuple[MetadataTag, ...] = ()
    smart: str | None = None  # "auto", "require"; None: every frame is encoded again
    quiet: bool = False
    progress: str | None = None  # a file's name, or - for standard output
    libass_log: Path | None = None

    @classmethod
    def parsed(cls, namespace: argparse.Namespace) -> Settings:
        # Repeatable options arrive as lists; a frozen object holds them as tuples.
        return cls(**{name: tuple(value) if isinstance(value, list) else value
                      for name, value in vars(namespace).items()})

