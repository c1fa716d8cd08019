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
#   check_zip.sh dvp-cli BUILD_DIR WORK WINE_RUN DVP      dvp.exe's help, its subcommands that
#                                                         Windows has not, and addr, frame and
#                                                         replay as the native DVP prints them
#   check_zip.sh dvp-demo BUILD_DIR WORK WINE_RUN         dvp.exe demo to its summary, and stopped
#                                                         by Ctrl-C
#   check_zip.sh dvp-tcp BUILD_DIR WORK WINE_RUN DVP MBPOLL
#                                                         dvp.exe poll and serve against the native
#                                                         `DVP sim --tcp`, the gateway answering
#                                                         MBPOLL; the native DVP polling dvp.exe sim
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
    [ -z "$with_dvp" ] || expected+=(bin/dvp.exe bin/Qt5Network.dll licenses/mingw-w64-copyright.txt
        licenses/cpp-httplib-LICENSE.txt licenses/tomlplusplus-copyright.txt)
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
    # dvp.exe carries the posix-model C++ runtime inside: a libstdc++-6.dll it loaded would be
    # the win32 one beside DeltaDVP.dll, without its threads, and winpthread is not shipped.
    if [ -f "$top/bin/dvp.exe" ]; then
        for dll in libstdc++-6.dll libwinpthread-1.dll; do
            i686-w64-mingw32-objdump -p "$top/bin/dvp.exe" | grep -qi "DLL Name: $dll" \
                && fail "dvp.exe imports $dll: it must link the posix model's runtime statically"
        done
        [ ! -e "$top/bin/libwinpthread-1.dll" ] || fail "libwinpthread-1.dll is in the ZIP"
    fi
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

    [ -f "$top/bin/dvp.exe" ] || fail "no dvp.exe in the ZIP"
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

# dvp_exe ARGS...: the unpacked dvp.exe under wine, its standard output and error apart from CR.
dvp_exe() {
    "$wine_run" --prefix "$prefix" "$(unpacked)/bin/dvp.exe" "$@" 2> >(tr -d '\r' >&2) | tr -d '\r'
    return "${PIPESTATUS[0]}"
}

# same_as_native [--except REGEX] ARGS...: dvp.exe prints what the native dvp prints, on both
# outputs, and exits as it does (lines end in CR LF on Windows: compared without the CR). Lines
# matching REGEX (the driver's own path) are left out on both sides.
same_as_native() {
    local except='^$' want got want_rc got_rc
    [ "$1" != --except ] || { except=$2; shift 2; }
    want=$("$dvp" "$@" 2>&1)
    want_rc=$?
    got=$(dvp_exe "$@" 2>&1)
    got_rc=$?
    want=$(grep -vE "$except" <<<"$want")
    got=$(grep -vE "$except" <<<"$got")
    [ "$got" = "$want" ] && [ "$got_rc" = "$want_rc" ] || fail "dvp.exe $* (exit $got_rc):
$got
--- the native dvp (exit $want_rc):
$want"
}

# missing_on_windows TEXT ARGS...: dvp.exe refuses ARGS with exit status 2 and one line holding
# TEXT.
missing_on_windows() {
    local text=$1 out rc
    shift
    out=$(dvp_exe "$@" 2>&1)
    rc=$?
    [ "$rc" = 2 ] && [[ $out == *"$text"* ]] && [ "$(wc -l <<<"$out")" = 1 ] \
        || fail "dvp.exe $*: exit $rc, expected 2 and one line with '$text': $out"
}

# help_lists OUTPUT WORD...: each WORD is an option or subcommand the help shows; "!WORD" one it
# must not show.
help_lists() {
    local help=$1 word
    shift
    for word in "$@"; do
        if [[ $word == !* ]]; then
            grep -qE "(^|[[:space:]])${word#!}([[:space:]=,]|$)" <<<"$help" \
                && fail "the help shows ${word#!}: $help"
        else
            grep -qE "(^|[[:space:]])$word([[:space:]=,]|$)" <<<"$help" \
                || fail "the help does not show $word: $help"
        fi
    done
    return 0
}

