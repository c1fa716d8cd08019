#!/usr/bin/env bash
# The Debian package as a user gets it, one step per mode:
#
#   check_deb.sh build BUILD_DIR WORK VERSION DEB_VERSION LIBDIR
#                                   cpack -G DEB, then its name, control data and files
#   check_deb.sh lintian BUILD_DIR WORK
#                                   lintian: no error, no warning left
#   check_deb.sh installed BUILD_DIR WORK LIBDIR
#                                   dpkg -x into a scratch root; the installed dvp polls the
#                                   installed dvp sim through the installed library, and runs its demo
#   check_deb.sh chroot BUILD_DIR WORK
#                                   in a throwaway root of the release the package is built for:
#                                   apt-get install ./the.deb, dvp there, the unit checked by that
#                                   release's systemd, then the package removed and purged
#
# WORK is this test's own folder; the package is WORK/out/deltadvp_*.deb. Exit 77: skipped.
set -uo pipefail
mode=$1 build=$2 work=$3
shift 3
source "$(dirname "$0")/../../scripts/debian-root.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
the_deb() {
    local debs=("$work"/out/deltadvp_*.deb)
    [ -f "${debs[0]}" ] || fail "no package in $work/out: the package_deb test makes it"
    echo "${debs[0]}"
}

# Child processes and the throwaway root of the test, ended when the test ends.
children=()
root_in_use=
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null; done
    [ -z "$root_in_use" ] || root_unmount "$root_in_use"
}
trap cleanup EXIT
# CTest's timeout ends the script with SIGTERM: still unmount and end the children.
trap 'exit 143' TERM INT

