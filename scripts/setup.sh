#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing: system packages,
# CPython 3.13 built from Debian's source package, and a virtual environment
# per interpreter with the pinned Python tools.
#
#   setup.sh          both builds: free-threaded (.venv) and default (.venv-gil)
#   setup.sh ft       only the free-threaded one, all the demo needs
#   setup.sh gcovr    only gcovr, for the coverage report
#   setup.sh clang    only clang 16 and its fuzzer runtime, for the fuzz targets
#
# The last two are tools of one recipe each, installed when that recipe first
# runs rather than on every machine.
#
# Safe to re-run, and to run from several work trees at once: every step
# checks whether its result is already there, everything written to the
# shared cache is written under a lock, and an interpreter is moved into its
# place only once it is completely installed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/interpreters.sh"

source_dir="$cache/python-source"
staging="$cache/.staging"
# Written into an interpreter's prefix just before the prefix is moved into place.
ready_mark=.quorvane-ready

log() { printf '[setup] %s\n' "$*" >&2; }

apt_packages=(
    build-essential pkg-config dpkg-dev cmake ninja-build
    libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
    libreadline-dev uuid-dev libgdbm-dev libncurses-dev
    libass9 libass-dev fonts-dejavu-core fonts-dejavu-extra
    binutils valgrind
    ffmpeg
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs those of the given packages that are missing.
install_system_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Runs "$@" in a subshell holding the named lock of the shared cache.
locked() {
    local name=$1; shift
    mkdir -p "$cache/locks"
    (
        exec {fd}>"$cache/locks/$name.lock"
        if ! flock -n "$fd"; then
            log "waiting for another setup to finish $name"
            flock "$fd"
        fi
        "$@"
    )
}

# The mirror this machine already uses for Debian's main archive (the stanza or
# line for its own release, not the security one), so that no registry
# address is written into the project.
debian_mirror() {
    local codename files f uri
    codename=$(. /etc/os-release && printf '%s' "$VERSION_CODENAME")
    files=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    for f in "${files[@]}"; do
        [ -r "$f" ] || continue
        case "$f" in
        *.sources)
            uri=$(awk -v c="$codename" '
                /^[[:space:]]*$/ {u = ""; ok = 0; next}
                /^URIs:/ {u = $2}
                /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == c) ok = 1}
                ok && u != "" {print u; exit}' "$f") ;;
        *)
            uri=$(awk -v c="$codename" '$1 == "deb" {
                for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\//) {if ($(i + 1) == c) {print $i; exit}}}' "$f") ;;
        esac
        if [ -n "$uri" ]; then printf '%s\n' "$uri"; return; fi
    done
    return 1
}

# Downloads Debian 13's python3.13 source package into $source_dir, once for
# both builds. Call with the python-source lock held.
fetch_python_source() {
    [ -d "$source_dir" ] && return
    local mirror aptdir download
    mirror=$(debian_mirror) || { log "no Debian mirror found in the apt sources"; exit 1; }
    aptdir="$cache/apt"
    mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/etc/sources.list.d" \
        "$aptdir/etc/preferences.d" "$staging"
    printf 'deb-src %s trixie main\n' "$mirror" >"$aptdir/etc/sources.list"
    local opts=(
        -o "Dir::Etc::SourceList=$aptdir/etc/sources.list"
        -o "Dir::Etc::SourceParts=$aptdir/etc/sources.list.d"
        -o "Dir::Etc::Preferences=$aptdir/etc/preferences"
        -o "Dir::Etc::PreferencesParts=$aptdir/etc/preferences.d"
        -o "Dir::State::Lists=$aptdir/lists"
        -o "Dir::Cache=$aptdir"
        -o "APT::Sandbox::User=root"
    )
    log "fetching python${py_series} source from trixie"
    rm -rf "$staging"/python-source.*
    download=$(mktemp -d "$staging/python-source.XXXXXX")
    apt-get "${opts[@]}" update -qq
    (cd "$download" && apt-get "${opts[@]}" source -qq --download-only "python${py_series}" >/dev/null)
    mv -T "$download" "$source_dir"
}

