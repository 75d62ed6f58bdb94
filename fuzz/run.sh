#!/usr/bin/env bash
# Builds the copy-phase fuzz target with libFuzzer, ASan and UBSan, then runs
# it for FUZZ_SECONDS (default 60). The corpus is kept in build/fuzz/corpus,
# so later runs start from what earlier ones found.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${FUZZ_CXX:-clang++-16}
seconds=${FUZZ_SECONDS:-60}
out="$root/build/fuzz"
mkdir -p "$out/corpus"

# The sources include the interpreter's headers (no symbol of it is used).
pyinc=$("$root/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("include"))')

# clang 16 implements what libstdc++ 12 needs for <expected> but still
# reports an older __cpp_concepts, which hides the header.
"$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
    -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" -isystem "$pyinc" \
    "$root/fuzz/image_copy_fuzz.cpp" "$root/src/render/image_copy.cpp" "$root/src/render/frame_buffer.cpp" \
    -o "$out/image_copy_fuzz"

cd "$out"
exec ./image_copy_fuzz -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 corpus
