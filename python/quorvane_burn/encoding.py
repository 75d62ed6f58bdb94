"""The video encoder, its options and the pixel format it is given."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

import av
import av.codec.codec

import quorvane_blend

from .errors import BurnError
from .settings import Settings

DEFAULT_CODEC = "libx264"
# Containers that cannot hold the default: their encoder is ffmpeg's choice for them.
CONTAINER_CODECS = {"webm": "libvpx-vp9"}
DEFAULT_OPTIONS = {
    # Visually lossless for most material, as users of the filter usually ask for; x264's own default is 23.
    "libx264": {"crf": "18", "preset": "medium"},
    # Constant quality of about x264's CRF 18, with no rate to hold to: libvpx's own default is a fixed
    # bit rate whatever the picture, too low for anything but small videos.
    "libvpx-vp9": {"crf": "24", "b": "0"},
}
# Options that choose how the encoder spends bits; any of them replaces the default quality.
RATE_CONTROL = frozenset({"crf", "b", "qp", "q", "global_quality"})


def blend_takes(name: str) -> bool:
    """Whether quorvane_blend draws on frames of this pixel format."""
    return name in quorvane_blend.pixel_formats


@dataclass(frozen=True)
class EncoderRequest:
    """The encoder the command line asks for."""

    codec: av.codec.codec.Codec
    options: dict[str, str] = field(default_factory=dict)
    pix_fmt: str | None = None
    chosen: bool = False  # the default, no --codec given

    @property
    def name(self) -> str:
        return self.codec.name


def encoder_request(settings: Settings, container: str = "") -> EncoderRequest:
    """The encoder and its options; without --codec, the default for the container (its format's name)."""
    codec, pix_fmt = settings.codec, settings.pix_fmt
    name = codec or CONTAINER_CODECS.get(container, DEFAULT_CODEC)
    try:
        found = av.codec.Codec(name, "w")
    except av.codec.codec.UnknownCodecError:
        raise BurnError(f"PyAV has no encoder {name!r}") from None
    if found.type != "video":
        raise BurnError(f"{name!r} is not a video encoder but a {found.type} one")
    given: dict[str, str] = {key: value for key, value in (("crf", settings.crf), ("b", settings.bitrate),
                                                           ("preset", settings.preset)) if value is not None}
    for item in settings.encoder_options:
        key, _, value = item.partition("=")
        given[key] = value
    defaults = dict(DEFAULT_OPTIONS.get(found.name, {}))
    if RATE_CONTROL & given.keys():
        # The encoder would let its default quality override the rate asked for.
        defaults.pop("crf", None)
    options = defaults | given
    if pix_fmt is not None:
        try:
            av.VideoFormat(pix_fmt)
        except ValueError:
            raise BurnError(f"unknown pixel format {pix_fmt!r}") from None
    return EncoderRequest(found, options, pix_fmt, chosen=codec is None)


def drawable_encoders() -> list[str]:
    """PyAV's software video encoders that take a format the blend draws on, by name."""
    names = set()
    for name in av.codecs_available:
        try:
            codec = av.codec.Codec(name, "w")
        except av.codec.codec.UnknownCodecError:
            continue
        # Hardware encoders are listed whether or not the machine has the device.
        device = av.codec.codec.Capabilities.hardware | av.codec.codec.Capabilities.hybrid
        if codec.type == "video" and not codec.experimental and not codec.capabilities & device \
                and any(blend_takes(name) for name in encoder_formats(codec) or ()):
            names.add(codec.name)
    return sorted(names)


def encoder_formats(codec: av.codec.codec.Codec) -> list[str] | None:
    """The pixel formats the encoder takes, best first; None if it does not say."""
    formats = codec.video_formats
    return [f.name for f in formats] if formats else None


@dataclass(frozen=True)
class PixelFormats:
    """Which pixel format frames are drawn in and encoded in."""

    source: str
    output: str

    @property
    def conversion(self) -> str | None:
        """How the progress line names the conversion, if there is one."""
        return None if self.output == self.source else f"{self.source} -> {self.output}"


def pixel_formats(request: EncoderRequest, source: str) -> PixelFormats:
    """The source's own format when both the blend and the encoder take it, or the one --pix-fmt names.

    A format the blend or the encoder cannot take is refused rather than
    converted silently: a conversion loses depth or changes the picture."""
    taken = encoder_formats(request.codec)
    wanted = request.pix_fmt or source
    how = "--pix-fmt" if request.pix_fmt else "the video's format"
    choices = [name for name in taken or () if blend_takes(name)]
    hint = f"; choose --pix-fmt from: {', '.join(choices)}" if choices else ""
    if taken is not None and wanted not in taken:
        raise BurnError(f"encoder {request.name} does not take {wanted} ({how}){hint}")
    if not blend_takes(wanted):
        raise BurnError(f"subtitles cannot be drawn on {wanted} frames ({how}){hint}")
    return PixelFormats(source, wanted)


def unknown_options(request: EncoderRequest, leftover: Mapping[str, str]) -> BurnError:
    """The refusal of options the encoder did not take, with the encoder's own list."""
    names = sorted(option.name for option in request.codec.descriptor.options)
    given = ", ".join(f"{key}={value}" for key, value in leftover.items())
    known = f"; its own options: {', '.join(names)}" if names else "; it has no options of its own"
    return BurnError(f"encoder {request.name} does not know {given}{known} (and the generic codec options)")


def odd_size_hint(width: int, height: int, pix_fmt: str) -> str:
    """Why an encoder may refuse this frame size, when the format's chroma is subsampled."""
    descriptor = av.VideoFormat(pix_fmt)
    subsampled = not descriptor.is_rgb and (descriptor.chroma_width(2) < 2 or descriptor.chroma_height(2) < 2)
    if subsampled and (width % 2 or height % 2):
        return (f"; a {width}x{height} video has odd sides, which subsampled chroma cannot cover: "
                "use --pix-fmt yuv444p, or crop it to even sides")
    return ""
