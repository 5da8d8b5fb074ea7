#!/usr/bin/env bash
# Builds mbpeek against every libmodbus release it claims, from upstream's
# release tarballs (libmodbus-X.Y.Z.tar.gz) in third_party/libmodbus, or in
# the folder given, for the end-to-end tests to prove each:
#   tests/libmodbus-releases.sh [DIR]
# For each, it builds that libmodbus into build-libmodbus/X.Y.Z/native/
# prefix (once: the Windows and static builds use the same), then mbpeek
# alone against it (pkg-config and the run-time library path point there
# only) in build-libmodbus/X.Y.Z/native/build, and checks that the banner
# and the loaded library are that release. It prints the build folders
# last, one a line after "under test: ": scripts/test hands them to the
# plain build's tests (MBPEEK_BUILDS_UNDER_TEST), which run the end-to-end
# tests against each.
# valgrind's cases and what ships stay with the system's libmodbus.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/functions.sh

usage="usage: tests/libmodbus-releases.sh [DIR]"
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
releases=$(libmodbus_releases "$usage" ${1+--libmodbus-releases "$1"})
tarballs=("$releases"/libmodbus-*.tar.gz)
[ -e "${tarballs[0]}" ] ||
    { echo "libmodbus-releases: no libmodbus-*.tar.gz in $releases" >&2; exit 1; }

need_packages "${BUILD_PACKAGES[@]}" "${LIBMODBUS_SOURCE_PACKAGES[@]}"

# Each release's libmodbus and mbpeek, side by side: a configure script
# keeps one core busy at most.
build_against() {
    local tarball=$1 version prefix work banner loaded
    version=$(basename "$tarball" .tar.gz)
    version=${version#libmodbus-}
    use_libmodbus "$tarball" ""
    prefix=$libmodbus_prefix
    work=$(dirname "$prefix")
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
        cmake -S . -B "$work/build" -U '*LIBMODBUS*' >/dev/null
    cmake --build "$work/build" --parallel "$JOBS" --target mbpeek >/dev/null

    banner=$("$work/build/mbpeek" | head -n 1) || true
    [[ $banner == "MBPEEK compiled with libmodbus version $version on "* ]] ||
        { echo "banner: $banner" >&2; return 1; }
    loaded=$(ldd "$work/build/mbpeek" | awk '/libmodbus/ { print $3 }')
    [[ $loaded == "$prefix/lib/"* ]] || { echo "mbpeek loads $loaded" >&2; return 1; }
    echo "$banner; loads $loaded" >&2
}
builds=()
for tarball in "${tarballs[@]}"; do
    build_against "$tarball" &
    builds+=($!)
done
for build in "${builds[@]}"; do wait "$build"; done

for tarball in "${tarballs[@]}"; do
    use_libmodbus "$tarball" ""
    echo "under test: $(dirname "$libmodbus_prefix")/build"
done
