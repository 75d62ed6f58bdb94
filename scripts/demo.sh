#!/usr/bin/env bash
# Makes a short MKV as releases come (an ASS track and its font attached), burns
# its subtitles in with quorvane-burn and lays six burned frames out on a
# contact sheet.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py="$root/.venv/bin/python"
burn="$root/.venv/bin/quorvane-burn"
fonts=/usr/share/fonts/truetype/dejavu
out="$root/out"
if [ ! -d "$fonts" ]; then
    echo "demo: $fonts is missing; install fonts-dejavu-core (scripts/setup.sh does)" >&2
    exit 1
fi
mkdir -p "$out"
"$py" "$root/examples/make_clip.py" "$out/sample-clip.mkv" --size 1280x720 --seconds 12 \
    --subs "$root/examples/sample.ass" --attach "$fonts/DejaVuSerif.ttf" >/dev/null
# The subtitles are the MKV's own track, drawn with its attached font; libass's
# messages go to a log.
"$burn" "$out/sample-clip.mkv" "$out/sample-burned.mp4" -y --quiet --libass-log "$out/demo-libass.log" >/dev/null
"$py" "$root/examples/contact_sheet.py" "$out/sample-burned.mp4" "$out/sample-sheet.png" \
    0:00:01.00 0:00:03.00 0:00:05.00 0:00:07.00 0:00:09.00 0:00:10.40 >/dev/null
echo "burned clip written to $out/sample-burned.mp4"
echo "contact sheet written to $out/sample-sheet.png"
