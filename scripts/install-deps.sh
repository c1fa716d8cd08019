#!/usr/bin/env bash
# Installs, as root and quietly, every Debian package the build and the tests need.
# Packages already present are left alone, so a prepared machine pays nothing.
set -euo pipefail

NATIVE=(g++ cmake make pkg-config qtbase5-dev qttools5-dev-tools libqt5serialport5-dev
        googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
I386=(g++-multilib libqt5core5a:i386 libqt5serialport5:i386)
# dvp serve's HTTP server and charts, and its page's test in a real browser.
SERVE=(libcpp-httplib-dev libjs-chart.js)
# dvp serve as a plant service: its config file (toml++), sd_notify (libsystemd) and the unit's
# check (systemd-analyze, from systemd).
SERVICE=(libtomlplusplus-dev libsystemd-dev systemd)
BROWSER=(chromium chromium-driver python3-selenium python3)
# The Modbus TCP gateway's tests and the simulator's RTU (tests/scan, mbpoll): clients nobody
# here wrote (pymodbus's client imports its serial modules even for TCP).
GATEWAY=(mbpoll python3-pymodbus python3-serial python3-serial-asyncio python3)
# dvp serve --mqtt: libmosquitto to build; the broker, its clients, paho (MQTT 5 response
# topics) and openssl (the TLS test's certificates) to test it.
MQTT=(libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt openssl)
# The DLL and the tests with the win32 thread model, dvp.exe with the posix one (its C++ threads).
WINDOWS=(mingw-w64 g++-mingw-w64-i686-win32 g++-mingw-w64-i686-posix wine wine32:i386 dpkg-dev
         xz-utils perl python3 socat)
# dvp serve --opcua: open62541 1.4, Debian's own where it packages it (Debian 13), else built
# from Debian 13's source by scripts/build-open62541.sh with mbedTLS (dpkg-source unpacks it,
# python3 generates its types). The tests' clients: node-opcua from npm (tests/opcua/client).
# Debian 12 is bookworm; any later release has the package.
codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null)
if [ -n "$codename" ] && [ "$codename" != bookworm ]; then
    # The CMake package of -dev names the schema folder that -tools holds.
    OPCUA=(libopen62541-1.4-dev libopen62541-1.4-tools libmbedtls-dev nodejs)
else
    OPCUA=(libmbedtls-dev dpkg-dev python3 nodejs)
fi
# The Debian package and its tests: the manual page, dpkg-shlibdeps, lintian, a throwaway root.
PACKAGE=(help2man dpkg-dev lintian debootstrap)

want=("${NATIVE[@]}" "${SERVE[@]}" "${SERVICE[@]}" "${BROWSER[@]}" "${GATEWAY[@]}" "${MQTT[@]}" "${OPCUA[@]}" "${I386[@]}"
      "${PACKAGE[@]}")
[ "${DVP_SKIP_WINDOWS:-0}" = 1 ] || want+=("${WINDOWS[@]}")
# --native-only: just the native build (scripts/demo.sh), no i386, browser or Windows packages.
NATIVE_ONLY=0
[ "${1:-}" = --native-only ] && NATIVE_ONLY=1 && want=("${NATIVE[@]}")

if [ "$(id -u)" != 0 ]; then
    echo "install-deps: run as root (apt-get needs it)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive

if [ "$NATIVE_ONLY" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    NEED_UPDATE=1
fi

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ "${NEED_UPDATE:-0}" = 1 ]; then
    apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# node-opcua, the OPC UA tests' client, exactly as tests/opcua/client/package-lock.json pins it,
# into the cache (the tests take it from there); the machine's Node.js, Debian's npm if it has none.
if [ "$NATIVE_ONLY" = 0 ]; then
    client_src="$(cd "$(dirname "$0")/.." && pwd)/tests/opcua/client"
    client_dir="${XDG_CACHE_HOME:-$HOME/.cache}/deltadvp/opcua-client"
    if [ ! -d "$client_dir/node_modules" ] \
        || ! cmp -s "$client_src/package-lock.json" "$client_dir/package-lock.json"; then
        command -v npm >/dev/null || apt-get install -y -qq --no-install-recommends npm >/dev/null
        echo "install-deps: installing node-opcua's client into $client_dir"
        rm -rf "$client_dir"
        mkdir -p "$client_dir"
        cp "$client_src/package.json" "$client_src/package-lock.json" "$client_dir/"
        (cd "$client_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
fi
