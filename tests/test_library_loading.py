"""Finding and opening libass, resolving it, the ABI gate, and closing it again."""

import collections
import ctypes
import functools
import json
import os
from pathlib import Path

import pytest

import quorvane
from fakelib import LOG_ENV, install_fake
from support import SANITIZED, run_python, run_threads


ENV = "QUORVANE_LIBRARY"
DOCUMENT = b"[Script Info]\n"
REAL_LIBASS = Path("/usr/lib/x86_64-linux-gnu/libass.so.9")
REAL_VERSION = 24121344  # Debian's libass 0.17.1
NOT_LOADED = "could not load libass; set QUORVANE_LIBRARY or pass library_path ({})"
NOT_AN_ELF_FILE = b"this is not a shared object, only text that is long enough to hold a header\n" * 4

_libc = ctypes.CDLL(None)
_dlopen = _libc.dlopen
_dlopen.argtypes, _dlopen.restype = [ctypes.c_char_p, ctypes.c_int], ctypes.c_void_p
_dlerror = _libc.dlerror
_dlerror.argtypes, _dlerror.restype = [], ctypes.c_char_p


def loader_error(name) -> str:
    """The dynamic loader's own complaint about a name it cannot open."""
    assert _dlopen(os.fsencode(name), os.RTLD_LAZY) is None, name
    return _dlerror().decode("utf-8", "replace")


def mapped_files() -> collections.Counter:
    with open("/proc/self/maps", "rb") as maps:
        fields = (line.rstrip(b"\n").split(maxsplit=5) for line in maps)
        return collections.Counter(f[5] for f in fields if len(f) == 6 and f[5].startswith(b"/"))


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def version_of(path):
    return quorvane.library_version(library_path=path)


def location_of(path=None):
    """library_path() of a renderer built on the library at `path` (or found without one)."""
    renderer = quorvane.AssRenderer(DOCUMENT) if path is None else quorvane.AssRenderer(DOCUMENT, library_path=path)
    try:
        return renderer.library_path()
    finally:
        renderer.close()


def construct(path):
    quorvane.AssRenderer(DOCUMENT, library_path=path).close()


CALLERS = [pytest.param(version_of, id="library_version"), pytest.param(construct, id="AssRenderer")]


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    monkeypatch.delenv(ENV, raising=False)


@pytest.fixture
def lib(fake, tmp_path) -> Path:
    """A private copy of the fake: nothing else maps it, so its load marks count this test's opens."""
    return install_fake(tmp_path / "lib", "libfake.so", source=fake.path)


def assert_closed(fake, path, opens: int):
    assert (fake.loads, fake.unloads) == (opens, opens)
    assert os.fsencode(path) not in mapped_files()


# ---------------------------------------------------------------- real libass


def test_default_names_find_the_installed_libass():
    real = os.fsencode(REAL_LIBASS.resolve())
    before = mapped_files()[real]  # a renderer elsewhere in the process may hold it
    assert quorvane.library_version() == REAL_VERSION
    assert quorvane.library_version(library_path=None) == REAL_VERSION
    assert mapped_files()[real] == before


class StrPath:
    def __fspath__(self):
        return str(REAL_LIBASS)


@pytest.mark.parametrize("path", [str(REAL_LIBASS), REAL_LIBASS, StrPath()], ids=["str", "pathlib", "fspath"])
def test_library_path_kinds_accepted(path):
    assert quorvane.library_version(library_path=path) == REAL_VERSION


class BytesPath:
    def __fspath__(self):
        return os.fsencode(REAL_LIBASS)


