#!/usr/bin/env bash
# The Windows ZIP as a user gets it, one step per mode; everything runs from the unpacked ZIP,
# so a DLL missing from it fails:
#
#   check_zip.sh build BUILD_DIR WORK VERSION [dvp.exe]   cpack -G ZIP, unpack, the file set, and
#                                                         every DLL a binary imports is beside it
#   check_zip.sh host BUILD_DIR WORK WINE_RUN HOST_TEST   the LoadLibrary host test, copied into
#                                                         the unpacked bin/, under wine with no
#                                                         other DLL folder
#   check_zip.sh com-port BUILD_DIR WORK WINE_RUN COM_HOST DVP
#                                                         COM5, mapped in the test's own wine
#                                                         prefix to the pty of the native `DVP sim
#                                                         --pty`, polled through the ZIP's DLL by
#                                                         COM_HOST and by the ZIP's dvp.exe
#
# WORK is this test's own folder. Exit 77: skipped.
set -uo pipefail
mode=$1 build=$2 work=$3
shift 3

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
unpacked() {
    local dirs=("$work"/unpacked/deltadvp-*-win32)
    [ -d "${dirs[0]}" ] || fail "no unpacked ZIP in $work/unpacked: the package_zip test makes it"
    echo "${dirs[0]}"
}

children=()
prefix=
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null; done
    [ -z "$prefix" ] || WINEPREFIX=$prefix wineserver -k 2>/dev/null
    return 0
}
trap cleanup EXIT
# CTest's timeout ends the script with SIGTERM: still end the children and the wine server.
trap 'exit 143' TERM INT

