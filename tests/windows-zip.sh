#!/usr/bin/env bash
# The Windows zip holds exactly what the README says, libmodbus's source
# lies beside it, and mbpeek.exe linked again from the zip's object file
# and RELINK line against the libmodbus it was built with runs under wine.
#   windows-zip.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libmodbus_a=$(sed -n 's/^LIBMODBUS_PREFIX:INTERNAL=//p' "$build_dir/CMakeCache.txt")/lib/libmodbus.a

unzip -q "$build_dir/mbpeek-$version-win64.zip" -d "$work"
top=$work/mbpeek-$version-win64
expected=$(printf '%s\n' COPYING.LESSER LICENSE NOTICE README.md RELINK mbpeek.exe mbpeek.obj \
    mbpeek.txt)
unpacked=$(cd "$top" && find . -type f | sed 's|^\./||' | sort)
if [ "$unpacked" != "$expected" ]; then
    printf 'unpacked:\n%s\nexpected:\n%s\n' "$unpacked" "$expected" >&2
    exit 1
fi
for shipped in $(sed -n 's/^  \(libmodbus[^ ]*\)$/\1/p' "$top/NOTICE"); do
    [ -f "$build_dir/$shipped" ] || { echo "NOTICE names $shipped, not beside the zip" >&2; exit 1; }
done
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$top/COPYING.LESSER"

(cd "$top" && rm mbpeek.exe && sh RELINK "$libmodbus_a")
out=$(WINEPREFIX=$work/wine-prefix WINEDEBUG=-all wine "$top/mbpeek.exe" 2>/dev/null) || true
[[ $out == "MBPEEK compiled with libmodbus version "* ]] ||
    { echo "the relinked mbpeek.exe printed: $out" >&2; exit 1; }
echo "$(basename "$build_dir")/mbpeek-$version-win64.zip: as listed; relinked from mbpeek.obj, it runs"