# True when the selected interpreter is completely installed.
python_ready() { [ -f "$py_prefix/$ready_mark" ]; }

# A prefix installed by an earlier version of this script has no mark; keep it
# (work trees' environments point into it) if the interpreter is whole.
adopt_unmarked_python() {
    [ -x "$py_exe" ] || return 1
    local verdict
    verdict=$("$py_exe" -c "
import sys, sysconfig, os
import ssl, ctypes, sqlite3, lzma, bz2, zlib, readline, uuid, venv, ensurepip
assert sys._is_gil_enabled() is $py_gil_enabled
assert os.path.exists(os.path.join(sysconfig.get_path('include'), 'Python.h'))
print('whole')" 2>/dev/null) || return 1
    [ "$verdict" = whole ] || return 1
    echo "adopted" >"$py_prefix/$ready_mark"
    log "kept the interpreter already in $py_prefix"
}

# Builds the selected interpreter into a private staging prefix and moves it
# into place. Call with the interpreter's lock held.
build_python_locked() {
    python_ready && return
    adopt_unmarked_python && return
    locked python-source fetch_python_source
    local name=${py_prefix##*/} work stage dsc version
    rm -rf "$staging/$name".*
    stage=$(mktemp -d "$staging/$name.XXXXXX")
    work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-python.XXXXXX")
    dsc=$(ls "$source_dir"/python${py_series}_*.dsc)
    version=$(awk '/^Version:/ {print $2; exit}' "$dsc")
    dpkg-source --no-check --skip-patches -x "$dsc" "$work/src" >/dev/null
    log "building CPython ${py_series} ($name) into $py_prefix (takes a few minutes)"
    (
        cd "$work/src"
        ./configure --prefix="$py_prefix" "${py_configure[@]}" --with-ensurepip=install >"$work/configure.log" 2>&1
        make -j"$(nproc)" >"$work/make.log" 2>&1
        make install DESTDIR="$stage" >"$work/install.log" 2>&1
    ) || { log "CPython build failed; logs in $work"; exit 1; }
    local staged="$stage$py_prefix"
    "$stage$py_exe" -c "import sys, ssl, ctypes, sqlite3, lzma; assert sys._is_gil_enabled() is $py_gil_enabled" \
        || { log "the new CPython ($name) does not work; logs in $work"; exit 1; }
    printf 'python%s %s %s\n' "$py_series" "$version" "${py_configure[*]}" >"$staged/$ready_mark"
    rm -rf "$py_prefix"
    mv -T "$staged" "$py_prefix"
    rm -rf "$stage" "$work"
}

build_python() {
    python_ready && return
    locked "${py_prefix##*/}" build_python_locked
}

# pip warns about every index location of the machine's configuration that
# does not exist; keep the rest of what it says.
venv_pip() { "$venv/bin/python" -m pip "$@" 2> >(grep -v '^WARNING: Location' >&2); }

make_venv() {
    local stamp="$venv/.requirements"
    if "$venv/bin/python" -c '' 2>/dev/null && cmp -s "$root/requirements.txt" "$stamp"; then
        return
    fi
    log "creating the virtual environment in $venv"
    "$py_exe" -m venv --clear "$venv"
    venv_pip install -q --upgrade pip
    venv_pip install -q -r "$root/requirements.txt"
    cp "$root/requirements.txt" "$stamp"
}

case "${1:-}" in
gcovr) install_system_packages gcovr; exit ;;
clang) install_system_packages clang-16 libclang-rt-16-dev; exit ;;
esac

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all_interpreters[@]}")
for py_name in "${wanted[@]}"; do use_interpreter "$py_name"; done

install_system_packages "${apt_packages[@]}"
for py_name in "${wanted[@]}"; do
    use_interpreter "$py_name"
    build_python
    make_venv
    log "ready: $venv/bin/python"
done
