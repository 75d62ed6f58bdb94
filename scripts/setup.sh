#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing: system packages,
# a free-threaded CPython 3.13 built from Debian's source package, and a
# virtual environment with the pinned Python tools.  Safe to re-run: every
# step checks whether its result is already there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${QUORVANE_CACHE:-$HOME/.cache/quorvane}
py_series=3.13
prefix="$cache/python-${py_series}t"
venv="$root/.venv"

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

install_system_packages() {
    local missing=()
    for p in "${apt_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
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

fetch_python_source() {
    local work=$1 mirror aptdir
    mirror=$(debian_mirror) || { log "no Debian mirror found in the apt sources"; exit 1; }
    aptdir="$cache/apt"
    mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/etc/sources.list.d" "$aptdir/etc/preferences.d"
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
    apt-get "${opts[@]}" update -qq
    (cd "$work" && apt-get "${opts[@]}" source -qq --download-only "python${py_series}" >/dev/null)
    (cd "$work" && dpkg-source --no-check --skip-patches -x python${py_series}_*.dsc src >/dev/null)
}

build_python() {
    if "$prefix/bin/python${py_series}t" -c 'import sys; sys.exit(sys._is_gil_enabled())' 2>/dev/null; then
        return
    fi
    local work
    work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-python.XXXXXX")
    fetch_python_source "$work"
    log "building free-threaded CPython ${py_series} into $prefix (takes a few minutes)"
    (
        cd "$work/src"
        ./configure --prefix="$prefix" --disable-gil --with-ensurepip=install >"$work/configure.log" 2>&1
        make -j"$(nproc)" >"$work/make.log" 2>&1
        make install >"$work/install.log" 2>&1
    ) || { log "CPython build failed; logs in $work"; exit 1; }
    rm -rf "$work"
    "$prefix/bin/python${py_series}t" -c 'import sys; assert not sys._is_gil_enabled()'
}

make_venv() {
    local stamp="$venv/.requirements"
    if [ -x "$venv/bin/python" ] && cmp -s "$root/requirements.txt" "$stamp"; then
        return
    fi
    log "creating the virtual environment in $venv"
    "$prefix/bin/python${py_series}t" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r "$root/requirements.txt"
    cp "$root/requirements.txt" "$stamp"
}

install_system_packages
build_python
make_venv
log "ready: $venv/bin/python"
