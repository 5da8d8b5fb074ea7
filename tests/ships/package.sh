#!/usr/bin/env bash
# The .deb holds what cmake --install puts under /usr (installed-files
# beside this script), is for the architecture its build is for, depends on libmodbus
# and the C library as dpkg-shlibdeps found them for that architecture,
# passes lintian with no error or warning, carries a hardened binary that
# loads nothing of the C++ runtime, and its command runs (under the build's
# emulator, for a cross build). Nothing is installed on this machine: the
# package is only unpacked.
#   package.sh BUILD_DIR VERSION [ARCHITECTURE]   (default: this machine's)
set -euo pipefail
build_dir=$1
version=$2
architecture=${3:-$(dpkg --print-architecture)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compiler=c++
if [ "$architecture" != "$(dpkg --print-architecture)" ]; then
    compiler=$(dpkg-architecture -qDEB_HOST_GNU_TYPE -a "$architecture" 2>/dev/null)-g++
fi
read -ra emulator <<<"$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"

cmake --build "$build_dir" --target package >/dev/null
deb="$build_dir/mbpeek_${version}_$architecture.deb"
[ -f "$deb" ] || { echo "no $deb" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ]

depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libmodbus5* && $depends == *libc6* ]] || { echo "Depends: $depends" >&2; exit 1; }

dpkg-deb -x "$deb" "$work/root"
while read -r file; do
    [ -f "$work/root/usr/$file" ] || { echo "missing usr/$file" >&2; exit 1; }
done <"$(dirname "$0")/installed-files"
grep -q "^License: Expat" "$work/root/usr/share/doc/mbpeek/copyright"

echo "lintian"
lintian_status=0
findings=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
grep -v "running with root privileges" <<<"$findings" || true
[ "$lintian_status" -eq 0 ]

# Control-flow protection (x86's IBT and SHSTK, ARM's BTI and PAC) needs
# every start-up file of the C library to carry it too: a check is only
# demanded where a probe program built with the flag passes it. Debian 12's
# and 13's C libraries do not carry it on x86.
skips=()
options=$(hardening-check --help 2>&1 || true)
probe_or_skip() { # OPTION FLAG PROPERTY
    [[ $options == *"$1"* ]] || return 0
    if echo 'int main() { return 0; }' | "$compiler" "$2" -x c++ - -o "$work/probe" 2>/dev/null &&
        readelf -n "$work/probe" | grep -q "$3"; then
        return 0
    fi
    skips+=("$1")
}
probe_or_skip --nocfprotection -fcf-protection "x86 feature: IBT, SHSTK"
probe_or_skip --nobranchprotection -mbranch-protection=standard "AArch64 feature: BTI, PAC"
echo "hardening-check ${skips[*]}"
hardening-check "${skips[@]}" "$work/root/usr/bin/mbpeek" 2> >(grep -v "can't disassemble" >&2)

needed=$(readelf -d "$work/root/usr/bin/mbpeek" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
for library in $needed; do
    case $library in
    libmodbus.so.* | libc.so.* | ld-linux*) ;;
    *) echo "mbpeek loads $library: it needs only libmodbus and the C library" >&2; exit 1 ;;
    esac
done

status=0
out=$(${emulator[@]+"${emulator[@]}"} "$work/root/usr/bin/mbpeek") || status=$?
[ "$status" -eq 255 ] || { echo "usage path exited $status" >&2; exit 1; }
[[ $out == "MBPEEK compiled with libmodbus version "* ]] || { echo "$out" >&2; exit 1; }
grep -qx "Usage: mbpeek port address \[baud\]" <<<"$out"
echo "$(basename "$deb"): Depends: $depends; loads: $needed"
