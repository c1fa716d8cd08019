#!/usr/bin/env bash
# Builds the tree in a Debian 13 (trixie) root, with that release's compiler (GCC 14) and
# libraries, warnings as errors, and runs the native suite's tests there through CTest: among
# them the package tests, which make deltadvp_<version>~deb13_<arch>.deb with cpack, check it
# with Debian 13's lintian and apt-get install it into a fresh Debian 13 root
# (tests/package/check_deb.sh). The package is copied to build/debian13/.
# Prints CTest's summary line; exits non-zero when anything fails, 77 when it cannot run (not
# root, no debootstrap).
#
#   scripts/test-debian13.sh             every test of the native suite but the faulty-line soak
#   scripts/test-debian13.sh -R .        every test
#   scripts/test-debian13.sh -L serve    extra arguments go to ctest instead
#   DVP_JOBS=N                           at most N compile and test jobs (default: all cores)
#   DVP_KEEP_ROOT=1                      leave the root in build/debian13/root for a look inside
#
# The root is made once per machine (debootstrap, then scripts/install-deps.sh --native-suite in
# it) and cached as a tarball in ~/.cache/deltadvp; every run unpacks it anew.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-root.sh

jobs=${DVP_JOBS:-$(nproc)}
out=$PWD/build/debian13
root=$out/root
# The faulty-line soak (two and a half minutes of the driver under line faults, the same code on
# every release) is left to the native suite; everything else runs here, on Debian 13's Qt,
# cpp-httplib, libmosquitto, toml++, systemd, Python clients and Chromium.
ctest_args=(-E '^soak$')
[ $# -gt 0 ] && ctest_args=("$@")

[ "$(id -u)" = 0 ] || { echo "debian13: not root, so no Debian 13 root"; exit 77; }
command -v debootstrap >/dev/null || { echo "debian13: no debootstrap (scripts/install-deps.sh)"; exit 77; }
mkdir -p "$out"

ended=0
cleanup() {
    [ "$ended" = 1 ] && return
    ended=1
    if [ "${DVP_KEEP_ROOT:-0}" = 1 ]; then
        root_unmount "$root" && echo "debian13: the root is left in $root"
    else
        root_remove "$root"
    fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# packages_of ROOT: what dpkg has installed in ROOT, one line each.
packages_of() { root_run "$1" dpkg-query -W -f='${Package}=${Version}\n' | sort; }

# save_root TARBALL: the root, unmounted, as the cached tarball.
save_root() {
    root_unmount "$root" || return 1
    tar --one-file-system -C "$root" -cf "$1.part" . && mv "$1.part" "$1"
}

# install_build_deps ARCHIVES: scripts/install-deps.sh --native-suite in the root, with the
# downloaded packages kept in ARCHIVES.
install_build_deps() {
    local archives=$1 rc
    cp scripts/install-deps.sh "$root/tmp/install-deps.sh"
    cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
    root_run "$root" /tmp/install-deps.sh --native-suite >>"$out/install-deps.log" 2>&1
    rc=$?
    cp -n "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
    root_run "$root" apt-get clean
    [ "$rc" = 0 ] || { tail -n 30 "$out/install-deps.log"; return 1; }
}

# The root with what the suite needs, made once (under a lock: parallel runs wait for it).
build_tarball=$DVP_CACHE/debian13-build.tar
# The build's packages are kept apart from those the package tests' root installs, which copies
# its folder in whole.
archives=$DVP_CACHE/debian13-build-apt-archives
mkdir -p "$archives"
: >"$out/install-deps.log"
exec 9>"$DVP_CACHE/debian13-build.lock"
flock 9
if [ ! -f "$build_tarball" ]; then
    echo "debian13: making the build root once"
    base=$(debian_base trixie "$out/debootstrap.log") || { echo "debian13: debootstrap trixie failed"; exit 1; }
    root_unpack "$base" "$root" && root_mount "$root" || exit 1
    install_build_deps "$archives" || { echo "debian13: cannot install the build's packages"; exit 1; }
    save_root "$build_tarball" || exit 1
    root_remove "$root" || exit 1
fi
# The fresh root the package tests install into, made now so that nothing in the build root
# runs debootstrap.
debian_base trixie "$out/debootstrap.log" >/dev/null || { echo "debian13: debootstrap trixie failed"; exit 1; }
root_unpack "$build_tarball" "$root" && root_mount "$root" || exit 1
# Packages scripts/install-deps.sh gained since the tarball was made are installed, and the
# tarball saved again.
before=$(packages_of "$root")
install_build_deps "$archives" || { echo "debian13: cannot install the build's packages"; exit 1; }
if [ "$(packages_of "$root")" != "$before" ]; then
    echo "debian13: the build root gained packages; saving it again"
    save_root "$build_tarball" && root_mount "$root" || exit 1
fi
exec 9>&-
echo "debian13: $(root_run "$root" g++ --version | head -n 1)"

# The tree read-only at /src, the build at /build inside the root, and the cache for the
# package tests' own Debian 13 root.
mkdir -p "$root/src" "$root/root/.cache/deltadvp"
mount --bind "$PWD" "$root/src" && mount -o remount,bind,ro "$root/src" \
    && mount --bind "$DVP_CACHE" "$root/root/.cache/deltadvp" || { echo "debian13: cannot mount the tree"; exit 1; }

started=$SECONDS
if ! root_run "$root" cmake -S /src -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVP_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-Werror >"$out/cmake.log" 2>&1; then
    tail -n 40 "$out/cmake.log"
    echo "debian13: configure failed (log: $out/cmake.log)"
    exit 1
fi
if ! root_run "$root" cmake --build /build -j"$jobs" >"$out/build.log" 2>&1; then
    grep -E -A3 'error|warning' "$out/build.log" | head -n 60
    echo "debian13: build failed (log: $out/build.log)"
    exit 1
fi
echo "debian13: built in $((SECONDS - started)) s"
root_run "$root" ctest --test-dir /build --output-on-failure -j"$jobs" "${ctest_args[@]}" 2>&1 \
    | tee "$out/ctest.log"
rc=${PIPESTATUS[0]}
for deb in "$root"/build/tests/package/deb/out/deltadvp_*.deb; do
    [ -f "$deb" ] && cp "$deb" "$out/" && echo "debian13: package $out/$(basename "$deb")"
done
exit "$rc"
