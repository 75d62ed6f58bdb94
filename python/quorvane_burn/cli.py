"""The command line. PyAV is imported only once a run starts, so that --help works without it."""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import sys
from collections.abc import Iterator, Sequence
from pathlib import Path

from . import cut, force_style
from .console import open_standard_descriptors
from .settings import PROGRAM, MetadataTag, Settings


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Burn subtitles into a video: decode, draw every frame's subtitles, encode.")
    parser.add_argument("input", metavar="INPUT", type=Path, help="the video to read; - is standard input")
    parser.add_argument("output", metavar="OUTPUT", type=Path,
                        help="the video to write; its extension names the container unless --format does; "
                             "- is standard output")
    parser.add_argument("--version", action=VersionAction,
                        help="the versions of this tool, libass, PyAV and its FFmpeg libraries, then exit")
    parser.add_argument("-ss", "--start", metavar="TIME", type=_time,
                        help="burn from this time of the input on (ffmpeg's -ss before -i): the keyframe before it "
                             "is sought and decoded from, and the frames before it dropped, so the cut is exact to "
                             "the frame (standard input is read from its start); TIME is seconds (63.5) or "
                             "[HH:]MM:SS[.frac] (1:03.5); output timestamps start at 0 and the subtitles keep the "
                             "input's time")
    end = parser.add_mutually_exclusive_group()
    end.add_argument("-to", "--end", metavar="TIME", type=_time,
                     help="stop before this time of the input (ffmpeg's -to before -i): a position in the input, "
                          "not in the output as ffmpeg's -to after -i with -ss is; past the input's end, the cut "
                          "ends with it")
    end.add_argument("-t", "--duration", metavar="TIME", type=_time,
                     help="burn this long from --start (ffmpeg's -t): as ffmpeg, the video ends before the first "
                          "frame this long after the first frame kept; audio and other tracks are cut to the packet")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--subs", metavar="FILE", type=Path,
                        help="subtitles from this file (ASS, SRT, WebVTT, ... or a video holding a subtitle track, "
                             "text or PGS/VobSub pictures)")
    source.add_argument("--subs-track", metavar="N|LANG|default|forced", type=track_selector,
                        help="the input's subtitle track: number N, counted from 0 (as ffmpeg's si=N); the track "
                             "in language LANG, as its language tag says (jpn, eng), default-flagged first; the "
                             "first default-flagged or forced track (default: the track ffmpeg's subtitles "
                             "filter takes); a line names the track burned: 'burning subtitle track N (...)'")
    parser.add_argument("--forced-only", action="store_true",
                        help="of picture subtitles (PGS, VobSub), burn only the pictures flagged forced (ffmpeg's "
                             "-forced_subs_only 1 before -i); picture tracks are drawn as ffmpeg's "
                             "-filter_complex '[0:v][0:s:N]overlay' draws them, scaled to the frame as "
                             "'[0:s:N][0:v]scale2ref[s][v];[v][s]overlay' when their canvas is another size")
    parser.add_argument("--charenc", metavar="ENC",
                        help="the subtitles' text encoding when not UTF-8, as ffmpeg's charenc (default: the "
                             "byte-order mark's, else UTF-8, else detected, with a notice)")
    parser.add_argument("--fonts-dir", metavar="DIR", help="a folder whose fonts libass loads beside the system's")
    parser.add_argument("--force-style", metavar="STYLE", type=_force_style, default=(),
                        help="restyle as ffmpeg's subtitles filter's force_style does: "
                             "Field=Value,Style.Field=Value,... such as 'FontName=DejaVu Serif,FontSize=24'")
    parser.add_argument("--codec", metavar="NAME", help="video encoder (default: libx264, CRF 18, preset medium)")
    quality = parser.add_mutually_exclusive_group()
    quality.add_argument("--crf", metavar="N", help="the encoder's constant quality")
    quality.add_argument("--bitrate", metavar="RATE", help="the encoder's bit rate, such as 4M")
    parser.add_argument("--preset", metavar="NAME", help="the encoder's preset")
    parser.add_argument("--pix-fmt", metavar="FMT",
                        help="pixel format to draw in and encode (default: the video's own)")
    parser.add_argument("--encoder-option", metavar="KEY=VALUE", action="append", default=[], dest="encoder_options",
                        type=_key_value, help="any option of the encoder; repeatable")
    parser.add_argument("--audio", metavar="N|LANG|none", type=audio_selector, action="append",
                        help="keep only this audio track: number N, counted from 0 (ffmpeg's -map 0:a:N), or the "
                             "tracks in language LANG (-map 0:m:language:LANG); repeatable; none keeps no audio "
                             "(-an); default: every audio track")
    parser.add_argument("--audio-codec", metavar="NAME", default="copy",
                        help="audio encoder for every kept audio track (ffmpeg's -c:a); default: copy, and audio "
                             "the container cannot hold is encoded with its own encoder (AAC in MP4 and MOV, "
                             "Opus in WebM), with a notice")
    parser.add_argument("--audio-bitrate", metavar="RATE", help="bit rate of encoded audio, such as 128k (-b:a)")
    parser.add_argument("--no-subtitle-tracks", dest="subtitle_tracks", action="store_false",
                        help="keep no subtitle track (ffmpeg's -sn)")
    parser.add_argument("--convert-subtitle-tracks", action="store_true",
                        help="text subtitle tracks (SRT, ASS) that MP4 or MOV cannot hold become mov_text "
                             "(-c:s mov_text) rather than being dropped")
    parser.add_argument("--no-attachments", dest="attachments", action="store_false",
                        help="keep no attachment, such as the fonts of an MKV")
    overwrite = parser.add_mutually_exclusive_group()
    overwrite.add_argument("-y", dest="overwrite", action="store_const", const=True,
                           help="replace an existing output")
    overwrite.add_argument("-n", dest="overwrite", action="store_const", const=False,
                           help="never replace an existing output: exit 1 quietly instead")
    parser.add_argument("--threads", metavar="N", type=int,
                        help="render threads, each with its own renderer and its own copy of the script "
                             "(default: one per CPU, fewer when the script is too big for that many copies)")
    parser.add_argument("--colors", choices=("auto", "ffmpeg"), default="auto",
                        help="auto: the matrix and range the script's YCbCr Matrix names; "
                             "ffmpeg: what ffmpeg's subtitles filter does")
    parser.add_argument("--original-size", metavar="WxH", type=frame_size,
                        help="the size the subtitles were made for, when the video was scaled since: glyphs keep "
                             "their proportions (ffmpeg's subtitles filter's original_size)")
    parser.add_argument("--alpha", action="store_true",
                        help="also draw into the alpha channel of pixel formats that have one (the filter's alpha=1)")
    parser.add_argument("--no-autorotate", dest="autorotate", action="store_false",
                        help="keep frames as stored and copy the display rotation")
    parser.add_argument("-f", "--format", metavar="NAME",
                        help="the container by libav's muxer name (matroska, mp4, mov, webm, mpegts, ...) "
                             "rather than by the output's extension")
    parser.add_argument("--faststart", action=argparse.BooleanOptionalAction,
                        help="MP4/MOV: the index before the media, for playing while downloading, at the cost "
                             "of rewriting the file once at the end (default: on for MP4 and MOV)")
    parser.add_argument("--metadata", metavar="[s:v|a|s:N:]KEY=VALUE", action="append", default=[],
                        type=_metadata_tag, help="a tag of the container, or of the output's N-th video, audio "
                                                 "or subtitle stream; an empty VALUE removes the key; repeatable")
    parser.add_argument("--smart", nargs="?", const="auto", choices=("auto", "require"),
                        help="re-encode only the GOPs on which subtitles are drawn and copy the others as they "
                             "are (H.264 into MKV, MP4, MOV or TS); a source that does not allow it gets a full "
                             "burn, with a line saying why; --smart=require refuses it instead")
    parser.add_argument("--quiet", action="store_true", help="no progress line, no 'burning ...' line")
    parser.add_argument("--progress", metavar="FILE|-", type=str,
                        help="key=value blocks as ffmpeg's -progress writes them, every 0.5 s and at the end; "
                             "- is standard output")
    parser.add_argument("--libass-log", metavar="FILE", type=Path, help="where libass's messages go (default: nowhere)")
    return parser


