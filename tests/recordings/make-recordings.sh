#!/usr/bin/env bash
# Makes the committed recordings again: each a short live session of `dvp poll --record`
# against `dvp sim` on a pty. Run it after a change that alters the driver's wire behaviour on
# purpose, read the diff of the recordings, and commit them with the change.
#
#   tests/recordings/make-recordings.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
dvp=$(cd "$build" && pwd)/dvp
lib=$(cd "$build" && pwd)/libDeltaDVP.so
work=$(mktemp -d)
sims=()
cleanup() {
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# start_sim NAME ARGS...: a simulator on a pty linked at $work/NAME; its pid in $sim_pid.
start_sim() {
    local name=$1
    shift
    "$dvp" sim --pty --link "$work/$name" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    sim_pid=$!
    sims+=("$sim_pid")
    for _ in $(seq 100); do
        [ -s "$work/$name.out" ] && return 0
        sleep 0.05
    done
    echo "make-recordings: dvp sim did not start: $(cat "$work/$name.err")" >&2
    exit 1
}

poll() {
    local name=$1
    shift
    "$dvp" poll --driver "$lib" --json -q --timeout-ms 150 --record "$here/$name.jsonl" "$@" \
        >"$work/$name.poll" 2>&1 || true
    echo "$name: $(grep -c '"type":"tx"' "$here/$name.jsonl") transactions"
}

# Every register type, octal X, ranges across M1536 and D4096, 32-bit counters above 65535,
# writes of each kind and one-shot reads, with a few answers dropped and spoilt.
start_sim every-type --seed 5 --drop 0.03 --corrupt 0.04 \
    --set X0:16=1 --set Y3=1 --set M1535:3=1 --set S11=1 --set T2=1 --set C7=1 \
    --set D4090:10=4000 --set D4096=65524 --set TV1=300 --set CV1=20000 --set 32CV200=70000
poll every-type --port "$work/every-type" --scans 4 \
    --write D10=1234 --write M5=1 --write Y2=1 --write 32CV201=70000 --write TV0=-12 \
    --read-once D20 --read-once X3 \
    X0:16 Y0:8 M1530:12 S8:8 T0:8 C0:8 D4090:10 TV0:2 CV0:2 32CV200:2 D10 M0:8
kill "$sim_pid"

# A line losing half of its answers, one retry: reads, the writes and the one-shot read given
# up (the seed is one that gives up both).
start_sim give-ups --seed 7 --drop 0.5
poll give-ups --port "$work/give-ups" --retries 1 --scans 8 \
    --write D5=7 --write D6=8 --read-once D7 D0:4 M0:8
kill "$sim_pid"

# Two stations on one line, each with its own memory.
start_sim multi-station --stations 1,2 --seed 3 --corrupt 0.05 \
    --set 1/D100=11 --set 2/D100=22 --set 2/X1=1
poll multi-station --port "$work/multi-station" --multi-station --scans 4 \
    --write 2/D101=7 --read-once 1/D102 1/D100:2 2/D100:2 2/X0:8
kill "$sim_pid"

# The line lost (the simulator ends) and back (a new one on the same link), at the pace of a
# 9600 baud line with a pause between scans, so the file stays short.
start_sim line-lost --set D0=5 --pace 9600
"$dvp" poll --driver "$lib" --json -q --timeout-ms 150 --record "$here/line-lost.jsonl" \
    --port "$work/line-lost" --seconds 5 -l 100 D0:2 M0:8 >"$work/line-lost.poll" 2>&1 &
poller=$!
sleep 1.5
kill "$sim_pid"
sleep 1.5
start_sim line-lost --set D0=6 --pace 9600
wait "$poller" || true
echo "line-lost: $(grep -c '"type":"tx"' "$here/line-lost.jsonl") transactions," \
    "$(grep -c '"type":"line' "$here/line-lost.jsonl") line events"
kill "$sim_pid"
