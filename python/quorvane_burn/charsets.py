"""Subtitle text in whatever encoding it was saved in, as the UTF-8 that ffmpeg's decoders and libass take.

ffmpeg's decoders refuse an event that is not UTF-8 (and the `subtitles` filter then skips it without a
word), so text is decoded before it reaches them: a byte-order mark decides; else bytes that are valid
UTF-8 are kept as they are; else charset-normalizer guesses, and the caller says which encoding it took.
"""

from __future__ import annotations

import codecs
from dataclasses import dataclass

# UTF-32-LE's mark starts with UTF-16-LE's, so the longer marks are looked for first.
BYTE_ORDER_MARKS = (
    (codecs.BOM_UTF32_LE, "utf-32-le"),
    (codecs.BOM_UTF32_BE, "utf-32-be"),
    (codecs.BOM_UTF8, "utf-8"),
    (codecs.BOM_UTF16_LE, "utf-16-le"),
    (codecs.BOM_UTF16_BE, "utf-16-be"),
)


class UndecodableText(ValueError):
    """Bytes that are not text in the encoding given or found; the message says where they fail."""


@dataclass(frozen=True)
class Text:
    """UTF-8 bytes, and how they were read: encoding None when they were UTF-8 already and are unchanged."""

    data: bytes
    encoding: str | None = None
    detected: bool = False


def check_encoding(name: str) -> str:
    """name as Python's codecs know it; LookupError when they do not."""
    return codecs.lookup(name).name


def byte_order_mark(data: bytes) -> str | None:
    return next((encoding for mark, encoding in BYTE_ORDER_MARKS if data.startswith(mark)), None)


def is_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def decode(data: bytes, encoding: str) -> str:
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as error:
        raise UndecodableText(f"byte 0x{data[error.start]:02x} at offset {error.start} is not "
                              f"{encoding}") from None


def to_utf8(data: bytes, charenc: str | None = None) -> Text:
    """data as UTF-8: read as charenc when given, else as its byte-order mark says, else kept when it is
    UTF-8, else as detected. Raises UndecodableText."""
    if charenc is not None:
        return Text(_reencode(data, charenc), charenc)
    mark = byte_order_mark(data)
    if mark == "utf-8":
        # ffmpeg's text demuxers and libass skip this mark themselves.
        decode(data, mark)
        return Text(data)
    if mark is not None:
        return Text(_reencode(data, mark), mark)
    if is_utf8(data):
        return Text(data)
    encoding = detect(data)
    return Text(_reencode(data, encoding), encoding, detected=True)


def detect(data: bytes) -> str:
    """The encoding charset-normalizer finds most likely for data; UndecodableText when none fits."""
    try:
        import charset_normalizer  # noqa: PLC0415 - only text that is not UTF-8 needs it
    except ImportError:
        raise UndecodableText("it is not UTF-8, and telling its encoding needs charset-normalizer: "
                              "pip install quorvane[burn], or name the encoding with --charenc") from None
    best = charset_normalizer.from_bytes(data).best()
    if best is None:
        raise UndecodableText("its encoding cannot be told; name it with --charenc")
    return best.encoding


def _reencode(data: bytes, encoding: str) -> bytes:
    text = decode(data, encoding)
    # A mark the codec kept would reach the demuxer as text.
    return text.removeprefix("\ufeff").encode("utf-8")