build_zip() {
    local version=$1 with_dvp=${2:-} zip top
    rm -rf "$work"
    mkdir -p "$work/out" "$work/unpacked"
    cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1 \
        || { cat "$work/cpack.log"; fail "cpack -G ZIP failed"; }
    zip=$work/out/deltadvp-$version-win32.zip
    [ -f "$zip" ] || fail "no $zip"
    (cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
    top=$(unpacked)
    echo "ZIP: $zip ($(stat -c %s "$zip") bytes)"
    (cd "$top" && find . -type f | sort)

    local expected=(bin/DeltaDVP.dll bin/Qt5Core.dll bin/libgcc_s_dw2-1.dll bin/libstdc++-6.dll
        lib/libDeltaDVP.dll.a include/DeltaDVP.h include/deltadvp/DeltaDVP.h
        include/deltadvp/records.h include/deltadvp/export.h include/deltadvp/address_exports.h
        README.md docs/dvp.md docs/windows.md copyright.txt licenses/LGPL-3.txt
        licenses/GPL-3.txt licenses/gcc-mingw-w64-copyright.txt)
    [ -z "$with_dvp" ] || expected+=(bin/dvp.exe bin/Qt5SerialPort.dll bin/Qt5Network.dll)
    local file
    for file in "${expected[@]}"; do
        [ -f "$top/$file" ] || fail "$file is not in the ZIP"
    done
    # The public interface and its forwarding header, never a header of the driver's internals.
    local headers
    headers=$(cd "$top" && find include -name '*.h' | sort \
        | grep -vxE 'include/(DeltaDVP|deltadvp/(DeltaDVP|records|export|address_exports))\.h')
    [ -z "$headers" ] || fail "headers beside the public interface: $headers"
    # Every DLL of Qt or of the compiler that a binary imports ships beside it; the rest are
    # Windows' own.
    local binary dll
    for binary in "$top"/bin/*.dll "$top"/bin/*.exe; do
        [ -f "$binary" ] || continue
        while read -r dll; do
            case "${dll,,}" in
            qt5*.dll | lib*.dll)
                [ -f "$top/bin/$dll" ] || fail "$(basename "$binary") imports $dll, which is not in bin/" ;;
            esac
        done < <(i686-w64-mingw32-objdump -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')
    done
    # What ships is stripped; the build tree keeps the debug information.
    i686-w64-mingw32-objdump -h "$top/bin/DeltaDVP.dll" | grep -q '\.debug_info' \
        && fail "DeltaDVP.dll in the ZIP carries debug information"
    echo "ZIP checks passed"
}

# The test's own wine prefix, kept between runs in the test's folder: only its first use pays
# for wineboot.
wine_prefix() { prefix=$(dirname "$work")/wineprefix; }

run_host() {
    local wine_run=$1 host_test=$2 top
    top=$(unpacked)
    wine_prefix
    cp "$host_test" "$top/bin/"
    # No --path: the loader finds what the ZIP's bin/ has, and Windows' own DLLs.
    "$wine_run" --prefix "$prefix" "$top/bin/$(basename "$host_test")"
    local rc=$?
    rm -f "$top/bin/$(basename "$host_test")"
    [ "$rc" = 0 ] || fail "the host test from the unpacked ZIP: exit status $rc"
}

# expect_values JSON NAME=VALUE...: every element has the value in the scan's "values" object.
expect_values() {
    local json=$1 values pair
    shift
    values=$(grep -o '"values":{[^}]*}' <<<"$json" | tail -n 1)
    [ -n "$values" ] || fail "no values in: $json"
    for pair in "$@"; do
        grep -q "\"${pair%%=*}\":${pair#*=}[,}]" <<<"$values" || fail "$pair not in $values"
    done
}

# Wine's SetCommState fails (tcsetattr EINVAL in its line-control step) on a pty whose settings
# an earlier wine process left behind; each process starts from the settings of a fresh line.
fresh_line() { [ -z "${pty:-}" ] || stty -F "$pty" sane; }

# run_from_zip EXE ARGS...: EXE copied into the unpacked bin/ and run there under wine.
run_from_zip() {
    local exe=$1 top rc
    shift
    top=$(unpacked)
    fresh_line
    cp "$exe" "$top/bin/"
    "$wine_run" --prefix "$prefix" "$top/bin/$(basename "$exe")" "$@" | tr -d '\r'
    rc=${PIPESTATUS[0]}
    rm -f "$top/bin/$(basename "$exe")"
    return "$rc"
}

run_com_port() {
    local com_host=$2 dvp=${3:-} top pty out
    wine_run=$1
    top=$(unpacked)
    [ -n "$dvp" ] && [ -x "$dvp" ] || skip "no native dvp for the simulator (DVP_NATIVE_DVP; scripts/test-windows.sh sets it)"
    wine_prefix
    # Make the prefix before mapping a port in it.
    run_from_zip "$com_host" >/dev/null 2>&1

    "$dvp" sim --pty --set X17=1 --set Y0=1 --set M1536=1 --set S0=1 --set T0=1 --set C0=1 \
        --set D100=1234 --set TV0=5 --set CV5=6 --set 32CV200=70000 --log "$work/sim-line.log" \
        >"$work/sim.log" 2>&1 &
    children+=($!)
    local i
    for i in $(seq 100); do
        pty=$(head -n 1 "$work/sim.log" 2>/dev/null)
        [ -n "$pty" ] && [ -e "$pty" ] && break
        sleep 0.1
    done
    [ -n "$pty" ] && [ -e "$pty" ] || { cat "$work/sim.log"; fail "dvp sim --pty printed no device"; }
    ln -sfn "$pty" "$prefix/dosdevices/com5"

    # The ZIP's DeltaDVP.dll on COM5 under a runtime of a few lines: every register type (X17 is
    # element 15), then writes, then the written values read back by a new process.
    run_from_zip "$com_host" COM5 X:15=1 Y:0=1 M:1536=1 S:0=1 T:0=1 C:0=1 D:100=1234 TV:0=5 \
        CV:5=6 32CV:200=70000 || fail "reading every register type on COM5"
    run_from_zip "$com_host" COM5 --write Y:0=0 --write M:1536=0 --write D:100=4321 --write TV:0=77 \
        --write 32CV:200=123456 || fail "writing on COM5"
    run_from_zip "$com_host" COM5 Y:0=0 M:1536=0 D:100=4321 TV:0=77 32CV:200=123456 X:15=1 \
        || fail "reading the written values back on COM5"
    echo "DeltaDVP.dll from the ZIP polled COM5 under wine"

    if [ ! -f "$top/bin/dvp.exe" ]; then
        echo "no dvp.exe in the ZIP (no Qt SerialPort for MinGW in the Qt cache): dvp.exe not run"
        return 0
    fi
    local items=(X17 Y0 M1536 S0 T0 C0 D100 TV0 CV5 32CV200)
    fresh_line
    out=$("$wine_run" --prefix "$prefix" "$top/bin/dvp.exe" poll --port COM5 --once -q --json \
        --timeout-ms 3000 "${items[@]}" | tr -d '\r') || fail "dvp.exe poll COM5: exit status $?: $out"
    echo "$out"
    expect_values "$out" X17=1 Y0=0 M1536=0 S0=1 T0=1 C0=1 D100=4321 TV0=77 CV5=6 32CV200=123456
    fresh_line
    out=$("$wine_run" --prefix "$prefix" "$top/bin/dvp.exe" poll --port COM5 --once -q --timeout-ms 3000 \
        --write Y0=1 --write D100=99 --write 32CV200=70001 D100 | tr -d '\r') \
        || fail "dvp.exe poll COM5 --write: exit status $?: $out"
    echo "$out"
    fresh_line
    out=$("$wine_run" --prefix "$prefix" "$top/bin/dvp.exe" poll --port COM5 --once -q --json \
        --timeout-ms 3000 Y0 D100 32CV200 | tr -d '\r') || fail "dvp.exe poll COM5: exit status $?: $out"
    echo "$out"
    expect_values "$out" Y0=1 D100=99 32CV200=70001
    echo "dvp.exe polled COM5 through the ZIP's DeltaDVP.dll"
}

case "$mode" in
build) build_zip "$@" ;;
host) run_host "$@" ;;
com-port) run_com_port "$@" ;;
*) fail "unknown mode $mode" ;;
esac