def track_selector(text: str) -> int | str:
    """--subs-track's value: a track number, or a flag or language, compared without regard to case."""
    if re.fullmatch(r"[+-]?\d+", text.strip()):
        return int(text)
    if not re.fullmatch(r"[A-Za-z]+(-[A-Za-z0-9]+)*", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a track number, a language, 'default' or 'forced'")
    return text.lower()


def audio_selector(text: str) -> int | str:
    """--audio's value: a track number, a language compared without regard to case, or none."""
    if text.strip().lower() == "none":
        return "none"
    if re.fullmatch(r"\d+", text.strip()):
        return int(text)
    if not re.fullmatch(r"[A-Za-z]+(-[A-Za-z0-9]+)*", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a track number, a language or 'none'")
    return text.lower()


def frame_size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"(\d+)x(\d+)", text.strip())
    if not match or not all(0 < int(side) <= 65535 for side in match.groups()):
        raise argparse.ArgumentTypeError(f"{text!r} is not a size WxH, such as 1920x1080")
    return int(match[1]), int(match[2])


def _time(text: str) -> int:
    try:
        return cut.parse_time(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _key_value(text: str) -> str:
    if "=" not in text or text.startswith("="):
        raise argparse.ArgumentTypeError(f"{text!r} is not KEY=VALUE")
    return text


def _force_style(text: str) -> tuple[force_style.Override, ...]:
    try:
        return force_style.parse(text)
    except force_style.ForceStyleError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


STREAM_KINDS = {"v": "video", "a": "audio", "s": "subtitle"}


def _metadata_tag(text: str) -> MetadataTag:
    name, equals, value = text.partition("=")
    stream = None
    if name.startswith("s:"):
        # As ffmpeg's -metadata:s:v:0, with the stream written before the key.
        found = re.fullmatch(r"s:([vas]):([0-9]+):(.*)", name, re.DOTALL)
        if found is None:
            raise argparse.ArgumentTypeError(f"{text!r}: a stream is named s:v:N, s:a:N or s:s:N before the key")
        stream, name = (STREAM_KINDS[found[1]], int(found[2])), found[3]
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not KEY=VALUE")
    return MetadataTag(stream, name, value)


class VersionAction(argparse.Action):
    def __init__(self, option_strings: Sequence[str], dest: str, help: str | None = None):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help=help)

    def __call__(self, parser: argparse.ArgumentParser, *_: object) -> None:
        print("\n".join(versions()))
        parser.exit()


def versions() -> list[str]:
    """What a bug report needs: this tool's, libass's, PyAV's and its FFmpeg libraries' versions."""
    from importlib import metadata
    try:
        lines = [f"{PROGRAM} {metadata.version('quorvane')}"]
    except metadata.PackageNotFoundError:
        lines = [f"{PROGRAM} (version unknown: the quorvane distribution is not installed)"]
    lines.append(libass_version())
    try:
        import av
    except ImportError:
        return [*lines, "PyAV not installed"]
    lines.append(f"PyAV {av.__version__}, FFmpeg {av.ffmpeg_version_info}")
    lines += [f"{name} {'.'.join(map(str, version))}" for name, version in av.library_versions.items()]
    return lines


def libass_version() -> str:
    try:
        import quorvane
    except ImportError as error:
        return f"libass unknown: the quorvane module cannot be imported ({error})"
    try:
        with _silenced_standard_error():
            # A renderer on an empty script, for the file its libass came from.
            renderer = quorvane.AssRenderer(b"[Script Info]\nScriptType: v4.00+\n", font_provider=0)
            try:
                abi, name = renderer.library_version(), renderer.library_path()
                where = _mapped_file(name)
            finally:
                renderer.close()
    except RuntimeError as error:
        return f"libass not loaded: {str(error).splitlines()[0]}"
    # The hexadecimal digits spell the version: 0x01701000 is 0.17.1.
    digits = f"{abi:08x}"
    return f"libass {int(digits[0])}.{int(digits[1:3])}.{int(digits[3:5])} ({where})"


@contextlib.contextmanager
def _silenced_standard_error() -> Iterator[None]:
    """libass greets every renderer on standard error."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def _mapped_file(name: str) -> str:
    """The file the loader opened for name ("libass.so.9"), as mapped into this process; name if not found."""
    wanted = os.path.basename(os.path.realpath(name)) if os.sep in name else name
    with contextlib.suppress(OSError):
        with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                path = fields[5].rstrip("\n") if len(fields) == 6 else ""
                if path.startswith("/") and os.path.basename(path).startswith(wanted):
                    return path
    return name


def main(argv: Sequence[str] | None = None) -> int:
    open_standard_descriptors()
    settings = Settings.parsed(build_parser().parse_args(argv))
    try:
        from . import job
    except ImportError as error:
        if error.name is None or error.name.split(".")[0] != "av":
            raise
        print(f"{PROGRAM}: error: PyAV is not installed: pip install quorvane[burn]", file=sys.stderr)
        return 1
    return job.main(settings)
