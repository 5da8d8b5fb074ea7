#!/usr/bin/env bash
# The .deb holds the command, its page, its completion, its copyright and
# changelog, depends on libmodbus as dpkg-shlibdeps found it, passes
# lintian with no error or warning, carries a hardened binary, and its
# command runs. Nothing is installed on this machine: the package is only
# unpacked.
set -euo pipefail
build_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build_dir" --target package >/dev/null
deb="$build_dir/mbpeek_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libmodbus* ]] || { echo "Depends: $depends" >&2; exit 1; }

dpkg-deb -x "$deb" "$work/root"
for file in usr/bin/mbpeek usr/share/man/man1/mbpeek.1.gz \
    usr/share/bash-completion/completions/mbpeek \
    usr/share/doc/mbpeek/copyright usr/share/doc/mbpeek/changelog.gz; do
    [ -f "$work/root/$file" ] || { echo "missing $file" >&2; exit 1; }
done
grep -q "^License: Expat" "$work/root/usr/share/doc/mbpeek/copyright"

echo "lintian"
lintian_status=0
findings=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
grep -v "running with root privileges" <<<"$findings" || true
[ "$lintian_status" -eq 0 ]

# Control-flow protection needs every start-up file of the C library to
# carry it too; where they do not (Debian 12), no program can have it.
cfi_option=--nocfprotection
if echo 'int main() { return 0; }' | c++ -fcf-protection -x c++ - -o "$work/probe" 2>/dev/null &&
    readelf -n "$work/probe" | grep -q "x86 feature: IBT, SHSTK"; then
    cfi_option=
fi
echo "hardening-check $cfi_option"
hardening-check $cfi_option "$work/root/usr/bin/mbpeek"

status=0
out=$("$work/root/usr/bin/mbpeek") || status=$?
[ "$status" -eq 255 ] || { echo "usage path exited $status" >&2; exit 1; }
[[ $out == "MBPEEK compiled with libmodbus version "* ]] || { echo "$out" >&2; exit 1; }
grep -qx "Usage: mbpeek port address \[baud\]" <<<"$out"
echo "$(basename "$deb"): Depends: $depends"
