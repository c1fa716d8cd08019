#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds the fuzz targets of tests/fuzz with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) in build/fuzz-run and runs each for SECONDS
# (default 600), all at once. New inputs that reach new code are merged
# into the target's committed corpus, tests/fuzz/<target>/corpus; commit them with the fix of
# whatever they found. A target that finds a fault stops and leaves the input in
# build/fuzz-run/tests/fuzz/ (crash-*, oom-*, timeout-*). Exits non-zero when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
tree=build/fuzz-run
mkdir -p build
if ! cmake -S . -B "$tree" -DCMAKE_CXX_COMPILER=clang++ -DDVP_FUZZ=ON \
    "-DDVP_SANITIZE=address,undefined" -DDVP_TEST_DIRS=fuzz -DDVP_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$tree-cmake.log" 2>&1 \
    || ! cmake --build "$tree" -j"$(nproc)" >"$tree-build.log" 2>&1; then
    tail -n 40 "$tree-cmake.log" "$tree-build.log"
    echo "fuzz: build failed"
    exit 1
fi

targets=()
for exe in "$tree"/tests/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
done
root=$(pwd)
declare -A pids
for target in "${targets[@]}"; do
    (
        cd "$tree/tests/fuzz" || exit 1
        sh "$root/tests/fuzz/run_fuzzer.sh" "./fuzz_$target" "$root/tests/fuzz/$target/corpus" \
            "$seconds" keep >"fuzz_$target.log" 2>&1
    ) &
    pids[$target]=$!
done
failed=()
for target in "${targets[@]}"; do
    wait "${pids[$target]}" || failed+=("$target")
done
for target in "${targets[@]}"; do
    echo "$target: $(grep -E '^Done [0-9]+ runs|SUMMARY' "$tree/tests/fuzz/fuzz_$target.log" | head -n 1)"
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: failing: ${failed[*]} (logs in $tree/tests/fuzz)"; exit 1; }