@pytest.mark.parametrize("path, message", [
    pytest.param(os.fsencode(REAL_LIBASS), "'bytes' object is not an instance of 'str'", id="bytes"),
    pytest.param(BytesPath(), "'bytes' object is not an instance of 'str'", id="fspath-bytes"),
    pytest.param(42, None, id="int"),
])
def test_library_path_kinds_refused(path, message):
    with pytest.raises(TypeError) as caught:
        quorvane.library_version(library_path=path)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'library_path'"]


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param(("x",), {}, "library_version() takes 0 positional arguments but 1 was given", id="positional"),
    pytest.param((), {"path": "x"}, "library_version() got an unexpected keyword argument 'path'", id="keyword"),
])
def test_binding_refused(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        quorvane.library_version(*args, **kwargs)
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")


# ---------------------------------------------------------------- ABI gate


@pytest.mark.parametrize("version", [0x01701000, 0x01703000, 0x01705000], ids=["0.17.1", "0.17.3", "0.17.5"])
def test_abi_accepted(fake, lib, version):
    fake.script(version=version)
    assert version_of(str(lib)) == version
    assert_closed(fake, lib, 1)


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("version, shown", [
    (0x01700000, "01700000"),
    (0x01700FFF, "01700fff"),
    (0x01705001, "01705001"),
    (0x01801000, "01801000"),
    (0, "00000000"),
    (-1, "ffffffff"),
    (-(2**31), "80000000"),
], ids=["0.17.0", "just-below", "just-above", "0.18.1", "zero", "minus-one", "int-min"])
def test_abi_refused(fake, lib, caller, version, shown):
    fake.script(version=version)
    with pytest.raises(RuntimeError) as caught:
        caller(str(lib))
    assert caught.value.args == (f"unsupported libass ABI 0x{shown}; expected 0.17.1 through 0.17.5",)
    assert "ass_library_init" not in fake.names()
    assert_closed(fake, lib, 1)


# ---------------------------------------------------------------- entry points


@pytest.mark.parametrize("omitted, reported", [
    (("ass_render_frame",), "ass_render_frame"),
    # Both missing: the one earlier in resolution order is the one reported.
    (("ass_library_init", "ass_set_selective_style_override"), "ass_library_init"),
], ids=["render_frame", "first-of-two"])
def test_missing_entry_point_refused_by_renderer_only(fake, tmp_path, omitted, reported):
    path = install_fake(tmp_path / "lib", "libpartial.so", source=fake.variant(*omitted))
    fake.script(version=0x01702000)
    assert version_of(str(path)) == 0x01702000
    with pytest.raises(RuntimeError) as caught:
        construct(str(path))
    assert caught.value.args == (f"{path}: undefined symbol: {reported}",)
    # Resolution precedes every libass call.
    assert fake.names() == ["load", "ass_library_version", "unload", "load", "unload"]
    assert_closed(fake, path, 2)


def test_missing_version_entry_point(fake, tmp_path):
    path = install_fake(tmp_path / "lib", "libnoversion.so", source=fake.variant("ass_library_version"))
    with pytest.raises(RuntimeError) as caught:
        version_of(str(path))
    assert caught.value.args == (f"{path}: undefined symbol: ass_library_version",)
    assert_closed(fake, path, 1)


@pytest.mark.parametrize("entry_point, caller", [
    ("ass_library_version", version_of),
    ("ass_render_frame", construct),
], ids=["version", "renderer"])
def test_entry_point_at_address_zero_refused(fake, tmp_path, entry_point, caller):
    # A library that exports the name but nothing callable behind it.
    path = install_fake(tmp_path / "lib", "libnull.so", source=fake.variant(null_address=[entry_point]))
    with pytest.raises(RuntimeError) as caught:
        caller(str(path))
    assert caught.value.args == (f"{entry_point}: symbol has a null address",)
    assert "ass_library_init" not in fake.names()
    assert_closed(fake, path, 1)


# ---------------------------------------------------------------- where libass is looked for


def test_env_variable_names_the_library(fake, lib, monkeypatch):
    monkeypatch.setenv(ENV, str(lib))
    fake.script(version=0x01705000)
    assert quorvane.library_version() == 0x01705000
    assert location_of() == str(lib)
    assert_closed(fake, lib, 2)


def test_env_variable_is_read_at_every_call(fake, lib, tmp_path, monkeypatch):
    missing = tmp_path / "missing.so"
    monkeypatch.setenv(ENV, str(missing))
    with pytest.raises(RuntimeError):
        quorvane.library_version()
    monkeypatch.setenv(ENV, str(lib))
    fake.script(version=0x01704000)
    assert quorvane.library_version() == 0x01704000
    monkeypatch.delenv(ENV)
    assert quorvane.library_version() == REAL_VERSION
    assert_closed(fake, lib, 1)


@pytest.mark.parametrize("caller", CALLERS)
def test_empty_env_variable_refused_although_libass_is_installed(monkeypatch, caller):
    monkeypatch.setenv(ENV, "")
    with pytest.raises(RuntimeError) as caught:
        caller(None)
    assert caught.value.args == ("QUORVANE_LIBRARY is empty",)


@pytest.mark.parametrize("caller", CALLERS)
def test_env_variable_pointing_nowhere_tries_nothing_else(tmp_path, monkeypatch, caller):
    missing = tmp_path / "missing.so"
    monkeypatch.setenv(ENV, str(missing))
    with pytest.raises(RuntimeError) as caught:
        caller(None)
    assert caught.value.args == (NOT_LOADED.format(f"{missing}: {loader_error(missing)}"),)


def test_library_path_wins_over_env_variable(fake, lib, tmp_path, monkeypatch):
    missing = tmp_path / "missing.so"
    monkeypatch.setenv(ENV, str(missing))
    assert version_of(str(lib)) == 0x01701000

    monkeypatch.setenv(ENV, str(lib))
    with pytest.raises(RuntimeError) as caught:
        version_of(str(missing))
    assert caught.value.args == (NOT_LOADED.format(f"{missing}: {loader_error(missing)}"),)
    assert_closed(fake, lib, 1)


# Bytes that are not UTF-8 in a file name: a lone byte, a cut-off sequence, an
# encoded surrogate; plus valid non-ASCII, which must come through untouched.
UNDECODABLE = [
    pytest.param(b"lib\xffass.so", id="lone-byte"),
    pytest.param(b"lib\xe2\x82ass.so", id="truncated"),
    pytest.param(b"lib\xed\xa0\x80ass.so", id="surrogate"),
    pytest.param("libässé.so".encode(), id="valid-utf8"),
]


@pytest.mark.parametrize("via", ["library_path", "env"])
@pytest.mark.parametrize("name", UNDECODABLE)
def test_undecodable_name_still_opens(fake, lib, monkeypatch, via, name):
    raw = os.fsencode(lib.parent) + b"/" + name
    os.rename(os.fsencode(lib), raw)
    path = os.fsdecode(raw)
    if via == "env":
        monkeypatch.setenv(ENV, path)
        path = None
    fake.script(version=0x01702000)
    assert quorvane.library_version(library_path=path) == 0x01702000
    assert location_of(path) == raw.decode("utf-8", "replace")
    assert_closed(fake, raw, 2)


@pytest.mark.parametrize("name", UNDECODABLE)
def test_undecodable_name_in_failure_record(tmp_path, name):
    raw = os.fsencode(tmp_path) + b"/" + name
    with pytest.raises(RuntimeError) as caught:
        version_of(os.fsdecode(raw))
    record = raw.decode("utf-8", "replace") + ": " + loader_error(raw)
    assert caught.value.args == (NOT_LOADED.format(record),)


def test_trailing_nul_opens_the_name_without_it(fake, lib):
    assert version_of(str(lib) + "\0") == 0x01701000
    assert location_of(str(lib) + "\0") == str(lib)
    assert_closed(fake, lib, 2)


@pytest.mark.parametrize("suffix, error", [
    ("\0x", "could not create a C string from bytes"),
    ("\0\0", "could not create a C string from bytes with trailing null"),
    ("\0x\0", "could not create a C string from bytes with trailing null"),
], ids=["inner", "two-trailing", "inner-and-trailing"])
def test_inner_nul_fails_without_calling_the_loader(fake, lib, suffix, error):
    # Cut at the first NUL, the name would open the fake.
    candidate = str(lib) + suffix
    with pytest.raises(RuntimeError) as caught:
        version_of(candidate)
    assert caught.value.args == (NOT_LOADED.format(f"{candidate}: {error}"),)
    assert_closed(fake, lib, 0)


# The system's libass.so.9 always resolves by name here, so the default names
# are tried in a child whose LD_LIBRARY_PATH puts other files first under
# those names. glibc gives up on a name whose first match is not an ELF file.
DEFAULT_NAMES_CHILD = """
import json, quorvane
try:
    renderer = quorvane.AssRenderer(b"[Script Info]\\n")
    print(json.dumps([quorvane.library_version(), renderer.library_path()]))
    renderer.close()
except RuntimeError as e:
    print(json.dumps(str(e)))
"""


def run_with_default_names(directory: Path):
    result = run_python(DEFAULT_NAMES_CHILD, env={"LD_LIBRARY_PATH": str(directory)})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_second_default_name_used_when_first_fails(fake, tmp_path):
    (tmp_path / "libass.so.9").write_bytes(NOT_AN_ELF_FILE)
    install_fake(tmp_path, "libass.so", source=fake.path)
    fake.script(version=0x01705000)
    assert run_with_default_names(tmp_path) == [0x01705000, "libass.so"]


def test_both_default_names_reported(tmp_path):
    records = []
    for name in ("libass.so.9", "libass.so"):
        (tmp_path / name).write_bytes(NOT_AN_ELF_FILE)
        records.append(f"{name}: {loader_error(tmp_path / name)}")
    assert run_with_default_names(tmp_path) == NOT_LOADED.format("; ".join(records))


# ---------------------------------------------------------------- nothing stays open


@pytest.mark.parametrize("target, calls", [
    pytest.param("fake", 1_000 if SANITIZED else 10_000, id="fake"),
    pytest.param("libass", 30 if SANITIZED else 300, id="libass"),
])
def test_repeated_calls_leave_no_mappings_or_descriptors(fake, lib, monkeypatch, target, calls):
    monkeypatch.delenv(LOG_ENV)  # keep the fake quiet; its log is not under test here
    path = str(lib) if target == "fake" else None
    # The first open of the real libass pulls in dependencies that never unload.
    quorvane.library_version(library_path=path)
    maps, descriptors = mapped_files(), open_descriptors()
    for _ in range(calls):
        quorvane.library_version(library_path=path)
    assert mapped_files() == maps
    assert open_descriptors() == descriptors


def test_concurrent_calls_each_report_their_own_failure(fake, lib, tmp_path):
    workers, rounds = 4, 25
    errors: dict[int, set[str]] = {}
    versions: dict[int, set[int]] = {}

    def work(n):
        missing = tmp_path / f"missing-{n}.so"
        errors[n], versions[n] = set(), set()
        for _ in range(rounds):
            versions[n].add(version_of(str(lib)))
            try:
                version_of(str(missing))
            except RuntimeError as e:
                errors[n].add(str(e))

    run_threads([functools.partial(work, n) for n in range(workers)], timeout=120)
    for n in range(workers):
        missing = tmp_path / f"missing-{n}.so"
        assert errors[n] == {NOT_LOADED.format(f"{missing}: {loader_error(missing)}")}
        assert versions[n] == {0x01701000}
    assert fake.loads == fake.unloads >= 1
    assert os.fsencode(lib) not in mapped_files()
