"""ASS subtitles rendered to image layers through libass.

An `AssRenderer` holds one document and its fonts; each `render` call returns the
subtitle images of one timestamp as `AssImageLayer` objects (8-bit coverage bitmap,
colour, position) copied out of libass unchanged. `RenderStyle` and `AssStyle` carry
libass's per-frame renderer settings.

libass is opened at run time, never linked: from `library_path=`, else the file named
by the environment variable `QUORVANE_LIBRARY`, else `libass.so.9` or `libass.so`.
Only libass 0.17.1 through 0.17.5 is accepted. Importing the module opens nothing.

A user guide with runnable examples is `docs/guide.md` in the project's source tree.
"""

from collections.abc import Sequence
from os import PathLike
from typing import SupportsFloat, SupportsIndex, TypeAlias, final

__all__ = ["AssImageLayer", "AssRenderResult", "AssRenderer", "AssStyle", "RenderStyle", "library_version"]

# Integers are read through __index__, floats through __float__ (or __index__).
_Int: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
# A document or font file: bytes, bytearray or any other sequence of 0-255.
_Data: TypeAlias = bytes | bytearray | Sequence[int]
_Path: TypeAlias = str | PathLike[str]
# (ASS_Feature id, enabled)
_Feature: TypeAlias = tuple[_Int, bool]

@final
class AssImageLayer:
    """One subtitle image of a rendered frame: a coverage bitmap, a colour and a position.

    Paint the layers of an `AssRenderResult` in list order. At each bitmap pixel the
    layer's colour covers the picture below with opacity
    `bitmap[y * stride + x] / 255 * (255 - (color & 0xFF)) / 255`.

    Layers come only from `AssRenderer.render`; they are immutable, own copies of
    everything they expose and stay valid after later renders, `set_document` and `close`.
    """

    @property
    def width(self) -> int:
        """Bitmap width in pixels; 0 for an empty image."""
    @property
    def height(self) -> int:
        """Bitmap height in pixels (number of rows); 0 for an empty image."""
    @property
    def stride(self) -> int:
        """Bytes from one bitmap row to the next. Always equal to `width`: rows are packed."""
    @property
    def bitmap(self) -> bytes:
        """The coverage bitmap: `height` rows of `width` bytes, top row first.

        One byte per pixel, 0 (not covered) to 255 (fully covered), exactly as libass drew
        it. `len(bitmap) == width * height`. The same `bytes` object on every access.
        """
    @property
    def color(self) -> int:
        """The colour word, `0xRRGGBBAA`: red in the top byte, then green, blue, and transparency.

        AA is transparency, not opacity: 0x00 is opaque, 0xFF invisible. This is libass's
        `ASS_Image.color`, passed through unchanged; the document's `&HAABBGGRR` colours
        arrive here byte-reversed (`&H00FFFFFF`, opaque white, reads `0xFFFFFF00`).
        """
    @property
    def dst_x(self) -> int:
        """Column of the bitmap's left edge in the frame, in pixels from the frame's left edge."""
    @property
    def dst_y(self) -> int:
        """Row of the bitmap's top edge in the frame, in pixels from the frame's top edge."""
    @property
    def image_type(self) -> int:
        """What part of the text this image draws, as libass's `ASS_Image.type`.

        - 0 `IMAGE_TYPE_CHARACTER`: the glyphs' fill (primary or karaoke colour).
        - 1 `IMAGE_TYPE_OUTLINE`: the border (`\\bord`; the box of `BorderStyle` 3).
        - 2 `IMAGE_TYPE_SHADOW`: the shadow (`\\shad`).

        Within one event libass lists shadow, then outline, then fill, so list order is
        already painting order.
        """

@final
class AssRenderResult:
    """What one `AssRenderer.render` call returned: the frame's layers and libass's change state.

    Immutable; owns its layers and never refers back to the renderer.
    """

    @property
    def layers(self) -> list[AssImageLayer]:
        """The frame's image layers in painting order (paint the first one first).

        A new `list` on every access, holding the same `AssImageLayer` objects. Empty when
        nothing is visible at the timestamp, and also when libass found no font at all for
        the visible text (possible with `font_provider=0`): it then draws nothing and
        raises no error.
        """
    @property
    def detect_change(self) -> int:
        """How this frame differs from the previous `render` call on the same renderer.

        libass's change state from `ass_render_frame` (libass has no names for its values):

        - 0: identical images at identical positions; a picture composited from the
          previous result can be reused as it is.
        - 1: the same bitmaps, but positions may have changed.
        - 2: the content may have changed; composite again.

        The comparison is with the previous call on the same renderer, whatever frame size
        or style that call used; a first call that shows something reports 2.
        """

