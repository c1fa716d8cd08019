#!/usr/bin/env bash
# The Win32 serial line under wine against a native simulator: `dvp sim --pty --link` in this
# folder's own wine prefix as COM5 (entered as wine's users do, in HKLM\Software\Wine\Ports, so
# the registry's SERIALCOMM key lists it too), and the two ends of a socat pair of
# pseudo-terminals as COM6 and COM7; then winline_tests' live cases with DVP_TEST_COM and
# DVP_TEST_COM_PAIR set. The tests ask for the simulator to be killed and started again through files in a
# control folder, which this script watches while they run.
#
#   winline_live.sh WINE_RUN RUNTIME_DIR WINLINE_TESTS_EXE NATIVE_DVP WORK_DIR
#
# Exit status 77 (skipped) without a native dvp.
set -uo pipefail

wine_run=$1 runtime=$2 tests=$3 dvp=$4 work=$5
[ -n "$dvp" ] && [ -x "$dvp" ] || { echo "no native dvp for the simulator (DVP_NATIVE_DVP)"; exit 77; }
command -v socat >/dev/null || { echo "no socat for the pair of pseudo-terminals"; exit 77; }

prefix=$work/wineprefix
control=$work/control
link=$work/plc
mkdir -p "$work"
rm -rf "$control"
mkdir -p "$control"

watcher_pid=
socat_pid=
cleanup() {
    [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null
    if [ -n "$watcher_pid" ]; then
        kill "$watcher_pid" 2>/dev/null
        wait "$watcher_pid" 2>/dev/null
    fi
    stop_sim
}
trap cleanup EXIT

# The simulator runs under the id in sim.pid, on the link; it is killed by that id.
start_sim() {
    rm -f "$link"
    "$dvp" sim --pty --link "$link" --set D0=1234 >>"$work/sim.log" 2>&1 &
    echo $! >"$work/sim.pid"
    local i
    for i in $(seq 100); do
        [ -e "$link" ] && return 0
        sleep 0.1
    done
    echo "dvp sim --pty --link made no link"
    cat "$work/sim.log"
    return 1
}

stop_sim() {
    local pid
    pid=$(cat "$work/sim.pid" 2>/dev/null) || return 0
    rm -f "$work/sim.pid"
    kill "$pid" 2>/dev/null
    local i
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
}

windows_path() {
    local p
    p=$(cd "$1" && pwd)
    echo "Z:${p//\//\\}"
}

rm -f "$work/sim.pid" "$work/sim.log" "$work/pair-a" "$work/pair-b"

# Two pseudo-terminals joined, in raw mode: what one end is written, the other reads.
socat pty,raw,echo=0,link="$work/pair-a" pty,raw,echo=0,link="$work/pair-b" 2>"$work/socat.log" &
socat_pid=$!
for i in $(seq 100); do
    [ -e "$work/pair-a" ] && [ -e "$work/pair-b" ] && break
    sleep 0.1
done
[ -e "$work/pair-b" ] || { echo "socat made no pair"; cat "$work/socat.log"; exit 1; }
# The prefix, once; COM5 entered for wine's mount manager.
"$wine_run" --prefix "$prefix" --path "$runtime" "$tests" --gtest_list_tests >/dev/null 2>&1
for entry in "COM5=$link" "COM6=$work/pair-a" "COM7=$work/pair-b"; do
    "$wine_run" --prefix "$prefix" reg add 'HKLM\Software\Wine\Ports' /v "${entry%%=*}" \
        /d "${entry#*=}" /f >/dev/null 2>&1
done
# It reads it when wine starts: a new wineserver once this one ended, started here so that what
# it prints goes to its log.
WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1
WINEPREFIX=$prefix wineserver -p5 >>"$work/wineserver.log" 2>&1

# The simulator is the watcher's child, so that it is reaped as soon as it is killed. The
# watcher serves the tests' requests while they run: at most 120 s, every 100 ms.
(
    start_sim && touch "$control/ready"
    for i in $(seq 1200); do
        if [ -e "$control/kill" ]; then
            rm -f "$control/kill"
            stop_sim
            touch "$control/kill.done"
        fi
        if [ -e "$control/start" ]; then
            rm -f "$control/start"
            start_sim && touch "$control/start.done"
        fi
        sleep 0.1
    done
) &
watcher_pid=$!
for i in $(seq 100); do
    [ -e "$control/ready" ] && break
    sleep 0.1
done
[ -e "$control/ready" ] || exit 1

DVP_TEST_COM=COM5 DVP_TEST_COM_PAIR=COM6,COM7 DVP_SIM_CONTROL=$(windows_path "$control") \
    "$wine_run" --prefix "$prefix" --path "$runtime" "$tests" --gtest_filter='*Live*' | tr -d '\r'
exit "${PIPESTATUS[0]}"
