#!/usr/bin/env bash
# cmake --install puts the files listed in installed-files beside this
# script under the prefix, and nothing else.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
expected=$(sort "$(dirname "$0")/installed-files")
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
    exit 1
fi
[ -x "$prefix/bin/mbpeek" ]
echo "installed: $(echo $installed)"
