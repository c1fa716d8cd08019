#!/usr/bin/env bash
# The first command on a fresh Debian 12 machine, as root in a clone: installs what the native
# build needs (nothing else), builds the driver and the dvp command, and runs `dvp demo`, the
# simulated PLC polled through the driver. Arguments go to dvp demo (--seconds S, --faults,
# --trace, --json). Build tree: build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
    scripts/install-deps.sh --native-only
else
    echo "demo: not root, so nothing is installed" >&2
fi
mkdir -p build
echo "demo: building the driver and dvp in build/demo"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVP_BUILD_TESTS=OFF \
    -DDVP_BUILD_BENCH=OFF >build/demo-cmake.log 2>&1 || { tail -n 30 build/demo-cmake.log; exit 1; }
cmake --build build/demo -j"$(nproc)" --target dvp >build/demo-build.log 2>&1 \
    || { tail -n 30 build/demo-build.log; exit 1; }
exec build/demo/dvp demo "$@"
