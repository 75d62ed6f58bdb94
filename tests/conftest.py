import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

from documents import FONT_NAME, FONT_PATH, HELLO
from fontlib import FALLBACK_FILE, write_fonts_conf

pytest_plugins = ["fakelib"]

FONTS_FOLDER = pytest.StashKey[Path]()


def pytest_configure(config):
    # Before any test loads fontconfig: it reads FONTCONFIG_FILE once, and children inherit it.
    folder = Path(tempfile.mkdtemp(prefix="quorvane-fonts-"))
    config.stash[FONTS_FOLDER] = folder
    os.environ["FONTCONFIG_FILE"] = str(write_fonts_conf(folder))


def pytest_unconfigure(config):
    folder = config.stash.get(FONTS_FOLDER, None)
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def fallback_font(pytestconfig) -> Path:
    """The one font of the tests' fontconfig that draws fontlib.CJK_TEXT."""
    return pytestconfig.stash[FONTS_FOLDER] / "fonts" / FALLBACK_FILE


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
