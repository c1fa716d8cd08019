# Debian release roots made by debootstrap, sourced by scripts/test-debian13.sh and
# tests/package/check_deb.sh (bash, as root):
#
#   debian_base CODENAME LOG       the cached minimal root of a release (debootstrap --variant=minbase,
#                                  once per machine): prints the tarball's path
#   debian_codename NUMBER         bookworm for 12, trixie for 13
#   debian_archives CODENAME       the folder of that release's downloaded packages, kept between runs
#   root_unpack TARBALL ROOT       a fresh root from a tarball (an old one at ROOT removed first)
#   root_mount ROOT                /proc, /sys, the machine's /dev and /dev/pts inside ROOT
#   root_unmount ROOT              ends what runs in ROOT, then unmounts everything under it
#   root_remove ROOT               root_unmount, then removes ROOT without leaving its file system
#   root_run ROOT COMMAND...       COMMAND in ROOT with a clean environment
#
# A root has the machine's /dev inside it: it is removed only once nothing is mounted under it,
# and never by a plain rm -rf.

DVP_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/deltadvp

# debian_number CODENAME: the release's number, which names its files in the cache.
debian_number() {
    case "$1" in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *) echo "debian-root: no number known for the release '$1'" >&2; return 1 ;;
    esac
}

# debian_mirror: the Debian mirror the machine's own sources use (DVP_DEBIAN_MIRROR overrides):
# every release comes from the one mirror the machine already reaches.
debian_mirror() {
    if [ -n "${DVP_DEBIAN_MIRROR:-}" ]; then
        echo "$DVP_DEBIAN_MIRROR"
        return
    fi
    local url
    url=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
        /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-/) { print uri; exit } }
        /^$/ { uri = "" }' | grep -v -- '-security' | head -n 1)
    [ -n "$url" ] || url=$(grep -hE '^deb +(\[[^]]*\] +)?https?://[^ ]+ +[a-z]+ ' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | grep -v -- '-security' | sed -E 's/^deb +(\[[^]]*\] +)?//; s/ .*//' | head -n 1)
    echo "${url:-http://deb.debian.org/debian}"
}

# debian_codename NUMBER: the release's codename.
debian_codename() {
    case "$1" in
    12) echo bookworm ;;
    13) echo trixie ;;
    *) echo "debian-root: no codename known for Debian '$1'" >&2; return 1 ;;
    esac
}

debian_archives() {
    local number
    number=$(debian_number "$1") || return 1
    mkdir -p "$DVP_CACHE/debian$number-apt-archives"
    echo "$DVP_CACHE/debian$number-apt-archives"
}

# debian_base CODENAME LOG: makes the release's minimal root once (under a lock, so parallel
# tests wait for the one that makes it) and prints the tarball's path; debootstrap's output goes
# to LOG. Fails when debootstrap fails.
debian_base() {
    local codename=$1 log=$2 number
    number=$(debian_number "$codename") || return 1
    local base=$DVP_CACHE/debian$number-minbase.tar dir=$DVP_CACHE/debian$number-minbase
    mkdir -p "$DVP_CACHE"
    (
        flock 8
        [ -f "$base" ] && exit 0
        echo "making the Debian $number base once: debootstrap --variant=minbase $codename" >&2
        root_remove "$dir" || exit 1
        if ! debootstrap --variant=minbase "$codename" "$dir" "$(debian_mirror)" >"$log" 2>&1; then
            tail -n 20 "$log" >&2
            root_remove "$dir"
            exit 1
        fi
        # debootstrap unmounts what it mounted; a tarball must never hold the machine's /dev.
        root_unmount "$dir" || exit 1
        tar --one-file-system -C "$dir" -cf "$base.part" . && mv "$base.part" "$base" || exit 1
        root_remove "$dir"
    ) 8>"$DVP_CACHE/debian$number-minbase.lock" || return 1
    echo "$base"
}

root_unpack() {
    local tarball=$1 root=$2
    root_remove "$root" || return 1
    mkdir -p "$root" && tar -C "$root" -xf "$tarball"
}

root_mount() {
    local root=$1
    mount -t proc proc "$root/proc" \
        && mount -t sysfs sysfs "$root/sys" \
        && mount --bind /dev "$root/dev" \
        && mount --bind /dev/pts "$root/dev/pts" \
        || { echo "debian-root: cannot mount /proc, /sys and /dev in $root" >&2; return 1; }
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

# root_mounts ROOT: the mount points at or under ROOT, deepest first.
root_mounts() {
    local root
    root=$(realpath -m "$1")
    findmnt -rn -o TARGET | awk -v r="$root" '$0 == r || index($0, r "/") == 1' | sort -r
}

root_unmount() {
    local root=$1 pid dir i
    [ -d "$root" ] || return 0
    root=$(realpath "$root")
    # What was started in the root (a simulator, a server of a failed test) keeps it busy.
    for i in 1 2 3; do
        local pids=()
        for pid in /proc/[0-9]*; do
            dir=$(readlink "$pid/root" 2>/dev/null) || continue
            [ "$dir" = "$root" ] || [ "${dir#"$root"/}" != "$dir" ] && pids+=("${pid#/proc/}")
        done
        [ ${#pids[@]} -eq 0 ] && break
        kill "$([ "$i" = 3 ] && echo -KILL || echo -TERM)" "${pids[@]}" 2>/dev/null
        sleep 1
    done
    for dir in $(root_mounts "$root"); do
        umount "$dir" 2>/dev/null || umount -l "$dir"
    done
    if [ -n "$(root_mounts "$root")" ]; then
        echo "debian-root: still mounted under $root: $(root_mounts "$root" | tr '\n' ' ')" >&2
        return 1
    fi
}

root_remove() {
    local root=$1
    [ -e "$root" ] || return 0
    root_unmount "$root" || { echo "debian-root: $root is left in place" >&2; return 1; }
    rm -rf --one-file-system "$root"
}

root_run() {
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
