"""Composite quorvane's image layers into video frames, or into one RGBA image.

`blend` draws the layers of a render straight into pixels the caller owns (a
numpy array, a `bytearray`, a `memoryview`, the planes of a PyAV `VideoFrame`),
with the arithmetic of ffmpeg's `ass` filter. `overlay` gives nearly the same
picture as a straight-alpha RGBA image, for PNG overlays, GPU upload and
compositors that take RGBA (see `overlay` for how near).

Both run with the interpreter released while they write pixels, so threads
that blend into different frames run in parallel.
"""

from collections.abc import Buffer, Iterable, Sequence
from typing import Literal, SupportsIndex, TypeAlias, final

from quorvane import AssImageLayer, AssRenderResult

__all__ = ["Overlay", "blend", "overlay"]

_Layers: TypeAlias = AssRenderResult | Iterable[AssImageLayer]
_Size: TypeAlias = tuple[SupportsIndex, SupportsIndex]

def blend(
    layers: _Layers,
    planes: Buffer | Sequence[Buffer],
    pixel_format: str,
    *,
    frame_size: _Size | None = None,
    strides: SupportsIndex | Sequence[SupportsIndex] | None = None,
    matrix: Literal["bt601", "bt709"] | None = None,
    color_range: Literal["limited", "full"] | None = None,
    process_alpha: bool = False,
) -> None:
    """Composite the layers into the caller's frame, in place, in layer order.

    For every format and setting that ffmpeg's `ass` filter (ffmpeg 5.1) has,
    each output pixel equals what that filter writes for the same frame and
    layers; BT.709 uses the same arithmetic with its own coefficients. Layers
    are clipped to the frame, wherever they lie; empty layers and fully
    transparent colours cost nothing.

    Every argument, every layer and every buffer is checked before the first
    pixel is written: a refused call leaves the frame as it was. While the
    pixels are written the interpreter is released and the buffers stay
    exported, so a `bytearray` cannot be resized meanwhile. Two threads may
    blend into the same frame without harm to the process, but the picture is
    then whatever their interleaving makes it.

    Args:
        layers: An `AssRenderResult`, or any iterable of `AssImageLayer`, drawn
            in order (the first one lowest).
        planes: Writable buffers of 1-byte items, written in place and never
            copied. Packed formats take one buffer (or a sequence of one, such
            as `frame.planes` of a PyAV frame); `yuv420p`, `yuvj420p` and
            `yuv444p` take three (Y, U, V) and `nv12` two (Y, interleaved UV).
            A buffer with rows says its own size and row stride: a numpy array
            shaped `(height, width, 3)` for `rgb24` (or `(height, width * 3)`),
            `(height, width)` for a plane of one byte per pixel,
            `(height / 2, width / 2, 2)` for the UV plane of `nv12`. Its rows may
            be padded (a slice of a wider array), but each row must be
            contiguous. A flat buffer (`bytearray`, a PyAV plane) needs
            `frame_size`, and `strides` unless its rows are not padded.
        pixel_format: One of `rgb24`, `bgr24`, `rgba`, `bgra`, `argb`, `abgr`,
            `yuv420p`, `yuvj420p`, `nv12` and `yuv444p`. Chroma planes of
            4:2:0 formats are rounded up: ceil(width / 2) x ceil(height / 2).
        frame_size: `(width, height)` of the frame in pixels. Required when
            the first buffer is flat; when the buffers have rows it may be
            given, and must then agree with them.
        strides: Bytes from the start of one row to the next, one int per
            plane: an int or a sequence of one for packed formats, a sequence
            for planar ones (such as each PyAV plane's `line_size`). Defaults
            to unpadded rows for flat buffers and to the buffer's own strides
            for buffers with rows, which given strides must match.
        matrix: `"bt601"` or `"bt709"`, the colour matrix of a YUV frame.
            Defaults to `"bt601"`, as ffmpeg's filter assumes.
        color_range: `"limited"` or `"full"`, the range of a YUV frame.
            Defaults to `"full"` for `yuvj420p` and `"limited"` for the
            other YUV formats, as ffmpeg's filter assumes.
        process_alpha: Also blend into the alpha channel of `rgba`, `bgra`,
            `argb` and `abgr` (the filter's `alpha=1`). By default the alpha
            channel is left as it is.

    Raises:
        TypeError: `layers` is not an `AssRenderResult` or holds something that
            is not an `AssImageLayer`; a buffer is missing, read-only or has
            items of more than one byte; an argument has the wrong type.
        ValueError: Unknown `pixel_format`, `matrix` or `color_range`; the wrong
            number of buffers or strides; a buffer too small for its size and
            stride, a stride narrower than a row, rows that are not contiguous,
            a chroma plane of the wrong size, sizes or strides that contradict
            the buffers; `matrix` or `color_range` for an RGB format, or
            `process_alpha` for a format without alpha.

    Decoded PyAV frames may share their pixels with the decoder; call
    `frame.make_writable()` before blending into them.
    """

