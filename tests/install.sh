#!/usr/bin/env bash
# cmake --install puts the command, its manual page, its completion and
# its documents under the prefix, and nothing else.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
expected=$(printf '%s\n' bin/mbpeek share/bash-completion/completions/mbpeek \
    share/doc/mbpeek/README.md share/doc/mbpeek/changelog.gz share/doc/mbpeek/copyright \
    share/man/man1/mbpeek.1.gz)
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
    exit 1
fi
[ -x "$prefix/bin/mbpeek" ]
echo "installed: $(echo $installed)"
