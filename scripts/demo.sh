#!/usr/bin/env bash
# Renders the sample subtitles at six moments into one contact sheet.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fonts=/usr/share/fonts/truetype/dejavu
out="$root/out"
if [ ! -d "$fonts" ]; then
    echo "demo: $fonts is missing; install fonts-dejavu-core (scripts/setup.sh does)" >&2
    exit 1
fi
mkdir -p "$out"
# libass reports every font it loads on stderr; keep that out of the way
# unless something goes wrong.
if ! "$root/.venv/bin/python" "$root/examples/render_frames.py" "$root/examples/sample.ass" \
    0:00:01.00 0:00:03.00 0:00:05.00 0:00:07.00 0:00:09.00 0:00:10.50 \
    --size 1280x720 --fonts-dir "$fonts" --no-system-fonts --sheet --out "$out" \
    >/dev/null 2>"$out/demo.log"; then
    grep -v '^\[ass\]' "$out/demo.log" >&2 || true
    echo "demo: rendering failed; the full log is $out/demo.log" >&2
    exit 1
fi
echo "contact sheet written to $out/sample-sheet.png"