run_dvp_cli() {
    wine_run=$1 dvp=${2:-}
    [ -n "$dvp" ] && [ -x "$dvp" ] || skip "no native dvp to compare with (DVP_NATIVE_DVP)"
    wine_prefix
    local help
    help=$(dvp_exe --help) || fail "dvp.exe --help: exit status $?"
    help_lists "$help" poll sim demo addr frame replay serve version '!scan' '!bench'
    help=$(dvp_exe sim --help) || fail "dvp.exe sim --help: exit status $?"
    help_lists "$help" --port --tcp --log '!--pty' '!--link'
    help=$(dvp_exe serve --help) || fail "dvp.exe serve --help: exit status $?"
    help_lists "$help" --http --modbus-tcp --config '!--mqtt' '!--mqtt-cafile' '!\[mqtt\]'

    missing_on_windows "scan is not available on Windows" scan --port COM1
    missing_on_windows "bench is not available on Windows" bench
    missing_on_windows "--pty needs a Unix system" sim --pty
    missing_on_windows "--link needs a Unix system" sim --port COM5 --link plc
    missing_on_windows "no --mqtt" serve --port tcp://127.0.0.1:9 --mqtt mqtt://127.0.0.1:9/plant/line1 D0

    # The driver's answers as the native build gives them, the Chinese one in UTF-8.
    same_as_native addr D100
    same_as_native addr X17:8
    same_as_native addr 32CV200
    same_as_native addr M1535:2
    same_as_native addr X18
    same_as_native addr --lang zh X18
    same_as_native addr --lang zh D 10000
    same_as_native frame ':01031064000187\r\n'
    same_as_native frame ':01031064000188\r\n'
    same_as_native frame ':01031064000187\r\n' ':010302162E9C\r\n'
    same_as_native frame --build 'read D4094 4'
    same_as_native frame --build 'write M1535 1 0'
    # Recorded sessions replayed against the DLL, divergences and all, as against the .so.
    local recordings
    recordings=$(cd "$(dirname "$0")/../recordings" && pwd)
    same_as_native --except '^  against ' replay "$recordings/every-type.jsonl"
    same_as_native --except '^  against ' replay "$recordings/give-ups.jsonl"
    echo "dvp.exe help, missing subcommands, addr, frame and replay checked"
}

# wait_line FILE REGEX: the first match of REGEX in FILE (sed -E's group 1), waited for at
# most 30 s.
wait_line() {
    local file=$1 regex=$2 i got
    for i in $(seq 300); do
        got=$(tr -d '\r' <"$file" 2>/dev/null | sed -nE "s#.*$regex.*#\1#p" | head -n 1)
        [ -n "$got" ] && { echo "$got"; return 0; }
        sleep 0.1
    done
    return 1
}

# wait_exit PID SECONDS: the process's exit status, or fail when it outlives SECONDS.
wait_exit() {
    local pid=$1 i
    for i in $(seq $(($2 * 10))); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid"; return $?; }
        sleep 0.1
    done
    fail "process $pid still running after $2 s"
}

