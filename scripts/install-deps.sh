#!/usr/bin/env bash
# Installs, as root and quietly, every Debian package the build and the tests need.
# Packages already present are left alone, so a prepared machine pays nothing.
set -euo pipefail

NATIVE=(g++ cmake make pkg-config qtbase5-dev qttools5-dev-tools libqt5serialport5-dev
        googletest libgtest-dev libgmock-dev libbenchmark-dev)
# The fuzz targets: clang with its libFuzzer runtime.
FUZZ=(clang libclang-rt-14-dev)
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
# The Debian package and its tests: the manual page, dpkg-shlibdeps, lintian, a throwaway root.
PACKAGE=(help2man dpkg-dev lintian debootstrap)

suite=("${NATIVE[@]}" "${SERVE[@]}" "${SERVICE[@]}" "${BROWSER[@]}" "${GATEWAY[@]}" "${MQTT[@]}"
       "${PACKAGE[@]}")
want=("${suite[@]}" "${FUZZ[@]}" "${I386[@]}")
[ "${DVP_SKIP_WINDOWS:-0}" = 1 ] || want+=("${WINDOWS[@]}")
# What a native dvp needs for all of dvp serve (the page, the gateway, MQTT, the config file and
# systemd's notifications); CMake names the same packages when one is missing.
SERVE_BUILD=(libcpp-httplib-dev libjs-chart.js libtomlplusplus-dev libmosquitto-dev libsystemd-dev)
# --native-only: the native build with all of dvp serve (scripts/demo.sh, a plant machine), no
# i386, browser, test or Windows packages. --native-suite: the native build and its whole test
# suite, nothing for i386, fuzzing or Windows (the Debian 13 root of scripts/test-debian13.sh).
# --list: print the packages and install nothing.
NATIVE_ONLY=0
LIST=0
for arg in "$@"; do
    case "$arg" in
        --native-only) NATIVE_ONLY=1; want=("${NATIVE[@]}" "${SERVE_BUILD[@]}") ;;
        --native-suite) NATIVE_ONLY=1; want=("${suite[@]}") ;;
        --list) LIST=1 ;;
        *) echo "install-deps: unknown option $arg (--native-only, --native-suite, --list)" >&2; exit 2 ;;
    esac
done
if [ "$LIST" = 1 ]; then
    printf '%s\n' "${want[@]}" | sort -u
    exit 0
fi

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
