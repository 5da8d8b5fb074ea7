#!/usr/bin/env bash
# The Windows zip holds exactly what the README says, libmodbus's source
# lies beside it, and mbpeek.exe linked again from the zip's object file
# and RELINK line against the libmodbus it was built with runs under wine,
# in the wine prefix given (the wine tests', made once; by default one of
# its own).
#   windows-zip.sh BUILD_DIR VERSION [WINE_PREFIX]
set -euo pipefail
source "$(dirname "$0")/files.sh"
build_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=${3:-$work/wine-prefix}
libmodbus_a=$(sed -n 's/^LIBMODBUS_PREFIX:INTERNAL=//p' "$build_dir/CMakeCache.txt")/lib/libmodbus.a

unzip -q "$build_dir/mbpeek-$version-win64.zip" -d "$work"
top=$work/mbpeek-$version-win64
# mbpeek's own objects, one a source: the run, the claim that only
# drives the library on Windows, what to check.
same_files "$top" "$(printf '%s\n' COPYING.LESSER LICENSE NOTICE README.md RELINK mbpeek.exe \
    mbpeek.txt mbpeek.obj claim_windows.obj what_to_check.obj voice.obj \
    port_survey_windows.obj | sort)"
meets_lgpl "$top" "$build_dir"

(cd "$top" && rm mbpeek.exe && sh RELINK "$libmodbus_a")
out=$(WINEPREFIX=$prefix WINEDEBUG=-all wine "$top/mbpeek.exe" 2>/dev/null) || true
[[ $out == "MBPEEK compiled with libmodbus version "* ]] ||
    { echo "the relinked mbpeek.exe printed: $out" >&2; exit 1; }
echo "$(basename "$build_dir")/mbpeek-$version-win64.zip: as listed; relinked from its object files, it runs"
