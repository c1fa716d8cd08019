#!/usr/bin/env bash
# Builds Qt 5.15 Core for i686 Windows (MinGW-w64 g++, win32 thread model, Debian's default)
# from Debian's own qtbase source package, once per machine, into a cache outside the work tree.
#
# Everything linked against this Qt must use the same compiler and model
# (cmake/i686-w64-mingw32.cmake does) and ship libgcc_s_dw2-1.dll and libstdc++-6.dll beside it.
#
#   scripts/build-qt-mingw.sh            prints nothing but the prefix when the cache is there
#
# Every stage leaves a stamp file, so an interrupted build resumes where it stopped; a finished
# prefix carries its own stamp and makes the script return at once. DVP_QT_MINGW_PREFIX moves
# the prefix, DVP_QT_MINGW_JOBS sets the make parallelism.
set -euo pipefail

CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/deltadvp"
PREFIX="${DVP_QT_MINGW_PREFIX:-$CACHE_ROOT/qt5-mingw32}"
WORK="${PREFIX}-work"
JOBS="${DVP_QT_MINGW_JOBS:-$(nproc)}"
# Other builds share the machine; more than eight jobs gains little on Qt's few large targets.
[ "$JOBS" -le 8 ] || JOBS=8
DONE_STAMP="$PREFIX/.deltadvp-qt-complete"
THREADS=win32
SRC_PACKAGE=qtbase-opensource-src
SOURCES_DIR=/etc/apt/sources.list.d

log() { echo "build-qt-mingw: $*" >&2; }

finished() { [ "$(cat "$DONE_STAMP" 2>/dev/null)" = "i686-w64-mingw32-$THREADS" ]; }
if finished; then
    echo "$PREFIX"
    exit 0
fi

mkdir -p "$CACHE_ROOT" "$WORK"
# Two builds started at once (a developer and CI on one machine) must not share a half-built tree.
exec 9>"$WORK/.lock"
flock 9
if finished; then
    echo "$PREFIX"
    exit 0
fi
# Work of another thread model is no use; a half-installed prefix is installed again.
if [ "$(cat "$WORK/model" 2>/dev/null)" != "$THREADS" ] || [ -f "$DONE_STAMP" ]; then
    rm -f "$WORK"/stamp.*
    echo "$THREADS" >"$WORK/model"
fi
if [ -e "$PREFIX" ]; then
    log "replacing $PREFIX, which is not a finished build of the $THREADS model"
    rm -rf "$PREFIX"
    rm -f "$WORK/stamp.install"
fi

# A stamp counts only while the tree it stands for is still there (a finished build removes both).
[ -d "$WORK/src" ] || rm -f "$WORK"/stamp.*
[ -d "$WORK/build" ] || rm -f "$WORK/stamp.configure" "$WORK/stamp.qmake" "$WORK/stamp.build" \
    "$WORK/stamp.install"

stage_done() { [ -f "$WORK/stamp.$1" ]; }
mark_done() { touch "$WORK/stamp.$1"; }

# Qt's win32-g++ spec calls ${CROSS_COMPILE}gcc and g++, which the alternatives system points
# at either model; pin them to ours.
TOOLS="$WORK/tools"
mkdir -p "$TOOLS"
for tool in gcc g++ c++ cpp; do
    ln -sf "/usr/bin/i686-w64-mingw32-$tool-$THREADS" "$TOOLS/i686-w64-mingw32-$tool"
done
export PATH="$TOOLS:$PATH"

for cmd in i686-w64-mingw32-g++-$THREADS i686-w64-mingw32-windres perl python3 dpkg-source make g++; do
    if ! command -v "$cmd" >/dev/null; then
        log "missing $cmd: run scripts/install-deps.sh first"
        exit 1
    fi
done