run_dvp_demo() {
    wine_run=$1
    wine_prefix
    local out rc pid port
    out=$(dvp_exe demo --seconds 5 2>&1)
    rc=$?
    echo "$out" | tail -n 8
    [ "$rc" = 0 ] || fail "dvp.exe demo: exit status $rc"
    for line in "poll statistics" " 0 given up" "write D102=4321: served" "read-once X0:16: served"; do
        [[ $out == *"$line"* ]] || fail "dvp.exe demo's summary lacks '$line'"
    done

    # On a console (under wine, a pseudo-terminal) the live table, redrawn in place through the
    # console's virtual-terminal mode, instead of the lines a pipe gets (wine's console draws
    # it with cursor moves in place of spaces: the first row reads X0..X17 run together). Wine's
    # console is slow enough to leave the demo's one-shot read pending on a loaded machine: exit
    # status 1 is a run that ended, as 0 is.
    local plain
    timeout 60 script -qec "$(printf '%q ' "$wine_run" --prefix "$prefix" \
        "$(unpacked)/bin/dvp.exe" demo --seconds 3)" /dev/null >"$work/demo-console.log" 2>&1
    rc=$?
    plain=$(sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/demo-console.log" | tr -d '\r')
    [ "$rc" = 0 ] || [ "$rc" = 1 ] || fail "dvp.exe demo on a console: exit status $rc: $plain"
    grep -q 'pollstatistics' <<<"${plain// /}" || fail "dvp.exe demo on a console: no summary: $plain"
    grep -q 'X0\.\.X17' <<<"$plain" || fail "dvp.exe demo on a console drew no table: $plain"

    # Ctrl-C: wine hands SIGINT to the console's control handlers. The summary is printed, the
    # exit status is that of a sound run, and the demo's simulator is gone with it.
    "$wine_run" --prefix "$prefix" "$(unpacked)/bin/dvp.exe" demo --seconds 60 \
        >"$work/demo-ctrl-c.log" 2>&1 &
    pid=$!
    children+=("$pid")
    port=$(wait_line "$work/demo-ctrl-c.log" 'on tcp://127\.0\.0\.1:([0-9]+)') \
        || fail "dvp.exe demo named no simulator: $(cat "$work/demo-ctrl-c.log")"
    wait_line "$work/demo-ctrl-c.log" '(scan [0-9]+)' >/dev/null || fail "dvp.exe demo: no scan"
    kill -INT "$pid"
    wait_exit "$pid" 20
    rc=$?
    tr -d '\r' <"$work/demo-ctrl-c.log" | tail -n 6
    [ "$rc" = 0 ] || fail "dvp.exe demo stopped by Ctrl-C: exit status $rc"
    grep -q "poll statistics" "$work/demo-ctrl-c.log" || fail "no summary after Ctrl-C"
    local i
    for i in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
        sleep 0.1
    done
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "the demo's simulator outlived it"
    echo "dvp.exe demo ran to its summary, and stopped by Ctrl-C"
}

# sim_writes LOG: the writes the simulator applied, "ELEMENT=VALUE" a line.
sim_writes() { awk '$2 == "write" { print $4 "=" $5 }' "$1"; }

# http_get HOST PORT PATH: the body of a GET, through bash's own TCP.
http_get() {
    exec 5<>"/dev/tcp/$1/$2" || return 1
    printf 'GET %s HTTP/1.0\r\nHost: %s:%s\r\n\r\n' "$3" "$1" "$2" >&5
    tr -d '\r' <&5 | sed '1,/^$/d'
    exec 5<&-
}

run_dvp_tcp() {
    wine_run=$1 dvp=${2:-}
    local mbpoll=${3:-} out rc pid line page gateway
    [ -n "$dvp" ] && [ -x "$dvp" ] || skip "no native dvp for the simulator (DVP_NATIVE_DVP)"
    [ -n "$mbpoll" ] && [ -x "$mbpoll" ] || skip "no mbpoll for the gateway"
    wine_prefix
    "$dvp" sim --tcp 127.0.0.1:0 --set X17=1 --set M1535=1 --set M1536=1 --set D100=1234 \
        --set D4095=4095 --set D4096=4096 --set TV0=5 --set CV5=6 --set 32CV200=70000 \
        --log "$work/sim-tcp.log" >"$work/sim-tcp.out" 2>&1 &
    children+=($!)
    line=$(wait_line "$work/sim-tcp.out" '^(tcp://127\.0\.0\.1:[0-9]+)$') \
        || fail "dvp sim --tcp printed no address: $(cat "$work/sim-tcp.out")"

    # Every register type, the M1536 and D4096 splits and a 32-bit counter, through tcp://.
    out=$(dvp_exe poll --port "$line" --once -q --json X17 Y0 M1535:2 S0 T0 C0 D100 D4095:2 TV0 \
        CV5 32CV200) || fail "dvp.exe poll $line: exit status $?: $out"
    expect_values "$out" X17=1 Y0=0 M1535=1 M1536=1 S0=0 T0=0 C0=0 D100=1234 D4095=4095 \
        D4096=4096 TV0=5 CV5=6 32CV200=70000
    out=$(dvp_exe poll --port "$line" --once -q --write D100=4321 --write M1536=0 \
        --write 32CV200=123456 --read-once D4095:2 D100 2>&1) \
        || fail "dvp.exe poll $line --write: exit status $?: $out"
    for write in D100=4321 M1536=0 32CV200=123456; do
        sim_writes "$work/sim-tcp.log" | grep -qx "$write" || fail "$write not in the simulator's log"
    done
    echo "dvp.exe polled and wrote through $line"

    # dvp serve: the page and the gateway on free loopback ports, mbpoll as the client, and the
    # stop through Ctrl-C with the summary.
    "$wine_run" --prefix "$prefix" "$(unpacked)/bin/dvp.exe" serve --port "$line" \
        --http 127.0.0.1:0 --modbus-tcp 127.0.0.1:0 --seconds 120 D100 X17 >"$work/serve.log" 2>&1 &
    pid=$!
    children+=("$pid")
    gateway=$(wait_line "$work/serve.log" 'Modbus TCP at 127\.0\.0\.1:([0-9]+)') \
        || fail "dvp.exe serve: no gateway: $(cat "$work/serve.log")"
    page=$(wait_line "$work/serve.log" 'the page is at http://127\.0\.0\.1:([0-9]+)/') \
        || fail "dvp.exe serve: no page: $(cat "$work/serve.log")"
    out=$("$mbpoll" -m tcp -p "$gateway" -a 1 -1 -0 -t 4 -r $((0x1064)) 127.0.0.1 2>&1)
    grep -qE '^\[4196\]:[[:space:]]+4321$' <<<"$out" || fail "mbpoll read D100 through dvp.exe: $out"
    out=$("$mbpoll" -m tcp -p "$gateway" -a 1 -1 -0 -t 4 -r $((0x1065)) 127.0.0.1 77 2>&1)
    [[ $out == *"Written 1 references"* ]] || fail "mbpoll wrote D101 through dvp.exe: $out"
    sim_writes "$work/sim-tcp.log" | grep -qx "D101=77" || fail "D101=77 not in the simulator's log"
    out=$(http_get 127.0.0.1 "$page" /api/stats) || fail "GET /api/stats of dvp.exe serve"
    grep -q '"scans":[1-9]' <<<"$out" || fail "dvp.exe serve's /api/stats: $out"
    kill -INT "$pid"
    wait_exit "$pid" 20
    rc=$?
    tr -d '\r' <"$work/serve.log" | tail -n 5
    [ "$rc" = 0 ] || fail "dvp.exe serve stopped by Ctrl-C: exit status $rc"
    grep -q "poll statistics" "$work/serve.log" || fail "dvp.exe serve: no summary after Ctrl-C"
    echo "dvp.exe serve answered mbpoll and the page's API"

    # dvp.exe sim --tcp, polled by the native dvp, stopped by Ctrl-C.
    "$wine_run" --prefix "$prefix" "$(unpacked)/bin/dvp.exe" sim --tcp 127.0.0.1:0 --set D100=7 \
        --set 32CV200=70000 >"$work/exe-sim.log" 2>&1 &
    pid=$!
    children+=("$pid")
    line=$(wait_line "$work/exe-sim.log" '^(tcp://127\.0\.0\.1:[0-9]+)$') \
        || fail "dvp.exe sim --tcp printed no address: $(cat "$work/exe-sim.log")"
    out=$("$dvp" poll --port "$line" --once -q --json D100 32CV200) \
        || fail "dvp poll of dvp.exe sim: exit status $?: $out"
    expect_values "$out" D100=7 32CV200=70000
    kill -INT "$pid"
    wait_exit "$pid" 20 || fail "dvp.exe sim stopped by Ctrl-C: exit status $?"
    echo "the native dvp polled dvp.exe sim --tcp"
}

case "$mode" in
build) build_zip "$@" ;;
host) run_host "$@" ;;
com-port) run_com_port "$@" ;;
dvp-cli) run_dvp_cli "$@" ;;
dvp-demo) run_dvp_demo "$@" ;;
dvp-tcp) run_dvp_tcp "$@" ;;
*) fail "unknown mode $mode" ;;
esac
