#!/usr/bin/env bash
# Builds what the Windows build takes from Debian's own source packages, once per machine, into a
# cache outside the work tree: Qt 5.15 Core and Qt Network for i686 Windows (MinGW-w64 g++, win32
# thread model, Debian's default) from qtbase-opensource-src, and the header-only form of
# cpp-httplib (the HTTP server of dvp serve) from cpp-httplib's source, whose Debian package
# ships it split into a Linux library.
#
# Everything linked against this Qt ships libgcc_s_dw2-1.dll and libstdc++-6.dll beside it;
# cmake/i686-w64-mingw32.cmake builds with the same compiler (dvp.exe with its posix-model twin,
# docs/windows.md says why).
#
#   scripts/build-qt-mingw.sh            prints nothing but the prefix when the cache is there
#
# Every stage leaves a stamp file, so an interrupted build resumes where it stopped; each
# finished part leaves its own stamp in the prefix, and a prefix with all of them makes the
# script return at once. A prefix that lacks a part keeps what it has and gains the part.
# DVP_QT_MINGW_PREFIX moves the prefix, DVP_QT_MINGW_JOBS sets the make parallelism.
set -euo pipefail

CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/deltadvp"
PREFIX="${DVP_QT_MINGW_PREFIX:-$CACHE_ROOT/qt5-mingw32}"
WORK="${PREFIX}-work"
JOBS="${DVP_QT_MINGW_JOBS:-$(nproc)}"
# Other builds share the machine; more than eight jobs gains little on Qt's few large targets.
[ "$JOBS" -le 8 ] || JOBS=8
THREADS=win32
MODEL="i686-w64-mingw32-$THREADS"
# One stamp per finished part: Qt Core (the name it always had), Qt Network, cpp-httplib.
CORE_STAMP="$PREFIX/.deltadvp-qt-complete"
NETWORK_STAMP="$PREFIX/.deltadvp-qtnetwork-complete"
HTTPLIB_STAMP="$PREFIX/.deltadvp-httplib-complete"
QTBASE_PACKAGE=qtbase-opensource-src
HTTPLIB_PACKAGE=cpp-httplib
# Where the header goes: a folder of its own, named by cmake/i686-w64-mingw32.cmake.
HTTPLIB_INCLUDE="$PREFIX/include/cpp-httplib"
SOURCES_DIR=/etc/apt/sources.list.d

log() { echo "build-qt-mingw: $*" >&2; }

part_done() { [ "$(cat "$1" 2>/dev/null)" = "$MODEL" ]; }
finished() { part_done "$CORE_STAMP" && part_done "$NETWORK_STAMP" && part_done "$HTTPLIB_STAMP"; }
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
# Work of another thread model is no use.
if [ "$(cat "$WORK/model" 2>/dev/null)" != "$THREADS" ]; then
    rm -f "$WORK"/stamp.*
    echo "$THREADS" >"$WORK/model"
fi
# A prefix without a finished Qt Core of this model (another model, or a half-installed one) is
# installed again from scratch; one with it keeps it, and the modules are added beside it.
if [ -e "$PREFIX" ] && ! part_done "$CORE_STAMP"; then
    log "replacing $PREFIX, which is not a finished build of the $THREADS model"
    rm -rf "$PREFIX"
    rm -f "$WORK/stamp.install"
fi

# A stamp counts only while the tree it stands for is still there (a finished build removes both).
[ -d "$WORK/src" ] || rm -f "$WORK/stamp.source" "$WORK/stamp.configure" "$WORK/stamp.qmake" \
    "$WORK/stamp.build" "$WORK/stamp.install"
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
        log "no deb-src entry for $1 and not root to add one"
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

# fetch_source PACKAGE DIR: the unpacked Debian source of PACKAGE in DIR.
fetch_source() {
    local package=$1 dir=$2
    apt-cache showsrc "$package" 2>/dev/null | grep -q '^Package:' || add_deb_src "$package"
    rm -rf "$dir"
    mkdir -p "$dir"
    log "fetching $package"
    (cd "$dir" && apt-get source -qq "$package" >"$WORK/fetch-$package.log" 2>&1) || {
        log "apt-get source $package failed, see $WORK/fetch-$package.log"
        return 1
    }
}