# start_sim DVP LOG ARGS...: starts `DVP sim --pty ARGS` and sets $pty to the device it serves.
start_sim() {
    local dvp=$1 log=$2
    shift 2
    "$dvp" sim --pty "$@" >"$log" 2>&1 &
    children+=($!)
    local i
    for i in $(seq 100); do
        pty=$(head -n 1 "$log" 2>/dev/null)
        [ -n "$pty" ] && [ -e "$pty" ] && return 0
        kill -0 "${children[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    cat "$log" >&2
    fail "$dvp sim --pty did not print its device"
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

build_package() {
    local version=$1 deb_version=$2 libdir=$3 deb control
    rm -rf "$work"
    mkdir -p "$work/out"
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
        || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
    deb=$(the_deb)
    echo "package: $deb"
    dpkg-deb -I "$deb"
    control=$(dpkg-deb -f "$deb")
    grep -qx "Package: deltadvp" <<<"$control" || fail "package name"
    grep -qx "Version: $deb_version" <<<"$control" || fail "version is not $deb_version"
    # Built on Debian N, the package is for Debian N: its version and file name say so.
    local release
    release=$(. /etc/os-release && [ "$ID" = debian ] && echo "${VERSION_ID:-}")
    if [ -n "$release" ]; then
        [ "$deb_version" = "$version~deb$release" ] || fail "version $deb_version on Debian $release"
    fi
    [ "$(basename "$deb")" = "deltadvp_${deb_version}_$(dpkg --print-architecture).deb" ] \
        || fail "file name $(basename "$deb")"
    # The description names what the package is installed for besides the library.
    local description
    description=$(dpkg-deb -f "$deb" Description)
    for part in "dvp serve" "Modbus TCP gateway" "MQTT"; do
        grep -qF "$part" <<<"$description" || fail "the description does not mention $part"
    done
    # Computed by dpkg-shlibdeps from the binaries: the Qt modules the library and dvp link (by
    # the names of Debian 13's 64-bit time transition there, libqt5core5t64); procps for the
    # unit's /bin/kill.
    local depends names
    depends=$(dpkg-deb -f "$deb" Depends)
    names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[ (].*//')
    for dep in libc6 libqt5core5a libqt5serialport5 libqt5network5 libstdc++6 procps; do
        grep -qxF -e "$dep" -e "${dep%a}t64" <<<"$names" || fail "Depends lacks $dep: $depends"
    done
    mkdir -p "$work/control"
    dpkg-deb -e "$deb" "$work/control"
    grep -qx "libDeltaDVP 1 deltadvp (>= $deb_version)" "$work/control/shlibs" || fail "shlibs"
    grep -qx "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
    for script in preinst postinst prerm postrm; do
        [ ! -e "$work/control/$script" ] || fail "a $script script: $(cat "$work/control/$script")"
    done

    local files
    files=$(dpkg-deb -c "$deb" | awk '{ print $6 $7 $8 }')
    for path in ./usr/bin/dvp "./usr/$libdir/libDeltaDVP.so.$version" \
        "./usr/$libdir/libDeltaDVP.so.1->libDeltaDVP.so.$version" \
        "./usr/$libdir/libDeltaDVP.so->libDeltaDVP.so.1" ./usr/include/DeltaDVP.h \
        ./usr/include/deltadvp/DeltaDVP.h ./usr/include/deltadvp/records.h \
        ./usr/include/deltadvp/export.h ./usr/include/deltadvp/address_exports.h \
        ./usr/share/man/man1/dvp.1.gz ./usr/share/doc/deltadvp/README.md ./usr/share/doc/deltadvp/docs/dvp.md \
        ./usr/share/doc/deltadvp/copyright ./usr/share/doc/deltadvp/changelog.gz \
        ./usr/share/lintian/overrides/deltadvp ./usr/lib/systemd/system/dvp-serve@.service \
        ./usr/share/doc/deltadvp/examples/line1.toml; do
        grep -qxF -- "$path" <<<"$files" || fail "$path is not in the package"
    done
    # The public interface and its forwarding header, never a header of the driver's internals.
    local headers
    headers=$(grep -E '^\./usr/include/.+\.h$' <<<"$files" \
        | grep -vxE '\./usr/include/(DeltaDVP|deltadvp/(DeltaDVP|records|export|address_exports))\.h')
    [ -z "$headers" ] || fail "headers beside the public interface: $headers"
    dpkg-deb -x "$deb" "$work/files"
    local soname
    soname=$(readelf -d "$work/files/usr/$libdir/libDeltaDVP.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libDeltaDVP.so.1 ] || fail "soname is '$soname'"
    # The manual page has a section for each subcommand the users start with.
    local page
    page=$(zcat "$work/files/usr/share/man/man1/dvp.1.gz")
    for sub in poll sim demo; do
        grep -q "^\.SS \"dvp $sub\"" <<<"$page" || fail "the manual page has no section for dvp $sub"
    done
    grep -q -- '--port' <<<"$page" || fail "the manual page lacks the options of dvp poll"
    # The changelog's newest entry is this build's version.
    zcat "$work/files/usr/share/doc/deltadvp/changelog.gz" | head -n 1 | grep -q "^deltadvp ($deb_version) " \
        || fail "the changelog's first entry is not $deb_version"
    echo "package checks passed"
}

run_lintian() {
    local deb
    deb=$(the_deb)
    # Kept warnings are overridden in the package itself, each with its reason; any other
    # warning or error fails.
    lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v 'running with root privileges'
    local rc=${PIPESTATUS[0]}
    lintian --show-overrides "$deb" 2>/dev/null | grep '^O:'
    [ "$rc" = 0 ] || fail "lintian exit status $rc"
    echo "lintian passed"
}

run_installed() {
    local libdir=$1 deb root dvp lib out
    deb=$(the_deb)
    root=$work/root
    rm -rf "$root"
    dpkg -x "$deb" "$root"
    dvp=$root/usr/bin/dvp
    lib=$root/usr/$libdir/libDeltaDVP.so.1
    start_sim "$dvp" "$work/sim.log" --set D100=1234 --set 32CV200=70000 --set X17=1 --set M1536=1 \
        --set TV0=5 --set D4095:2=9
    # Neither LD_LIBRARY_PATH nor --driver: dvp finds the library relative to itself. The
    # loader's log shows which file it loaded.
    rm -f "$work"/ld.*
    out=$(env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" timeout 60 \
        "$dvp" poll --port "$pty" --once -q --json D100 32CV200 X17 M1535:2 TV0 D4095:2) \
        || fail "installed dvp poll exit status $?: $out"
    echo "$out"
    expect_values "$out" D100=1234 32CV200=70000 X17=1 M1535=0 M1536=1 TV0=5 D4095=9 D4096=9
    grep -qs "file=$lib .*dynamically loaded" "$work"/ld.* \
        || fail "dvp did not load $lib: $(grep -hs 'libDeltaDVP' "$work"/ld.* | head -n 3)"
    # A write through the installed library, read back.
    out=$(timeout 60 "$dvp" poll --port "$pty" --once -q --write D100=4321 --write M1536=0 D100) \
        || fail "installed dvp poll --write exit status $?: $out"
    out=$(timeout 60 "$dvp" poll --port "$pty" --once -q --json D100 M1536) \
        || fail "installed dvp poll exit status $?: $out"
    expect_values "$out" D100=4321 M1536=0
    echo "installed dvp polls through $lib"

    # dvp serve as the unit starts it: the shipped example checked, then run with its port set
    # to the simulator's and free ports for its front ends.
    local example=$root/usr/share/doc/deltadvp/examples/line1.toml
    out=$(timeout 60 "$dvp" serve --check-config "$example" 2>&1) \
        || fail "dvp serve --check-config on the example exit status $?: $out"
    out=$(timeout 60 "$dvp" serve --config "$example" --port "$pty" --http 127.0.0.1:0 \
        --modbus-tcp 127.0.0.1:0 --seconds 2 2>&1) \
        || fail "dvp serve --config on the example exit status $?: $out"
    grep -q 'Modbus TCP at 127.0.0.1' <<<"$out" || fail "dvp serve --config: $out"
    echo "installed dvp serve runs the example config"

    run_demo env -u LD_LIBRARY_PATH "$dvp"
}

# run_demo COMMAND...: COMMAND demo --seconds 3 runs to its summary and exits 0.
run_demo() {
    local out rc
    out=$(timeout 120 "$@" demo --seconds 3 2>&1 </dev/null)
    rc=$?
    echo "$out" | tail -n 12
    [ "$rc" = 0 ] || fail "dvp demo exit status $rc"
    grep -q 'poll statistics' <<<"$out" || fail "dvp demo printed no summary"
    echo "dvp demo ran to its summary"
}

# in_root COMMAND...: COMMAND in the throwaway root as its root user, with a clean environment.
in_root() { root_run "$root" "$@"; }

# The throwaway root: a minimal root of the package's release, made once per machine by
# debootstrap and kept as a tarball in the cache, unpacked anew for every run; downloaded
# packages are kept beside it. The release is the one the package's version names (~deb13),
# else the machine's.
run_chroot() {
    [ "$(id -u)" = 0 ] || skip "not root: no chroot"
    local deb name number codename base archives out rc
    deb=$(the_deb)
    name=$(basename "$deb")
    number=$(dpkg-deb -f "$deb" Version | sed -n 's/.*~deb\([0-9]*\)$/\1/p')
    [ -n "$number" ] || number=$(. /etc/os-release && echo "${VERSION_ID:-}")
    codename=$(debian_codename "$number") || skip "no Debian root for the release of $name"
    if [ ! -f "$DVP_CACHE/debian$number-minbase.tar" ] && ! command -v debootstrap >/dev/null; then
        skip "debootstrap is not installed (scripts/install-deps.sh)"
    fi
    base=$(debian_base "$codename" "$work/debootstrap.log") || skip "debootstrap $codename failed"
    archives=$(debian_archives "$codename")
    root=$work/chroot
    root_unpack "$base" "$root" || fail "cannot unpack $base into $root"
    root_in_use=$root
    # dvp demo opens a pseudo-terminal, and Qt finds dvp's folder through /proc.
    root_mount "$root" || fail "cannot mount /proc, /sys and /dev in the root"
    cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
    cp "$deb" "$root/tmp/"

    # Only the package first: its dependencies resolve in that release alone.
    in_root sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends ./tmp/$name" \
        >"$work/apt.log" 2>&1
    rc=$?
    cp -n "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
    [ "$rc" = 0 ] || { tail -n 30 "$work/apt.log"; fail "apt-get install ./$name failed in Debian $number"; }
    echo "apt-get install ./$name in Debian $number ($codename): $(grep -c '^Setting up' "$work/apt.log") packages set up"
    out=$(in_root dvp addr X 17 2>&1) || fail "dvp addr in the root: $out"
    echo "$out"
    out=$(in_root sh -c 'zcat /usr/share/man/man1/dvp.1.gz | head -n 40' 2>&1)
    grep -q '^\.TH DVP' <<<"$out" || fail "no manual page dvp(1) in the root: $out"
    out=$(in_root dvp serve --check-config /usr/share/doc/deltadvp/examples/line1.toml 2>&1) \
        || fail "dvp serve --check-config on the example in the root: $out"
    echo "the manual page and the example are installed; the example checks sound"
    # As a new user tries it: the example run against the simulator there, its port set.
    out=$(in_root sh -c '
        dvp sim --pty >/tmp/sim.out 2>&1 & sim=$!
        for i in $(seq 40); do [ -s /tmp/sim.out ] && break; sleep 0.25; done
        timeout 60 dvp serve --config /usr/share/doc/deltadvp/examples/line1.toml \
            --port "$(head -n 1 /tmp/sim.out)" --http 127.0.0.1:0 --modbus-tcp 127.0.0.1:0 \
            --seconds 2
        rc=$?; kill $sim; wait $sim; exit $rc' 2>&1) \
        || fail "dvp serve --config on the example in the root: $out"
    grep -q 'Modbus TCP at 127.0.0.1' <<<"$out" || fail "dvp serve in the root: $out"
    echo "dvp serve --config ran the example against dvp sim --pty in the root"
    run_demo chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root dvp

    check_unit_in_root "$number" "$archives"
    check_removal_in_root
    root_remove "$root" || fail "cannot remove $root"
    root_in_use=
    echo "installed with apt-get into a fresh Debian $number root, run there, and removed"
}

# check_unit_in_root NUMBER ARCHIVES: the installed unit checked by the release's own systemd
# (installed after the package, which does not need it), with the hardening it still reports.
check_unit_in_root() {
    local number=$1 archives=$2 unit=/usr/lib/systemd/system/dvp-serve@.service out rc
    [ -f "$root$unit" ] || fail "no $unit in the root"
    in_root apt-get install -y -qq --no-install-recommends systemd >"$work/apt-systemd.log" 2>&1
    rc=$?
    cp -n "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
    [ "$rc" = 0 ] || { tail -n 20 "$work/apt-systemd.log"; fail "cannot install systemd in the root"; }
    # An instance of the template, as systemctl enable dvp-serve@line1 makes it.
    cp "$root$unit" "$root/tmp/dvp-serve@line1.service"
    out=$(in_root systemd-analyze verify --man=no /tmp/dvp-serve@line1.service 2>&1)
    rc=$?
    [ "$rc" = 0 ] && [ -z "$out" ] || fail "systemd-analyze verify in Debian $number (exit $rc): $out"
    echo "systemd-analyze verify passed with systemd $(in_root systemd-analyze --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
    out=$(in_root systemd-analyze security --offline=yes /tmp/dvp-serve@line1.service 2>&1)
    grep 'Overall exposure level' <<<"$out" || fail "systemd-analyze security: $out"
    echo "settings the release's systemd would still tighten:"
    grep '✗' <<<"$out" | sed -E 's/^ *✗ *//; s/ {2,}/  /g; s/^/  /'
}

# check_removal_in_root: apt-get remove leaves nothing of the package but its conffiles, and a
# purge leaves nothing at all; what is left of a path is some other package's.
check_removal_in_root() {
    local files conffiles path left=() status
    files=$(in_root dpkg-query -L deltadvp) || fail "dpkg-query -L deltadvp"
    conffiles=$(in_root sh -c 'cat /var/lib/dpkg/info/deltadvp.conffiles 2>/dev/null')
    in_root apt-get remove -y -qq deltadvp >"$work/apt-remove.log" 2>&1 \
        || { tail -n 20 "$work/apt-remove.log"; fail "apt-get remove deltadvp"; }
    status=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' deltadvp 2>/dev/null)
    case "$status" in
    "rc "*) [ -n "$conffiles" ] || fail "removed, the package is still known: $status" ;;
    "" | "un "*) ;;
    *) fail "after apt-get remove the package's status is '$status'" ;;
    esac
    left_of_package "$files" "$conffiles"
    [ ${#left[@]} -eq 0 ] || fail "apt-get remove left: ${left[*]}"
    in_root dpkg --purge deltadvp >>"$work/apt-remove.log" 2>&1 \
        || { tail -n 20 "$work/apt-remove.log"; fail "dpkg --purge deltadvp"; }
    left_of_package "$files" ""
    [ ${#left[@]} -eq 0 ] || fail "apt-get purge left: ${left[*]}"
    echo "apt-get remove left $(grep -c . <<<"$conffiles") conffiles and nothing else; a purge left nothing"
}

# left_of_package FILES CONFFILES: sets left to the paths of FILES still in the root that are
# neither a conffile nor another package's.
left_of_package() {
    local path
    left=()
    while IFS= read -r path; do
        [ -n "$path" ] && [ "$path" != /. ] || continue
        [ -e "$root$path" ] || [ -L "$root$path" ] || continue
        grep -qxF -- "$path" <<<"$2" && continue
        in_root dpkg-query -S "$path" >/dev/null 2>&1 && continue
        left+=("$path")
    done <<<"$1"
}

case "$mode" in
build) build_package "$@" ;;
lintian) run_lintian ;;
installed) run_installed "$@" ;;
chroot) run_chroot ;;
*) fail "unknown mode $mode" ;;
esac
