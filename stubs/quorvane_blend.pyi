"""Composite quorvane's image layers into video frames, or into one RGBA image.

`blend` draws the layers of a render straight into pixels the caller owns (a
numpy array, a `bytearray`, a `memoryview`, the planes of a PyAV `VideoFrame`),
with the arithmetic of ffmpeg's `ass` filter. `overlay` gives nearly the same
picture as a straight-alpha RGBA image, for PNG overlays, GPU upload and
compositors that take RGBA (see `overlay` for how near). `blend_image` draws a
straight-alpha RGBA picture (a PGS or VobSub subtitle, a logo) into a frame,
with the arithmetic of ffmpeg's `overlay` filter.

All three run with the interpreter released while they write pixels, so threads
that blend into different frames run in parallel.
"""

from collections.abc import Buffer, Iterable, Mapping, Sequence
from typing import Literal, SupportsIndex, TypeAlias, TypedDict, final

from quorvane import AssImageLayer, AssRenderResult

__all__ = ["Overlay", "blend", "blend_image", "overlay", "pixel_formats"]

class _PlaneDescription(TypedDict):
    """One plane of a pixel format, as `pixel_formats` describes it (read-only)."""

    sample_bytes: Literal[1, 2]
    """Bytes per sample: 1, or 2 stored little-endian."""
    step: int
    """Bytes from one pixel of the plane to the next (1 to 4)."""
    depth: int
    """Bits of each sample in use (8 to 16)."""
    bit_offset: int
    """The lowest bit in use: 6 for `p010le` and `p210le`, whose ten bits sit at the top
    of each sample; 0 otherwise."""
    x_shift: int
    """Horizontal subsampling: a row of a `width`-pixel frame has ceil(width / 2**x_shift) pixels."""
    y_shift: int
    """Vertical subsampling: a `height`-row frame has ceil(height / 2**y_shift) rows."""

class _FormatDescription(TypedDict):
    """A pixel format, as `pixel_formats` describes it (read-only)."""

    planes: tuple[_PlaneDescription, ...]
    """The planes in the order `blend` takes them."""
    color_model: Literal["rgb", "yuv", "gray"]
    has_alpha: bool
    """The format has an alpha channel, which `process_alpha` blends."""
    default_range: Literal["limited", "full"] | None
    """The range `blend` assumes for YUV and gray formats; None for RGB formats."""

