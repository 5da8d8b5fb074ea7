#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 13 (trixie): builds a
# minimal root with debootstrap under build-debian13/, from the mirror of
# this machine's own Debian entry, copies the working tree into it and runs
# scripts/demo and scripts/test there, as a newcomer on Debian 13 would:
# the plain build and its checks, and the kernel-driver part with Debian
# 13's kernel.
# Needs root (debootstrap, chroot, mounts) and a Debian mirror among the
# machine's apt entries (so not on Ubuntu); exits 77 when it cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/functions.sh

# machine_apt_sources FORM: this machine's own apt entries for its release
# (those whose suites carry its codename), in one form: "sources" prints
# the deb822 stanzas of sources.list.d/*.sources, "list" the one-line
# entries of sources.list and sources.list.d/*.list. Prints nothing when
# there are none in that form.
machine_apt_sources() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    if [ "$1" = sources ]; then
        compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null || return 0
        awk -v RS= -v ORS='\n\n' -v release="$codename" \
            '$0 ~ "(^|\n)Types:[^\n]*deb" && $0 ~ "Suites:[^\n]*" release' \
            /etc/apt/sources.list.d/*.sources
    else
        { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
            awk -v release="$codename" '$1 == "deb" && $0 ~ " " release "[ -]"'
    fi
}

suite=trixie
work=$PWD/build-debian13
root=$work/root

if [ "$(id -u)" -ne 0 ]; then
    echo "Debian 13: SKIPPED: needs root for debootstrap, chroot and mounts" >&2
    exit 77
fi
need_packages debootstrap debian-archive-keyring

mirror=$({ machine_apt_sources sources; machine_apt_sources list; } | awk '
    function take(uri) { if (mirror == "" && uri ~ /^[a-z]+:\/\/.*debian\/?$/) mirror = uri }
    /^URIs:/ { for (i = 2; i <= NF; i++) take($i) }
    $1 == "deb" { for (i = 2; i <= NF; i++) take($i) }
    END { print mirror }')
if [ -z "$mirror" ]; then
    echo "Debian 13: SKIPPED: no Debian mirror among this machine's apt entries" >&2
    exit 77
fi

# The root itself first: bound onto itself, so that it is a mount point
# inside, as a booted system's root is, and a test may make a mount
# namespace of its own there (unshare changes the root's propagation).
mounted=(. proc dev dev/pts run/mbpeek-locks)

# Unmounts what this script mounted, innermost first.
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        if mountpoint -q "$root/${mounted[i]}"; then
            umount "$root/${mounted[i]}" || umount -l "$root/${mounted[i]}"
        fi
    done
}

# Removes the root, but never while anything is mounted in it: through a
# bound /dev a recursive delete would destroy this machine's device nodes.
remove_root() {
    [ -e "$root" ] || return 0
    if findmnt -rn -o TARGET | grep -q -e "^$root/" -e "^$root\$"; then
        echo "Debian 13: $root still has mounts; not removing it" >&2
        return 1
    fi
    rm -rf --one-file-system "$root"
}

# A signal ends the script through its EXIT trap, which unmounts.
trap unmount_all EXIT
trap 'exit 143' TERM INT

# prepare: a fresh root, with the packages that scripts/demo and
# scripts/test will install there downloaded (not installed) into its apt
# cache. It is download-bound, so scripts/test starts it (--prepare)
# beside its builds; the root it leaves serves one run.
prepare() {
    unmount_all
    remove_root
    rm -f "$work/prepared"
    mkdir -p "$work"
    echo "Making a Debian 13 root from $mirror"
    local began=$SECONDS
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
        tail -n 20 "$work/debootstrap.log" >&2
        return 1
    }
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # The lock folder serial programs share, as a booted Debian has it (a
    # tmpfs there; /var/lock leads to it).
    install -d -m 1777 "$root/run/lock"
    mount -t proc proc "$root/proc"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c "apt-get update -qq && apt-get install -qq --download-only --no-install-recommends \
        ${TEST_PACKAGES[*]} ${KERNEL_TEST_PACKAGES[*]}" >>"$work/debootstrap.log" 2>&1 || {
        tail -n 20 "$work/debootstrap.log" >&2
        return 1
    }
    unmount_all
    touch "$work/prepared"
    echo "  done in $((SECONDS - began)) s"
}

if [ "${1:-}" = --prepare ]; then
    prepare
    exit
fi
start=$SECONDS
[ -f "$work/prepared" ] || prepare
rm -f "$work/prepared"

mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# The locks by which the tests here and in the root take turns where
# their verdicts rest on elapsed time (scripts/test says how), where this
# run has them.
locks=()
if [ -n "${MBPEEK_LOCKS:-}" ] && [ -d "$MBPEEK_LOCKS" ]; then
    mkdir -p "$root/run/mbpeek-locks"
    mount --bind "$MBPEEK_LOCKS" "$root/run/mbpeek-locks"
    locks=(MBPEEK_LOCKS=/run/mbpeek-locks)
fi

# The working tree as it is, committed or not (a file deleted but not yet
# committed left out), without build folders; from a source archive, or
# where git is not installed, everything but the build folders. It goes
# where a newcomer's clone goes: root's home, which only root may enter.
source_dir=/root/mbpeek
install -d -m 0700 "$root/root"
rm -rf "${root:?}$source_dir"
mkdir -p "$root$source_dir"
if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
        tar -c --null -T - | tar -x -C "$root$source_dir"
else
    tar -c --exclude='./build*' . | tar -x -C "$root$source_dir"
fi

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${locks[@]}" bash -c "cd $source_dir && $1"; }

echo "== Debian 13: scripts/demo"
# Its build is heavy work, as scripts/test's are (scripts/test says why).
in_root "nice -n 19 scripts/demo"
echo "== Debian 13: scripts/test"
in_root "scripts/test --no-sanitizer --no-windows --no-arm --no-libmodbus-releases --no-static \
    --no-release --no-debian13 --no-skips"
echo "Debian 13: every check passed in $((SECONDS - start)) s"