@final
class AssRenderer:
    """One libass pipeline: a parsed document, its fonts, and a renderer configured for them.

    Construction opens libass, registers the fonts, parses the document and configures
    font lookup; `render` then returns the images of any timestamp. Every frame setting
    travels with `render`, so a call's result depends only on the document, the fonts,
    that call's arguments and the frames this renderer rendered before (libass keeps
    colliding events where it first placed them). Render a track's frames in playback
    order on one renderer, and give each thread its own renderer.

    A renderer may be used from several threads; its calls are serialised by its own lock,
    and `render` runs with the interpreter released, so different renderers render in
    parallel. Call `close` to release libass early; otherwise it is released when the
    object is collected.
    """

    def __new__(
        cls,
        ass: _Data,
        fonts: Sequence[tuple[str, _Data]] = ...,
        *,
        library_path: _Path | None = ...,
        fonts_dir: str | None = ...,
        extract_fonts: bool = ...,
        default_font: str | None = ...,
        default_family: str | None = ...,
        font_provider: _Int = ...,
        fontconfig_config: str | None = ...,
        features: Sequence[_Feature] = ...,
    ) -> AssRenderer:
        """Open libass, register the fonts, parse the document and configure font lookup.

        Args:
            ass: The ASS or SSA document as bytes (UTF-8 text; libass gets it unchanged).
                `bytes`, `bytearray` or a sequence of integers 0-255; a `str` is refused,
                encode it first.
            fonts: Font files to register, as `(name, data)` tuples: `data` is the whole
                file (TrueType, OpenType or a collection, at most 2147483647 bytes) and
                `name` is only a label for libass's messages. A style matches a font by
                the family name inside the file, never by `name`. Default: no fonts.
            library_path: The libass shared object to open. Default: the environment
                variable `QUORVANE_LIBRARY`, else `libass.so.9`, then `libass.so`.
            fonts_dir: A directory whose font files libass loads at construction, like
                `fonts`. Default: none.
            extract_fonts: Whether libass loads the fonts embedded in the document's
                `[Fonts]` section. Default `False`: that section is ignored.
            default_font: Path of a font file to use when no font matches a style.
            default_family: Family name to try when a style's own font is not found.
            font_provider: Where libass looks for fonts beyond those given here, one of
                libass's `ASS_DefaultFontProvider` values:

                - 0 `ASS_FONTPROVIDER_NONE`: no system fonts; only `fonts`, `fonts_dir`,
                  embedded fonts and `default_font`. Text whose font is not among them
                  renders as nothing.
                - 1 `ASS_FONTPROVIDER_AUTODETECT` (default): the first provider this libass
                  has; fontconfig on Linux, so the system's installed fonts.
                - 2 `ASS_FONTPROVIDER_CORETEXT`: macOS only.
                - 3 `ASS_FONTPROVIDER_FONTCONFIG`: fontconfig.
                - 4 `ASS_FONTPROVIDER_DIRECTWRITE`: Windows only.

                A provider this libass lacks behaves as 0.
            fontconfig_config: Path of a fontconfig configuration file; used only with
                fontconfig. Default: fontconfig's own.
            features: Track features to switch, as `(feature, enabled)` tuples of a
                libass `ASS_Feature` id and a `bool`, applied in order:

                - 0 `ASS_FEATURE_INCOMPATIBLE_EXTENSIONS`: all of the following that
                  this libass has, at once.
                - 1 `ASS_FEATURE_BIDI_BRACKETS`: bracket pairs in bidirectional text.
                - 2 `ASS_FEATURE_WHOLE_TEXT_LAYOUT`: shape and lay out each event's text
                  as a whole.
                - 3 `ASS_FEATURE_WRAP_UNICODE`: Unicode line breaking; needs libass built
                  with libunibreak. Debian's libass 0.17.1 is not, and refuses it.

                A refused id (an unknown one included) is not an error: it is reported by
                `unsupported_features()`. Default: no features.

        Raises:
            TypeError: An argument of the wrong type (a `str` document, a list where a
                tuple is needed, an `int` for a `bool`).
            OverflowError: An integer outside its C range.
            ValueError: `font_provider` outside 0-4, a NUL character in a text or font
                name, a font over 2147483647 bytes, or a document libass rejects
                ("libass rejected the ASS document").
            RuntimeError: libass cannot be loaded ("could not load libass; ..."), lacks
                an entry point, is not 0.17.1 through 0.17.5, or fails to initialise.
        """
    def set_document(self, ass: _Data, features: Sequence[_Feature] = ...) -> None:
        """Render a different document from here on, keeping libass, the fonts and the caches.

        Cheaper than a new renderer: fonts are not registered again and libass's glyph
        and bitmap caches survive. On failure the previous document stays.

        Args:
            ass: The new document's bytes, as for the constructor.
            features: Track features for the new document, as for the constructor.
                Features do not carry over from the previous document: only those given
                here are applied, and `unsupported_features()` reports this call's
                refusals. Switching `ASS_FEATURE_BIDI_BRACKETS` (1, or 0, which includes it)
                on after this renderer has rendered text without it also replaces libass's
                renderer, with the same font configuration, because libass cannot turn
                bracket pairing on for a renderer that has shaped text without it: that one
                swap loses the glyph and bitmap caches, and the next render reports 2.
                Request the feature at construction to keep them.

        Raises:
            TypeError: An argument of the wrong type.
            ValueError: libass rejects the document ("libass rejected the ASS document").
            RuntimeError: The renderer is closed ("renderer is closed") or broken
                ("renderer lock poisoned").
        """
    def render(
        self,
        timestamp_ms: _Int,
        frame_size: tuple[_Int, _Int],
        storage_size: tuple[_Int, _Int],
        *,
        pixel_aspect: _Float | None = ...,
        margins: tuple[_Int, _Int, _Int, _Int] = ...,
        use_margins: bool = ...,
        max_bitmap_bytes: _Int | None = ...,
        style: RenderStyle | None = ...,
    ) -> AssRenderResult:
        """Render the subtitles visible at one timestamp.

        Every call sets all of libass's frame settings from its own arguments, so nothing
        leaks from one call's geometry or style into the next; only libass's memory of
        where it placed colliding events does.

        Args:
            timestamp_ms: The time on the document's clock, in milliseconds; negative
                values are passed on.
            frame_size: `(width, height)` in pixels of the picture the layers will be
                composited onto, margins included. Every layer lies inside it.
            storage_size: `(width, height)` of the video as stored (its coded size,
                before any anamorphic stretch or scaling to `frame_size`). libass
                derives the pixel aspect from it and scales blur, 3D rotation and, in
                documents with `ScaledBorderAndShadow: no`, borders and shadows to it.
                Without a video, pass `frame_size`.
            pixel_aspect: `None` (default) lets libass use (frame width / frame height,
                after margins) / (storage width / storage height), which is right when
                the frame is the video's display shape or its stored shape. A finite
                positive number replaces that ratio; documents with
                `LayoutResX`/`LayoutResY` headers make libass ignore it.
            margins: `(top, bottom, left, right)` in pixels, each >= 0: the bands of the
                frame outside the video rectangle (letterbox bars). They must leave a
                rectangle of at least one pixel. Default: no margins.
            use_margins: Whether ordinary dialogue may be placed in the margins (below
                the picture, for instance). Positioned events stay in the video
                rectangle. Default `False`.
            max_bitmap_bytes: A budget for this call: the most bitmap bytes (the sum of
                `width * height` over all layers) it may copy. A frame over budget raises
                `RuntimeError` and returns nothing. It bounds the module's copies, not
                libass's own drawing, which has already happened. Default `None`: no
                budget.
            style: Renderer settings for this frame. `None` (default) is the same as
                `RenderStyle()`.

        Returns:
            The frame's layers and libass's change state.

        Raises:
            TypeError: An argument of the wrong type (a list for a size, an `int` for
                `use_margins`, a `style` that is not a `RenderStyle`).
            OverflowError: An integer outside its C range (a negative `max_bitmap_bytes`).
            ValueError: A size that is not positive, a bad `pixel_aspect`, negative
                margins or margins that leave no picture, or `max_bitmap_bytes=0`.
            RuntimeError: The frame is over budget ("libass bitmap budget exceeded:
                TOTAL > BUDGET"), the renderer is closed or broken, or libass returned
                something the module cannot accept.
        """
    def close(self) -> None:
        """Release the document, renderer, library and shared object now.

        Waits for a `render` or `set_document` running on another thread. Calling it
        again does nothing; every other method then raises `RuntimeError`
        ("renderer is closed"). Results already returned stay valid.
        """
    def library_version(self) -> int:
        """The ABI version of the libass this renderer uses, asked of libass on each call.

        Its hexadecimal digits spell the version: `0x01701000` is libass 0.17.1,
        `0x01705000` is 0.17.5.

        Raises:
            RuntimeError: The renderer is closed or broken.
        """
    def library_path(self) -> str:
        """The name or path of the libass shared object this renderer opened.

        Exactly as it was handed to the dynamic loader: a default name such as
        `libass.so.9` stays a bare name.

        Raises:
            RuntimeError: The renderer is closed or broken.
        """
    def unsupported_features(self) -> list[int]:
        """The track features this libass refused for the current document.

        The `ASS_Feature` ids of the constructor's (or the last successful
        `set_document`'s) `features` that libass refused, in request order, repeats
        kept. Debian's libass 0.17.1 refuses 3 (`ASS_FEATURE_WRAP_UNICODE`). A new list
        on every call.

        Raises:
            RuntimeError: The renderer is closed or broken.
        """

