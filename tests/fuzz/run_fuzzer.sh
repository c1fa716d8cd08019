#!/bin/sh
# run_fuzzer.sh FUZZER CORPUS SECONDS [keep]: one libFuzzer run from the inputs in CORPUS,
# bounded in time, per input (20 s) and in memory (an input that allocates without bound is a
# fault). New inputs go to a scratch folder; with "keep" those that add coverage are merged into
# CORPUS afterwards (scripts/fuzz.sh), else they are dropped, so the test command leaves the
# committed corpus as it found it. A crash leaves its input as crash-* (or oom-*, timeout-*) in
# the working folder and fails the run.
set -eu
fuzzer=$1
corpus=$2
seconds=$3
keep=${4:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
limits="-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024"
# shellcheck disable=SC2086
"$fuzzer" -max_total_time="$seconds" $limits -print_final_stats=1 "$scratch" "$corpus"
if [ "$keep" = keep ]; then
    # shellcheck disable=SC2086
    "$fuzzer" -merge=1 $limits "$corpus" "$scratch"
fi
