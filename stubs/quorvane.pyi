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
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def stride(self) -> int: ...
    @property
    def bitmap(self) -> bytes: ...
    @property
    def color(self) -> int: ...
    @property
    def dst_x(self) -> int: ...
    @property
    def dst_y(self) -> int: ...
    @property
    def image_type(self) -> int: ...

@final
class AssRenderResult:
    @property
    def layers(self) -> list[AssImageLayer]: ...
    @property
    def detect_change(self) -> int: ...

@final
class AssRenderer:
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
    ) -> AssRenderer: ...
    def set_document(self, ass: _Data, features: Sequence[_Feature] = ...) -> None: ...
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
    ) -> AssRenderResult: ...
    def close(self) -> None: ...
    def library_version(self) -> int: ...
    def library_path(self) -> str: ...
    def unsupported_features(self) -> list[int]: ...

@final
class AssStyle:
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
    ) -> AssStyle: ...
    @property
    def name(self) -> str: ...
    @property
    def font_name(self) -> str: ...
    @property
    def font_size(self) -> float: ...
    @property
    def primary_color(self) -> int: ...
    @property
    def secondary_color(self) -> int: ...
    @property
    def outline_color(self) -> int: ...
    @property
    def back_color(self) -> int: ...
    @property
    def bold(self) -> int: ...
    @property
    def italic(self) -> int: ...
    @property
    def underline(self) -> int: ...
    @property
    def strike_out(self) -> int: ...
    @property
    def scale_x(self) -> float: ...
    @property
    def scale_y(self) -> float: ...
    @property
    def spacing(self) -> float: ...
    @property
    def angle(self) -> float: ...
    @property
    def border_style(self) -> int: ...
    @property
    def outline(self) -> float: ...
    @property
    def shadow(self) -> float: ...
    @property
    def alignment(self) -> int: ...
    @property
    def margin_l(self) -> int: ...
    @property
    def margin_r(self) -> int: ...
    @property
    def margin_v(self) -> int: ...
    @property
    def encoding(self) -> int: ...
    @property
    def blur(self) -> float: ...
    @property
    def justify(self) -> int: ...

@final
class RenderStyle:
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
    ) -> RenderStyle: ...
    @property
    def font_scale(self) -> float: ...
    @property
    def line_spacing(self) -> float: ...
    @property
    def line_position(self) -> float: ...
    @property
    def hinting(self) -> int: ...
    @property
    def shaper(self) -> int: ...
    @property
    def override_bits(self) -> int: ...
    @property
    def override_style(self) -> AssStyle | None: ...

def library_version(*, library_path: _Path | None = ...) -> int: ...