@final
class AssStyle:
    """An ASS style for libass's selective style override, passed as `RenderStyle.override_style`.

    The fields are those of a `Style:` line of an ASS document, in snake_case, and
    reach libass's `ASS_Style` unchanged; `RenderStyle.override_bits` chooses which of
    them replace the document's. With the bits for sizes and borders, libass treats
    `font_size`, `spacing`, `outline` and `shadow` as meant for a document with
    `PlayResY: 288` and rescales them to the document's own. Immutable.
    """

    def __new__(
        cls,
        *,
        name: str = ...,
        font_name: str = ...,
        font_size: _Float = ...,
        primary_color: _Int = ...,
        secondary_color: _Int = ...,
        outline_color: _Int = ...,
        back_color: _Int = ...,
        bold: _Int = ...,
        italic: _Int = ...,
        underline: _Int = ...,
        strike_out: _Int = ...,
        scale_x: _Float = ...,
        scale_y: _Float = ...,
        spacing: _Float = ...,
        angle: _Float = ...,
        border_style: _Int = ...,
        outline: _Float = ...,
        shadow: _Float = ...,
        alignment: _Int = ...,
        margin_l: _Int = ...,
        margin_r: _Int = ...,
        margin_v: _Int = ...,
        encoding: _Int = ...,
        blur: _Float = ...,
        justify: _Int = ...,
    ) -> AssStyle:
        """Build a style; every field is keyword-only, optional and stored unchanged.

        Colours use the layout of `AssImageLayer.color`, `0xRRGGBBAA` with AA the
        transparency (0 opaque), not the document's `&HAABBGGRR`.

        Args:
            name: The style's name. Default "Default".
            font_name: Font family. Default "sans-serif".
            font_size: Font size. Default 0.0.
            primary_color: Fill colour, `0xRRGGBBAA`. Default 0 (opaque black).
            secondary_color: Karaoke colour before the syllable, `0xRRGGBBAA`. Default 0.
            outline_color: Border colour, `0xRRGGBBAA`. Default 0.
            back_color: Shadow colour, `0xRRGGBBAA`. Default 0.
            bold: 0 normal, 1 or -1 bold, or a font weight such as 700. Default 0.
            italic: 0 or non-zero. Default 0.
            underline: 0 or non-zero. Default 0.
            strike_out: 0 or non-zero. Default 0.
            scale_x: Horizontal scale, 1.0 = 100 %; finite and positive. Default 1.0.
            scale_y: Vertical scale, 1.0 = 100 %; finite and positive. Default 1.0.
            spacing: Extra space between letters. Default 0.0.
            angle: Rotation in degrees, counter-clockwise. Default 0.0.
            border_style: 1 outline and shadow, 3 opaque box. Default 1.
            outline: Border width. Default 0.0.
            shadow: Shadow distance. Default 0.0.
            alignment: Numpad position, 1-9 (2 = bottom centre). Default 2.
            margin_l: Left margin. Default 0.
            margin_r: Right margin. Default 0.
            margin_v: Vertical margin. Default 0.
            encoding: Font character set, as in the document (1 = default). Default 1.
            blur: Gaussian blur radius, as `\\blur`. Default 0.0.
            justify: Justification of multi-line text, libass's `ASS_Justify`: 0 auto
                (follow the alignment), 1 left, 2 centre, 3 right. Default 0.

        Raises:
            TypeError: A field of the wrong type (`bytes` for a name, a float for an
                integer field).
            OverflowError: A colour outside 0 to 0xFFFFFFFF, or another integer outside
                32 bits.
            ValueError: A `scale_x` or `scale_y` that is not finite and positive, or a
                NUL character in `name` or `font_name`.
        """
    @property
    def name(self) -> str:
        """The style's name."""
    @property
    def font_name(self) -> str:
        """Font family."""
    @property
    def font_size(self) -> float:
        """Font size, for a document with `PlayResY: 288`."""
    @property
    def primary_color(self) -> int:
        """Fill colour, `0xRRGGBBAA` (AA transparency, 0 opaque)."""
    @property
    def secondary_color(self) -> int:
        """Karaoke colour before the syllable, `0xRRGGBBAA`."""
    @property
    def outline_color(self) -> int:
        """Border colour, `0xRRGGBBAA`."""
    @property
    def back_color(self) -> int:
        """Shadow colour, `0xRRGGBBAA`."""
    @property
    def bold(self) -> int:
        """0 normal, 1 or -1 bold, or a font weight."""
    @property
    def italic(self) -> int:
        """Non-zero for italic."""
    @property
    def underline(self) -> int:
        """Non-zero for underlined text."""
    @property
    def strike_out(self) -> int:
        """Non-zero for struck-out text."""
    @property
    def scale_x(self) -> float:
        """Horizontal scale, 1.0 = 100 %."""
    @property
    def scale_y(self) -> float:
        """Vertical scale, 1.0 = 100 %."""
    @property
    def spacing(self) -> float:
        """Extra space between letters, for a document with `PlayResY: 288`."""
    @property
    def angle(self) -> float:
        """Rotation in degrees, counter-clockwise."""
    @property
    def border_style(self) -> int:
        """1 outline and shadow, 3 opaque box."""
    @property
    def outline(self) -> float:
        """Border width, for a document with `PlayResY: 288`."""
    @property
    def shadow(self) -> float:
        """Shadow distance, for a document with `PlayResY: 288`."""
    @property
    def alignment(self) -> int:
        """Numpad position, 1-9 (2 = bottom centre)."""
    @property
    def margin_l(self) -> int:
        """Left margin."""
    @property
    def margin_r(self) -> int:
        """Right margin."""
    @property
    def margin_v(self) -> int:
        """Vertical margin."""
    @property
    def encoding(self) -> int:
        """Font character set (1 = default)."""
    @property
    def blur(self) -> float:
        """Gaussian blur radius."""
    @property
    def justify(self) -> int:
        """Justification: 0 auto, 1 left, 2 centre, 3 right."""

