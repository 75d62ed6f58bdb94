import os
import sys
from pathlib import Path

import pytest

from documents import FONT_NAME, FONT_PATH, HELLO

pytest_plugins = ["fakelib"]


@pytest.fixture(scope="session")
def font_bytes() -> bytes:
    return FONT_PATH.read_bytes()


@pytest.fixture(scope="session")
def fonts(font_bytes):
    return [(FONT_NAME, font_bytes)]


@pytest.fixture
def renderer(fonts):
    """A renderer on the real libass with a real font and one line of dialogue."""
    import quorvane

    r = quorvane.AssRenderer(HELLO, fonts, font_provider=0)
    yield r
    r.close()


@pytest.fixture(scope="session")
def faults_build() -> Path:
    """Folder of the test-only build that can break an invariant on request."""
    path = os.environ.get("QUORVANE_FAULTS_BUILD")
    if not path or not any(Path(path).glob("quorvane*.so")):
        pytest.skip("the fault injection build is made by scripts/test.sh")
    return Path(path)
