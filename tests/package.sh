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

# Control-flow protection (x86's IBT and SHSTK, ARM's BTI and PAC) needs
# every start-up file of the C library to carry it too: a check is only
# demanded where a probe program built with the flag passes it. Debian 12's
# and 13's C libraries do not carry it on x86.
skips=()
options=$(hardening-check --help 2>&1 || true)
probe_or_skip() { # OPTION FLAG PROPERTY
    [[ $options == *"$1"* ]] || return 0
    if echo 'int main() { return 0; }' | c++ "$2" -x c++ - -o "$work/probe" 2>/dev/null &&
        readelf -n "$work/probe" | grep -q "$3"; then
        return 0
    fi
    skips+=("$1")
}
probe_or_skip --nocfprotection -fcf-protection "x86 feature: IBT, SHSTK"
probe_or_skip --nobranchprotection -mbranch-protection=standard "AArch64 feature: BTI, PAC"
echo "hardening-check ${skips[*]}"
hardening-check "${skips[@]}" "$work/root/usr/bin/mbpeek"

status=0
out=$("$work/root/usr/bin/mbpeek") || status=$?
[ "$status" -eq 255 ] || { echo "usage path exited $status" >&2; exit 1; }
[[ $out == "MBPEEK compiled with libmodbus version "* ]] || { echo "$out" >&2; exit 1; }
grep -qx "Usage: mbpeek port address \[baud\]" <<<"$out"
echo "$(basename "$deb"): Depends: $depends"
