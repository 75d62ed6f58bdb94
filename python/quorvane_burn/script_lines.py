"""Reading an ASS document line by line without holding all of its lines at once.

Scripts of a hundred megabytes exist (whole seasons, karaoke generated per
syllable); split at once, their lines would take twice the document's size
again while the renderers, which each hold a parsed copy, are being made.
"""

from __future__ import annotations

import re
from collections.abc import Iterator

# libass ends a line at either byte, as bytes.splitlines does; empty lines carry nothing.
_LINE = re.compile(rb"[^\r\n]+")


def lines(document: bytes) -> Iterator[bytes]:
    """The document's non-empty lines, as bytes.splitlines would give them."""
    for match in _LINE.finditer(document):
        yield match.group()
