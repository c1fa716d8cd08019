#!/usr/bin/env bash
# Runs a Windows executable of the i686 build under wine; CTest calls it as the cross-compiling
# emulator.
#
#   wine-run.sh --prefix DIR [--path DIR]... PROGRAM.exe [ARGS...]
#
# DIR of --prefix is a WINEPREFIX private to the build directory, created on first use; each
# --path DIR joins WINEPATH, which is where the loader finds Qt5Core.dll and the MinGW runtime.
# The program's exit status is passed through.
set -euo pipefail

prefix=
winepath=
while [ $# -gt 0 ]; do
    case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --path)
        # Wine maps the Unix root to drive Z:.
        dir=$(cd "$2" 2>/dev/null && pwd || echo "$2")
        winepath="${winepath:+$winepath;}Z:${dir//\//\\}"
        shift 2
        ;;
    --) shift; break ;;
    *) break ;;
    esac
done
if [ -z "$prefix" ] || [ $# -eq 0 ]; then
    echo "usage: wine-run.sh --prefix DIR [--path DIR]... PROGRAM.exe [ARGS...]" >&2
    exit 2
fi

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko: nothing here is .NET or HTML, and their installers would ask on screen.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH=$winepath
# The tests are console programs; a display would only invite wine to open windows.
unset DISPLAY WAYLAND_DISPLAY

# Tests start in parallel; the first one creates the prefix while the others wait for it.
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.dvp-ready" ]; then
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.dvp-ready" ]; then
        wineboot --init >/dev/null 2>&1 || true
        wineserver --wait || true
        [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: wineboot left no prefix in $WINEPREFIX" >&2; exit 1; }
        touch "$WINEPREFIX/.dvp-ready"
    fi
    exec 9>&-
fi

exec wine "$@"
