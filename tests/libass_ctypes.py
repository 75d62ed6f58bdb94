"""A plain ctypes binding to libass, as a user without quorvane would write it.

CtypesRenderer makes the calls quorvane's render makes, in the same order, and
copies every bitmap into a packed bytes object, so a benchmark compares like
with like. load_libass alone serves tests that drive libass call by call.
"""

from __future__ import annotations

import ctypes
from collections.abc import Iterable
from ctypes import POINTER, Structure, byref, c_char_p, c_double, c_int, c_longlong, c_size_t, c_uint32, c_void_p

from value_fields import RENDER_STYLE_FIELDS, setter_arguments, setter_parameters


class AssImage(Structure):
    pass


AssImage._fields_ = [
    ("w", c_int),
    ("h", c_int),
    ("stride", c_int),
    ("bitmap", c_void_p),
    ("color", c_uint32),
    ("dst_x", c_int),
    ("dst_y", c_int),
    ("next", POINTER(AssImage)),
    ("type", c_int),
]

# name: (result, argument types)
_SIGNATURES = {
    "ass_library_init": (c_void_p, []),
    "ass_library_done": (None, [c_void_p]),
    "ass_add_font": (None, [c_void_p, c_char_p, c_char_p, c_int]),
    "ass_read_memory": (c_void_p, [c_void_p, c_char_p, c_size_t, c_char_p]),
    "ass_free_track": (None, [c_void_p]),
    "ass_renderer_init": (c_void_p, [c_void_p]),
    "ass_renderer_done": (None, [c_void_p]),
    "ass_set_fonts": (None, [c_void_p, c_char_p, c_char_p, c_int, c_char_p, c_int]),
    "ass_set_frame_size": (None, [c_void_p, c_int, c_int]),
    "ass_set_storage_size": (None, [c_void_p, c_int, c_int]),
    "ass_set_margins": (None, [c_void_p, c_int, c_int, c_int, c_int]),
    "ass_set_use_margins": (None, [c_void_p, c_int]),
    "ass_set_pixel_aspect": (None, [c_void_p, c_double]),
    "ass_render_frame": (POINTER(AssImage), [c_void_p, c_void_p, c_longlong, POINTER(c_int)]),
}
# RenderStyle's setters, but the override style's: a user without quorvane
# leaves it unset, which RenderStyle() equals.
_SETTINGS = [field for field in RENDER_STYLE_FIELDS if field.kind != "object"]
_SIGNATURES |= {field.libass: (None, [c_void_p, *(c_double if p == "double" else c_int
                                                 for p in setter_parameters(field.libass))]) for field in _SETTINGS}


def load_libass(path: str) -> ctypes.CDLL:
    """libass at `path`, with the signatures of the calls above."""
    lib = ctypes.CDLL(path)
    for name, (result, arguments) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


class Layer:
    __slots__ = ("width", "height", "bitmap", "color", "dst_x", "dst_y", "image_type")

    def __init__(self, width: int, height: int, bitmap: bytes, color: int, dst_x: int, dst_y: int,
                 image_type: int) -> None:
        self.width = width
        self.height = height
        self.bitmap = bitmap
        self.color = color
        self.dst_x = dst_x
        self.dst_y = dst_y
        self.image_type = image_type


def packed_bitmap(image: AssImage) -> bytes:
    w, h, stride = image.w, image.h, image.stride
    if w <= 0 or h <= 0:
        return b""
    # The last row is not padded to the stride.
    raw = memoryview(ctypes.string_at(image.bitmap, stride * (h - 1) + w))
    if stride == w:
        return bytes(raw)
    return b"".join([raw[row : row + w] for row in range(0, stride * h, stride)])


class CtypesRenderer:
    def __init__(self, document: bytes, fonts: Iterable[tuple[str, bytes]] = (), *, font_provider: int = 1,
                 library_path: str = "libass.so.9") -> None:
        self._lib = lib = load_libass(library_path)
        self._library = lib.ass_library_init()
        for name, data in fonts:
            lib.ass_add_font(self._library, name.encode(), data, len(data))
        self._track = lib.ass_read_memory(self._library, document, len(document), None)
        if not self._track:
            raise ValueError("libass rejected the ASS document")
        self._renderer = lib.ass_renderer_init(self._library)
        lib.ass_set_fonts(self._renderer, None, None, font_provider, None, 1)

    def set_document(self, document: bytes) -> None:
        track = self._lib.ass_read_memory(self._library, document, len(document), None)
        if not track:
            raise ValueError("libass rejected the ASS document")
        self._lib.ass_free_track(self._track)
        self._track = track

    def render(self, timestamp_ms: int, frame_size: tuple[int, int],
               storage_size: tuple[int, int]) -> tuple[int, list[Layer]]:
        lib, renderer = self._lib, self._renderer
        lib.ass_set_frame_size(renderer, *frame_size)
        lib.ass_set_storage_size(renderer, *storage_size)
        lib.ass_set_margins(renderer, 0, 0, 0, 0)
        lib.ass_set_use_margins(renderer, 0)
        lib.ass_set_pixel_aspect(renderer, 0.0)
        for field in _SETTINGS:
            getattr(lib, field.libass)(renderer, *setter_arguments(field, field.default))
        change = c_int()
        node = lib.ass_render_frame(renderer, self._track, timestamp_ms, byref(change))
        layers = []
        while node:
            image = node.contents
            layers.append(Layer(image.w, image.h, packed_bitmap(image), image.color, image.dst_x, image.dst_y,
                                image.type))
            node = image.next
        return change.value, layers

    def close(self) -> None:
        if self._renderer:
            self._lib.ass_free_track(self._track)
            self._lib.ass_renderer_done(self._renderer)
            self._lib.ass_library_done(self._library)
            self._renderer = self._track = self._library = None
