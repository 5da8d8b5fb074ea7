#!/usr/bin/env bash
# The .deb holds the command, its page and its completion, depends on
# libmodbus as dpkg-shlibdeps found it, and its command runs. Nothing is
# installed on this machine: the package is only unpacked.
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

dpkg-deb -x "$deb" "$work"
for file in usr/bin/mbpeek usr/share/man/man1/mbpeek.1 usr/share/bash-completion/completions/mbpeek; do
    [ -f "$work/$file" ] || { echo "missing $file" >&2; exit 1; }
done

status=0
out=$("$work/usr/bin/mbpeek") || status=$?
[ "$status" -eq 255 ] || { echo "usage path exited $status" >&2; exit 1; }
[[ $out == "MBPEEK compiled with libmodbus version "* ]] || { echo "$out" >&2; exit 1; }
grep -qx "Usage: mbpeek port address \[baud\]" <<<"$out"
echo "$(basename "$deb"): Depends: $depends"