@final
class RenderStyle:
    """The renderer settings libass keeps between frames, passed as `render(style=...)`.

    Every `render` call applies all of them (a call without a style applies
    `RenderStyle()`), so one call's settings never leak into the next. Immutable.

    Note that libass itself starts with `override_bits` =
    `ASS_OVERRIDE_BIT_SELECTIVE_FONT_SCALE` (2) while `RenderStyle()` has 0: with a
    `font_scale` other than 1, events positioned with `\\pos`, `\\move` and the like are
    then scaled too. `RenderStyle(override_bits=2, override_style=AssStyle())`
    reproduces libass's own default exactly.
    """

    def __new__(
        cls,
        *,
        font_scale: _Float = ...,
        line_spacing: _Float = ...,
        line_position: _Float = ...,
        hinting: _Int = ...,
        shaper: _Int = ...,
        override_bits: _Int = ...,
        override_style: AssStyle | None = ...,
    ) -> RenderStyle:
        """Build a set of renderer settings; every argument is keyword-only and optional.

        Args:
            font_scale: Factor on every font size; finite and positive. Default 1.0.
                Which events it applies to depends on `override_bits`.
            line_spacing: Extra space between lines, in frame pixels (not scaled with
                the frame size). Default 0.0.
            line_position: Vertical position of ordinary subtitles, in percent from 0
                (the bottom; default) to 100 (the top).
            hinting: Glyph hinting, one of libass's `ASS_Hinting` values:

                - 0 `ASS_HINTING_NONE` (default): no hinting; keeps scaling and motion
                  smooth, and is what libass recommends.
                - 1 `ASS_HINTING_LIGHT`: FreeType's light autohinter.
                - 2 `ASS_HINTING_NORMAL`: FreeType's autohinter.
                - 3 `ASS_HINTING_NATIVE`: the font's own hinting instructions.
            shaper: Text shaping, one of libass's `ASS_ShapingLevel` values:

                - 0 `ASS_SHAPING_SIMPLE`: fast, font-agnostic; substitutions only.
                - 1 `ASS_SHAPING_COMPLEX` (default, as in libass): OpenType shaping
                  with HarfBuzz, needed for many scripts.
            override_bits: Which parts of `override_style` replace the document's
                styling, as a bit set of libass's `ASS_OverrideBits`. Default 0. The
                style applies only to events that look like dialogue: events with
                `\\pos`, `\\move`, `\\clip`, `\\iclip`, `\\org`, `\\pbo` or a drawing
                are left alone.

                - 0 `ASS_OVERRIDE_DEFAULT`: no override; `font_scale` applies to every
                  event.
                - 1 `ASS_OVERRIDE_BIT_STYLE`: the same as 4 | 8 | 16 | 32 | 64.
                - 2 `ASS_OVERRIDE_BIT_SELECTIVE_FONT_SCALE`: apply `font_scale` only to
                  dialogue-like events (libass's own initial setting).
                - 4 `ASS_OVERRIDE_BIT_FONT_SIZE_FIELDS`: `font_size`, `spacing`,
                  `scale_x`, `scale_y`.
                - 8 `ASS_OVERRIDE_BIT_FONT_NAME`: `font_name`.
                - 16 `ASS_OVERRIDE_BIT_COLORS`: the four colours.
                - 32 `ASS_OVERRIDE_BIT_ATTRIBUTES`: `bold`, `italic`, `underline`,
                  `strike_out`.
                - 64 `ASS_OVERRIDE_BIT_BORDER`: `border_style`, `outline`, `shadow`.
                - 128 `ASS_OVERRIDE_BIT_ALIGNMENT`: `alignment`.
                - 256 `ASS_OVERRIDE_BIT_MARGINS`: `margin_l`, `margin_r`, `margin_v`.
                - 512 `ASS_OVERRIDE_FULL_STYLE`: every field, not only those of the bits
                  above; sizes are taken unscaled unless 4 and 64 are set too.
                - 1024 `ASS_OVERRIDE_BIT_JUSTIFY`: `justify`.

                Any non-zero value needs an `override_style`; the value is passed on
                without checking its bits.
            override_style: The `AssStyle` the bits draw from. Default `None`.

        Raises:
            TypeError: An argument of the wrong type (a float for an integer setting,
                an `override_style` that is not an `AssStyle`).
            OverflowError: An integer outside 32 bits.
            ValueError: A `font_scale` that is not finite and positive, `hinting`
                outside 0-3, `shaper` outside 0-1, `line_position` outside 0-100, or
                non-zero `override_bits` without an `override_style`.
        """
    @property
    def font_scale(self) -> float:
        """Factor on every font size (see `override_bits` for which events)."""
    @property
    def line_spacing(self) -> float:
        """Extra space between lines, in frame pixels."""
    @property
    def line_position(self) -> float:
        """Vertical position of ordinary subtitles, 0 (bottom) to 100 (top) percent."""
    @property
    def hinting(self) -> int:
        """0 `ASS_HINTING_NONE`, 1 `ASS_HINTING_LIGHT`, 2 `ASS_HINTING_NORMAL`, 3 `ASS_HINTING_NATIVE`."""
    @property
    def shaper(self) -> int:
        """0 `ASS_SHAPING_SIMPLE`, 1 `ASS_SHAPING_COMPLEX`."""
    @property
    def override_bits(self) -> int:
        """The `ASS_OverrideBits` bit set; 2 is `ASS_OVERRIDE_BIT_SELECTIVE_FONT_SCALE`."""
    @property
    def override_style(self) -> AssStyle | None:
        """The `AssStyle` given at construction (the same object), or `None`."""

def library_version(*, library_path: _Path | None = ...) -> int:
    """Open libass, return its ABI version and close it again.

    A quick check that libass can be found and is accepted: it raises the same
    `RuntimeError` a renderer would. The hexadecimal digits spell the version:
    `0x01701000` is libass 0.17.1, `0x01705000` is 0.17.5.

    Args:
        library_path: The libass shared object to open. Default: the environment
            variable `QUORVANE_LIBRARY`, else `libass.so.9`, then `libass.so`.

    Raises:
        RuntimeError: libass cannot be loaded ("could not load libass; set
            QUORVANE_LIBRARY or pass library_path (...)", listing each name tried with
            the loader's reason), lacks `ass_library_version`, or is not 0.17.1 through
            0.17.5 ("unsupported libass ABI 0x...; expected 0.17.1 through 0.17.5").
        TypeError: A `library_path` that is not a `str` or a path-like giving one.
    """
