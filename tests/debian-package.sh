#!/usr/bin/env bash
# Proves the Debian source package (debian/) as Debian's own tools take it,
# in a clean Debian 12 (bookworm) root: made with mmdebstrap (the buildd
# variant, with the package's Build-Depends, and apt-utils, which autopkgtest
# installs a package with) under build-debian-package/,
# from the mirror of this machine's own Debian entry, and kept for the
# next run while debian/control stays the same. There the source package
# (scripts/build-deb, from this tree) is built with dpkg-buildpackage, and
# its build-time tests (the end-to-end and unit tests) run as debian/rules
# runs them, as root, apart (so that they take the tables' turn); lintian
# passes the .dsc, the .changes and the .deb with no error and no warning
# but the one debian/ overrides; and the package's autopkgtest runs
# against the package built, by autopkgtest's chroot runner. (Debian 13's
# build and autopkgtest are the Debian 13 part's.)
# Needs root (mmdebstrap's root mode, chroot, mounts): as root on these
# machines the unshare modes of mmdebstrap, sbuild and autopkgtest find no
# subordinate ids. Exits 77 when it cannot run.
#   tests/debian-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/functions.sh

suite=bookworm
work=$PWD/build-debian-package
root=$work/$suite

if [ "$(id -u)" -ne 0 ]; then
    echo "Debian 12 package: SKIPPED: needs root for mmdebstrap, chroot and mounts" >&2
    exit 77
fi
need_packages mmdebstrap autopkgtest lintian "${DEB_PACKAGES[@]}"
mirror=$(debian_mirror)
if [ -z "$mirror" ]; then
    echo "Debian 12 package: SKIPPED: no Debian mirror among this machine's apt entries" >&2
    exit 77
fi

# The root's own folder first: a mount point inside, as a booted system's
# root is, so that a test may make a mount namespace of its own there.
mounted=(. proc dev dev/pts run/lock)
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        if mountpoint -q "$root/${mounted[i]}"; then
            umount "$root/${mounted[i]}" || umount -l "$root/${mounted[i]}"
        fi
    done
}
# Never removed while anything is mounted in it: through a bound /dev a
# recursive delete would destroy this machine's device nodes.
remove_root() {
    [ -e "$root" ] || return 0
    if findmnt -rn -o TARGET | grep -q -e "^$root/" -e "^$root\$"; then
        echo "Debian 12 package: $root still has mounts; not removing it" >&2
        return 1
    fi
    rm -rf --one-file-system "$root"
}
trap unmount_all EXIT
trap 'exit 143' TERM INT
start=$SECONDS
unmount_all

# The root, with what debian/control asks to build and test the package.
includes=pkgconf,apt-utils
stamp="$(sha256sum debian/control | cut -d' ' -f1) $includes"
if [ "$(cat "$work/$suite.stamp" 2>/dev/null)" != "$stamp" ]; then
    remove_root
    rm -f "$work/$suite.stamp"
    mkdir -p "$work"
    echo "== Debian 12 package: a root from $mirror"
    # shellcheck disable=SC2016 # each hook is run by mmdebstrap, $1 its root
    mmdebstrap --variant=buildd --mode=root --include="$includes" \
        --customize-hook='mkdir -p "$1/tmp/control/debian"' \
        --customize-hook='copy-in debian/control /tmp/control/debian' \
        --customize-hook='chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -qq -y /tmp/control' \
        --customize-hook='rm -rf "$1/tmp/control"' \
        "$suite" "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 30 "$work/mmdebstrap.log" >&2; exit 1; }
    echo "$stamp" >"$work/$suite.stamp"
fi

# The source package, from this tree.
MBPEEK_BUILD_ROOT=$work scripts/build-deb --source-only >/dev/null
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
rm -rf "${root:?}/build"
mkdir -p "$root/build"
cp "$work"/build-deb/mbpeek_"$version".dsc "$work"/build-deb/mbpeek_"$version".debian.tar.xz \
    "$work"/build-deb/mbpeek_"$(mbpeek_version)".orig.tar.gz "$root/build/"

mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# The lock folder serial programs share, as a booted Debian has it.
install -d -m 1777 "$root/run/lock"
mount -t tmpfs -o mode=1777 mbpeek-locks "$root/run/lock"
# The build's tests rest on elapsed time: where this run is one part of
# scripts/test, the build takes the tables' turn (scripts/test says how).
turn=()
[ -z "${MBPEEK_LOCKS:-}" ] || [ ! -d "$MBPEEK_LOCKS" ] ||
    turn=(flock --shared --close "$MBPEEK_LOCKS/parts")

in_root() { # DEB_BUILD_OPTIONS COMMAND
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
        DEB_BUILD_OPTIONS="$1" sh -c "$2"
}
# The build, its tests built but not run (the nocheck option), at the
# part's low priority; then the build-time tests, as debian/rules runs
# them, in the tables' turn and at the priority the tables run at.
echo "== Debian 12 package: dpkg-buildpackage"
in_root "nocheck noddebs parallel=$JOBS" "cd /build && dpkg-source -x mbpeek_$version.dsc source \
    >/dev/null 2>&1 && cd source && dpkg-buildpackage -us -uc" >"$work/build.log" 2>&1 ||
    { tail -n 80 "$work/build.log" >&2; exit 1; }
echo "== Debian 12 package: the build-time tests (debian/rules override_dh_auto_test)"
${turn[@]+"${turn[@]}"} nice -n -19 bash -c "$(declare -f in_root); root=$root; in_root \
    'parallel=$JOBS' 'cd /build/source && debian/rules override_dh_auto_test'" \
    >>"$work/build.log" 2>&1 || { tail -n 80 "$work/build.log" >&2; exit 1; }
grep -E '^[0-9]+% tests passed|tests? (skipped|failed)' "$work/build.log" || true
skipped=$(grep -c '\*\*\*Skipped' "$work/build.log" || true)
echo "  build-time tests skipped there (each says why in build.log): $skipped"

arch=$(dpkg --print-architecture)
deb=$root/build/mbpeek_${version}_$arch.deb
echo "== Debian 12 package: lintian"
lintian_status=0
findings=$(lintian --display-info --display-experimental --pedantic --fail-on error,warning \
    "$root/build/mbpeek_$version.dsc" "$root/build/mbpeek_${version}_$arch.changes" "$deb" 2>&1) ||
    lintian_status=$?
grep -v "running with root privileges" <<<"$findings" || true
# What debian/ overrides, and why, shown apart: shown, an override counts
# as the tag itself for --fail-on.
lintian --show-overrides "$deb" 2>&1 | grep '^O: ' || true
[ "$lintian_status" -eq 0 ] || { echo "Debian 12 package: lintian failed" >&2; exit 1; }

echo "== Debian 12 package: autopkgtest"
rm -rf "$work/autopkgtest"
autopkgtest --output-dir "$work/autopkgtest" "$root/build/mbpeek_$version.dsc" "$deb" \
    -- chroot "$root" >"$work/autopkgtest.log" 2>&1 ||
    { tail -n 60 "$work/autopkgtest.log" >&2; exit 1; }
grep -E '^[a-z0-9-]+ +(PASS|FAIL|SKIP)' "$work/autopkgtest/summary"
echo "Debian 12 package: every check passed in $((SECONDS - start)) s"