# apt-get source needs deb-src entries; mirror the machine's own deb entries, so the source
# comes from the same archive as the installed packages.
add_deb_src() {
    if [ "$(id -u)" != 0 ]; then
        log "no deb-src entry for $SRC_PACKAGE and not root to add one"
        exit 1
    fi
    log "adding deb-src entries beside the deb ones"
    if [ -f "$SOURCES_DIR/debian.sources" ]; then
        sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$SOURCES_DIR/debian.sources" \
            >"$SOURCES_DIR/deltadvp-deb-src.sources"
    elif grep -qE '^deb[[:space:]]' /etc/apt/sources.list 2>/dev/null; then
        sed -nE 's/^deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >"$SOURCES_DIR/deltadvp-deb-src.list"
    else
        cat >"$SOURCES_DIR/deltadvp-deb-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    apt-get update -qq >"$WORK/apt-update.log" 2>&1 || {
        log "apt-get update failed, see $WORK/apt-update.log"
        exit 1
    }
}

fetch_source() {
    apt-cache showsrc "$SRC_PACKAGE" 2>/dev/null | grep -q '^Package:' || add_deb_src
    rm -rf "$WORK/src"
    mkdir -p "$WORK/src"
    log "fetching $SRC_PACKAGE"
    (cd "$WORK/src" && apt-get source -qq "$SRC_PACKAGE" >"$WORK/fetch.log" 2>&1) || {
        log "apt-get source failed, see $WORK/fetch.log"
        exit 1
    }
}

source_dir() {
    local dirs=("$WORK"/src/qtbase-opensource-src-*/)
    [ -d "${dirs[0]}" ] || { log "no unpacked source in $WORK/src"; exit 1; }
    echo "${dirs[0]%/}"
}

run_logged() {
    local name=$1
    shift
    log "$name (log: $WORK/$name.log)"
    if ! "$@" >"$WORK/$name.log" 2>&1; then
        log "$name failed; last lines of $WORK/$name.log:"
        tail -n 30 "$WORK/$name.log" >&2
        exit 1
    fi
}

configure_qt() (
    rm -rf "$WORK/build"
    mkdir -p "$WORK/build"
    cd "$WORK/build"
    "$(source_dir)/configure" -xplatform win32-g++ -device-option CROSS_COMPILE=i686-w64-mingw32- \
        -prefix "$PREFIX" -opensource -confirm-license -release -shared \
        -nomake examples -nomake tests -no-opengl -no-gui -no-widgets -no-dbus -no-icu \
        -no-openssl -qt-zlib -qt-pcre -no-feature-sql -no-feature-network -no-feature-xml \
        -no-feature-testlib -no-feature-concurrent
)

build_qt() (
    cd "$WORK/build"
    make -j"$JOBS" -C src sub-corelib sub-winmain sub-rcc
)

install_qt() (
    cd "$WORK/build"
    make -j"$JOBS" install_mkspecs install_syncqt sub-qmake-qmake-aux-pro-install_subtargets
    make -j"$JOBS" -C src sub-moc-install_subtargets sub-rcc-install_subtargets \
        sub-tracegen-install_subtargets sub-zlib-install_subtargets \
        sub-corelib-install_subtargets sub-winmain-install_subtargets
)

start=$SECONDS
stage_done source || { fetch_source; mark_done source; }
stage_done configure || { run_logged configure configure_qt; mark_done configure; }
stage_done qmake || { run_logged qmake make -C "$WORK/build" -j"$JOBS" sub-src-qmake_all; mark_done qmake; }
stage_done build || { run_logged build build_qt; mark_done build; }
stage_done install || { run_logged install install_qt; mark_done install; }

[ -f "$PREFIX/bin/Qt5Core.dll" ] && [ -f "$PREFIX/lib/cmake/Qt5Core/Qt5CoreConfig.cmake" ] || {
    log "install finished but $PREFIX lacks Qt5Core.dll or its CMake package"
    exit 1
}
echo "i686-w64-mingw32-$THREADS" >"$DONE_STAMP"
# The source and object trees are only needed to resume; the prefix is self-contained.
[ "${DVP_QT_MINGW_KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK/src" "$WORK/build" "$WORK"/stamp.*
log "Qt Core for i686-w64-mingw32 ready in $PREFIX ($((SECONDS - start)) s)"
echo "$PREFIX"
