#!/usr/bin/env bash
# Proves that a release is the same bytes wherever and whenever it is
# built: scripts/release runs twice, each cut with every build folder its
# own under build-release/ (never one another part of the suite built), in
# folders whose names differ in length, the second under another umask.
# Every file of the two must be the same (diffoscope shows how they differ
# where it can be installed), SHA256SUMS must check, each artifact must be
# the kind its name says, and the banner must show the time stamped
# (SOURCE_DATE_EPOCH) in UTC. Exits 77 on a machine that is not x86-64.
#   tests/release.sh [--first | --again]
# --first cuts the first only (whose builds scripts/test proves), --again
# the second and the checks, once the first is there; with neither, both
# one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/functions.sh

cuts=${1:-both}
case $cuts in
--first | --again | both) ;;
*) echo "usage: tests/release.sh [--first | --again]" >&2; exit 2 ;;
esac
needs_x86_64 "cutting a release"
need_packages "${RELEASE_PACKAGES[@]}"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(source_date_epoch)}
start=$SECONDS
version=$(mbpeek_version)
work=$PWD/build-release
first=$work/first/mbpeek-$version
second=$work/second-in-a-folder-of-its-own/mbpeek-$version

# cut_release FOLDER: scripts/release with its build folders under FOLDER,
# its log FOLDER.log, shown when it fails.
cut_release() {
    rm -rf "$1" "$1.log"
    mkdir -p "$1"
    MBPEEK_BUILD_ROOT=$1 scripts/release --out "$1" >"$1.log" 2>&1 || { cat "$1.log"; exit 1; }
}

if [ "$cuts" != --again ]; then
    echo "== release, cut"
    rm -rf "$work"
    cut_release "$work/first"
    echo "  done in $((SECONDS - start)) s"
    [ "$cuts" = both ] || exit 0
fi
[ -f "$first/SHA256SUMS" ] || { echo "release: no first cut in $first (tests/release.sh --first)" >&2; exit 1; }
echo "== release, cut again under umask 077"
(umask 077 && cut_release "$work/second-in-a-folder-of-its-own")
echo "  done in $((SECONDS - start)) s"

expected="SHA256SUMS
libmodbus-$(basename "$(newest_libmodbus_release)" .tar.gz | sed 's/^libmodbus-//').tar.gz
mbpeek-$version-linux-arm64.tar.gz
mbpeek-$version-linux-armhf.tar.gz
mbpeek-$version-linux-armv6.tar.gz
mbpeek-$version-linux-x86_64.tar.gz
mbpeek-$version-win64.zip
mbpeek-$version.tar.gz
mbpeek_${version}_amd64.deb
mbpeek_${version}_arm64.deb
mbpeek_${version}_armhf.deb"
for run in "$first" "$second"; do
    found=$(ls "$run" | LC_ALL=C sort)
    [ "$found" = "$expected" ] ||
        { printf 'in %s:\n%s\nexpected:\n%s\n' "$run" "$found" "$expected"; failures=$((failures + 1)); }
done

# The same bytes, file by file.
differing=()
for file in "$first"/*; do
    name=$(basename "$file")
    if cmp -s "$file" "$second/$name"; then
        echo "same  $name"
    else
        echo "DIFFERS  $name"
        differing+=("$name")
    fi
done
if [ ${#differing[@]} -gt 0 ]; then
    failures=$((failures + 1))
    if (need_packages diffoscope-minimal) >/dev/null 2>&1; then
        for name in "${differing[@]}"; do
            diffoscope --text - "$first/$name" "$second/$name" | head -n 80 || true
        done
    fi
fi

(cd "$first" && sha256sum --quiet -c SHA256SUMS) || failures=$((failures + 1))

# Each the kind its name says, and readable as that kind.
# is_kind FILE PATTERN READER...: file(1) says what PATTERN matches of FILE,
# and READER reads it.
is_kind() {
    local kind
    kind=$(file -b "$1")
    # shellcheck disable=SC2053 # PATTERN is a pattern.
    [[ $kind == $2 ]] || { echo "file(1) says: $kind"; return 1; }
    shift 2
    "$@"
}
for file in "$first"/*.deb; do
    check "$(basename "$file"): a Debian package" is_kind "$file" "Debian binary package*" dpkg-deb --info "$file"
done
for file in "$first"/*.tar.gz; do
    check "$(basename "$file"): a gzip'd tar" is_kind "$file" "gzip compressed data*" tar -tzf "$file"
done
check "mbpeek-$version-win64.zip: a zip" is_kind "$first/mbpeek-$version-win64.zip" "Zip archive data*" \
    unzip -l "$first/mbpeek-$version-win64.zip"
for arch in amd64 arm64 armhf; do
    check "mbpeek_${version}_$arch.deb: for $arch" \
        test "$(dpkg-deb -f "$first/mbpeek_${version}_$arch.deb" Architecture)" = "$arch"
done

# The banner's date and time are the stamp's, in UTC, whatever the zone.
stamp=$(TZ=UTC LC_ALL=C date -d "@$SOURCE_DATE_EPOCH" '+%b %e %Y at %H:%M:%S')
check "the banner shows the time stamped, $stamp" \
    bash -c '[[ $(TZ=Asia/Tokyo "$1" | head -n 1) == *" on $2" ]] || { "$1" | head -n 1; exit 1; }' \
    _ "$work/first/build-static-x86_64/mbpeek" "$stamp"

[ "$failures" -eq 0 ] || { echo "release: $failures failed" >&2; exit 1; }
echo "release: every check passed in $((SECONDS - start)) s"