# source_dir PACKAGE DIR: the one unpacked tree of PACKAGE under DIR.
source_dir() {
    local dirs=("$2/$1"-*/)
    [ -d "${dirs[0]}" ] || { log "no unpacked source of $1 in $2"; exit 1; }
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

# Qt Core, and Qt Network for the dvp command's TCP line (no SSL: the line is plain TCP).
configure_qt() (
    rm -rf "$WORK/build"
    mkdir -p "$WORK/build"
    cd "$WORK/build"
    "$(source_dir "$QTBASE_PACKAGE" "$WORK/src")/configure" -xplatform win32-g++ \
        -device-option CROSS_COMPILE=i686-w64-mingw32- \
        -prefix "$PREFIX" -opensource -confirm-license -release -shared \
        -nomake examples -nomake tests -no-opengl -no-gui -no-widgets -no-dbus -no-icu \
        -no-openssl -qt-zlib -qt-pcre -no-feature-sql -no-feature-xml \
        -no-feature-testlib -no-feature-concurrent
)

build_qt() (
    cd "$WORK/build"
    make -j"$JOBS" -C src sub-corelib sub-winmain sub-rcc sub-network
)

install_qt() (
    cd "$WORK/build"
    if ! part_done "$CORE_STAMP"; then
        make -j"$JOBS" install_mkspecs install_syncqt sub-qmake-qmake-aux-pro-install_subtargets
        make -j"$JOBS" -C src sub-moc-install_subtargets sub-rcc-install_subtargets \
            sub-tracegen-install_subtargets sub-zlib-install_subtargets \
            sub-corelib-install_subtargets sub-winmain-install_subtargets
    fi
    # Beside a finished Qt Core only the module is added: the files others may be using stay.
    make -j"$JOBS" -C src sub-network-install_subtargets
)

start=$SECONDS
if ! part_done "$CORE_STAMP" || ! part_done "$NETWORK_STAMP"; then
    stage_done source || { fetch_source "$QTBASE_PACKAGE" "$WORK/src" || exit 1; mark_done source; }
    stage_done configure || { run_logged configure configure_qt; mark_done configure; }
    stage_done qmake || { run_logged qmake make -C "$WORK/build" -j"$JOBS" sub-src-qmake_all; mark_done qmake; }
    stage_done build || { run_logged build build_qt; mark_done build; }
    stage_done install || { run_logged install install_qt; mark_done install; }
    for file in bin/Qt5Core.dll lib/cmake/Qt5Core/Qt5CoreConfig.cmake bin/Qt5Network.dll \
        lib/cmake/Qt5Network/Qt5NetworkConfig.cmake; do
        [ -f "$PREFIX/$file" ] || { log "install finished but $PREFIX lacks $file"; exit 1; }
    done
    echo "$MODEL" >"$CORE_STAMP"
    echo "$MODEL" >"$NETWORK_STAMP"
    # The source and object trees are only needed to resume; the prefix is self-contained.
    [ "${DVP_QT_MINGW_KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK/src" "$WORK/build" "$WORK/stamp.source" \
        "$WORK/stamp.configure" "$WORK/stamp.qmake" "$WORK/stamp.build" "$WORK/stamp.install"
    log "Qt Core and Qt Network ready ($((SECONDS - start)) s)"
fi

# cpp-httplib as its authors ship it, one header holding the whole library: the source package's
# httplib.h. Debian's libcpp-httplib-dev splits it into declarations and a Linux library.
if ! part_done "$HTTPLIB_STAMP"; then
    fetch_source "$HTTPLIB_PACKAGE" "$WORK/httplib-src" || exit 1
    header="$(source_dir "$HTTPLIB_PACKAGE" "$WORK/httplib-src")/httplib.h"
    grep -q 'inline bool Server::listen' "$header" 2>/dev/null || {
        log "$header is not the header-only cpp-httplib"
        exit 1
    }
    mkdir -p "$HTTPLIB_INCLUDE"
    cp "$header" "$HTTPLIB_INCLUDE/httplib.h"
    cp "$(dirname "$header")/LICENSE" "$HTTPLIB_INCLUDE/LICENSE" 2>/dev/null || true
    echo "$MODEL" >"$HTTPLIB_STAMP"
    rm -rf "$WORK/httplib-src"
    log "cpp-httplib $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$HTTPLIB_INCLUDE/httplib.h") ready"
fi
log "Qt for i686-w64-mingw32 ready in $PREFIX ($((SECONDS - start)) s)"
echo "$PREFIX"
