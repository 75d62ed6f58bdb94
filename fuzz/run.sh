#!/usr/bin/env bash
# Runs each fuzz target of this folder (CMake builds them, with libFuzzer,
# ASan and UBSan) for FUZZ_SECONDS (default 60): the copy phase
# (image_copy_fuzz) and the compositing kernels (blend_kernels_fuzz). Each
# keeps its corpus in build/fuzz/<target>-corpus, so later runs start from
# what earlier ones found.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
out="$root/build/fuzz"

bash "$root/scripts/build.sh" fuzz "$out"
cd "$out"
for source in "$root"/fuzz/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    mkdir -p "$target-corpus"
    echo "fuzz: $target for ${seconds}s"
    "./$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 "$target-corpus"
done
