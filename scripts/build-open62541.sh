#!/usr/bin/env bash
# Builds open62541 1.4 (the OPC UA stack of dvp serve --opcua) once per machine into the cache
# beside the MinGW Qt, from Debian 13's own source package, where Debian does not package it
# (Debian 12). Where libopen62541-1.4-dev is installed (Debian 13), it does nothing: CMake takes
# the packaged library.
#
#   scripts/build-open62541.sh            prints nothing but the prefix when the cache is there
#
# The source comes through apt with a sources list and package lists of this script's own (a
# deb-src entry for trixie on the machine's own Debian mirror): the machine's sources stay as
# they are. Only what dvp needs is built: a static library with the reduced namespace zero, the
# data-access types (EURange, EngineeringUnits), subscriptions and encryption through mbedTLS;
# no PubSub, events, discovery server, JSON, examples or tools.
# DVP_OPEN62541_PREFIX moves the prefix, DVP_OPEN62541_JOBS sets the build parallelism.
set -euo pipefail

CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/deltadvp"
# Named by the release it was built on: it links that release's mbedTLS, and a Debian 13 root
# that shares the cache must not take a Debian 12 build.
RELEASE=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null)
PREFIX="${DVP_OPEN62541_PREFIX:-$CACHE_ROOT/open62541-1.4-${RELEASE:-unknown}}"
WORK="${PREFIX}-work"
JOBS="${DVP_OPEN62541_JOBS:-$(nproc)}"
[ "$JOBS" -le 8 ] || JOBS=8
PACKAGE=open62541
SUITE=trixie
OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DUA_NAMESPACE_ZERO=REDUCED -DUA_ENABLE_DATATYPES_ALL=OFF -DUA_ENABLE_DA=ON
    -DUA_ENABLE_ENCRYPTION=MBEDTLS -DUA_ENABLE_SUBSCRIPTIONS=ON -DUA_ENABLE_SUBSCRIPTIONS_EVENTS=OFF
    -DUA_ENABLE_PUBSUB=OFF -DUA_ENABLE_PUBSUB_INFORMATIONMODEL=OFF -DUA_ENABLE_DISCOVERY=OFF
    -DUA_ENABLE_JSON_ENCODING=OFF -DUA_BUILD_EXAMPLES=OFF -DUA_BUILD_TOOLS=OFF
    -DUA_BUILD_UNIT_TESTS=OFF)
# The client header names the history types, so historizing stays in (a few small files).
OPTIONS+=(-DUA_ENABLE_HISTORIZING=ON)
# Plain objects, no link-time optimisation: clang links dvp in the fuzz build, and GCC's LTO
# objects need GCC's linker plugin.
OPTIONS+=(-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF)
# The stamp holds what was built: another option set or source version builds again.
SIGNATURE="$SUITE ${OPTIONS[*]}"
STAMP="$PREFIX/.deltadvp-open62541-complete"

log() { echo "build-open62541: $*" >&2; }

if dpkg-query -W -f='${Status}' libopen62541-1.4-dev 2>/dev/null | grep -q 'install ok installed'; then
    log "Debian's libopen62541-1.4-dev is installed; it is the one dvp uses"
    exit 0
fi
if [ "$(cat "$STAMP" 2>/dev/null)" = "$SIGNATURE" ]; then
    echo "$PREFIX"
    exit 0
fi

for cmd in apt-get dpkg-source cmake make cc python3; do
    command -v "$cmd" >/dev/null || { log "missing $cmd: run scripts/install-deps.sh first"; exit 1; }
done
[ -f /usr/include/mbedtls/ssl.h ] || { log "missing libmbedtls-dev: run scripts/install-deps.sh first"; exit 1; }

mkdir -p "$CACHE_ROOT" "$WORK"
# A developer and CI on one machine must not build into one tree at once.
exec 9>"$WORK/.lock"
flock 9
if [ "$(cat "$STAMP" 2>/dev/null)" = "$SIGNATURE" ]; then
    echo "$PREFIX"
    exit 0
fi

# The machine's Debian mirror: the first URI of a deb entry that is not the security archive.
machine_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -nE 's/^URIs:[[:space:]]*//p' \
        | tr ' ' '\n' | grep -E '/debian/?$' | head -n 1 || true)
    [ -n "$uri" ] || uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]].*/\2/p' \
        | grep -E '/debian/?$' | head -n 1 || true)
    echo "${uri:-http://deb.debian.org/debian}"
}

# apt with this script's own sources and lists; its caches off, so the machine's are untouched.
APT_OPTIONS=(-o "Dir::Etc::SourceList=$WORK/apt/$SUITE-src.sources" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$WORK/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)

fetch_source() {
    mkdir -p "$WORK/apt/lists/partial"
    cat >"$WORK/apt/$SUITE-src.sources" <<EOF
Types: deb-src
URIs: $(machine_mirror)
Suites: $SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    log "fetching the $PACKAGE source of Debian $SUITE"
    apt-get "${APT_OPTIONS[@]}" update -qq >"$WORK/apt-update.log" 2>&1 || {
        log "apt-get update of the $SUITE source list failed, see $WORK/apt-update.log"
        exit 1
    }
    rm -rf "$WORK/src"
    mkdir -p "$WORK/src"
    (cd "$WORK/src" && apt-get "${APT_OPTIONS[@]}" source -qq "$PACKAGE" >"$WORK/fetch.log" 2>&1) || {
        log "apt-get source $PACKAGE failed, see $WORK/fetch.log"
        exit 1
    }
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

start=$SECONDS
fetch_source
dirs=("$WORK/src/$PACKAGE"-*/)
[ -d "${dirs[0]}" ] || { log "no unpacked source of $PACKAGE in $WORK/src"; exit 1; }
source="${dirs[0]%/}"
# The tarball has no git history to take the version from; its Debian version names it.
version=$(sed -nE '1s/^[^(]*\(([0-9.]+)-.*/\1/p' "$source/debian/changelog")
case "$version" in 1.4.*) ;; *) log "Debian $SUITE has $PACKAGE $version, not 1.4"; exit 1 ;; esac
rm -rf "$WORK/build" "$PREFIX"
run_logged configure cmake -S "$source" -B "$WORK/build" "${OPTIONS[@]}" \
    "-DOPEN62541_VERSION=v$version" "-DCMAKE_INSTALL_PREFIX=$PREFIX"
run_logged build cmake --build "$WORK/build" -j"$JOBS"
run_logged install cmake --install "$WORK/build"
[ -f "$PREFIX/lib/cmake/open62541/open62541Config.cmake" ] || { log "install finished but $PREFIX lacks the CMake package"; exit 1; }
# dvp's packages ship the licence of what they hold built in.
mkdir -p "$PREFIX/share/doc/open62541"
cp "$source/LICENSE" "$source/debian/copyright" "$PREFIX/share/doc/open62541/"
echo "$SIGNATURE" >"$STAMP"
[ "${DVP_OPEN62541_KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK/src" "$WORK/build"
log "open62541 $version ready in $PREFIX ($((SECONDS - start)) s)"
echo "$PREFIX"
