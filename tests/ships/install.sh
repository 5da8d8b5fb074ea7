#!/usr/bin/env bash
# cmake --install puts the files listed in installed-files beside this
# script under the prefix, and nothing else.
set -euo pipefail
source "$(dirname "$0")/files.sh"
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
same_files "$prefix" "$(sort "$(dirname "$0")/installed-files")"
[ -x "$prefix/bin/mbpeek" ]
echo "installed: $(xargs <"$(dirname "$0")/installed-files")"