@final
class Overlay(tuple[int, int, int, int, bytes]):
    """An RGBA image and where it goes in the frame: `(x, y, width, height, rgba)`.

    `rgba` holds `height` rows of `width * 4` bytes, red, green, blue and
    straight (not premultiplied) alpha, so
    `numpy.frombuffer(o.rgba, numpy.uint8).reshape(o.height, o.width, 4)` and
    `PIL.Image.frombuffer("RGBA", (o.width, o.height), o.rgba, "raw", "RGBA", 0, 1)`
    read it without a copy.
    """

    def __new__(cls, sequence: tuple[int, int, int, int, bytes]) -> Overlay:
        """An `Overlay` from its five fields, as for any struct sequence; `overlay` makes them.

        Args:
            sequence: `(x, y, width, height, rgba)`.
        """
    @property
    def x(self) -> int:
        """Column of the image's left edge in the frame."""
    @property
    def y(self) -> int:
        """Row of the image's top edge in the frame."""
    @property
    def width(self) -> int:
        """Width of the image in pixels; 0 when the layers touch nothing."""
    @property
    def height(self) -> int:
        """Height of the image in pixels; 0 when the layers touch nothing."""
    @property
    def rgba(self) -> bytes:
        """`height` rows of `width * 4` bytes: red, green, blue, straight alpha."""

def overlay(
    layers: _Layers,
    frame_size: _Size,
    crop: bool = True,
    *,
    max_bytes: SupportsIndex | None = 268435456,
) -> Overlay:
    """The layers as one straight-alpha RGBA image, with its place in the frame.

    The layers are composited in order over full transparency. Drawn with the
    usual "over" operator, `(C * A + d * (255 - A) + 127) // 255`, onto an
    opaque frame, the image gives the picture that `blend` gives into `rgb24`:

    - within one per channel where one layer reaches the pixel;
    - within k per channel where k layers reach it (two for two layers).

    A layer "reaches" a pixel when its coverage there times its colour's
    opacity is one `blend` sees: above 65793 / 2^24 in `blend`'s weights,
    about coverage x opacity > 255. `blend` rounds down at every layer, and
    under a stack its roundings need not follow any one colour and opacity:
    from three layers on, some stacks have no 8-bit colour and opacity within
    two for every picture value. On text with outlines, shadows and blur the
    image stays within two.

    Only the layers' own rectangles are composited; the rest of the image is
    cleared. The interpreter is released while the pixels are written.

    Args:
        layers: An `AssRenderResult`, or any iterable of `AssImageLayer`.
        frame_size: `(width, height)` of the frame the layers belong to; the
            layers are clipped to it.
        crop: Return only the bounding box of the pixels the layers touch
            (`(0, 0, 0, 0, b"")` when they touch none). With `crop=False` the
            image is the whole frame, at `(0, 0)`.
        max_bytes: The most bytes the image may take (`width * height * 4`
            of the image returned, so of the whole frame with `crop=False`).
            Default 268435456 (256 MiB: a whole 7680x4320 frame fits); `None`
            for no bound.

    Raises:
        TypeError: `layers` is not an `AssRenderResult` or holds something that
            is not an `AssImageLayer`; an argument has the wrong type.
        ValueError: `frame_size` is not positive.
        OverflowError: A negative `max_bytes`.
        MemoryError: The image would take more than `max_bytes`, raised before
            anything is allocated or drawn; or it would not fit in memory.
    """
