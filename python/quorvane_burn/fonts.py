"""Font substitutions, read from libass's messages and reported once each."""

from __future__ import annotations


class FontNotices:
    """Reads libass's messages line by line and reports each font substitution once."""

    def __init__(self) -> None:
        self.reported: set[str] = set()

    def feed(self, line: str) -> list[str]:
        """The notices that line brings, e.g. "font 'Open Sans' not found; using 'DejaVu Sans'"."""
        return []
