#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test of the driver on every target:
# native, native in a Debian 13 root (its own package included), 32-bit x86 (the host's binding
# record layouts), ThreadSanitizer, AddressSanitizer with UndefinedBehaviorSanitizer, the fuzz
# targets (clang), and 32-bit Windows under wine. Exits non-zero when any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
    scripts/install-deps.sh || exit 1
else
    echo "test: not root, so nothing is installed; run as root on a fresh machine" >&2
fi

jobs=$(nproc)
passed=0
failed=0
broken=()

# suite NAME CTEST-ARGS -- CMAKE-ARGS: configure, build and test one build tree under build/.
suite() {
    local name=$1 ctest_args=() cmake_args=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    cmake_args=("$@")
    echo "=== $name"
    local log=build/$name-ctest.log
    mkdir -p build
    if ! cmake -S . -B "build/$name" "${cmake_args[@]}" >"build/$name-cmake.log" 2>&1 \
        || ! cmake --build "build/$name" -j"$jobs" >"build/$name-build.log" 2>&1; then
        tail -n 40 "build/$name-cmake.log" "build/$name-build.log"
        echo "$name: build failed"
        broken+=("$name")
        failed=$((failed + 1))
        return
    fi
    ctest --test-dir "build/$name" --output-on-failure -j"$jobs" "${ctest_args[@]}" 2>&1 | tee "$log"
    count "$name" "$log"
}

# count NAME LOG: adds the totals of CTest's summary line in LOG; no such line is a failure.
count() {
    local line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$2" | tail -n 1)
    if [ -z "$line" ]; then
        broken+=("$1")
        failed=$((failed + 1))
        return
    fi
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    [ "$bad" = 0 ] || broken+=("$1")
}

suite native -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The tree built in a Debian 13 root with its GCC 14 and libraries, its tests there, and its
# package (scripts/test-debian13.sh); it needs root for the chroot.
if [ "${DVP_SKIP_DEBIAN13:-0}" != 1 ]; then
    echo "=== debian13"
    if [ "$(id -u)" = 0 ]; then
        scripts/test-debian13.sh 2>&1 | tee build/debian13-ctest.log
        count debian13 build/debian13-ctest.log
    else
        echo "debian13: skipped, not root"
    fi
fi
suite i386 -- -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite tsan -L threads -- -DDVP_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVP_BUILD_BENCH=OFF
suite asan -- "-DDVP_SANITIZE=address,undefined" -DCMAKE_BUILD_TYPE=Debug -DDVP_BUILD_BENCH=OFF
# libFuzzer targets (clang): each runs 30 s from its committed corpus and keeps nothing new.
suite fuzz -L fuzz -- -DCMAKE_CXX_COMPILER=clang++ -DDVP_FUZZ=ON "-DDVP_SANITIZE=address,undefined" \
    -DDVP_TEST_DIRS=fuzz -DDVP_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${DVP_SKIP_WINDOWS:-0}" != 1 ] && [ -x scripts/test-windows.sh ]; then
    echo "=== windows"
    scripts/test-windows.sh 2>&1 | tee build/windows-ctest.log
    count windows build/windows-ctest.log
fi

[ ${#broken[@]} -eq 0 ] || echo "failing: ${broken[*]}"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
