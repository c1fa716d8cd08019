#!/usr/bin/env bash
# The service soak run long: dvp serve with the page's event stream, the Modbus TCP gateway and
# MQTT in front of a faulty dvp sim for MINUTES (default 60), the simulator stalled, the broker
# restarted and the line lost and back along the way; every write and value accounted for.
# Prints the soak's line of figures; exits 1 when anything was lost, wrong or grew.
#
# Usage: scripts/soak.sh [MINUTES] [BUILD_DIR] [service_soak.py options: --seed N --fault-rate P]
# BUILD_DIR defaults to build/native, built first (RelWithDebInfo) when it has no dvp.
# Logs, the requests made and the simulators' logs stay in BUILD_DIR/soak-service.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
build=${2:-build/native}
shift $(($# > 2 ? 2 : $#))
if ! [[ $minutes =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
    echo "usage: scripts/soak.sh [MINUTES] [BUILD_DIR] [--seed N] [--fault-rate P]" >&2
    exit 2
fi
if [ ! -x "$build/dvp" ]; then
    echo "soak: building $build" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target dvp DeltaDVP >/dev/null
fi
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
# Debian's Python, which has paho-mqtt, whatever python3 comes first on PATH.
exec /usr/bin/python3 tests/soak/service_soak.py --dvp "$build/dvp" --work "$build/soak-service" \
    --mosquitto "$mosquitto" --seconds $((minutes * 60)) "$@"