pixel_formats: Mapping[str, _FormatDescription]
"""Every pixel format `blend` takes, by name, in ffmpeg's order of formats: a read-only
mapping to a read-only description of the format's planes.

They are the formats ffmpeg 5.1's `ass` filter draws on without converting them, but for
`xyz12le` (blending an sRGB colour into CIE XYZ samples gives no meaningful colour):

- planar YUV of 8 bits: `yuv420p`, `yuv422p`, `yuv444p`, `yuv410p`, `yuv411p`, `yuv440p`;
  full range `yuvj420p`, `yuvj422p`, `yuvj444p`, `yuvj411p`, `yuvj440p`; with an alpha
  plane `yuva420p`, `yuva422p`, `yuva444p`;
- planar YUV of 9 to 16 bits: `yuv420p9le`, `yuv420p10le`, `yuv420p12le`, `yuv420p14le`,
  `yuv420p16le`, `yuv422p9le`, `yuv422p10le`, `yuv422p12le`, `yuv422p14le`, `yuv422p16le`,
  `yuv444p9le`, `yuv444p10le`, `yuv444p12le`, `yuv444p14le`, `yuv444p16le`, `yuv440p10le`,
  `yuv440p12le`; with an alpha plane `yuva420p9le`, `yuva420p10le`, `yuva420p16le`,
  `yuva422p9le`, `yuva422p10le`, `yuva422p12le`, `yuva422p16le`, `yuva444p9le`,
  `yuva444p10le`, `yuva444p12le`, `yuva444p16le`;
- planar RGB (planes G, B, R, then alpha): `gbrp`, `gbrp9le`, `gbrp10le`, `gbrp12le`,
  `gbrp14le`, `gbrp16le`, `gbrap`, `gbrap10le`, `gbrap12le`, `gbrap16le`;
- gray: `gray`, `gray9le`, `gray10le`, `gray12le`, `gray14le`, `gray16le`; with alpha
  interleaved, `ya8` and `ya16le`;
- a luma plane and one of interleaved chroma: `nv12`, `nv21` (V first), `nv24`, `nv42`,
  `p010le`, `p016le`, `p210le`, `p216le`, `p410le`, `p416le`;
- packed 8-bit RGB: `rgb24`, `bgr24`, `rgba`, `bgra`, `argb`, `abgr`, and with a padding byte
  that is never written `0rgb`, `rgb0`, `0bgr`, `bgr0`.

`pixel_formats["yuv420p10le"]["planes"][1]` is
`{"sample_bytes": 2, "step": 2, "depth": 10, "bit_offset": 0, "x_shift": 1, "y_shift": 1}`.
"""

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
    exported. Two threads may blend into the same frame without harm to the
    process, but the picture is then whatever their interleaving makes it.

    A `bytearray` is not protected against other threads on free-threaded
    Python 3.13: its buffer export takes no lock, so another thread that
    resizes it while it is exported can crash the process, even with a plain
    `memoryview` and no module code involved. Pass a numpy array (or another
    buffer that cannot be resized) when other threads may touch it, as the
    README's notes say for `quorvane`.

    Samples of 9 to 16 bits stay within their depth: a bit that is clear
    above a sample's depth in the frame stays clear.

    Args:
        layers: An `AssRenderResult`, or any iterable of `AssImageLayer`, drawn
            in order (the first one lowest).
        planes: Writable buffers, written in place and never copied, one per
            plane as `pixel_formats[pixel_format]["planes"]` lists them:
            formats of one plane take one buffer (or a sequence of one, such
            as `frame.planes` of a PyAV frame), `yuv420p` three (Y, U, V),
            `nv12` two (Y, interleaved UV), `yuva420p` and `gbrap` four. Items
            are bytes; for formats of 2-byte samples they may also be native
            unsigned 16-bit items (numpy `uint16`). A buffer with rows says
            its own size and row stride: a numpy array shaped
            `(height, width, 3)` for `rgb24` (or `(height, width * 3)`),
            `(height, width)` for a plane of one sample per pixel,
            `(height / 2, width / 2, 2)` for the UV plane of `nv12` or
            `p010le`, in `uint8` or, for `p010le`, `uint16`; a `uint8` array of
            `(rows, bytes per row)` serves any plane. Its rows may be padded
            (a slice of a wider array), but each row must be contiguous. A
            flat buffer (`bytearray`, a PyAV plane) needs `frame_size`, and
            `strides` unless its rows are not padded.
        pixel_format: A name in `pixel_formats`. Subsampled planes are
            rounded up: ceil(width / 2) x ceil(height / 2) for 4:2:0.
        frame_size: `(width, height)` of the frame in pixels. Required when
            the first buffer is flat; when the buffers have rows it may be
            given, and must then agree with them.
        strides: Bytes from the start of one row to the next, one int per
            plane: an int or a sequence of one for formats of one plane, a
            sequence for the others (such as each PyAV plane's `line_size`). Defaults
            to unpadded rows for flat buffers and to the buffer's own strides
            for buffers with rows, which given strides must match.
        matrix: `"bt601"` or `"bt709"`, the colour matrix of a YUV or gray
            frame. Defaults to `"bt601"`, as ffmpeg's filter assumes.
        color_range: `"limited"` or `"full"`, the range of a YUV or gray
            frame. Defaults to the format's `default_range`: `"full"` for the
            `yuvj` formats and `"limited"` for the others, as ffmpeg's filter
            assumes.
        process_alpha: Also blend into the alpha channel of the formats that
            have one (the filter's `alpha=1`): the alpha byte of `rgba` and
            the like, the alpha plane of `yuva420p` or `gbrap`, the alpha
            sample of `ya8`. By default the alpha channel is left as it is.

    Raises:
        TypeError: `layers` is not an `AssRenderResult` or holds something that
            is not an `AssImageLayer`; a buffer is missing or read-only, or its
            items are neither bytes nor (for 2-byte samples) native unsigned
            16-bit items; an argument has the wrong type.
        ValueError: Unknown `pixel_format` (or `xyz12le`), `matrix` or
            `color_range`; the wrong number of buffers or strides; a buffer
            too small for its size and stride, a stride narrower than a row,
            rows that are not contiguous, a chroma plane of the wrong size,
            sizes or strides that contradict the buffers; `matrix` or
            `color_range` for an RGB format, or `process_alpha` for a format
            without alpha.

    Decoded PyAV frames may share their pixels with the decoder; call
    `frame.make_writable()` before blending into them. A 10-bit PyAV frame
    (`yuv420p10le`, `p010le`, ...) is blended as it is, through its planes,
    with no conversion to 8 bits::

        frame.make_writable()
        blend(result, frame.planes, frame.format.name,
              frame_size=(frame.width, frame.height),
              strides=[plane.line_size for plane in frame.planes])
    """

def blend_image(
    rgba: Buffer,
    image_size: _Size,
    planes: Buffer | Sequence[Buffer],
    pixel_format: str,
    *,
    x: SupportsIndex = 0,
    y: SupportsIndex = 0,
    image_stride: SupportsIndex | None = None,
    frame_size: _Size | None = None,
    strides: SupportsIndex | Sequence[SupportsIndex] | None = None,
    matrix: Literal["bt601", "bt709"] | None = None,
    color_range: Literal["limited", "full"] | None = None,
) -> None:
    """Composite a straight-alpha RGBA image into the caller's frame, in place.

    The image is clipped to the frame, wherever it lies. Each sample moves
    towards the image's colour by its alpha as ffmpeg 5.1's `overlay` filter
    moves it: `(d * (255 - a) + s * a + 127) // 255` in 8 bits (rounded as the
    filter rounds), and for 9 to 16 bits the alpha scaled to the sample's
    depth and the quotient rounded down. The colour is turned into YUV with
    the arithmetic `blend` uses for a layer's colour. A subsampled chroma
    sample takes the mean alpha of its block, truncated (for 4:2:2, the
    filter's `(left + (left + right) // 2) // 2`), and the rounded mean chroma
    of its block's pixels; pixels beyond the image count as clear black, as
    they are on the canvas ffmpeg paints subtitles on. The frame's alpha
    channel, if it has one, is left as it is.

    Against the filter, for the formats it takes (the picture drawn on a clear
    canvas of the frame's size, as ffmpeg draws subtitles): packed RGB is equal
    byte for byte; luma and planar RGB are within 1 (3 of 1023 for 10 bits),
    where libswscale's conversion of the canvas rounds the other way; 4:4:4
    and 4:2:2 chroma within 1 (3 for 10 bits). 4:2:0 chroma differs where the
    picture's colour changes from row to row: libswscale filters the canvas's
    chroma across rows with a bicubic kernel, this takes each block's mean
    (within 10 on coloured subtitle text, 5 on white and black text). For 10-bit
    4:2:0 the filter reads the second alpha row of each block from two rows
    down; this reads the block's own rows.

    Every argument and buffer is checked before the first pixel is written,
    and the interpreter is released while the pixels are written.

    Args:
        rgba: The image: `image_size[1]` rows of `image_size[0] * 4` bytes of
            red, green, blue and straight (not premultiplied) alpha, each row
            `image_stride` bytes after the one before. Any contiguous buffer,
            read-only too; it is only read.
        image_size: `(width, height)` of the image in pixels; an empty image
            (as `overlay` returns when the layers touch nothing) draws nothing.
        planes: The frame's writable buffers, as `blend` takes them.
        pixel_format: A name in `pixel_formats`.
        x: Column of the image's left edge in the frame; may be negative.
        y: Row of the image's top edge in the frame; may be negative.
        image_stride: Bytes from one row of the image to the next; defaults
            to `image_size[0] * 4`. The last row need not be padded.
        frame_size: As for `blend`.
        strides: As for `blend`.
        matrix: As for `blend`: the colour matrix of a YUV or gray frame,
            `"bt601"` by default, as ffmpeg's conversion of the picture assumes.
        color_range: As for `blend`.

    Raises:
        TypeError: `rgba` is not a buffer; a plane is missing or read-only; an
            argument has the wrong type.
        ValueError: `image_size` is negative; `rgba` is too short for the
            image's size and stride, or the stride is narrower than a row; any
            of the frame's refusals that `blend` has.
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
