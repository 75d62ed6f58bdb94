#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, ASan and UBSan, then runs each for
# FUZZ_SECONDS (default 60): the copy phase (image_copy_fuzz) and the
# compositing kernels (blend_kernels_fuzz). Each keeps its corpus in
# build/fuzz/<target>-corpus, so later runs start from what earlier ones found.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${FUZZ_CXX:-clang++-16}
seconds=${FUZZ_SECONDS:-60}
out="$root/build/fuzz"
mkdir -p "$out"

# clang 16 implements what libstdc++ 12 needs for <expected> but still
# reports an older __cpp_concepts, which hides the header.
build() {
    local target=$1
    shift
    "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
        -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -ffp-contract=off -I"$root/src" "$@" -o "$out/$target"
}
build image_copy_fuzz "$root/fuzz/image_copy_fuzz.cpp" "$root/src/render/image_copy.cpp" \
    "$root/src/render/frame_buffer.cpp"
build blend_kernels_fuzz "$root/fuzz/blend_kernels_fuzz.cpp" "$root"/src/blend/*.cpp

cd "$out"
for target in image_copy_fuzz blend_kernels_fuzz; do
    mkdir -p "$target-corpus"
    echo "fuzz: $target for ${seconds}s"
    "./$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 "$target-corpus"
done
