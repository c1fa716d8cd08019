#!/usr/bin/env bash
# Builds the driver, dvp.exe and the whole test suite as 32-bit Windows executables (MinGW-w64,
# the Qt and cpp-httplib that scripts/build-qt-mingw.sh caches once per machine) and runs them
# under wine through CTest, with the tests of the ZIP that `cpack -G ZIP` makes of the build
# (tests/package).
# Prints CTest's summary line; exits non-zero when anything fails.
#
#   scripts/test-windows.sh            build/windows, every test
#   DVP_JOBS=N scripts/test-windows.sh at most N compile and test jobs (default: all cores)
#   extra arguments go to ctest, e.g. scripts/test-windows.sh -L windows
set -uo pipefail
cd "$(dirname "$0")/.."

build=build/windows
jobs=${DVP_JOBS:-$(nproc)}
mkdir -p build

if ! prefix=$(scripts/build-qt-mingw.sh); then
    echo "windows: no Qt Core for i686-w64-mingw32"
    exit 1
fi

# The ZIP's dvp.exe polls a native `dvp sim` (on a pty mapped to COM5, and on TCP) under wine and
# prints what the native dvp prints: the native suite's dvp, or DVP_NATIVE_DVP; without one those
# tests are skipped.
native_dvp=${DVP_NATIVE_DVP:-$PWD/build/native/dvp}
[ -x "$native_dvp" ] || native_dvp=

if ! cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVP_QT_MINGW_PREFIX="$prefix" \
    -DDVP_NATIVE_DVP="$native_dvp" >"$build-cmake.log" 2>&1; then
    tail -n 40 "$build-cmake.log"
    echo "windows: configure failed (log: $build-cmake.log)"
    exit 1
fi
if ! cmake --build "$build" -j"$jobs" >"$build-build.log" 2>&1; then
    grep -E 'error|Error' "$build-build.log" | head -n 40
    echo "windows: build failed (log: $build-build.log)"
    exit 1
fi

# Under load wine's own loader now and then dies of SIGSEGV as a finished test program exits
# (seen after "[  PASSED  ]", about one run in eight, on protocol_tests); a test that fails twice
# in a row still fails the suite.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --repeat until-pass:2 "$@"
